// A small grid store and observation set for the analysis tests: a background
// strip written as a grid file and loaded through the store's own start-up,
// and observations installed straight into the observation module.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "grid/grid_io.h"
#include "grid/grid_model.h"
#include "obs/grid_obs.h"
#include "support/assim_vars.h"
#include "support/grid_indexing.h"
#include "support/grid_setup.h"
#include "tests/module_reset.h"
#include "tests/testkit.h"

namespace storefix {

using da::farray;
using da::range;
using da::grid_types::patch_index;

inline void reset_all() { testkit::reset_modules(); }

// Rows held (south..north) and analysed (the middle one).
constexpr int SOUTH = 13, NORTH = 17, AROW = 15;

// Background members: smooth positive fields plus member perturbations of
// size `spread`; P, T well inside the value checks.
inline void load_background(const testkit::tmpdir& dir, int nsol, double spread,
                            unsigned seed = 1) {
  da::assim_vars::set_ensemble_size(nsol);
  da::grid_setup::set_patch_radius(1, 1);
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  farray<float, 5> g(192, 4, range(SOUTH, NORTH), 28, nsol);
  for (int m = 1; m <= nsol; ++m)
    for (int k = 1; k <= 28; ++k)
      for (int j = SOUTH; j <= NORTH; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= 192; ++i) {
            const float base = v == 1 ? 50.0f : v == 2 ? 30.0f + k : 5.0f * (v - 2) + 0.1f * j;
            // P is repeated on every level, as in the model's grid files.
            g(i, v, j, k, m) = v == 1 && k > 1 ? g(i, v, j, 1, m)
                                               : base + static_cast<float>(spread) * nd(gen);
          }
  const int ps = AROW, pn = AROW;
  const std::string bfile = dir.file("egrid");
  da::grid_io::write_grid_slice(bfile, "grid", SOUTH, NORTH, g, SOUTH, NORTH, nsol, &ps, &pn);
  da::grid_model::model_grid_init(bfile, dir.file("egrid.out"), dir.file("emean"), "", "grid");
}

// The background patch of loc from the store, split into mean and
// perturbations here (not by the code under test).
struct patch {
  int n = 0;
  farray<double, 1> xbar;
  farray<double, 2> xback;
  farray<int, 2> types;
};
inline patch background_patch(const patch_index& loc, int nsol) {
  patch p;
  p.n = da::grid_indexing::patchsize(loc);
  p.xback.resize(nsol, p.n);
  p.types.resize(nsol, p.n);
  p.xbar.resize(p.n);
  da::grid_model::copy_from_ensemble(loc, p.xback, nsol, p.n, p.types);
  for (int j = 1; j <= p.n; ++j) {
    double s = 0;
    for (int i = 1; i <= nsol; ++i) s += p.xback(i, j);
    p.xbar(j) = s / nsol;
    for (int i = 1; i <= nsol; ++i) p.xback(i, j) -= p.xbar(j);
  }
  return p;
}

// Variable typ at level loc.z of the store array `what`, one value per member
// (or the one value of a mean array).
inline std::vector<double> stored(const patch_index& loc, int typ, const std::string& what,
                                  int nsol) {
  farray<double, 1> x(nsol);
  da::grid_model::copy_grid_point(loc, x, typ, what);
  return std::vector<double>(x.begin(), x.end());
}

}  // namespace storefix
