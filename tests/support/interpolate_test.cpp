#include "support/interpolate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <limits>
#include <vector>

using namespace da::interpolate;

namespace {

TEST(IndexInterp, AscendingTable) {
  const std::array<float, 3> t = {10, 20, 30};
  const std::pair<float, float> cases[] = {{5, 0.0f},  {10, 1.0f}, {15, 1.5f}, {20, 2.0f},
                                           {30, 3.0f}, {31, 4.0f}, {25, 2.5f}};
  for (auto [v, want] : cases) EXPECT_EQ(index_interp(v, t, 3), want) << v;
}

TEST(IndexInterp, DescendingTable) {
  const std::array<float, 3> t = {1.0f, 0.5f, 0.0f};
  const std::pair<float, float> cases[] = {{1.2f, 0.0f}, {1.0f, 1.0f}, {0.75f, 1.5f},
                                           {0.5f, 2.0f}, {0.0f, 3.0f}, {-0.1f, 4.0f}};
  for (auto [v, want] : cases) EXPECT_EQ(index_interp(v, t, 3), want) << v;
}

TEST(IndexInterp, ShortTablesGiveTheirLength) {
  const std::array<float, 2> t = {5, 6};
  for (float v : {-1.0f, 5.0f, 100.0f, std::nanf("")}) {
    EXPECT_EQ(index_interp(v, t, 1), 1.0f);
    EXPECT_EQ(index_interp(v, t, 0), 0.0f);
  }
}

TEST(IndexInterp, OnlyTheFirstNEntriesCount) {
  const std::array<float, 4> t = {10, 20, 30, 40};
  EXPECT_EQ(index_interp(35, t, 3), 4.0f);
  EXPECT_EQ(index_interp(35, t, 4), 3.5f);
}

TEST(IndexInterp, NanGivesNan) {
  const std::array<float, 3> up = {10, 20, 30}, down = {3, 2, 1};
  EXPECT_TRUE(std::isnan(index_interp(std::nanf(""), up, 3)));
  EXPECT_TRUE(std::isnan(index_interp(std::nanf(""), down, 3)));
}

TEST(Lookup, BracketsAscending) {
  const std::array<float, 5> t = {1, 2, 3, 4, 5};
  std::array<int, 2> b{};
  const std::pair<float, std::array<int, 2>> cases[] = {
      {0.5f, {0, 1}}, {1.0f, {0, 1}}, {1.5f, {1, 2}}, {2.0f, {1, 2}},
      {4.5f, {4, 5}}, {5.0f, {4, 5}}, {5.5f, {5, 6}}, {std::nanf(""), {4, 5}}};
  for (auto [v, want] : cases) {
    lookup(v, t, 5, b);
    EXPECT_EQ(b, want) << v;
  }
}

TEST(Lookdown, BracketsDescending) {
  const std::array<float, 5> t = {5, 4, 3, 2, 1};
  std::array<int, 2> b{};
  const std::pair<float, std::array<int, 2>> cases[] = {
      {5.5f, {0, 1}}, {5.0f, {0, 1}}, {4.5f, {1, 2}}, {4.0f, {1, 2}},
      {1.5f, {4, 5}}, {1.0f, {4, 5}}, {0.5f, {5, 6}}, {std::nanf(""), {4, 5}}};
  for (auto [v, want] : cases) {
    lookdown(v, t, 5, b);
    EXPECT_EQ(b, want) << v;
  }
}

// Equal neighbours: the bracket always holds distinct entries, so the
// interpolation never divides by zero and stays inside (lo, lo + 1].
TEST(IndexInterp, EqualNeighboursNeverDivideByZero) {
  const std::vector<float> up = {0, 1, 1, 1, 2, 2, 3};
  const std::vector<float> down = {3, 2, 2, 1, 1, 1, 0};
  for (float v = -0.5f; v <= 3.5f; v += 0.25f) {
    std::array<int, 2> b{};
    lookup(v, up, 7, b);
    if (b[0] >= 1 && b[1] <= 7) {
      EXPECT_LT(up[b[0] - 1], v);
      EXPECT_LE(v, up[b[1] - 1]);
    }
    lookdown(v, down, 7, b);
    if (b[0] >= 1 && b[1] <= 7) {
      EXPECT_GT(down[b[0] - 1], v);
      EXPECT_GE(v, down[b[1] - 1]);
    }
    for (const auto* t : {&up, &down}) {
      const float p = index_interp(v, *t, 7);
      EXPECT_TRUE(std::isfinite(p)) << v;
      EXPECT_GE(p, 0.0f);
      EXPECT_LE(p, 8.0f);
    }
  }
}

// Linear in between: the position of a value placed at a known fraction of an
// interval of an irregular table.
TEST(IndexInterp, LinearBetweenEntries) {
  const std::array<float, 4> t = {-3.0f, 0.0f, 0.5f, 8.0f};
  EXPECT_EQ(index_interp(-2.25f, t, 4), 1.25f);
  EXPECT_EQ(index_interp(0.125f, t, 4), 2.25f);
  EXPECT_EQ(index_interp(2.375f, t, 4), 3.25f);
}

}  // namespace

