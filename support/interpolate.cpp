#include "support/interpolate.h"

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

// Bisection on lo..hi while table(lo) and table(hi) bracket val; beyond_lo(v, t)
// tells that val lies past entry t.  Written as "not at or before", so that a
// NaN, which fails every comparison, ends in the last interval (n - 1, n).
template <class Beyond>
void bisect(fview<const float, 1> t, int n, std::array<int, 2>& ib, Beyond beyond_lo) {
  int lo = 1, hi = n;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (beyond_lo(t(mid)))
      lo = mid;
    else
      hi = mid;
  }
  ib = {lo, hi};
}

}  // namespace

void lookup(float val, std::span<const float> table, int n, std::array<int, 2>& ibracket) {
  const auto t = entries(table, n);
  if (val <= t(1))
    ibracket = {0, 1};
  else if (val > t(n))
    ibracket = {n, n + 1};
  else
    bisect(t, n, ibracket, [val](float e) { return !(val <= e); });
}

void lookdown(float val, std::span<const float> table, int n, std::array<int, 2>& ibracket) {
  const auto t = entries(table, n);
  if (val >= t(1))
    ibracket = {0, 1};
  else if (val < t(n))
    ibracket = {n, n + 1};
  else
    bisect(t, n, ibracket, [val](float e) { return !(val >= e); });
}

float index_interp(float val, std::span<const float> table, int n) {
  if (n < 2) return static_cast<float>(n);
  const auto t = entries(table, n);
  std::array<int, 2> ib{};
  if (t(1) < t(2))
    lookup(val, table, n, ib);
  else
    lookdown(val, table, n, ib);
  const int lo = ib[0], hi = ib[1];
  if (lo == 0) return val == t(1) ? 1.0f : 0.0f;
  if (hi > n) return static_cast<float>(n + 1);
  // All in 32-bit arithmetic, as the tables and callers are.
  const float num = val - t(lo);
  const float den = t(hi) - t(lo);
  return static_cast<float>(lo) + num / den;
}

}  // namespace da::interpolate
