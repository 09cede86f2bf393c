// For tests only: puts the settings back to their initial values.
#pragma once

namespace da::assim_vars {
void reset_for_testing();
}
