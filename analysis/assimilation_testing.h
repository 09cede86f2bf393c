// For tests only: makes the eigensolvers report failures that real matrices
// provoke only rarely, so that the fallback paths can be exercised.
#pragma once

namespace da::assimilation {

struct forced_failures {
  int dsyevr_info = 0;  // > 0: get_eigenspace takes dsyevr as failed with this status
  int rs_ierr = 0;      // != 0: the fallback rs is taken as failed with this status
  int calls = -1;       // how many get_eigenspace calls are affected; -1: all
};
// Zero members switch the forcing off.
void force_failures(const forced_failures& f);

}  // namespace da::assimilation

namespace da::assimilation {

// quarn's reuse of a column's analysis for the column's other levels (whole-
// column windows); on by default.  Switching clears what is kept.
void set_column_reuse(bool on);

}  // namespace da::assimilation
