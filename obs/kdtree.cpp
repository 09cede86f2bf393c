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

// A node of the search copy of the tree: the nodes in pre-order (a node,
// its left subtree, its right subtree), so that a walk reads memory mostly
// forward; the left child, when there is one, is the next node.
struct flat_node {
  obsinfo info;
  int right = -1;  // position of the right child, -1 when none
  bool has_left = false;
};

struct state {
  farray<kdnode, 1> nodearray;
  int nodecount = 0;
  int root = 0;
  std::uint64_t rng = INITIAL_RANDOM_STATE;
  // The search copy, made from nodes 1..flat_count; rebuilt when insertions
  // have added nodes since.
  std::vector<flat_node> flat;
  int flat_count = -1;
  std::vector<std::pair<int, int>> stack;  // walk stack, kept between searches
  // Cells of the search copy, made with it (see cell_search).
  std::vector<int> cell_start;     // first entry of each cell, and the end
  std::vector<std::pair<float, int>> cell_entries;  // (level, position), by level in a cell
  std::vector<int> outside;        // positions of nodes beyond the cells
  bool has_nan = false;            // some node has a coordinate that is not a number
  std::vector<int> candidates;
};

// Cells of one longitude index and one row: floor of the coordinates.
constexpr int CELL_X0 = 1, CELL_X1 = 193, CELL_Y0 = 0, CELL_Y1 = 95;
constexpr int CELL_NY = CELL_Y1 - CELL_Y0 + 1;
constexpr int NCELLS = (CELL_X1 - CELL_X0 + 1) * CELL_NY;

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

// Lays the tree below node 1 out in pre-order.
void flatten() {
  state& s = st();
  s.flat.clear();
  s.flat.reserve(static_cast<std::size_t>(s.nodecount));
  // (node, position of the node whose right child it is, or -1)
  std::vector<std::pair<int, int>> todo;
  if (s.nodecount > 0) todo.emplace_back(1, -1);
  while (!todo.empty()) {
    const auto [t, parent] = todo.back();
    todo.pop_back();
    const kdnode& nd = s.nodearray(t);
    const int pos = static_cast<int>(s.flat.size());
    if (parent >= 0) s.flat[static_cast<std::size_t>(parent)].right = pos;
    s.flat.push_back({nd.info, -1, nd.left != 0});
    if (nd.right != 0) todo.emplace_back(nd.right, pos);
    if (nd.left != 0) todo.emplace_back(nd.left, -1);
  }
  s.flat_count = s.nodecount;

  // The cells: every node by the floor of its longitude index and row,
  // sorted by level within a cell.
  s.has_nan = false;
  s.outside.clear();
  std::vector<int> cell_of(s.flat.size(), -1);
  s.cell_start.assign(NCELLS + 1, 0);
  for (std::size_t p = 0; p < s.flat.size(); ++p) {
    const auto& c = s.flat[p].info.coord;
    if (std::isnan(c[0]) || std::isnan(c[1]) || std::isnan(c[2])) {
      s.has_nan = true;
      continue;
    }
    const float fx = std::floor(c[0]), fy = std::floor(c[1]);
    if (fx < CELL_X0 || fx > CELL_X1 || fy < CELL_Y0 || fy > CELL_Y1) {
      s.outside.push_back(static_cast<int>(p));
      continue;
    }
    cell_of[p] = (static_cast<int>(fx) - CELL_X0) * CELL_NY + (static_cast<int>(fy) - CELL_Y0);
    s.cell_start[static_cast<std::size_t>(cell_of[p]) + 1] += 1;
  }
  for (int c = 0; c < NCELLS; ++c) s.cell_start[c + 1] += s.cell_start[c];
  s.cell_entries.assign(static_cast<std::size_t>(s.cell_start[NCELLS]), {0.0f, 0});
  std::vector<int> fill(s.cell_start.begin(), s.cell_start.end() - 1);
  for (std::size_t p = 0; p < s.flat.size(); ++p)
    if (cell_of[p] >= 0)
      s.cell_entries[static_cast<std::size_t>(fill[cell_of[p]]++)] = {
          s.flat[p].info.coord[2], static_cast<int>(p)};
  for (int c = 0; c < NCELLS; ++c)
    std::sort(s.cell_entries.begin() + s.cell_start[c], s.cell_entries.begin() + s.cell_start[c + 1]);
}

