// For tests only: closes a grid file left open and puts dump_loc back to (0, 0, 0).
#pragma once

namespace da::grid_io {
void reset_for_testing();
}
