// For tests only: closes the diagnostics file so that another can be opened.
#pragma once

namespace da::diagnostics {
void close_for_testing();
}
