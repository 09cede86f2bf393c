// Cost of the grid store's per-point work with 40 members and the default
// patch: extracting the background patch (every point, once or twice) and
// writing the analysed column back with its value check.  The store is
// loaded once from a background strip written to a temporary file.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "grid/grid_model.h"
#include "support/assim_vars.h"
#include "support/farray.h"
#include "support/grid_indexing.h"
#include "support/recio.h"

namespace {

using da::farray;
using da::grid_types::patch_index;
namespace gm = da::grid_model;

constexpr int NSOL = 40;
constexpr int SOUTH = 40, NORTH = 52, PSOUTH = 43, PNORTH = 49;

// Loads the store once per process.
void load_once() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  const std::string path =
      (std::filesystem::temp_directory_path() / "grid_store_bench_egrid").string();
  {
    da::recio::writer w(path, da::recio::byte_order::native);
    w.begin_record(32);
    w.put_chars("grid", 4);
    const std::int32_t h[7] = {0, SOUTH, NORTH, PSOUTH, PNORTH, NSOL, 4};
    w.put(h, 7);
    w.end_record();
    const std::size_t slab = 768 * (NORTH - SOUTH + 1);
    std::vector<float> values(slab);
    w.begin_record(static_cast<std::int64_t>(4 * slab * 28 * NSOL));
    for (int m = 1; m <= NSOL; ++m)
      for (int k = 1; k <= 28; ++k) {
        for (std::size_t n = 0; n < slab; ++n)
          values[n] = 1.0f + 0.001f * static_cast<float>(n % 97 + m);
        w.put(values.data(), values.size());
      }
    w.end_record();
    w.close();
  }
  da::assim_vars::set_ensemble_size(NSOL);
  gm::model_grid_init(path, "", "", "diag", "grid");
  std::filesystem::remove(path);
}

void BM_CopyFromEnsemble(benchmark::State& state) {
  load_once();
  patch_index loc{1, PSOUTH, 1};
  const int n = da::grid_indexing::patchsize(loc);
  farray<double, 2> x(NSOL, n);
  farray<int, 2> t(NSOL, n);
  for (auto _ : state) {
    gm::copy_from_ensemble(loc, x, NSOL, n, t);
    benchmark::DoNotOptimize(x.data());
    loc.x = loc.x % 192 + 1;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(sizeof(double)) * NSOL * n);
}
BENCHMARK(BM_CopyFromEnsemble);

void BM_CopyToAnalysisWithCheck(benchmark::State& state) {
  load_once();
  patch_index loc{1, PSOUTH, 1};
  farray<double, 2> center(NSOL, 85);
  center.fill(2.0);
  int error = 0, var = 0;
  double bad = 0.0;
  for (auto _ : state) {
    gm::copy_to_analysis(loc, 85, NSOL, center, &error, &var, &bad);
    benchmark::DoNotOptimize(error);
    loc.x = loc.x % 192 + 1;
  }
}
BENCHMARK(BM_CopyToAnalysisWithCheck);

}  // namespace
