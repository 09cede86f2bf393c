#include "obs/kdtree.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "obs/kdtree_testing.h"
#include "support/ferror.h"

namespace da::kdtree {

namespace {

// Initial state of the insertion-order generator: fixed, so that a run's
// order is reproducible; the system never seeds it.
constexpr std::uint64_t INITIAL_RANDOM_STATE = 0x2545F4914F6CDD1DULL;

struct state {
  farray<kdnode, 1> nodearray;
  int nodecount = 0;
  int root = 0;
  std::uint64_t rng = INITIAL_RANDOM_STATE;
};

state& st() {
  static state s;
  return s;
}

// splitmix64, cut to a 32-bit real uniform in [0, 1).
float uniform01() {
  std::uint64_t z = (st().rng += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<float>(z >> 40) * (1.0f / 16777216.0f);
}

bool type_listed(int typ, const std::vector<int>* types) {
  if (!types) return true;
  return std::find(types->begin(), types->end(), typ) != types->end();
}

int coord_bound(const patch_index& p, int axis) {
  return axis == 1 ? p.x : axis == 2 ? p.y : p.z;
}

bool in_box(const obsinfo& r, const patch_index& low, const patch_index& high) {
  for (int i = 1; i <= 3; ++i) {
    const float c = r.coord[i - 1];
    // A NaN coordinate fails both comparisons and so never matches.
    if (!(static_cast<float>(coord_bound(low, i)) <= c &&
          c <= static_cast<float>(coord_bound(high, i))))
      return false;
  }
  return true;
}

}  // namespace

void reset_for_testing() {
  st().nodearray.clear();
  st().nodecount = 0;
  st().root = 0;
  st().rng = INITIAL_RANDOM_STATE;
}

void set_random_state_for_testing(std::uint64_t s) { st().rng = s; }

const kdnode& node_for_testing(int t) { return st().nodearray(t); }

int nodealloc() {
  state& s = st();
  s.nodecount += 1;
  if (s.nodecount > static_cast<int>(s.nodearray.size())) ferror::fabort("nodealloc: out of space");
  return s.nodecount;
}

// Iterative descent: a tree built from records that share coordinates can be
// as deep as it has records.
void insert(const obsinfo& item, int& t, int axis, int depth) {
  state& s = st();
  int* link = &t;
  while (*link != 0) {
    const kdnode& node = s.nodearray(*link);
    const float a = item.coord[axis - 1];
    const float b = node.info.coord[axis - 1];
    // Less or equal goes left; greater, or a comparison with NaN, goes right.
    const bool go_left = a <= b;
    const int next = *link;
    link = go_left ? &s.nodearray(next).left : &s.nodearray(next).right;
    axis = axis % 3 + 1;
    depth += 1;
  }
  const int n = nodealloc();
  kdnode& fresh = s.nodearray(n);
  fresh.info = item;
  fresh.left = 0;
  fresh.right = 0;
  fresh.depth = depth;
  *link = n;
}

void shuffle(farray<obsinfo, 1>& list, int n) {
  if (n < 1) return;
  for (int i = 1; i <= n; ++i) {
    const float r = uniform01();
    const int k = static_cast<int>(static_cast<double>(n) * static_cast<double>(r)) + 1;
    std::swap(list(k), list(1));
  }
  std::array<float, 3> c = {0, 0, 0};
  for (int i = 1; i <= n; ++i)
    for (int d = 0; d < 3; ++d) c[d] += list(i).coord[d];
  const float inv = 1.0f / static_cast<float>(n);
  for (int d = 0; d < 3; ++d) c[d] *= inv;
  int best = 1;
  float bestdist = 0;
  for (int i = 1; i <= n; ++i) {
    const float dist = std::fabs(list(i).coord[0] - c[0]) + std::fabs(list(i).coord[1] - c[1]) +
                       std::fabs(list(i).coord[2] - c[2]);
    if (i == 1 || dist < bestdist) {
      best = i;
      bestdist = dist;
    }
  }
  std::swap(list(best), list(1));
}

void build_kdtree(farray<obsinfo, 1>& list, int n) {
  state& s = st();
  if (n <= 0) {
    // An empty tree holds no node at all, so that no box, whatever its bounds,
    // finds a record that is not there.
    if (!s.nodearray.allocated()) s.nodearray.resize(range(1, 0));
    return;
  }
  shuffle(list, n);
  if (!s.nodearray.allocated()) s.nodearray.resize(range(1, n));
  for (int i = 1; i <= n; ++i) insert(list(i), s.root, 1, 1);
}

void enlarge(farray<obsinfo, 1>& list, const int* newsize) {
  const long long sz = static_cast<long long>(list.size());
  long long target = newsize ? std::max<long long>(*newsize, sz) : std::max(sz + 1, (3 * sz) / 2);
  if (target <= sz) return;
  if (target > INT_MAX) ferror::fabort("enlarge: list too long");
  farray<obsinfo, 1> bigger(range(1, static_cast<int>(target)));
  for (long long i = 1; i <= sz; ++i) bigger(static_cast<int>(i)) = list(static_cast<int>(i));
  list = std::move(bigger);
}

void append(const obsinfo& item, farray<obsinfo, 1>& list, int& count) {
  if (static_cast<long long>(list.size()) <= count) enlarge(list);
  count += 1;
  list(count) = item;
}

// Pre-order walk (a node, then its left subtree, then its right subtree) with
// an explicit stack instead of recursion, for the same reason as insert.
void lookfor(const patch_index& low, const patch_index& high, int t, int axis,
             farray<obsinfo, 1>& found, int& nfound, const std::vector<int>* types) {
  state& s = st();
  std::vector<std::pair<int, int>> stack;
  stack.emplace_back(t, axis);
  while (!stack.empty()) {
    auto [node, ax] = stack.back();
    stack.pop_back();
    if (node == 0) continue;
    if (node < 0) ferror::fabort("lookfor: botched t");
    if (ax < 1 || ax > 3) ferror::fabort("lookfor: botched level");
    const kdnode& nd = s.nodearray(node);
    if (in_box(nd.info, low, high) && type_listed(nd.info.typ, types))
      append(nd.info, found, nfound);
    const float c = nd.info.coord[ax - 1];
    const int next = ax % 3 + 1;
    const bool walk_left = static_cast<float>(coord_bound(low, ax)) <= c;
    const bool walk_right = c <= static_cast<float>(coord_bound(high, ax));
    if (walk_right) stack.emplace_back(nd.right, next);
    if (walk_left) stack.emplace_back(nd.left, next);
  }
}

void search(const patch_index& low, const patch_index& high, farray<obsinfo, 1>& found,
            int& nfound, const std::vector<int>* types) {
  nfound = 0;
  const int start = st().nodecount > 0 ? 1 : 0;
  if (high.x < low.x) {
    // The western part runs to 193, not 192, so that it also reaches the
    // records between the last grid longitude and 360 degrees (192 < x < 193).
    farray<obsinfo, 1> wfound(range(1, 100));
    farray<obsinfo, 1> efound(range(1, 100));
    int nw = 0;
    int ne = 0;
    lookfor(low, patch_index{grid_types::LONF + 1, high.y, high.z}, start, 1, wfound, nw, types);
    lookfor(patch_index{1, low.y, low.z}, high, start, 1, efound, ne, types);
    nfound = nw + ne;
    if (static_cast<int>(found.size()) < nfound || !found.allocated()) found.resize(range(1, nfound));
    for (int i = 1; i <= nw; ++i) found(i) = wfound(i);
    for (int i = 1; i <= ne; ++i) found(nw + i) = efound(i);
    return;
  }
  if (!found.allocated()) found.resize(range(1, 100));
  lookfor(low, high, start, 1, found, nfound, types);
}

void kdstats(int& nnodes, int& maxdepth, farray<int, 1>& histogram) {
  const state& s = st();
  nnodes = s.nodecount;
  maxdepth = INT_MIN;
  for (int t = 1; t <= s.nodecount; ++t) maxdepth = std::max(maxdepth, s.nodearray(t).depth);
  if (maxdepth < 1) {
    histogram.clear();
    return;
  }
  histogram.resize(range(1, maxdepth));
  histogram.fill(0);
  for (int t = 1; t <= s.nodecount; ++t) histogram(s.nodearray(t).depth) += 1;
}

}  // namespace da::kdtree
