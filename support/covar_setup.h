// Covariance settings of every level in every latitude row: the inflation
// table, and the reader of the vertical localization file that fills it
// together with the vertical radii of grid_setup.
#pragma once

#include <array>
#include <string>

#include "support/farray.h"
#include "support/grid_types.h"

namespace da::covar_setup {

// Inflation settings of one level in one row.
struct inflation_info {
  float covar = 0.04f;    // multiplicative covariance inflation: scale by 1 + covar
  float enhanced = 0.0f;  // above 0 selects enhanced variance inflation
  float alpha = 0.0f;     // relaxation weight toward the background
};

// The entry of level loc.z in row loc.y, or (0, 0, 0) outside the grid;
// varlist, when given, receives the variable types inflation applies to.
void inflation(const grid_types::patch_index& loc, inflation_info& inflate,
               std::array<int, 4>* varlist = nullptr);

// Reads the vertical localization file into zrad(level, row) and the
// inflation table.  A blank name returns at once.  Input errors end the
// program with status 2 after a line naming the file, the line number and the
// reason.  Reached only through grid_setup::vertical_localization_setup.
void read_vert_info_file(const std::string& file, farray<int, 2>& zrad);

}  // namespace da::covar_setup
