// Tests for not-a-number and infinity used by the grid store's value checks.
// They rest on comparisons only, so they hold for every NaN bit pattern.
#pragma once

#include <bit>
#include <cstdint>

namespace da::inf_and_nan {

// An infinity or a NaN: every exponent bit set.  One test per value, so that
// a whole array can be checked in a pass that costs next to its reading.
inline bool not_finite(float x) {
  return (std::bit_cast<std::uint32_t>(x) & 0x7f800000u) == 0x7f800000u;
}

// True when a < b, a > b or a == b: when neither value is a NaN.
bool rcompare(float a, float b);
bool dcompare(double a, double b);
bool r_isnan(float x);
bool d_isnan(double x);
// True for positive infinity only (above the largest finite value).
bool r_isinf(float x);
bool d_isinf(double x);

}  // namespace da::inf_and_nan
