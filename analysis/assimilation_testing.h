// For tests only: makes the eigensolvers report failures that real matrices
// provoke only rarely, so that the fallback paths can be exercised; switches
// quarn's column reuse.
#pragma once

namespace da::assimilation {

struct forced_failures {
  int dsyevr_info = 0;  // > 0: get_eigenspace takes dsyevr as failed with this status
  int rs_ierr = 0;      // != 0: the fallback rs is taken as failed with this status
  int calls = -1;       // how many get_eigenspace calls are affected; -1: all
  int pb_eigen_info = 0;  // > 0: get_pb_eigen takes dgesvd as failed with this status (every call)
};
// Zero members switch the forcing off.
void force_failures(const forced_failures& f);

// quarn's reuse of a column's analysis for the column's other levels (whole-
// column windows); on by default.  Switching clears what is kept and the count.
void set_column_reuse(bool on);
// Points whose analysis quarn took from the column's earlier level.
long reused_points();

}  // namespace da::assimilation
