// For tests only: closes the diagnostics file so that another can be opened.
#pragma once

namespace da::diagnostics {
void close_for_testing();
// How many observations summary_diagnostics analyses together in store order
// (1: one at a time, in list order).
void set_analysis_block_for_testing(int n);
}
