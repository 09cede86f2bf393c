#include <gtest/gtest.h>

#include <cmath>

#include "support/grid_types.h"

using namespace da::grid_types;

// The row latitudes are the Gaussian latitudes of degree 94: check a few against
// zeros of the Legendre polynomial computed here by bisection.
TEST(GridTypes, RowLatitudesAreGaussianLatitudes) {
  auto legendre = [](int n, double x) {
    double p0 = 1, p1 = x;
    for (int k = 2; k <= n; ++k) {
      double p2 = ((2 * k - 1) * x * p1 - (k - 1) * p0) / k;
      p0 = p1;
      p1 = p2;
    }
    return p1;
  };
  for (int j : {1, 2, 37, 47, 48, 58, 94}) {
    double s = std::sin(RLATS[j - 1] * M_PI / 180.0);
    // A zero lies within the rounding of the tabled latitude.
    double h = std::cos(RLATS[j - 1] * M_PI / 180.0) * 0.0006 * M_PI / 180.0 + 1e-12;
    EXPECT_LT(legendre(94, s - h) * legendre(94, s + h), 0.0) << "row " << j;
  }
  for (int j = 1; j <= LATG; ++j) EXPECT_EQ(RLATS[j - 1], -RLATS[LATG - j]) << "row " << j;
  EXPECT_FLOAT_EQ(RLATS[0], -88.542f);
  EXPECT_FLOAT_EQ(RLATS[36], -20.0f);
  EXPECT_FLOAT_EQ(RLATS[57], 20.0f);
  EXPECT_FLOAT_EQ(RLATS[47], 0.952f);
}

TEST(GridTypes, PatchIndexEquality) {
  EXPECT_TRUE(patch_index_eq({1, 2, 3}, {1, 2, 3}));
  EXPECT_FALSE(patch_index_eq({1, 2, 3}, {1, 2, 4}));
  EXPECT_FALSE(patch_index_eq({2, 2, 3}, {1, 2, 3}));
}
