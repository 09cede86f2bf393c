// Patch geometry: which model columns make up the patch of a grid point, where
// each neighbour lies across the poles and the longitude seam, which levels it
// contributes, and where each column starts in the patch state vector.  Also
// fractional grid coordinates of positions.  No state of its own: everything
// rests on the settings of grid_setup.
//
// A patch of loc holds the columns (dx, dy), dx in -xrad..xrad (outer), dy in
// -yrad..yrad (inner).  A column is P (level 1), then T, U and V on its window
// zlo..zhi: 1 + 3 (zhi - zlo + 1) values.
#pragma once

#include "support/grid_types.h"

namespace da::grid_indexing {

using grid_types::patch_index;

// The neighbour (dx, dy) of loc: the row reflected once at a pole (longitude
// moved by half a circle, over_pole set), the longitude wrapped once into
// 1..LONF, the level kept; zlo, zhi its vertical window for level loc.z.
void xy_adjust(const patch_index& loc, int dx, int dy, patch_index& newloc, int* zlo = nullptr,
               int* zhi = nullptr, bool* over_pole = nullptr);
// 1-based start of column (dx, dy) in the patch state vector.
int patch_offset(const patch_index& loc, int dx, int dy);
// Length of the patch state vector.
int patchsize(const patch_index& loc);
// nc = length of the centre column; offset = its start when asked for.
void center_column_height(const patch_index& loc, int& nc, int* offset = nullptr);

// 1 <= t <= NUM_DYN_TYPES.
bool valid_dynamical_type(int t);
// 0 for either zero, 1 above 0, -1 otherwise (NaN included).
int signum(float v);
// Fractional longitude index 1..193 for 0 <= lon < 360, else -1.
float xgrid(float lon);
// Fractional latitude row: 0 at the south pole, 1..94 at the rows, 95 at the
// north pole; -1 outside -90..90.
float ygrid(float lat);

}  // namespace da::grid_indexing
