// Cost of laying out a patch, per grid point: what the analysis asks for
// (patch size, centre column) and what the grid store does when it walks the
// columns (neighbour position and start of every column).
#include <benchmark/benchmark.h>

#include "support/grid_indexing.h"
#include "support/grid_setup.h"

namespace {

using da::grid_types::patch_index;
namespace gi = da::grid_indexing;

void BM_PatchSizeAndCentre(benchmark::State& state) {
  patch_index loc{1, 1, 1};
  for (auto _ : state) {
    int nc = 0, off = 0;
    benchmark::DoNotOptimize(gi::patchsize(loc));
    gi::center_column_height(loc, nc, &off);
    benchmark::DoNotOptimize(nc + off);
    loc.z = loc.z % 28 + 1;
    if (loc.z == 1) loc.y = loc.y % 94 + 1;
  }
}
BENCHMARK(BM_PatchSizeAndCentre);

void BM_WalkAllColumns(benchmark::State& state) {
  patch_index loc{1, 1, 1};
  for (auto _ : state) {
    int sum = 0;
    for (int i = -3; i <= 3; ++i)
      for (int j = -3; j <= 3; ++j) {
        patch_index n;
        int lo = 0, hi = 0;
        bool pole = false;
        gi::xy_adjust(loc, i, j, n, &lo, &hi, &pole);
        sum += gi::patch_offset(loc, i, j) + n.x + lo + hi;
      }
    benchmark::DoNotOptimize(sum);
    loc.z = loc.z % 28 + 1;
    if (loc.z == 1) loc.y = loc.y % 94 + 1;
  }
}
BENCHMARK(BM_WalkAllColumns);

}  // namespace