namespace {

// The bracket and position by their definitions, entry by entry: the count
// of entries val lies past (strictly) gives lo; the ends and NaN as the
// header states.
std::array<int, 2> plain_bracket(float val, const std::vector<float>& t, bool up) {
  const int n = static_cast<int>(t.size());
  if (std::isnan(val)) return {n - 1, n};
  int past = 0;
  for (float e : t) past += (up ? e < val : e > val) ? 1 : 0;
  return {past, past + 1};
}

float plain_position(float val, const std::vector<float>& t, bool up) {
  const int n = static_cast<int>(t.size());
  const auto [lo, hi] = plain_bracket(val, t, up);
  if (lo == 0) return val == t[0] ? 1.0f : 0.0f;
  if (hi > n) return static_cast<float>(n + 1);
  const float num = val - t[lo - 1];
  const float den = t[hi - 1] - t[lo - 1];
  return static_cast<float>(lo) + num / den;
}

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Ascending tables of 2..40 entries (the level table has 28, the latitudes
// 94), irregular spacing, some with repeated entries.
std::vector<std::vector<float>> ascending_tables() {
  std::vector<std::vector<float>> tables;
  for (int n = 2; n <= 40; ++n) {
    std::vector<float> t;
    float v = -3.5f;
    for (int i = 0; i < n; ++i) {
      t.push_back(v);
      v += 0.25f + static_cast<float>((i * 7) % 5) * 0.5f;
    }
    tables.push_back(t);
  }
  tables.push_back({0, 1, 1, 1, 2, 2, 3});
  tables.push_back({1, 1, 2, 3, 3});
  tables.push_back({0, 0, 0, 5});
  tables.push_back({-90.0f, -87.5f, -60.25f, 0.0f, 0.0f, 45.5f, 89.0f, 90.0f});
  return tables;
}

// Every entry, a point a quarter and halfway to the next, both sides of each
// end, and the values no comparison orders.
std::vector<float> probes(const std::vector<float>& t) {
  std::vector<float> v = {std::nanf(""), -std::nanf(""), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()};
  const auto [lo, hi] = std::minmax_element(t.begin(), t.end());
  v.push_back(*lo - 1.0f);
  v.push_back(*hi + 1.0f);
  for (std::size_t i = 0; i < t.size(); ++i) {
    v.push_back(t[i]);
    v.push_back(std::nextafter(t[i], -INFINITY));
    v.push_back(std::nextafter(t[i], INFINITY));
    if (i + 1 < t.size()) {
      v.push_back(t[i] + 0.25f * (t[i + 1] - t[i]));
      v.push_back(t[i] + 0.5f * (t[i + 1] - t[i]));
    }
  }
  return v;
}

// The search, the scalar position and the position of many values at once
// against the definitions, bit for bit, over ascending and descending tables
// of many lengths: every value at, next to and between the entries, beyond
// both ends, infinite and NaN.
TEST(Interpolate, BracketsAndPositionsFollowTheirDefinitions) {
  for (const auto& up : ascending_tables()) {
    const std::vector<float> down(up.rbegin(), up.rend());
    const int n = static_cast<int>(up.size());
    for (const auto* t : {&up, &down}) {
      const bool asc = t == &up;
      const std::vector<float> vals = probes(*t);
      std::vector<float> many = vals;
      index_interp(std::span<float>(many), *t, n);
      for (std::size_t i = 0; i < vals.size(); ++i) {
        const float v = vals[i];
        std::array<int, 2> b{};
        if (asc)
          lookup(v, *t, n, b);
        else
          lookdown(v, *t, n, b);
        EXPECT_EQ(b, plain_bracket(v, *t, asc)) << "n " << n << (asc ? " up" : " down") << " val " << v;
        // Equal neighbours make their own position; only distinct ones count.
        if (asc ? (*t)[0] < (*t)[1] : (*t)[0] > (*t)[1]) {
          const float want = plain_position(v, *t, asc);
          EXPECT_EQ(bits(index_interp(v, *t, n)), bits(want)) << "n " << n << " val " << v;
          EXPECT_EQ(bits(many[i]), bits(want)) << "n " << n << " val " << v;
        }
      }
    }
  }
}

// A table whose first two entries are equal counts as descending, in the
// single-value form and the many-value form alike: on {0, 0, 0, 5} a value at
// or above 0 is before the first entry (1 at it), one below it past the last.
TEST(Interpolate, EqualFirstEntriesCountAsDescending) {
  const std::vector<float> t = {0, 0, 0, 5};
  const std::vector<float> vals = {-1.0f, 0.0f, 2.5f, 5.0f, 6.0f};
  const std::vector<float> want = {5.0f, 1.0f, 0.0f, 0.0f, 0.0f};
  std::vector<float> many = vals;
  index_interp(std::span<float>(many), t, 4);
  for (std::size_t i = 0; i < vals.size(); ++i) {
    EXPECT_EQ(index_interp(vals[i], t, 4), want[i]) << vals[i];
    EXPECT_EQ(many[i], want[i]) << vals[i];
  }
  std::vector<float> short_table = {3.0f, std::nanf("")};
  index_interp(std::span<float>(short_table), t, 1);
  EXPECT_EQ(short_table, (std::vector<float>{1.0f, 1.0f}));
}

}  // namespace
