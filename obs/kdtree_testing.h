// Test support of the spatial index; programs never include this.
#pragma once

#include <cstdint>

#include "obs/kdtree.h"

namespace da::kdtree {

// Back to the empty tree, so that a test may build another.
void reset_for_testing();
// Restarts the insertion-order generator from a state of the test's choosing.
void set_random_state_for_testing(std::uint64_t state);
// Node t of the tree (1-based).
const kdnode& node_for_testing(int t);

}  // namespace da::kdtree
