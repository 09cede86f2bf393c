/*
 * Holds the ensemble size and verbosity in one static state made on first use; the setters refuse
 * or clamp bad values, and reset_for_testing restores the defaults 40 and 1.
 */
#include "support/assim_vars.h"

#include <string>

#include "support/assim_vars_testing.h"
#include "support/ferror.h"

namespace da::assim_vars {

namespace {
struct state_t {
  int nsol = 40;
  int verblev = 1;
};
state_t& state() {
  static state_t s;
  return s;
}
}  // namespace

void set_ensemble_size(int isol) {
  if (isol < 1) ferror::frefuse("set_ensemble_size: bad ensemble size: " + std::to_string(isol));
  state().nsol = isol;
}

int ensemble_size() { return state().nsol; }

// Out-of-range values go to the nearest end: -2 gives 0, 7 gives 3.
void set_verbosity(int verb) { state().verblev = verb < 0 ? 0 : (verb > 3 ? 3 : verb); }

int verbosity() { return state().verblev; }

void reset_for_testing() { state() = state_t{}; }

}  // namespace da::assim_vars
