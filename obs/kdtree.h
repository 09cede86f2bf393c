// Spatial index of the kept observations: a three-dimensional k-d tree over
// their fractional grid coordinates (longitude index, row, level) answering
// box queries with inclusive integer bounds.  Built once, never changed.
#pragma once

#include <array>
#include <vector>

#include "support/farray.h"
#include "support/grid_types.h"

namespace da::kdtree {

using grid_types::patch_index;

// What the tree stores and returns.
struct obsinfo {
  std::array<float, 3> coord = {0, 0, 0};  // longitude index, row, level
  int index = 0;                           // position in the observation list
  int typ = 0;                             // variable type code
};

// One node; its splitting axis is its depth taken cyclically (1 longitude, 2
// row, 3 level).  Left holds coordinates <= the node's on that axis.
struct kdnode {
  obsinfo info;
  int left = 0;
  int right = 0;
  int depth = 0;
};

// Builds the tree from list(1..n); list is reordered in place.  Called once.
void build_kdtree(farray<obsinfo, 1>& list, int n);
// Every stored record with low <= coord <= high on all three axes, of one of
// types when given.  A box with high.x < low.x wraps over the last longitude.
// found(1..nfound) receives the records; it is created when unallocated.
void search(const patch_index& low, const patch_index& high, farray<obsinfo, 1>& found,
            int& nfound, const std::vector<int>* types = nullptr);
// Grows list to max(newsize, size) when newsize is given, else by half its size
// (at least one entry), keeping its entries.
void enlarge(farray<obsinfo, 1>& list, const int* newsize = nullptr);
// Stores item at list(count + 1), growing list when full.
void append(const obsinfo& item, farray<obsinfo, 1>& list, int& count);
// Inserts item below node t (t = 0: a new node, whose number t receives).
void insert(const obsinfo& item, int& t, int axis, int depth);
// Appends the matches below node t, in pre-order.
void lookfor(const patch_index& low, const patch_index& high, int t, int axis,
             farray<obsinfo, 1>& found, int& nfound, const std::vector<int>* types = nullptr);
int nodealloc();
// Random reordering; then the record nearest the centroid (L1) goes first.
void shuffle(farray<obsinfo, 1>& list, int n);
void kdstats(int& nnodes, int& maxdepth, farray<int, 1>& histogram);

}  // namespace da::kdtree
