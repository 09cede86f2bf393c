// For tests that drive the modules below the analysis: puts every module's
// once-per-run state back to its initial values.
#pragma once

#include "grid/grid_io_testing.h"
#include "grid/grid_model_testing.h"
#include "obs/grid_obs_testing.h"
#include "obs/kdtree_testing.h"
#include "spectral/spectral_testing.h"
#include "support/assim_vars_testing.h"
#include "support/covar_setup_testing.h"
#include "support/grid_setup_testing.h"

namespace testkit {

inline void reset_modules() {
  da::assim_vars::reset_for_testing();
  da::grid_setup::reset_for_testing();
  da::covar_setup::reset_for_testing();
  da::grid_model::reset_for_testing();
  da::grid_io::reset_for_testing();
  da::spectral::reset_for_testing();
  da::grid_obs::reset_for_testing();
  da::kdtree::reset_for_testing();
}

}  // namespace testkit
