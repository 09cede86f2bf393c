// obsclip: copies the temperature records inside a fixed longitude-latitude
// box from one observation file to a new one.
#pragma once

#include "obs/grid_obs.h"

namespace da::obsclip {

// The fixed selection: field "T" once left-adjusted, 164 <= lambda <= 165 and
// -77 <= phi <= -74, bounds included; a not-a-number fails.
bool selected(const grid_obs::raw_obs& o);
// The whole program; returns its exit status.
int run();

}  // namespace da::obsclip
