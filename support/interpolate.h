// Fractional position of a value in a monotonic table of 32-bit reals:
// latitudes to fractional rows, sigma values to fractional levels.
#pragma once

#include <array>
#include <span>

namespace da::interpolate {

// Position of val among the first n entries of table, counted from 1 and
// linear between entries: 0.0 before the first entry, n + 1 after the last;
// n itself when n < 2.  NaN in, NaN out.  n must not exceed table.size().
float index_interp(float val, std::span<const float> table, int n);
// The same for every value of vals, each replaced by its position: one table
// for many values (the levels of all members of an observation).  Each value
// first tries the interval of the value before it, which gives the search's
// interval only in a monotonic table, as every table here must be.
void index_interp(std::span<float> vals, std::span<const float> table, int n);

// Ascending table: (lo, hi) with table(lo) < val <= table(hi); (0, 1) when
// val <= table(1), (n, n + 1) when val > table(n).
void lookup(float val, std::span<const float> table, int n, std::array<int, 2>& ibracket);
// Descending table: table(lo) > val >= table(hi); (0, 1) when val >= table(1),
// (n, n + 1) when val < table(n).
void lookdown(float val, std::span<const float> table, int n, std::array<int, 2>& ibracket);

}  // namespace da::interpolate
