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
  // The nodes by number; after a build, made from the search copy only when
  // something asks for them (see nodes()).
  farray<kdnode, 1> nodearray;
  int nodecount = 0;
  int root = 0;
  std::uint64_t rng = INITIAL_RANDOM_STATE;
  // The search copy, made by the build (in large pages, as the arrays: the
  // build's first touch of it costs a fault per 2 MiB instead of per 4 KiB),
  // and the number of the node at each of its positions.
  std::vector<flat_node, farr::block_allocator<flat_node>> flat;
  std::vector<int> node_at;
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

// The nodes by number.  A run's searches read the search copy alone, so the
// build leaves the nodes to be made here, from the search copy, the first
// time something else (a test, the statistics, an insertion) asks for them.
farray<kdnode, 1>& nodes() {
  state& s = st();
  if (s.nodearray.allocated() || s.node_at.empty()) return s.nodearray;
  const int n = static_cast<int>(s.node_at.size());
  s.nodearray.shape(range(1, n));
  // A node's children follow it in pre-order, so depths pass forward.
  std::vector<int> depth(static_cast<std::size_t>(n), 0);
  depth[0] = 1;
  for (int pos = 0; pos < n; ++pos) {
    const flat_node& f = s.flat[static_cast<std::size_t>(pos)];
    const int d = depth[static_cast<std::size_t>(pos)];
    kdnode& node = s.nodearray(s.node_at[static_cast<std::size_t>(pos)]);
    node.info = f.info;
    node.left = f.has_left ? s.node_at[static_cast<std::size_t>(pos) + 1] : 0;
    node.right = f.right >= 0 ? s.node_at[static_cast<std::size_t>(f.right)] : 0;
    node.depth = d;
    if (f.has_left) depth[static_cast<std::size_t>(pos) + 1] = d + 1;
    if (f.right >= 0) depth[static_cast<std::size_t>(f.right)] = d + 1;
  }
  return s.nodearray;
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

// The cell of a point, or -1 beyond the cells.
int cell_of(const std::array<float, 3>& c) {
  const float fx = std::floor(c[0]), fy = std::floor(c[1]);
  if (fx < CELL_X0 || fx > CELL_X1 || fy < CELL_Y0 || fy > CELL_Y1) return -1;
  return (static_cast<int>(fx) - CELL_X0) * CELL_NY + (static_cast<int>(fy) - CELL_Y0);
}

// Counts the node at position pos of the search copy as the build places it:
// a coordinate that is not a number marks the tree, a node beyond the cells
// goes to the outside list, the others are counted in their cell.
void count_cell(const std::array<float, 3>& c, int pos) {
  state& s = st();
  if (std::isnan(c[0]) || std::isnan(c[1]) || std::isnan(c[2])) {
    s.has_nan = true;
    return;
  }
  const int cell = cell_of(c);
  if (cell < 0)
    s.outside.push_back(pos);
  else
    s.cell_start[static_cast<std::size_t>(cell) + 1] += 1;
}

// The cells from the counts: every node by the floor of its longitude index
// and row, by level within a cell.  Only the cell search reads them, and it
// gives way to the walk when a coordinate is not a number.
void fill_cells() {
  state& s = st();
  if (s.has_nan) return;
  for (int c = 0; c < NCELLS; ++c) s.cell_start[c + 1] += s.cell_start[c];
  s.cell_entries.resize(static_cast<std::size_t>(s.cell_start[NCELLS]));
  std::vector<int> fill(s.cell_start.begin(), s.cell_start.end() - 1);
  for (std::size_t p = 0; p < s.flat.size(); ++p) {
    const auto& c = s.flat[p].info.coord;
    const int cell = cell_of(c);
    if (cell >= 0)
      s.cell_entries[static_cast<std::size_t>(fill[static_cast<std::size_t>(cell)]++)] = {
          c[2], static_cast<int>(p)};
  }
  // Filled in position order, so a cell's ties in level are already in order.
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

const kdnode& node_for_testing(int t) { return nodes()(t); }

int nodealloc() {
  state& s = st();
  s.nodecount += 1;
  if (s.nodecount > static_cast<int>(nodes().size())) ferror::fabort("nodealloc: out of space");
  return s.nodecount;
}

// Iterative descent: a tree built from records that share coordinates can be
// as deep as it has records.
void insert(const obsinfo& item, int& t, int axis, int depth) {
  farray<kdnode, 1>& nodearray = nodes();
  int* link = &t;
  while (*link != 0) {
    const kdnode& node = nodearray(*link);
    const float a = item.coord[axis - 1];
    const float b = node.info.coord[axis - 1];
    // Less or equal goes left; greater, or a comparison with NaN, goes right.
    const bool go_left = a <= b;
    const int next = *link;
    link = go_left ? &nodearray(next).left : &nodearray(next).right;
    axis = axis % 3 + 1;
    depth += 1;
  }
  const int n = nodealloc();
  kdnode& fresh = nodearray(n);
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
//
// A subtree's records keep the same positions begin..end-1 from one level to
// the next, and its root takes the first of them: the positions are the
// pre-order of the search copy, and the subtrees are split in that order.
void build_in_order(const farray<obsinfo, 1>& list, int n) {
  state& s = st();
  // Each record travels whole with its number, so that the partitions scan
  // memory in order and the search copy is made without looking records up.
  // The records of depth d are in buffer d % 2 and are split into the other
  // one: the left part forward after the root's position, the right part
  // backward from the end, where it lies in reverse insertion order.  The
  // search copy is one of the buffers: until the node of a position is
  // placed, its slot carries a record on its way, with the record's number
  // where the right child's position will be.
  s.flat.clear();
  s.flat.reserve(static_cast<std::size_t>(n));
  for (int i = 1; i <= n; ++i) s.flat.push_back({list(i), i, false});
  std::vector<flat_node, farr::block_allocator<flat_node>> other(static_cast<std::size_t>(n));
  flat_node* const buffers[2] = {other.data(), s.flat.data()};
  s.root = 1;
  s.node_at.clear();
  s.node_at.reserve(static_cast<std::size_t>(n));
  s.has_nan = false;
  s.outside.clear();
  s.cell_start.assign(NCELLS + 1, 0);
  struct part {
    int begin, end, depth;
    bool reversed;
  };
  std::vector<part> todo{{0, n, 1, false}};
  while (!todo.empty()) {
    const part p = todo.back();
    todo.pop_back();
    const flat_node* src = buffers[p.depth % 2];
    flat_node* dst = buffers[(p.depth + 1) % 2];
    const flat_node root = src[p.reversed ? p.end - 1 : p.begin];
    const int ax = (p.depth - 1) % 3;
    const float b = root.info.coord[ax];
    // Less or equal goes left; greater, or a comparison with NaN, goes right.
    // The record is written to both free ends and only the end it belongs to
    // advances (the other copy is overwritten later): no branch to mispredict
    // on coordinates in random order.
    int left_end = p.begin + 1, right_begin = p.end;
    auto place = [&](const flat_node& e) {
      const bool left = e.info.coord[ax] <= b;
      dst[left_end] = e;
      dst[right_begin - 1] = e;
      left_end += left ? 1 : 0;
      right_begin -= left ? 0 : 1;
    };
    if (p.reversed)
      for (int i = p.end - 2; i >= p.begin; --i) place(src[i]);
    else
      for (int i = p.begin + 1; i < p.end; ++i) place(src[i]);
    const bool has_left = left_end > p.begin + 1, has_right = right_begin < p.end;
    // The slot is free in either buffer: the other records have moved on.
    s.flat[static_cast<std::size_t>(p.begin)] = {root.info, has_right ? right_begin : -1, has_left};
    s.node_at.push_back(root.right);
    count_cell(root.info.coord, p.begin);
    if (has_right) todo.push_back({right_begin, p.end, p.depth + 1, true});
    if (has_left) todo.push_back({p.begin + 1, left_end, p.depth + 1, false});
  }
  s.nodecount = n;
  fill_cells();
}

}  // namespace

void build_kdtree(farray<obsinfo, 1>& list, int n) {
  state& s = st();
  if (n <= 0) {
    // An empty tree holds no node at all, so that no box, whatever its bounds,
    // finds a record that is not there.
    if (!s.nodearray.allocated() && s.node_at.empty()) s.nodearray.resize(range(1, 0));
    return;
  }
  shuffle(list, n);
  if (!s.nodearray.allocated() && s.node_at.empty()) {
    build_in_order(list, n);
  } else {
    // A tree built before holds no free node: the first insertion stops the
    // program in nodealloc.
    for (int i = 1; i <= n; ++i) insert(list(i), s.root, 1, 1);
  }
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
  const farray<kdnode, 1>& nodearray = nodes();
  std::vector<std::pair<int, int>> stack;
  stack.emplace_back(t, axis);
  while (!stack.empty()) {
    auto [node, ax] = stack.back();
    stack.pop_back();
    if (node == 0) continue;
    if (node < 0) ferror::fabort("lookfor: botched t");
    if (ax < 1 || ax > 3) ferror::fabort("lookfor: botched level");
    const kdnode& nd = nodearray(node);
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
  const farray<kdnode, 1>& nodearray = nodes();
  nnodes = s.nodecount;
  maxdepth = INT_MIN;
  for (int t = 1; t <= s.nodecount; ++t) maxdepth = std::max(maxdepth, nodearray(t).depth);
  if (maxdepth < 1) {
    histogram.clear();
    return;
  }
  histogram.resize(range(1, maxdepth));
  histogram.fill(0);
  for (int t = 1; t <= s.nodecount; ++t) histogram(nodearray(t).depth) += 1;
}

}  // namespace da::kdtree
