#include "support/farray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

using namespace da;

TEST(Farray, BoundsAndExtents) {
  farray<float, 1> w(28);
  EXPECT_EQ(w.lbound(1), 1);
  EXPECT_EQ(w.ubound(1), 28);
  EXPECT_EQ(w.size(), 28u);
  farray<double, 3> a({0, 2}, {-1, 1}, {5, 8});
  EXPECT_EQ(a.lbound(1), 0);
  EXPECT_EQ(a.ubound(2), 1);
  EXPECT_EQ(a.extent(3), 4);
  EXPECT_EQ(a.size(), 36u);
  farray<int, 2> e({1, 0}, {1, 3});  // an empty dimension
  EXPECT_EQ(e.size(), 0u);
  a.resize({1, 2}, {1, 2}, {1, 2});
  EXPECT_EQ(a.size(), 8u);
  a.clear();
  EXPECT_FALSE(a.allocated());
}

// Element (i, j) of a k by n matrix sits at (i - lo1) + (j - lo2) * lda with
// lda = extent(1): the layout a BLAS call with leading dimension lda reads.
TEST(Farray, ColumnMajorAsBlasExpects) {
  farray<double, 2> a({0, 2}, {-1, 2});
  const int lda = a.extent(1);
  EXPECT_EQ(lda, 3);
  EXPECT_EQ(a.stride(2), lda);
  for (int j = -1; j <= 2; ++j)
    for (int i = 0; i <= 2; ++i) EXPECT_EQ(&a(i, j), a.data() + (i - 0) + (j + 1) * lda);

  // A view over storage owned elsewhere indexes the same buffer.
  std::vector<double> buf(12);
  std::iota(buf.begin(), buf.end(), 0.0);
  fview<double, 2> v(buf.data(), {1, 4}, {1, 3});
  EXPECT_EQ(v(1, 1), 0.0);
  EXPECT_EQ(v(4, 1), 3.0);
  EXPECT_EQ(v(1, 2), 4.0);
  EXPECT_EQ(v(3, 3), 10.0);

  // Three dimensions: the first index varies fastest, then the second.
  farray<int, 3> c({1, 2}, {1, 3}, {1, 2});
  int n = 0;
  for (int k = 1; k <= 2; ++k)
    for (int j = 1; j <= 3; ++j)
      for (int i = 1; i <= 2; ++i) c(i, j, k) = n++;
  for (int p = 0; p < 12; ++p) EXPECT_EQ(c.data()[p], p);

  // A view of an array shares its storage and bounds.
  auto cv = c.view();
  cv(2, 3, 2) = -1;
  EXPECT_EQ(c(2, 3, 2), -1);
  EXPECT_EQ(cv.lbound(2), 1);
  EXPECT_EQ(cv.ubound(2), 3);
}

// Read-only views: an array or a writable view passes where a view of const
// elements is asked for, with the same bounds and storage.
TEST(Farray, ReadOnlyViews) {
  farray<double, 2> a({0, 2}, {-1, 1});
  for (int j = -1; j <= 1; ++j)
    for (int i = 0; i <= 2; ++i) a(i, j) = 10 * i + j;
  auto sum = [](fview<const double, 2> v) {
    double s = 0;
    for (int j = v.lbound(2); j <= v.ubound(2); ++j)
      for (int i = v.lbound(1); i <= v.ubound(1); ++i) s += v(i, j) * (i + 1);
    return s;
  };
  // Sum over i of 3 (i + 1) 10 i: 0 + 60 + 180; the j terms cancel.
  EXPECT_EQ(sum(a), 240.0);
  EXPECT_EQ(sum(a.view()), 240.0);
  const farray<double, 2>& ca = a;
  fview<const double, 2> cv = ca.view();
  EXPECT_EQ(cv.data(), a.data());
  EXPECT_EQ(cv.lbound(1), 0);
  EXPECT_EQ(cv.ubound(2), 1);
  EXPECT_EQ(cv(2, -1), 19.0);
}

#ifdef FARRAY_BOUNDS_CHECK
TEST(FarrayDeathTest, IndexOutsideBoundsAborts) {
  farray<double, 2> a({0, 2}, {1, 3});
  EXPECT_DEATH(a(3, 1) = 1.0, "index 3 of dimension 1 outside 0..2");
  EXPECT_DEATH(a(0, 0) = 1.0, "index 0 of dimension 2 outside 1..3");
}
#endif

// Shaping gives fresh storage whose elements are value-initialised, both for
// small blocks and for the large ones that are mapped directly (the grid
// store is far above that threshold), each time anew.
TEST(Farray, ShapedArraysStartZeroed) {
  struct rec {
    int a;
    float b = 2.5f;
    char c[3] = {'x', 'y', 'z'};
  };
  for (int nlon : {3, 12}) {  // 5 and 20 MB: below and above the mapping threshold
    farray<float, 5> g;
    for (int round = 0; round < 2; ++round) {
      g.shape(range(1, 40), range(-2, 90), range(1, 28), range(1, nlon), range(1, 4));
      EXPECT_EQ(g.lbound(2), -2);
      EXPECT_EQ(g.ubound(4), nlon);
      double sum = 0;
      for (float v : g) sum += std::fabs(v);
      EXPECT_EQ(sum, 0.0) << nlon << " round " << round;
      std::fill(g.begin(), g.end(), 7.0f);  // the next shape starts zeroed again
    }
  }
  farray<rec, 1> r;
  r.shape(range(5, 1600000));  // 19 MB: mapped
  ASSERT_GE(r.size() * sizeof(rec), std::size_t{16} << 20);
  EXPECT_EQ(r(5).a, 0);
  EXPECT_EQ(r(1600000).b, 2.5f);
  EXPECT_EQ(r(123456).c[2], 'z');
}

// Dropping trailing columns keeps the leading ones where they are.
TEST(Farray, TruncatingTheLastDimensionKeepsTheLeadingPart) {
  farray<double, 2> a(range(1, 3), range(1, 5));
  for (int j = 1; j <= 5; ++j)
    for (int i = 1; i <= 3; ++i) a(i, j) = 10 * j + i;
  const double* before = a.data();
  a.truncate_last(2);
  EXPECT_EQ(a.extent(2), 2);
  EXPECT_EQ(a.size(), 6u);
  EXPECT_EQ(a.data(), before);
  EXPECT_EQ(a(3, 2), 23.0);
  a.truncate_last(4);  // never grows
  EXPECT_EQ(a.extent(2), 2);
  a.truncate_last(0);
  EXPECT_EQ(a.size(), 0u);
}
