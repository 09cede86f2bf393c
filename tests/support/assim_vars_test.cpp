/*
 * Tests the process-wide assimilation settings: their starting values, the refusal of an ensemble
 * size below one, and the clamping of verbosity. The settings outlive a single test, so the
 * fixture resets them both before and after each one.
 */
#include "support/assim_vars.h"

#include <gtest/gtest.h>

#include "support/assim_vars_testing.h"
#include "tests/testkit.h"

namespace av = da::assim_vars;

namespace {

class AssimVars : public ::testing::Test {
 protected:
  void SetUp() override { av::reset_for_testing(); }
  void TearDown() override { av::reset_for_testing(); }
};

TEST_F(AssimVars, InitialValuesHoldUntilSet) {
  EXPECT_EQ(av::ensemble_size(), 40);
  EXPECT_EQ(av::verbosity(), 1);
}

TEST_F(AssimVars, EnsembleSizeBelowOneIsRefused) {
  for (int n : {0, -3}) {
    auto o = testkit::capture([&] { av::set_ensemble_size(n); });
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "prog: set_ensemble_size: bad ensemble size: " + std::to_string(n) + "\n");
    EXPECT_EQ(av::ensemble_size(), 40);
  }
  for (int n : {1, 100000}) {
    av::set_ensemble_size(n);
    EXPECT_EQ(av::ensemble_size(), n);
  }
}

TEST_F(AssimVars, VerbosityIsClamped) {
  // Out-of-range values go to the nearest bound: -1 becomes 0 and 7 becomes 3.
  for (auto [in, want] : {std::pair{-1, 0}, {7, 3}, {2, 2}, {0, 0}, {3, 3}}) {
    av::set_verbosity(in);
    EXPECT_EQ(av::verbosity(), want) << in;
  }
}

}  // namespace
