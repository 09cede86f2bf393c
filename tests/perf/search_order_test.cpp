// The spatial index answers box searches through its cells (cost in
// proportion to what a box holds); the answer must be the tree walk's own:
// the same records in the same order, the order in which the analysis sums
// them.  Checked against kdtree::lookfor, the walk over the tree's nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "obs/kdtree.h"
#include "obs/kdtree_testing.h"
#include "support/grid_types.h"

namespace {

using namespace da;
using grid_types::patch_index;
using kdtree::obsinfo;

// Records on and between grid lines, repeated positions, every type, and a
// few beyond the cells (longitude below 1 or at 193 and above, rows beyond
// the poles); with_nan adds records whose coordinates are not numbers.
farray<obsinfo, 1> records(int n, unsigned seed, bool with_nan) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> ux(1.0f, 193.0f), uy(0.0f, 95.0f), uz(1.0f, 28.0f);
  std::uniform_int_distribution<int> ix(1, 192), iy(1, 94), iz(1, 28), it(1, 4), kind(0, 9);
  farray<obsinfo, 1> list(range(1, n));
  for (int i = 1; i <= n; ++i) {
    obsinfo& o = list(i);
    o.index = i;
    o.typ = it(g);
    switch (kind(g)) {
      case 0: case 1: case 2: o.coord = {float(ix(g)), float(iy(g)), float(iz(g))}; break;
      case 3:
        if (i > 1) {
          o.coord = list(std::uniform_int_distribution<int>(1, i - 1)(g)).coord;
          break;
        }
        [[fallthrough]];
      case 4: o.coord = {ux(g) - 0.9f, uy(g) - 1.5f, uz(g)}; break;  // some below the cells
      case 5: o.coord = {ux(g) + 0.9f, uy(g) + 1.5f, uz(g)}; break;  // some above them
      default: o.coord = {ux(g), uy(g), uz(g)};
    }
    if (o.typ == grid_types::PRES_TYPE) o.coord[2] = 1.0f;
    if (with_nan && i % 97 == 0) o.coord[i % 3] = std::nanf("");
  }
  return list;
}

std::vector<int> indices(const farray<obsinfo, 1>& found, int n) {
  std::vector<int> r;
  for (int i = 1; i <= n; ++i) r.push_back(found(i).index);
  return r;
}

TEST(SearchOrder, CellSearchesReturnTheTreeWalksRecordsInItsOrder) {
  for (bool with_nan : {false, true}) {
    SCOPED_TRACE(with_nan ? "with NaN coordinates" : "finite coordinates");
    kdtree::reset_for_testing();
    farray<obsinfo, 1> list = records(5000, with_nan ? 17 : 13, with_nan);
    kdtree::build_kdtree(list, 5000);
    std::mt19937 g(29);
    std::uniform_int_distribution<int> ix(-2, 195), iy(-2, 97), iz(0, 29), w(0, 12);
    const std::vector<int> pres{grid_types::PRES_TYPE};
    int nonempty = 0;
    for (int q = 0; q < 3000; ++q) {
      const patch_index lo{ix(g), iy(g), iz(g)};
      const patch_index hi{lo.x + w(g), lo.y + w(g), lo.z + w(g) / 2};
      const std::vector<int>* types = q % 4 == 3 ? &pres : nullptr;
      farray<obsinfo, 1> got, want(range(1, 100));
      int ngot = -1, nwant = 0;
      kdtree::search(lo, hi, got, ngot, types);
      kdtree::lookfor(lo, hi, 1, 1, want, nwant, types);
      if (nwant > 0) ++nonempty;
      ASSERT_EQ(indices(got, ngot), indices(want, nwant))
          << "box " << lo.x << "," << lo.y << "," << lo.z << " - " << hi.x << "," << hi.y << ","
          << hi.z;
      // The list grows as the walk's appends would grow it.
      EXPECT_EQ(got.size(), want.size());
    }
    EXPECT_GT(nonempty, 600);
  }
}

TEST(SearchOrder, TheTreeIsTheOneThatInsertingTheRecordsInTurnMakes) {
  for (bool with_nan : {false, true}) {
    SCOPED_TRACE(with_nan ? "with NaN coordinates" : "finite coordinates");
    kdtree::reset_for_testing();
    const int n = 3000;
    farray<obsinfo, 1> list = records(n, 41, with_nan);
    kdtree::build_kdtree(list, n);  // leaves list in insertion order
    // Insertion one record at a time, as the tree's definition reads.
    std::vector<int> left(n + 1, 0), right(n + 1, 0), depth(n + 1, 0);
    depth[1] = 1;
    for (int i = 2; i <= n; ++i) {
      int t = 1, axis = 0, d = 1;
      while (true) {
        const bool go_left = list(i).coord[axis] <= list(t).coord[axis];
        int& link = go_left ? left[t] : right[t];
        axis = (axis + 1) % 3;
        ++d;
        if (link == 0) {
          link = i;
          depth[i] = d;
          break;
        }
        t = link;
      }
    }
    for (int t = 1; t <= n; ++t) {
      const kdtree::kdnode& node = kdtree::node_for_testing(t);
      ASSERT_EQ(node.info.index, list(t).index) << t;
      ASSERT_EQ(node.left, left[t]) << t;
      ASSERT_EQ(node.right, right[t]) << t;
      ASSERT_EQ(node.depth, depth[t]) << t;
    }
  }
}

}  // namespace
