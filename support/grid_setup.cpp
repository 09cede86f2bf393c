/*
 * Keeps the process-wide patch settings in one state_t built on first use: the horizontal radii,
 * the model-grid and assimilation-strip boundaries, the sequence id, and a vertical radius for
 * each level of each row. The setters check their input and stop the run through ferror. The
 * getters return the current values, so the defaults apply until a setter runs. The boundaries and
 * the sequence id can each be set only once, and the vertical radii are filled in place by
 * covar_setup from a file. reset_for_testing restores a fresh state_t.
 */
#include "support/grid_setup.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "support/covar_setup.h"
#include "support/ferror.h"
#include "support/grid_setup_testing.h"

namespace da::grid_setup {

using grid_types::LATG;
using grid_types::LEVS;

namespace {
struct state_t {
  int xrad = 3;
  int yrad = 3;
  // The defaults cover every row, both for the model grid and for the assimilation strip.
  int south = 1, north = LATG;
  int psouth = 1, pnorth = LATG;
  int seqid = 0;
  // zrad(level, row): any radius of LEVS - 1 or more gives the whole column.
  farray<int, 2> zrad{range(LEVS), range(LATG)};
  bool boundary_set = false;
  bool seqid_set = false;
  // With every radius at LEVS, zdiam gives the whole column: level 5 gets max(5 - LEVS, 1) = 1
  // through min(5 + LEVS, LEVS) = LEVS.
  state_t() { zrad.fill(LEVS); }
};
state_t& state() {
  // A function-local static is built on first use, so the state exists before any setter or getter
  // runs, whatever the order of static initialisation.
  static state_t s;
  return s;
}
}  // namespace

void patch_radius(const patch_index* loc, int* x, int* y, int* z) {
  const auto& st = state();
  if (x) *x = st.xrad;
  if (y) *y = st.yrad;
  // Without a loc there is no row and level to look up, so z is 0.
  if (z) *z = loc ? st.zrad(loc->z, loc->y) : 0;
}

void zdiam(const patch_index& loc, int& zlo, int& zhi) {
  const int r = state().zrad(loc.z, loc.y);
  // The window is clipped to 1..LEVS: level 2 with radius 3 gives 1..5.
  zlo = std::max(loc.z - r, 1);
  zhi = std::min(loc.z + r, LEVS);
}

void model_grid_boundary(int& south, int& north) {
  south = state().south;
  north = state().north;
}

void assimilation_boundary(int& south, int& north) {
  south = state().psouth;
  north = state().pnorth;
}

int seqid() { return state().seqid; }

void set_patch_radius(std::optional<int> x, std::optional<int> y) {
  auto& st = state();
  if (x) st.xrad = *x;
  if (y) st.yrad = *y;
  // Larger radii would need a second wrap or reflection that the geometry
  // does not make.
  const struct {
    const char* what;
    int value, max;
  } radii[] = {{"longitude radius (option -x, namelist item lonrad)", st.xrad, MAX_XRAD},
               {"latitude radius (option -y, namelist item latrad)", st.yrad, MAX_YRAD}};
  bool ok = true;
  for (const auto& r : radii) {
    // Both radii are checked and each failure is reported before the stop, so one run names every
    // bad value.
    if (r.value >= 1 && r.value <= r.max) continue;
    ferror::put_line("set_patch_radius: " + std::string(r.what) + " " + std::to_string(r.value) +
                     " is outside 1.." + std::to_string(r.max));
    ok = false;
  }
  if (!ok) ferror::frefuse("set_patch_radius: illegal argument");
}

void set_model_grid_boundary(int south, int north, int psouth, int pnorth) {
  auto& st = state();
  // A second call aborts, whatever the values.
  if (st.boundary_set) ferror::fabort("set_strip_boundary: cannot reset boundary");
  // Only south and north are checked against the grid; psouth and pnorth are stored as given.
  if (south < 1 || north > LATG) ferror::fabort("set_strip_boundary: illegal parameter value");
  st.south = south;
  st.north = north;
  st.psouth = psouth;
  st.pnorth = pnorth;
  st.boundary_set = true;
}

void set_sequence_id(int i) {
  auto& st = state();
  if (st.seqid_set) ferror::frefuse("set_sequence_id: cannot be called twice");
  st.seqid_set = true;
  // A non-negative id is used as given, and a negative one asks for an id from the clock.
  if (i >= 0) {
    st.seqid = i;
  } else {
    // The clock's count in milliseconds, kept to a non-negative 32-bit value.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // The count since the epoch is not negative, and the modulus keeps it in 0..2147483646, so it
    // fits an int.
    st.seqid = static_cast<int>(ms % 2147483647);
  }
}

void vertical_localization_setup(const std::string& file) {
  // zrad is passed by reference and filled in place; a blank name leaves the defaults.
  covar_setup::read_vert_info_file(file, state().zrad);
}

// Assigning a fresh state_t restores every default and clears both once-only flags.
void reset_for_testing() { state() = state_t{}; }

farray<int, 2>& zrad_for_testing() { return state().zrad; }

}  // namespace da::grid_setup
