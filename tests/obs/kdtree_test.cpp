/*
 * Tests the k-d tree of observation records by building trees from random or hand-made records and
 * checking box searches against a plain scan and against a replayed pre-order walk of the tree's
 * nodes. Boxes whose high x is below their low x wrap, covering up to 193 and then from 1. Each
 * build first resets the module, so each test starts from empty node storage. Other tests check
 * how result lists grow, the tree's shape and statistics for single, coincident or no records, and
 * that building twice without a reset dies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "obs/kdtree.h"
#include "obs/kdtree_testing.h"
#include "support/grid_types.h"

using namespace da;
using da::grid_types::patch_index;
using da::kdtree::obsinfo;

namespace {

obsinfo rec(float x, float y, float z, int index, int typ) {
  obsinfo r;
  r.coord = {x, y, z};
  r.index = index;
  r.typ = typ;
  return r;
}

// Copies into a 1-based array, so record v[i] sits at position i+1; an empty vector gives the
// empty range 1..0.
farray<obsinfo, 1> to_list(const std::vector<obsinfo>& v) {
  farray<obsinfo, 1> a(range(1, static_cast<int>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i) a(static_cast<int>(i) + 1) = v[i];
  return a;
}

// The reset comes first because node storage carries over between builds (see the death test). A
// zero seed keeps the state the reset leaves; any other seed replaces it.
void build(const std::vector<obsinfo>& v, std::uint64_t seed = 0) {
  kdtree::reset_for_testing();
  if (seed) kdtree::set_random_state_for_testing(seed);
  auto list = to_list(v);
  kdtree::build_kdtree(list, static_cast<int>(v.size()));
}

// Reads only the first n entries, because the search's list can be longer than the number of
// matches.
std::vector<int> indices(const farray<obsinfo, 1>& found, int n) {
  std::vector<int> r;
  for (int i = 1; i <= n; ++i) r.push_back(found(i).index);
  return r;
}

// Both ends are inclusive, so a coordinate lying exactly on a face counts as inside.
bool in_range(float c, int lo, int hi) { return float(lo) <= c && c <= float(hi); }

// What a box selects, by definition, from a plain scan of the records.  A
// wrapping box covers low.x up to 193 and 1 up to high.x.
std::vector<int> brute(const std::vector<obsinfo>& v, patch_index lo, patch_index hi,
                       const std::vector<int>* types) {
  // Indices come back in record order, so callers sort the search's results before comparing.
  std::vector<int> r;
  for (const auto& o : v) {
    // For example lo.x=180, hi.x=10 selects 180..193 together with 1..10.
    bool xin = hi.x < lo.x ? (in_range(o.coord[0], lo.x, 193) || in_range(o.coord[0], 1, hi.x))
                           : in_range(o.coord[0], lo.x, hi.x);
    if (!xin || !in_range(o.coord[1], lo.y, hi.y) || !in_range(o.coord[2], lo.z, hi.z)) continue;
    if (types && std::find(types->begin(), types->end(), o.typ) == types->end()) continue;
    r.push_back(o.index);
  }
  return r;
}

// Records with many on integer coordinates (so that they lie on box faces),
// repeated positions and all four types.
std::vector<obsinfo> random_records(int n, unsigned seed) {
  // pick 0 gives integer coordinates, 1 reuses an earlier record's position with a new index and
  // type, and 2 or 3 give real coordinates; case 1 with no earlier record falls through to real
  // coordinates.
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> ux(1.0f, 193.0f), uy(0.0f, 95.0f), uz(1.0f, 28.0f);
  std::uniform_int_distribution<int> ix(1, 192), iy(1, 94), iz(1, 28), it(1, 4), pick(0, 3);
  std::vector<obsinfo> v;
  for (int i = 1; i <= n; ++i) {
    obsinfo o;
    switch (pick(g)) {
      case 0: o = rec(float(ix(g)), float(iy(g)), float(iz(g)), i, it(g)); break;
      case 1:
        if (!v.empty()) {
          o = v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(g)];
          o.index = i;
          o.typ = it(g);
          break;
        }
        [[fallthrough]];
      default: o = rec(ux(g), uy(g), uz(g), i, it(g));
    }
    // Every surface-pressure record is put on level 1.
    if (o.typ == grid_types::PRES_TYPE) o.coord[2] = 1.0f;
    v.push_back(o);
  }
  return v;
}

// Returns the low corner and writes the high one. Widths are 0..20 in x and y and 0..10 in z. Only
// x wraps: lo.x=185 with width 15 gives hi.x=8. y and z are clamped at 95 and 28.
patch_index random_corner_pair(std::mt19937& g, patch_index& hi) {
  std::uniform_int_distribution<int> ix(1, 192), iy(0, 95), iz(1, 28), w(0, 20);
  patch_index lo{ix(g), iy(g), iz(g)};
  int wx = w(g);
  hi = patch_index{lo.x + wx > 192 ? lo.x + wx - 192 : lo.x + wx, std::min(lo.y + w(g), 95),
                   std::min(lo.z + w(g) / 2, 28)};
  return lo;
}

// Replays the order a search is expected to give. The walk takes node t if it is in the box and of
// a wanted type, then the left child if the box's low bound on the split axis is at most the
// node's coordinate, then the right child if the node's coordinate is at most the high bound.
// Equality takes both sides. t==0 means no child, and the axis cycles 1, 2, 3, 1.
void preorder(int t, int axis, patch_index lo, patch_index hi, std::vector<int>& out,
              const std::vector<int>* types = nullptr) {
  if (t == 0) return;
  const auto& nd = kdtree::node_for_testing(t);
  const int l[3] = {lo.x, lo.y, lo.z}, h[3] = {hi.x, hi.y, hi.z};
  bool in = !types || std::find(types->begin(), types->end(), nd.info.typ) != types->end();
  for (int i = 0; i < 3; ++i) in = in && in_range(nd.info.coord[i], l[i], h[i]);
  if (in) out.push_back(nd.info.index);
  if (float(l[axis - 1]) <= nd.info.coord[axis - 1])
    preorder(nd.left, axis % 3 + 1, lo, hi, out, types);
  if (nd.info.coord[axis - 1] <= float(h[axis - 1]))
    preorder(nd.right, axis % 3 + 1, lo, hi, out, types);
}

}  // namespace

// Every third query filters on pressure, every third on the two wind types, and the rest use no
// filter.
TEST(Kdtree, BoxSearchesEqualBruteForceScans) {
  const auto v = random_records(4000, 7);
  build(v);
  std::mt19937 g(11);
  const std::vector<int> pres{grid_types::PRES_TYPE};
  const std::vector<int> winds{grid_types::UWIND_TYPE, grid_types::VWIND_TYPE};
  farray<obsinfo, 1> found;
  int wrapped = 0, nonempty = 0;
  for (int q = 0; q < 4000; ++q) {
    patch_index hi;
    patch_index lo = random_corner_pair(g, hi);
    const std::vector<int>* types = q % 3 == 1 ? &pres : q % 3 == 2 ? &winds : nullptr;
    // Starting n at -1 makes a search that leaves n unset fail the comparison.
    int n = -1;
    kdtree::search(lo, hi, found, n, types);
    auto got = indices(found, n);
    auto want = brute(v, lo, hi, types);
    if (hi.x < lo.x) ++wrapped;
    if (!want.empty()) ++nonempty;
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "box " << lo.x << "," << lo.y << "," << lo.z << " - " << hi.x << ","
                         << hi.y << "," << hi.z;
  }
  // Guards that the random boxes really did wrap and really did find records, so the equality
  // above was not vacuous.
  EXPECT_GT(wrapped, 100);
  EXPECT_GT(nonempty, 1000);
}

TEST(Kdtree, ResultsComeInPreorderWithTheWesternPartFirst) {
  const auto v = random_records(500, 3);
  build(v);
  farray<obsinfo, 1> found;
  int n = 0;
  patch_index lo{20, 10, 1}, hi{90, 80, 20};
  kdtree::search(lo, hi, found, n);
  std::vector<int> want;
  preorder(1, 1, lo, hi, want);
  EXPECT_EQ(indices(found, n), want);

  // A box from 180 to 10: the records of 180..193 first, then those of 1..10.
  lo = {180, 1, 1};
  hi = {10, 94, 28};
  kdtree::search(lo, hi, found, n);
  std::vector<int> west, east;
  // The y and z bounds of both halves are 1..94 and 1..28, matching lo and hi here.
  preorder(1, 1, lo, patch_index{193, 94, 28}, west);
  preorder(1, 1, patch_index{1, 1, 1}, hi, east);
  west.insert(west.end(), east.begin(), east.end());
  EXPECT_EQ(indices(found, n), west);
}

// The order of a search's results is the order in which the analysis takes a
// patch's observations: for every box, the walk's pre-order, western part first.
TEST(Kdtree, EveryBoxAnswersInWalkOrder) {
  const auto v = random_records(3000, 13);
  build(v);
  std::mt19937 g(17);
  const std::vector<int> pres{grid_types::PRES_TYPE};
  farray<obsinfo, 1> found;
  int several = 0;
  for (int q = 0; q < 1500; ++q) {
    patch_index hi;
    const patch_index lo = random_corner_pair(g, hi);
    const std::vector<int>* types = q % 3 == 1 ? &pres : nullptr;
    int n = -1;
    kdtree::search(lo, hi, found, n, types);
    std::vector<int> want;
    // The western half keeps lo's y and z with x up to 193; the eastern half starts at x=1 and
    // ends at hi.
    if (hi.x < lo.x) {
      preorder(1, 1, lo, patch_index{193, hi.y, hi.z}, want, types);
      preorder(1, 1, patch_index{1, lo.y, lo.z}, hi, want, types);
    } else {
      preorder(1, 1, lo, hi, want, types);
    }
    if (want.size() > 1) ++several;
    ASSERT_EQ(indices(found, n), want) << "box " << lo.x << "," << lo.y << "," << lo.z << " - "
                                       << hi.x << "," << hi.y << "," << hi.z;
  }
  EXPECT_GT(several, 200);
}

// Two builds with different random states answer the same boxes; only the sorted sets are
// compared, because the walk order may differ.
TEST(Kdtree, FoundSetDoesNotDependOnInsertionOrder) {
  const auto v = random_records(2000, 5);
  std::mt19937 g(23);
  std::vector<std::pair<patch_index, patch_index>> boxes;
  for (int q = 0; q < 1000; ++q) {
    patch_index hi;
    patch_index lo = random_corner_pair(g, hi);
    boxes.emplace_back(lo, hi);
  }
  auto run = [&](std::uint64_t seed, std::vector<std::vector<int>>& sets, int& root) {
    build(v, seed);
    // Node 1 is the root.
    root = kdtree::node_for_testing(1).info.index;
    farray<obsinfo, 1> found;
    for (auto& [lo, hi] : boxes) {
      int n = 0;
      kdtree::search(lo, hi, found, n);
      auto s = indices(found, n);
      std::sort(s.begin(), s.end());
      sets.push_back(s);
    }
  };
  std::vector<std::vector<int>> a, b;
  int roota = 0, rootb = 0;
  run(1, a, roota);
  run(987654321, b, rootb);
  EXPECT_EQ(a, b);
  // The root is the record nearest the centroid whatever the draws.
  EXPECT_EQ(roota, rootb);
}

TEST(Kdtree, FacesEdgesAndTypes) {
  std::vector<obsinfo> v = {
      rec(192.0f, 10.0f, 5.0f, 1, 2),  rec(192.5f, 10.0f, 5.0f, 2, 2), rec(10.0f, 20.0f, 1.0f, 3, 1),
      rec(10.0f, 20.0f, 1.0f, 4, 2),   rec(5.0f, 5.0f, 5.0f, 5, 3),    rec(4.999f, 5.0f, 5.0f, 6, 3),
  };
  build(v);
  farray<obsinfo, 1> found;
  int n = 0;
  // Exactly 192 only, not 192.5.
  kdtree::search({192, 1, 1}, {192, 94, 28}, found, n);
  EXPECT_EQ(indices(found, n), std::vector<int>({1}));
  // A wrapping box reaches 192 < x < 193.
  kdtree::search({190, 1, 1}, {3, 94, 28}, found, n);
  auto got = indices(found, n);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, std::vector<int>({1, 2}));
  // A record on all three lower faces (and one just outside).
  kdtree::search({5, 5, 5}, {6, 6, 6}, found, n);
  EXPECT_EQ(indices(found, n), std::vector<int>({5}));
  // Surface pressure only, although a temperature shares the point.
  const std::vector<int> pres{grid_types::PRES_TYPE};
  // Records 3 and 4 share the point; the filter keeps only record 3, of type 1.
  kdtree::search({10, 20, 1}, {10, 20, 1}, found, n, &pres);
  EXPECT_EQ(indices(found, n), std::vector<int>({3}));
  kdtree::search({10, 20, 1}, {10, 20, 1}, found, n);
  EXPECT_EQ(n, 2);
}

// Searches of every shape, including one that wraps, find nothing, and the statistics report no
// nodes, INT_MIN as depth and no histogram.
TEST(Kdtree, EmptyTreeFindsNothing) {
  build({});
  farray<obsinfo, 1> found;
  int n = -1;
  kdtree::search({1, 1, 1}, {192, 94, 28}, found, n);
  EXPECT_EQ(n, 0);
  kdtree::search({0, 0, 0}, {192, 95, 28}, found, n);
  EXPECT_EQ(n, 0);
  kdtree::search({190, 0, 0}, {3, 95, 28}, found, n);
  EXPECT_EQ(n, 0);
  int nn = -1, maxd = 0;
  farray<int, 1> hist;
  kdtree::kdstats(nn, maxd, hist);
  EXPECT_EQ(nn, 0);
  EXPECT_EQ(maxd, INT_MIN);
  EXPECT_FALSE(hist.allocated());
}

TEST(Kdtree, ResultListGrowth) {
  std::vector<obsinfo> v;
  // 150 matches for a box that is flat in y and z, then seven records in the wrap region, three
  // west and four east.
  for (int i = 1; i <= 150; ++i) v.push_back(rec(50.0f + 0.001f * i, 40.0f, 3.0f, i, 2));
  for (int i = 1; i <= 7; ++i) v.push_back(rec(i <= 3 ? 191.5f : 2.0f, 60.0f, 3.0f, 150 + i, 2));
  build(v);
  farray<obsinfo, 1> found;
  int n = 0;
  kdtree::search({50, 40, 3}, {51, 40, 3}, found, n);
  EXPECT_EQ(n, 150);
  EXPECT_EQ(found.size(), 150u);  // 100, then 150 at the 101st match
  farray<obsinfo, 1> wrapped;
  // A list unallocated before the search ends exactly the size of the seven matches.
  kdtree::search({191, 60, 3}, {2, 60, 3}, wrapped, n);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(wrapped.size(), 7u);
  // An allocated list that holds fewer than a wrapping search finds is replaced.
  farray<obsinfo, 1> small(range(1, 3));
  kdtree::search({191, 60, 3}, {2, 60, 3}, small, n);
  EXPECT_EQ(small.size(), 7u);

  farray<obsinfo, 1> list;
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 6; ++i) {
    // The expected sizes follow size*3/2 rounded down, raised by at least one: 1→2, 3→4, and
    // 100→150→225→337→505.
    kdtree::enlarge(list);
    sizes.push_back(list.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 4, 6, 9}));
  list.resize(range(1, 100));
  list(100).index = 42;
  sizes.clear();
  for (int i = 0; i < 4; ++i) {
    kdtree::enlarge(list);
    sizes.push_back(list.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{150, 225, 337, 505}));
  // Growing keeps earlier contents.
  EXPECT_EQ(list(100).index, 42);
  const int smaller = 10, larger = 600;
  // A requested size smaller than the current one leaves the list alone; a larger one sets the
  // size to exactly that value.
  kdtree::enlarge(list, &smaller);
  EXPECT_EQ(list.size(), 505u);
  kdtree::enlarge(list, &larger);
  EXPECT_EQ(list.size(), 600u);
  EXPECT_EQ(list(100).index, 42);
}

TEST(Kdtree, ShapeOfSingleAndCoincidentRecords) {
  // A lone record becomes node 1 at depth 1.
  build({rec(3.0f, 4.0f, 5.0f, 9, 1)});
  EXPECT_EQ(kdtree::node_for_testing(1).info.index, 9);
  EXPECT_EQ(kdtree::node_for_testing(1).depth, 1);

  std::vector<obsinfo> v;
  for (int i = 1; i <= 50; ++i) v.push_back(rec(7.0f, 8.0f, 9.0f, i, 2));
  build(v);
  // Fifty records at one point are expected to form a chain: each node's only child is the left
  // one, numbered t+1.
  for (int t = 1; t < 50; ++t) {
    EXPECT_EQ(kdtree::node_for_testing(t).left, t + 1);
    EXPECT_EQ(kdtree::node_for_testing(t).right, 0);
  }
  int nn = 0, maxd = 0;
  farray<int, 1> hist;
  kdtree::kdstats(nn, maxd, hist);
  EXPECT_EQ(nn, 50);
  EXPECT_EQ(maxd, 50);
  ASSERT_EQ(hist.size(), 50u);
  // The chain has one node at each depth from 1 to 50.
  for (int d = 1; d <= 50; ++d) EXPECT_EQ(hist(d), 1);
  farray<obsinfo, 1> found;
  int n = 0;
  kdtree::search({7, 8, 9}, {7, 8, 9}, found, n);
  EXPECT_EQ(n, 50);
}

// Building again without a reset leaves no nodes for the new record, and the build stops with this
// message.
TEST(KdtreeDeath, SecondBuildRunsOutOfNodes) {
  build({rec(1, 1, 1, 1, 1)});
  farray<obsinfo, 1> again(range(1, 1));
  again(1) = rec(2, 2, 2, 2, 1);
  EXPECT_DEATH(kdtree::build_kdtree(again, 1), "prog: nodealloc: out of space");
}
