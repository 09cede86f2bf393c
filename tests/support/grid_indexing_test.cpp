#include "support/grid_indexing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "support/grid_setup.h"
#include "support/grid_setup_testing.h"

namespace gi = da::grid_indexing;
namespace gs = da::grid_setup;
using da::grid_types::patch_index;

namespace {

class GridIndexing : public ::testing::Test {
 protected:
  void SetUp() override { gs::reset_for_testing(); }
  void TearDown() override { gs::reset_for_testing(); }

  // Column starts and patch length counted straight from the definition: every
  // column in column order, each with the window of its neighbour position.
  static void count_columns(const patch_index& loc, std::vector<int>& starts, int& total) {
    int xr = 0, yr = 0;
    gs::patch_radius(nullptr, &xr, &yr);
    starts.clear();
    total = 0;
    for (int i = -xr; i <= xr; ++i)
      for (int j = -yr; j <= yr; ++j) {
        patch_index n;
        int lo = 0, hi = 0;
        gi::xy_adjust(loc, i, j, n, &lo, &hi);
        starts.push_back(total + 1);
        total += 1 + 3 * (hi - lo + 1);
      }
  }
  static void expect_layout_matches_definition(const patch_index& loc) {
    std::vector<int> starts;
    int total = 0;
    count_columns(loc, starts, total);
    int xr = 0, yr = 0;
    gs::patch_radius(nullptr, &xr, &yr);
    std::size_t c = 0;
    for (int i = -xr; i <= xr; ++i)
      for (int j = -yr; j <= yr; ++j)
        ASSERT_EQ(gi::patch_offset(loc, i, j), starts[c++]) << i << " " << j;
    EXPECT_EQ(gi::patchsize(loc), total);
  }
};

TEST_F(GridIndexing, DefaultPatchLayout) {
  for (patch_index loc : {patch_index{10, 50, 5}, {1, 1, 1}, {192, 94, 28}, {100, 2, 14}}) {
    EXPECT_EQ(gi::patchsize(loc), 4165);
    EXPECT_EQ(gi::patch_offset(loc, 0, 0), 2041);
    EXPECT_EQ(gi::patch_offset(loc, -3, -3), 1);
    EXPECT_EQ(gi::patch_offset(loc, 3, 3) + 85 - 1, 4165);
    EXPECT_EQ(gi::patch_offset(loc, -2, -3), 1 + 7 * 85);
    int nc = 0, off = 0;
    gi::center_column_height(loc, nc, &off);
    EXPECT_EQ(nc, 85);
    EXPECT_EQ(off, 2041);
  }
}

TEST_F(GridIndexing, NeighboursAcrossPolesAndTheSeam) {
  const struct {
    patch_index loc;
    int dx, dy;
    patch_index want;
    bool pole;
  } cases[] = {
      {{10, 1, 5}, 0, -1, {106, 1, 5}, true},
      {{10, 1, 5}, 0, -3, {106, 3, 5}, true},
      {{150, 94, 7}, 0, 2, {54, 93, 7}, true},
      {{1, 50, 7}, -3, 0, {190, 50, 7}, false},
      {{192, 50, 7}, 3, 0, {3, 50, 7}, false},
      {{10, 50, 7}, 2, -1, {12, 49, 7}, false},
      {{100, 2, 3}, -1, -3, {195 - 192, 2, 3}, true},  // moved by 96, then wrapped
      {{190, 94, 1}, 2, 1, {(192 + 96) - 192, 94, 1}, true},
      {{1, 1, 1}, -96, -94, {1, 94, 1}, true},  // the largest radii still place exactly
      {{192, 94, 1}, 96, 94, {192, 1, 1}, true},
  };
  for (const auto& c : cases) {
    patch_index n;
    bool pole = !c.pole;
    gi::xy_adjust(c.loc, c.dx, c.dy, n, nullptr, nullptr, &pole);
    EXPECT_EQ(n.x, c.want.x) << c.loc.x << "," << c.loc.y << " " << c.dx << "," << c.dy;
    EXPECT_EQ(n.y, c.want.y) << c.loc.x << "," << c.loc.y << " " << c.dx << "," << c.dy;
    EXPECT_EQ(n.z, c.want.z);
    EXPECT_EQ(pole, c.pole);
  }
}

TEST_F(GridIndexing, PatchAtTheFirstRowHoldsReflectedAndDirectRows) {
  const patch_index loc{20, 1, 4};
  std::vector<int> rows, xs, poles;
  for (int dy = -3; dy <= 3; ++dy) {
    patch_index n;
    bool pole = false;
    gi::xy_adjust(loc, 0, dy, n, nullptr, nullptr, &pole);
    rows.push_back(n.y);
    xs.push_back(n.x);
    poles.push_back(pole);
  }
  EXPECT_EQ(rows, (std::vector<int>{3, 2, 1, 1, 2, 3, 4}));
  EXPECT_EQ(xs, (std::vector<int>{116, 116, 116, 20, 20, 20, 20}));
  EXPECT_EQ(poles, (std::vector<int>{1, 1, 1, 0, 0, 0, 0}));
}

// Vertical radius 0 in row 49, 2 in row 50, the whole column in row 51: the
// columns of the patch of (10, 50, 10) with radii 1 and 1 are 4, 16 and 85
// values long in every run of dy.
TEST_F(GridIndexing, VerticalRadiusDifferingBetweenRows) {
  auto& zrad = gs::zrad_for_testing();
  zrad(10, 49) = 0;
  zrad(10, 50) = 2;
  gs::set_patch_radius(1, 1);
  const patch_index loc{10, 50, 10};
  const int want[3][3] = {{1, 5, 21}, {106, 110, 126}, {211, 215, 231}};
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j) EXPECT_EQ(gi::patch_offset(loc, i, j), want[i + 1][j + 1]);
  EXPECT_EQ(gi::patchsize(loc), 315);
  int nc = 0, off = 0;
  gi::center_column_height(loc, nc, &off);
  EXPECT_EQ(nc, 16);
  EXPECT_EQ(off, 110);
  patch_index n;
  int lo = 0, hi = 0;
  gi::xy_adjust(loc, 1, -1, n, &lo, &hi);
  EXPECT_EQ(lo, 10);
  EXPECT_EQ(hi, 10);
}

