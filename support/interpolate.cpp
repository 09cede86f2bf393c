#include "support/interpolate.h"

#include <bit>
#include <string>

#include "support/farray.h"
#include "support/ferror.h"

namespace da::interpolate {

namespace {

fview<const float, 1> entries(std::span<const float> table, int n) {
  if (n > static_cast<int>(table.size()))
    ferror::fabort("interpolate: table of " + std::to_string(table.size()) + " entries used as " +
                   std::to_string(n));
  return fview<const float, 1>(table.data(), range(n));
}

// Halvings that take the interval 1..n down to two neighbouring entries along
// the longest path: ceil(log2(n - 1)).
int halvings(int n) { return n > 2 ? std::bit_width(static_cast<unsigned>(n - 2)) : 0; }

// Whether val lies past entry e of an ascending (Up) or descending table,
// written as "not at or before", so that a NaN, which fails every
// comparison, lies past every entry.
template <bool Up>
bool beyond(float val, float e) {
  return Up ? !(val <= e) : !(val >= e);
}

// The bracket of val in an ascending (Up) or descending table of n entries.
// Between the ends, bisection while table(lo) and table(hi) bracket val; a
// NaN ends in the last interval (n - 1, n).  The values sought are
// unpredictable, so each halving picks its half by selection rather than by
// a branch, and the loop always runs the longest path's number of halvings:
// val always lies past table(lo), so once hi = lo + 1 (mid = lo) a halving
// leaves the bracket as it is.  The bracket is the plain bisection's.
template <bool Up>
std::array<int, 2> bracket(float val, fview<const float, 1> t, int n, int steps) {
  if (Up ? val <= t(1) : val >= t(1)) return {0, 1};
  if (Up ? val > t(n) : val < t(n)) return {n, n + 1};
  int lo = 1, hi = n;
  for (int s = 0; s < steps; ++s) {
    const int mid = (lo + hi) / 2;
    const bool past = beyond<Up>(val, t(mid));
    lo = past ? mid : lo;
    hi = past ? hi : mid;
  }
  return {lo, hi};
}

float from_bracket(float val, fview<const float, 1> t, int n, int lo, int hi) {
  if (lo == 0) return val == t(1) ? 1.0f : 0.0f;
  if (hi > n) return static_cast<float>(n + 1);
  // All in 32-bit arithmetic, as the tables and callers are.
  const float num = val - t(lo);
  const float den = t(hi) - t(lo);
  return static_cast<float>(lo) + num / den;
}

template <bool Up>
float position(float val, fview<const float, 1> t, int n, int steps) {
  const auto [lo, hi] = bracket<Up>(val, t, n, steps);
  return from_bracket(val, t, n, lo, hi);
}

// Neighbouring values (the members of an ensemble at one observation) mostly
// lie between the same two entries, so each value first tries the interval
// of the one before.  In a monotonic table the two neighbouring entries a
// value lies past and not past are the only ones; the search finds the same
// pair.  A NaN lies past every entry and always goes to the search.
template <bool Up>
void positions(std::span<float> vals, fview<const float, 1> t, int n, int steps) {
  int last = 0;  // lo of the previous value's interval between entries, or 0
  for (float& v : vals) {
    int lo = last, hi = last + 1;
    if (!(last >= 1 && beyond<Up>(v, t(lo)) && !beyond<Up>(v, t(hi)))) {
      const auto b = bracket<Up>(v, t, n, steps);
      lo = b[0];
      hi = b[1];
      last = lo >= 1 && hi <= n ? lo : 0;
    }
    v = from_bracket(v, t, n, lo, hi);
  }
}

}  // namespace

void lookup(float val, std::span<const float> table, int n, std::array<int, 2>& ibracket) {
  ibracket = bracket<true>(val, entries(table, n), n, halvings(n));
}

void lookdown(float val, std::span<const float> table, int n, std::array<int, 2>& ibracket) {
  ibracket = bracket<false>(val, entries(table, n), n, halvings(n));
}

float index_interp(float val, std::span<const float> table, int n) {
  if (n < 2) return static_cast<float>(n);
  const auto t = entries(table, n);
  return t(1) < t(2) ? position<true>(val, t, n, halvings(n))
                     : position<false>(val, t, n, halvings(n));
}

void index_interp(std::span<float> vals, std::span<const float> table, int n) {
  if (n < 2) {
    for (float& v : vals) v = static_cast<float>(n);
    return;
  }
  const auto t = entries(table, n);
  const int steps = halvings(n);
  if (t(1) < t(2))
    positions<true>(vals, t, n, steps);
  else
    positions<false>(vals, t, n, steps);
}

}  // namespace da::interpolate
