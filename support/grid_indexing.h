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

#include <cmath>

#include "support/grid_types.h"

namespace da::grid_indexing {

using grid_types::patch_index;

// The neighbour (dx, dy) of loc: the row reflected once at a pole (longitude
// moved by half a circle), the longitude wrapped once into 1..LONF, the level
// kept; returns whether it lies beyond a pole.  Inline: the observation
// operator places every observation with it.
inline bool neighbour(const patch_index& loc, int dx, int dy, patch_index& newloc) {
  using grid_types::LATG;
  using grid_types::LONF;
  newloc = patch_index{loc.x + dx, loc.y + dy, loc.z};
  bool over = false;
  if (newloc.y < 1) {
    newloc.y = 1 - newloc.y;
    newloc.x += LONF / 2;
    over = true;
  } else if (newloc.y > LATG) {
    newloc.y = 2 * LATG + 1 - newloc.y;
    newloc.x += LONF / 2;
    over = true;
  }
  if (newloc.x < 1)
    newloc.x += LONF;
  else if (newloc.x > LONF)
    newloc.x -= LONF;
  return over;
}

// neighbour, with over_pole set to its result; zlo, zhi the neighbour's
// vertical window for level loc.z.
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
inline int signum(float v) {
  // Without branches: the sign of a level's distance is anyone's guess.
  return static_cast<int>(v > 0.0f) - static_cast<int>(!(v >= 0.0f));
}

// The nearest integer, halves away from zero: static_cast<int>(std::lround(v))
// for every float, without a call for the values grid positions take.  Below
// 2^23 in magnitude the integer part fits an int and the fraction left after
// cutting it off is exact, so comparing that fraction with one half decides;
// larger values, infinities and NaN go to std::lround itself.
// nearest_small is that path alone, for loops that check the range of all
// their values at once (small_for_nearest) and then run without a call.
inline bool small_for_nearest(float v) { return std::fabs(v) < 8388608.0f; }
inline int nearest_small(float v) {
  const int whole = static_cast<int>(v);  // toward zero
  const float frac = v - static_cast<float>(whole);
  return whole + static_cast<int>(frac >= 0.5f) - static_cast<int>(frac <= -0.5f);
}
inline int nearest(float v) {
  if (!small_for_nearest(v)) return static_cast<int>(std::lround(v));
  return nearest_small(v);
}
// Fractional longitude index 1..193 for 0 <= lon < 360, else -1.
float xgrid(float lon);
// Fractional latitude row: 0 at the south pole, 1..94 at the rows, 95 at the
// north pole; -1 outside -90..90.
float ygrid(float lat);

}  // namespace da::grid_indexing
