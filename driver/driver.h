// The analysis driver of lokan: the command line and the namelist group nlvars,
// the start-up sequence, the loop over the grid points of the index box with
// the failure accounting and the early stop.
#pragma once

#include <string>
#include <string_view>

#include "analysis/assimilation.h"

namespace da::driver {

constexpr std::string_view VERSION = "09/27/05: varying z in observations";

// Failure counters of one run, one per kind of outcome.
struct error_reason {
  int attempted = 0;
  int no_obs = 0;
  int symsqrt_fail = 0;
  int no_pa_ev = 0;
  int neg_cov_ev = 0;
  int pa_sing = 0;
  int enh_fail = 0;
  int garbage = 0;
  int quarn = 0;
  int other = 0;
};

// Options and namelist files in command-line order, then the hand-over of the
// settings to their modules.  partial_grid: false for a global run (-g).
void parseline(bool& partial_grid);
// The usage text, on the error output.
void print_usage();
// Start-up: echo of the settings, the writability probe of the outputs, and
// the set-up of the other subsystems in their required order.
void readin(bool partial_grid);
// Analyses every point of the index box; retcode 0 for a complete run, 1 after
// the early stop or when a point produced garbage values.
void mainloop(int& retcode);
// Counts one point's outcome; ok tells whether its result is usable.
void update_errcount(const assimilation::patch_diag& diag, error_reason& errcount, bool& ok);
// The failure table on standard output.
void report(std::string_view label, const error_reason& e);

// The whole program: parse, start up, loop, report the cpu time; returns the
// exit status (the caller passes it to program_exit).
int lokan_main();

}  // namespace da::driver
