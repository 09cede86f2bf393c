// For tests only: seams into the driver's settings and its point analysis.
#pragma once

#include <functional>

#include "analysis/assimilation.h"
#include "support/farray.h"
#include "support/grid_types.h"

namespace da::driver {

// Replaces assimilation::assimilate in the main loop (empty: the real one).
using point_analysis = std::function<void(const grid_types::patch_index&, int,
                                          farray<double, 2>&, assimilation::patch_diag&)>;
void set_point_analysis(point_analysis f);
// The namelist's idxgrid and the -e threshold, set directly.
void set_index_box(int xlo, int xhi, int ylo, int yhi, int zlo, int zhi);
void set_errthresh(float e);
// Every driver setting back to its initial value.
void reset_for_testing();

}  // namespace da::driver
