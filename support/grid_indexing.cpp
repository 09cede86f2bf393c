#include "support/grid_indexing.h"

#include <array>

#include "support/ferror.h"
#include "support/grid_setup.h"
#include "support/interpolate.h"

namespace da::grid_indexing {

using grid_types::LATG;
using grid_types::LONF;
using grid_types::RLATS;

namespace {

// From the latitudes of the outermost rows to the poles, for ygrid.
constexpr std::array<float, 2> south_cap = {-90.0f, RLATS[0]};
constexpr std::array<float, 2> north_cap = {RLATS[LATG - 1], 90.0f};

// Length of a column whose window is zlo..zhi: P, then T, U, V on the window.
int column_length(int zlo, int zhi) { return 3 * (zhi - zlo + 1) + 1; }

// Length of the columns (dx, dy) of loc's patch for one dy.  A column's window
// depends only on its row, and the row only on dy (the pole reflection keeps
// it independent of dx), so all columns with the same dy have the same length.
int row_column_length(const patch_index& loc, int dy) {
  patch_index n;
  int zlo = 0, zhi = 0;
  xy_adjust(loc, 0, dy, n, &zlo, &zhi);
  return column_length(zlo, zhi);
}

}  // namespace

void xy_adjust(const patch_index& loc, int dx, int dy, patch_index& newloc, int* zlo, int* zhi,
               bool* over_pole) {
  const bool over = neighbour(loc, dx, dy, newloc);
  if (over_pole) *over_pole = over;
  if (zlo || zhi) {
    int lo = 0, hi = 0;
    grid_setup::zdiam(newloc, lo, hi);
    if (zlo) *zlo = lo;
    if (zhi) *zhi = hi;
  }
}

int patch_offset(const patch_index& loc, int dx, int dy) {
  int xr = 0, yr = 0;
  grid_setup::patch_radius(nullptr, &xr, &yr);
  if (dx < -xr || dx > xr || dy < -yr || dy > yr)
    ferror::fabort("patch_offset: offset outside the patch");
  // Columns in column order before (dx, dy): dx + xr whole runs of dy, then
  // the columns -yr..dy-1 of run dx.
  int run = 0, before = 0;
  for (int j = -yr; j <= yr; ++j) {
    const int len = row_column_length(loc, j);
    run += len;
    if (j < dy) before += len;
  }
  return (dx + xr) * run + before + 1;
}

int patchsize(const patch_index& loc) {
  int xr = 0, yr = 0;
  grid_setup::patch_radius(nullptr, &xr, &yr);
  int run = 0;
  for (int j = -yr; j <= yr; ++j) run += row_column_length(loc, j);
  return (2 * xr + 1) * run;
}

void center_column_height(const patch_index& loc, int& nc, int* offset) {
  if (offset) *offset = patch_offset(loc, 0, 0);
  int zlo = 0, zhi = 0;
  grid_setup::zdiam(loc, zlo, zhi);
  nc = column_length(zlo, zhi);
}

bool valid_dynamical_type(int t) { return t >= 1 && t <= grid_types::NUM_DYN_TYPES; }

float xgrid(float lon) {
  // A NaN passes the range test and gives NaN.
  if (lon < 0.0f || lon >= 360.0f) return -1.0f;
  constexpr float per_degree = static_cast<float>(LONF / 360.0);
  const float scaled = lon * per_degree;
  return 1.0f + scaled;
}

float ygrid(float lat) {
  if (lat < -90.0f || lat > 90.0f) return -1.0f;
  const float y = interpolate::index_interp(lat, RLATS, LATG);
  if (y < 1.0f) return interpolate::index_interp(lat, south_cap, 2) - 1.0f;
  if (y > static_cast<float>(LATG))
    return interpolate::index_interp(lat, north_cap, 2) + static_cast<float>(LATG - 1);
  return y;
}

}  // namespace da::grid_indexing
