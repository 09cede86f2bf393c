// For tests only: direct access to sigbuild's settings.
#pragma once

#include "sigbuild/sigbuild.h"

namespace da::sigbuild {
settings_t& settings_for_testing();
void reset_for_testing();
}  // namespace da::sigbuild
