// Building the spatial index and querying patches, for observation counts up
// to the millions lokan may hold: the build should grow as n log n and a patch
// query with what it finds.
#include <benchmark/benchmark.h>

#include <random>

#include "obs/kdtree.h"
#include "obs/kdtree_testing.h"

using namespace da;
using da::kdtree::obsinfo;

namespace {

farray<obsinfo, 1> records(int n) {
  std::mt19937 g(1);
  std::uniform_real_distribution<float> ux(1.0f, 193.0f), uy(0.0f, 95.0f), uz(1.0f, 28.0f);
  farray<obsinfo, 1> list(range(1, n));
  for (int i = 1; i <= n; ++i) {
    list(i).coord = {ux(g), uy(g), uz(g)};
    list(i).index = i;
    list(i).typ = 1 + i % 4;
  }
  return list;
}

void BM_build(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const auto base = records(n);
  for (auto _ : state) {
    state.PauseTiming();
    kdtree::reset_for_testing();
    auto list = base;
    state.ResumeTiming();
    kdtree::build_kdtree(list, n);
  }
  state.SetComplexityN(n);
}
// 1.7 million: the kept observations of a full global cycle.
BENCHMARK(BM_build)->RangeMultiplier(10)->Range(10000, 1000000)->Arg(1700000)
    ->Complexity(benchmark::oNLogN)->Unit(benchmark::kMillisecond);

// A 7 by 7 patch over the whole column, as the analysis asks for it.
void BM_patch_query(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  kdtree::reset_for_testing();
  auto list = records(n);
  kdtree::build_kdtree(list, n);
  farray<obsinfo, 1> found;
  std::mt19937 g(2);
  std::uniform_int_distribution<int> ix(1, 192), iy(4, 91);
  long long total = 0;
  for (auto _ : state) {
    const int x = ix(g), y = iy(g);
    int nfound = 0;
    kdtree::search({x > 3 ? x - 3 : x + 189, y - 3, 1}, {x < 190 ? x + 3 : x - 189, y + 3, 28},
                   found, nfound);
    total += nfound;
  }
  state.counters["found_per_query"] =
      benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_patch_query)->RangeMultiplier(10)->Range(10000, 1000000);

}  // namespace
