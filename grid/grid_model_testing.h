// For tests only: empties the grid store (arrays freed, flags and names reset).
#pragma once

namespace da::grid_model {
void reset_for_testing();
}
