/*
 * NaN and infinity tests built on comparisons alone: a NaN fails every ordering and equality test,
 * so a value that fails them against itself is a NaN.
 */
#include "support/inf_and_nan.h"

#include <limits>

namespace da::inf_and_nan {

bool rcompare(float a, float b) { return a < b || a > b || a == b; }
bool dcompare(double a, double b) { return a < b || a > b || a == b; }
bool r_isnan(float x) { return !rcompare(x, x); }
bool d_isnan(double x) { return !dcompare(x, x); }
bool r_isinf(float x) { return x > std::numeric_limits<float>::max(); }
bool d_isinf(double x) { return x > std::numeric_limits<double>::max(); }

}  // namespace da::inf_and_nan
