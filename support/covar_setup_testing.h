// For tests only: the inflation table back to its defaults.
#pragma once

namespace da::covar_setup {
void reset_for_testing();
}
