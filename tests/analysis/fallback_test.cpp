// The background fallback writes the background centre column through the
// grid store.
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/assimilation.h"
#include "store_fixture.h"

namespace {

using namespace storefix;
namespace as = da::assimilation;

class Fallback : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    load_background(tmp, K, 0.7);
  }
  void TearDown() override { reset_all(); }
  static constexpr int K = 5;
  testkit::tmpdir tmp;
  const patch_index loc{50, AROW, 10};
};

TEST_F(Fallback, WritesBackgroundMembersAndMean) {
  patch p = background_patch(loc, K);
  int nc = 0;
  da::grid_indexing::center_column_height(loc, nc);
  farray<double, 2> w(K, K);
  w.fill(3.0);
  as::return_background(loc, p.xbar, p.xback, K, p.n, nc, w);
  for (int typ = 1; typ <= 4; ++typ) {
    // Exactly the background members and their mean (narrowed to 32 bits).
    EXPECT_EQ(stored(loc, typ, "analysis", K), stored(loc, typ, "background", K)) << typ;
    const auto mean = stored(loc, typ, "amean", 1);
    const int e = da::grid_indexing::patch_offset(loc, 0, 0) + (typ == 1 ? 0 : 1 + (typ - 2) * 28 + loc.z - 1);
    EXPECT_EQ(mean[0], static_cast<double>(static_cast<float>(p.xbar(e)))) << typ;
  }
  // The whole column is written: another level too.
  const patch_index other{loc.x, loc.y, 27};
  EXPECT_EQ(stored(other, 2, "analysis", K), stored(other, 2, "background", K));
  for (int j = 1; j <= K; ++j)
    for (int i = 1; i <= K; ++i) EXPECT_EQ(w(i, j), i == j ? 1.0 : 0.0);
}

TEST_F(Fallback, ScaledPerturbationsAndUncheckedValues) {
  patch p = background_patch(loc, K);
  int nc = 0;
  da::grid_indexing::center_column_height(loc, nc);
  const int t_here = da::grid_indexing::patch_offset(loc, 0, 0) + loc.z;  // T at level loc.z
  farray<double, 2> w(K, K);
  as::return_background(loc, p.xbar, p.xback, K, p.n, nc, w, 2.0);
  const auto bg = stored(loc, 2, "background", K);
  const auto an = stored(loc, 2, "analysis", K);
  const double mean = p.xbar(t_here);
  for (int i = 0; i < K; ++i) {
    EXPECT_NEAR(an[i] - mean, 2.0 * (bg[i] - mean), 1e-5) << i;
  }
  EXPECT_EQ(stored(loc, 2, "amean", 1)[0], static_cast<double>(static_cast<float>(mean)));

  // A value the store's check would refuse is stored all the same.
  p.xbar(t_here) = -100.0;
  as::return_background(loc, p.xbar, p.xback, K, p.n, nc, w);
  for (double v : stored(loc, 2, "analysis", K)) EXPECT_LT(v, 0.0);
}

}  // namespace
