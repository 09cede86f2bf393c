// For tests only: initial settings back, and direct access to the radius table.
#pragma once

#include "support/farray.h"

namespace da::grid_setup {
void reset_for_testing();
// zrad(level 1..28, row 1..94).
farray<int, 2>& zrad_for_testing();
}  // namespace da::grid_setup
