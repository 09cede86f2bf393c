#include "support/interpolate.h"

#include <gtest/gtest.h>

#include <array>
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