// The same search as lookfor_flat by the cells: every node in the box, then
// in the order of the walk, which is the pre-order of their positions.  The
// cost follows the number of nodes in the box's cells and levels, not the
// tree.  A coordinate that is not a number can hide a subtree from the walk,
// so then the walk itself answers.
bool cell_search(const patch_index& low, const patch_index& high, farray<obsinfo, 1>& found,
                 int& nfound, const std::vector<int>* types) {
  state& s = st();
  if (s.flat_count != s.nodecount) flatten();
  if (s.has_nan) return false;
  const float lo[3] = {static_cast<float>(low.x), static_cast<float>(low.y),
                       static_cast<float>(low.z)};
  const float hi[3] = {static_cast<float>(high.x), static_cast<float>(high.y),
                       static_cast<float>(high.z)};
  auto matches = [&](int p) {
    const obsinfo& r = s.flat[static_cast<std::size_t>(p)].info;
    const auto& c = r.coord;
    return lo[0] <= c[0] && c[0] <= hi[0] && lo[1] <= c[1] && c[1] <= hi[1] && lo[2] <= c[2] &&
           c[2] <= hi[2] && type_listed(r.typ, types);
  };
  auto& cand = s.candidates;
  cand.clear();
  const int x0 = std::max(low.x, CELL_X0), x1 = std::min(high.x, CELL_X1);
  const int y0 = std::max(low.y, CELL_Y0), y1 = std::min(high.y, CELL_Y1);
  for (int x = x0; x <= x1; ++x)
    for (int y = y0; y <= y1; ++y) {
      const int c = (x - CELL_X0) * CELL_NY + (y - CELL_Y0);
      auto first = s.cell_entries.begin() + s.cell_start[c];
      const auto last = s.cell_entries.begin() + s.cell_start[c + 1];
      first = std::lower_bound(first, last, std::make_pair(lo[2], INT_MIN));
      for (; first != last && first->first <= hi[2]; ++first)
        if (matches(first->second)) cand.push_back(first->second);
    }
  for (int p : s.outside)
    if (matches(p)) cand.push_back(p);
  std::sort(cand.begin(), cand.end());
  for (int p : cand) append(s.flat[static_cast<std::size_t>(p)].info, found, nfound);
  return true;
}

// lookfor from the root, on the search copy: the same nodes in the same order.
void lookfor_flat(const patch_index& low, const patch_index& high, farray<obsinfo, 1>& found,
                  int& nfound, const std::vector<int>* types) {
  state& s = st();
  if (s.flat_count != s.nodecount) flatten();
  if (s.flat.empty()) return;
  if (cell_search(low, high, found, nfound, types)) return;
  const float lo[3] = {static_cast<float>(low.x), static_cast<float>(low.y),
                       static_cast<float>(low.z)};
  const float hi[3] = {static_cast<float>(high.x), static_cast<float>(high.y),
                       static_cast<float>(high.z)};
  auto& stack = s.stack;
  stack.clear();
  stack.emplace_back(0, 0);
  while (!stack.empty()) {
    auto [pos, ax] = stack.back();
    stack.pop_back();
    // Down the chain of left children; right children wait on the stack.
    while (true) {
      const flat_node& nd = s.flat[static_cast<std::size_t>(pos)];
      const auto& c = nd.info.coord;
      // A NaN coordinate fails the comparisons and so never matches.
      if (lo[0] <= c[0] && c[0] <= hi[0] && lo[1] <= c[1] && c[1] <= hi[1] && lo[2] <= c[2] &&
          c[2] <= hi[2] && type_listed(nd.info.typ, types))
        append(nd.info, found, nfound);
      const int next = ax == 2 ? 0 : ax + 1;
      if (nd.right >= 0 && c[ax] <= hi[ax]) stack.emplace_back(nd.right, next);
      if (!(nd.has_left && lo[ax] <= c[ax])) break;
      pos += 1;
      ax = next;
    }
  }
}

}  // namespace