// Near the south pole the rows of the patch repeat; each column still takes the
// window of its own (reflected) row.
TEST_F(GridIndexing, DifferingRadiiAcrossThePole) {
  auto& zrad = gs::zrad_for_testing();
  zrad(3, 1) = 1;   // window 2..4: 10 values
  zrad(3, 2) = 0;   // 4 values
  zrad(3, 4) = 27;  // whole column
  gs::set_patch_radius(1, 2);
  const patch_index loc{5, 2, 3};
  // dy = -2..2 gives rows 1 (over the pole), 1, 2, 3, 4: 10, 10, 4, 85, 85.
  EXPECT_EQ(gi::patchsize(loc), 3 * 194);
  EXPECT_EQ(gi::patch_offset(loc, 0, 0), 194 + 10 + 10 + 1);
  EXPECT_EQ(gi::patch_offset(loc, 1, 2), 2 * 194 + 109 + 1);
  int nc = 0;
  gi::center_column_height(loc, nc);
  EXPECT_EQ(nc, 4);
  expect_layout_matches_definition(loc);
  expect_layout_matches_definition({190, 93, 3});
}

// Radii and windows varying everywhere: the shortcut by rows agrees with the
// column-by-column count at the poles, the seam and in between.
TEST_F(GridIndexing, OffsetsAgreeWithAColumnByColumnCount) {
  auto& zrad = gs::zrad_for_testing();
  for (int y = 1; y <= 94; ++y)
    for (int z = 1; z <= 28; ++z) zrad(z, y) = (y * 7 + z * 3) % 6;
  for (auto [xr, yr] : {std::pair{3, 3}, {2, 5}, {4, 1}}) {
    gs::set_patch_radius(xr, yr);
    for (patch_index loc : {patch_index{1, 1, 1}, {192, 94, 28}, {96, 3, 12}, {5, 92, 2}}) {
      SCOPED_TRACE(testing::Message() << xr << "," << yr << " at " << loc.x << "," << loc.y);
      expect_layout_matches_definition(loc);
    }
  }
}

TEST_F(GridIndexing, OffsetOutsideThePatchIsAnInternalError) {
  EXPECT_DEATH(gi::patch_offset({10, 10, 10}, 4, 0),
               "^prog: patch_offset: offset outside the patch\n");
  EXPECT_DEATH(gi::patch_offset({10, 10, 10}, 0, -4), "patch_offset: offset outside the patch");
}

