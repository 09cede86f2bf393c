// For tests only: puts module spectral back to its state before any set-up.
#pragma once

namespace da::spectral {
void reset_for_testing();
}