void reset_for_testing() {
  st() = state();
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

namespace {

// The tree that inserting list(1), ..., list(n) one by one into an empty tree
// makes, built subtree by subtree: the first record of a subtree's records
// (in insertion order) is its root, those after it that are less or equal on
// its axis form its left subtree in the same order, the others its right.
// Record i becomes node i, as nodealloc would number it.  Scans run through
// memory in order instead of descending the tree once per record.
void build_in_order(const farray<obsinfo, 1>& list, int n) {
  state& s = st();
  // Each record travels with its coordinates, so that the partitions scan
  // memory in order instead of looking every record up in the list.
  struct entry {
    std::array<float, 3> coord;
    int item;
  };
  std::vector<entry> seq(static_cast<std::size_t>(n)), right;
  for (int i = 0; i < n; ++i) seq[static_cast<std::size_t>(i)] = {list(i + 1).coord, i + 1};
  struct part {
    int begin, end, axis, depth, parent;
    bool left;
  };
  std::vector<part> todo{{0, n, 1, 1, 0, false}};
  while (!todo.empty()) {
    const part p = todo.back();
    todo.pop_back();
    if (p.begin == p.end) continue;
    const int r = seq[static_cast<std::size_t>(p.begin)].item;
    kdnode& node = s.nodearray(r);
    node.info = list(r);
    node.left = node.right = 0;
    node.depth = p.depth;
    if (p.parent == 0)
      s.root = r;
    else if (p.left)
      s.nodearray(p.parent).left = r;
    else
      s.nodearray(p.parent).right = r;
    // Stable partition: less or equal first; greater, or NaN compared, after.
    const int ax = p.axis - 1;
    const float b = seq[static_cast<std::size_t>(p.begin)].coord[ax];
    right.clear();
    int keep = p.begin + 1;
    for (int i = p.begin + 1; i < p.end; ++i) {
      const entry& e = seq[static_cast<std::size_t>(i)];
      if (e.coord[ax] <= b)
        seq[static_cast<std::size_t>(keep++)] = e;
      else
        right.push_back(e);
    }
    std::copy(right.begin(), right.end(), seq.begin() + keep);
    const int next = p.axis % 3 + 1;
    todo.push_back({keep, p.end, next, p.depth + 1, r, false});
    todo.push_back({p.begin + 1, keep, next, p.depth + 1, r, true});
  }
  s.nodecount = n;
}

}  // namespace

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
  if (s.nodecount == 0 && s.root == 0 && static_cast<int>(s.nodearray.size()) == n) {
    build_in_order(list, n);
  } else {
    for (int i = 1; i <= n; ++i) insert(list(i), s.root, 1, 1);
  }
  // The search copy belongs to the start-up, not to the first search.
  flatten();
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
  if (high.x < low.x) {
    // The western part runs to 193, not 192, so that it also reaches the
    // records between the last grid longitude and 360 degrees (192 < x < 193).
    farray<obsinfo, 1> wfound(range(1, 100));
    farray<obsinfo, 1> efound(range(1, 100));
    int nw = 0;
    int ne = 0;
    lookfor_flat(low, patch_index{grid_types::LONF + 1, high.y, high.z}, wfound, nw, types);
    lookfor_flat(patch_index{1, low.y, low.z}, high, efound, ne, types);
    nfound = nw + ne;
    if (static_cast<int>(found.size()) < nfound || !found.allocated()) found.resize(range(1, nfound));
    for (int i = 1; i <= nw; ++i) found(i) = wfound(i);
    for (int i = 1; i <= ne; ++i) found(nw + i) = efound(i);
    return;
  }
  if (!found.allocated()) found.resize(range(1, 100));
  lookfor_flat(low, high, found, nfound, types);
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
