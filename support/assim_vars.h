// Run-wide settings read by nearly every module: ensemble size and verbosity.
#pragma once

namespace da::assim_vars {

constexpr int NAVARS = 4;  // analysed variable types P, T, U, V
constexpr int VERB_SILENT = 0;
constexpr int VERB_TERSE = 1;
constexpr int VERB_STATUS = 2;
constexpr int VERB_CHATTY = 3;

// Refuses a size below 1 (the abort line, then an orderly stop).
void set_ensemble_size(int isol);
int ensemble_size();
// Clamps to 0..3.
void set_verbosity(int verb);
int verbosity();

}  // namespace da::assim_vars
