/*
 * Checks how da::split_defs::imod divides latitude rows into strips. Each strip owns rows
 * psouth..pnorth and reads rows startlat..endlat. The reading range is its own rows widened by the
 * overlap on both sides and clipped at row 1 and row 94.
 */
#include "sigbuild/split_defs.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using da::farray;

// Holds one imod result; its arrays are indexed by strip from 1.
struct strips {
  int n;
  farray<int, 1> iwidth, startlat, endlat, psouth, pnorth;
};

strips divide(int nstrips, int nlat, int overlap) {
  strips s;
  s.n = nstrips;
  // imod may lower the strip count, so s.n is passed in and read back.
  da::split_defs::imod(s.n, s.iwidth, nlat, overlap, s.startlat, s.endlat, s.psouth, s.pnorth);
  return s;
}

std::vector<int> values(const farray<int, 1>& a) {
  std::vector<int> v;
  for (int k = a.lbound(1); k <= a.ubound(1); ++k) v.push_back(a(k));
  return v;
}

TEST(SplitDefs, FourStripsOfNinetyFourRows) {
  const strips s = divide(4, 94, 0);
  EXPECT_EQ(s.n, 4);
  // 94 rows over 4 strips leave 2 over, and these go one each to the first two strips: 24, 24, 23,
  // 23.
  EXPECT_EQ(values(s.iwidth), (std::vector<int>{24, 24, 23, 23}));
  EXPECT_EQ(values(s.startlat), (std::vector<int>{1, 25, 49, 72}));
  EXPECT_EQ(values(s.endlat), (std::vector<int>{24, 48, 71, 94}));
  EXPECT_EQ(values(s.psouth), values(s.startlat));
  EXPECT_EQ(values(s.pnorth), values(s.endlat));
}

// Every row belongs to exactly one strip's own rows, for any count, and the
// count is lowered to the number of rows.
TEST(SplitDefs, OwnRowsCoverEveryRowOnce) {
  for (int req : {1, 2, 3, 7, 47, 93, 94, 95, 200}) {
    const strips s = divide(req, 94, 0);
    // Requests above 94, such as 95 and 200, come back as 94 strips of one row each.
    EXPECT_EQ(s.n, std::min(req, 94));
    std::vector<int> cover(95, 0);
    for (int k = 1; k <= s.n; ++k)
      for (int j = s.psouth(k); j <= s.pnorth(k); ++j) ++cover[j];
    for (int j = 1; j <= 94; ++j) EXPECT_EQ(cover[j], 1) << "strips " << req << " row " << j;
  }
}

TEST(SplitDefs, OverlapWidensAndIsClippedToTheGrid) {
  const strips s = divide(3, 94, 2);
  // 94 = 32 + 31 + 31.
  EXPECT_EQ(values(s.psouth), (std::vector<int>{1, 33, 64}));
  EXPECT_EQ(values(s.pnorth), (std::vector<int>{32, 63, 94}));
  // Reading ranges reach 2 rows past the own rows: 33 - 2 = 31 and 32 + 2 = 34, with strip 1 held
  // at row 1 and strip 3 at row 94.
  EXPECT_EQ(values(s.startlat), (std::vector<int>{1, 31, 62}));
  EXPECT_EQ(values(s.endlat), (std::vector<int>{34, 65, 94}));
  // With fewer rows than the grid the upper clip is still row 94.
  const strips t = divide(2, 10, 100);
  EXPECT_EQ(values(t.startlat), (std::vector<int>{1, 1}));
  EXPECT_EQ(values(t.endlat), (std::vector<int>{94, 94}));
  EXPECT_EQ(values(t.pnorth), (std::vector<int>{5, 10}));
}

TEST(SplitDefsDeathTest, MoreRowsThanTheGridAborts) {
  EXPECT_DEATH(divide(2, 95, 0), "prog: imod: processor allocation botched");
}

}  // namespace