TEST_F(GridIndexing, LongitudeToFractionalIndex) {
  EXPECT_EQ(gi::xgrid(0.0f), 1.0f);
  EXPECT_EQ(gi::xgrid(360.0f), -1.0f);
  EXPECT_EQ(gi::xgrid(-0.1f), -1.0f);
  EXPECT_EQ(gi::xgrid(180.0f), 97.0000076f);
  EXPECT_EQ(gi::xgrid(358.125f), 192.00002f);
  EXPECT_EQ(gi::xgrid(std::nextafter(360.0f, 0.0f)), 193.0f);
  EXPECT_NEAR(gi::xgrid(1.875f * 17), 18.0f, 1e-4f);
  EXPECT_TRUE(std::isnan(gi::xgrid(std::nanf(""))));
}

TEST_F(GridIndexing, LatitudeToFractionalRow) {
  EXPECT_EQ(gi::ygrid(-88.542f), 1.0f);
  EXPECT_EQ(gi::ygrid(88.542f), 94.0f);
  EXPECT_EQ(gi::ygrid(0.0f), 47.5f);
  EXPECT_EQ(gi::ygrid(90.0f), 95.0f);
  EXPECT_EQ(gi::ygrid(-90.0f), 0.0f);
  EXPECT_EQ(gi::ygrid(90.5f), -1.0f);
  EXPECT_EQ(gi::ygrid(-90.5f), -1.0f);
  EXPECT_EQ(gi::ygrid(-20.0f), 37.0f);
  EXPECT_EQ(gi::ygrid(20.0f), 58.0f);
  // Inside the polar caps: linear from the pole to the outermost row.
  EXPECT_NEAR(gi::ygrid(-89.271f), 0.5f, 1e-5f);
  EXPECT_NEAR(gi::ygrid(89.271f), 94.5f, 1e-5f);
  // Half way between rows 2 and 3.
  EXPECT_NEAR(gi::ygrid((-86.653f - 84.753f) / 2), 2.5f, 1e-5f);
  EXPECT_TRUE(std::isnan(gi::ygrid(std::nanf(""))));
}

// nearest must give what static_cast<int>(std::lround(v)) gives, for every
// float: halves away from zero, the float just below a half rounded down, and
// the values where its fast path ends.
TEST_F(GridIndexing, NearestIsLroundForEveryFloat) {
  const auto lround_int = [](float v) { return static_cast<int>(std::lround(v)); };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> cases = {0.0f, -0.0f, 0.25f, 0.5f, -0.5f, 1.5f, -1.5f, 2.5f, -2.5f,
                              0.49999997f, -0.49999997f, 0.50000006f, 27.5f, 28.0f, 28.49f,
                              28.5f, 28.7f, 29.0f, 192.5f, 192.75f, 94.75f, -0.25f, -1.0f,
                              1e-30f, -1e-30f, std::numeric_limits<float>::denorm_min(),
                              4194303.5f, 4194304.5f, 8388607.5f, -8388607.5f, 8388608.0f,
                              -8388608.0f, 8388609.0f, 16777217.0f, 2147483520.0f,
                              -2147483648.0f, 3e9f, -3e9f, 1e30f, inf, -inf};
  // Every half from -300 to 300 and its two neighbouring floats.
  for (int k = -600; k <= 600; ++k) {
    const float h = 0.5f * static_cast<float>(k);
    cases.insert(cases.end(), {h, std::nextafter(h, inf), std::nextafter(h, -inf)});
  }
  // A spread of bit patterns over the whole float range (NaN included).
  for (std::uint64_t bits = 0; bits <= 0xffffffffu; bits += 4093) {
    const std::uint32_t b = static_cast<std::uint32_t>(bits);
    float v;
    std::memcpy(&v, &b, sizeof v);
    cases.push_back(v);
  }
  for (float v : cases) ASSERT_EQ(gi::nearest(v), lround_int(v)) << std::hexfloat << v;
}

TEST_F(GridIndexing, SignAndTypeTests) {
  EXPECT_EQ(gi::signum(-0.0f), 0);
  EXPECT_EQ(gi::signum(0.0f), 0);
  EXPECT_EQ(gi::signum(1e-30f), 1);
  EXPECT_EQ(gi::signum(-2.0f), -1);
  EXPECT_EQ(gi::signum(std::nanf("")), -1);
  EXPECT_FALSE(gi::valid_dynamical_type(0));
  for (int t = 1; t <= 4; ++t) EXPECT_TRUE(gi::valid_dynamical_type(t));
  EXPECT_FALSE(gi::valid_dynamical_type(5));
  EXPECT_FALSE(gi::valid_dynamical_type(-1));
}

}  // namespace
