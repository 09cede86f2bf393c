// One member's transforms at 28 levels: grid to spectral (what sigbuild does
// per member) and spectral to grid.
#include <benchmark/benchmark.h>

#include <random>

#include "spectral/spectral.h"

namespace {

using namespace da;

// Smooth random coefficients of ln ps, temperature, divergence and vorticity.
spectral::sigma_coeffs sample_coeffs() {
  auto coef = spectral::make_sigma_coeffs();
  std::mt19937 gen(1);
  std::normal_distribution<double> nd(0.0, 1.0);
  for (int f = 2; f <= 86; ++f) {
    const double scale = f == 2 ? 0.01 : f <= 30 ? 1.0 : 1e-6;
    for (int l = 0; l <= 62; ++l)
      for (int n = l; n <= 62; ++n) {
        const int i = spectral_tables::tri_index(l, n);
        coef(i, 1, f) = scale * nd(gen) / (1 + n);
        coef(i, 2, f) = l == 0 ? 0.0 : scale * nd(gen) / (1 + n);
      }
  }
  coef(1, 1, 2) = 6.5;
  for (int k = 1; k <= 28; ++k) {
    coef(1, 1, 2 + k) = 350.0;
    coef(1, 1, 30 + k) = coef(1, 1, 58 + k) = 0.0;
  }
  return coef;
}

void BM_from_physical_space(benchmark::State& state) {
  spectral::spectral_code_init();
  auto grid = spectral::make_physical_grid();
  spectral::to_physical_space(sample_coeffs(), grid);
  auto coef = spectral::make_sigma_coeffs();
  auto work = grid;
  for (auto _ : state) {
    state.PauseTiming();
    work = grid;  // the transform leaves its input in standard units
    state.ResumeTiming();
    spectral::from_physical_space(work, coef);
    benchmark::DoNotOptimize(coef.data());
  }
}
BENCHMARK(BM_from_physical_space)->Unit(benchmark::kMillisecond);

void BM_to_physical_space(benchmark::State& state) {
  spectral::spectral_code_init();
  const auto coef = sample_coeffs();
  auto grid = spectral::make_physical_grid();
  for (auto _ : state) {
    spectral::to_physical_space(coef, grid);
    benchmark::DoNotOptimize(grid.data());
  }
}
BENCHMARK(BM_to_physical_space)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
