// Test support of the observation module; programs never include this.
#pragma once

#include "obs/grid_obs.h"

namespace da::grid_obs {

// Settings back to their initial values, the observation store emptied.
void reset_for_testing();

// The observation store, as obs_init leaves it.
struct obs_store {
  farray<model_obs, 1> obslist;
  farray<float, 2> zlev;        // (nsol, n)
  farray<double, 2> surfpres;   // (nsol, n)
  farray<double, 2> hxback;     // (nsol, n)
  farray<ensemble_stat, 1> bgstat;
  farray<double, 2> dhx;        // (nsol, n)
  int total_obs_kept = 0;
};
// Replaces the store and builds a fresh spatial index of its kept observations.
void install_store_for_testing(obs_store s);
const obs_store& store_for_testing();

}  // namespace da::grid_obs
