/*
 * Checks the process-wide grid settings: patch radii, model and assimilation strips, the sequence
 * id, and the vertical window each level gets from zrad. The fixture clears these settings and the
 * covariance settings before and after every test. Bad user values end the run with status 3 and
 * are caught by testkit::capture. Bad internal values abort with a message that EXPECT_DEATH
 * checks.
 */
#include "support/grid_setup.h"

#include <gtest/gtest.h>

#include "support/covar_setup_testing.h"
#include "support/grid_setup_testing.h"
#include "tests/testkit.h"

namespace gs = da::grid_setup;
using da::grid_types::patch_index;

namespace {

class GridSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    gs::reset_for_testing();
    da::covar_setup::reset_for_testing();
  }
  // Running the same resets after the test leaves the global settings at their defaults for
  // whatever runs next.
  void TearDown() override { SetUp(); }
};

TEST_F(GridSetup, InitialSettings) {
  int x = 0, y = 0, z = -1;
  gs::patch_radius(nullptr, &x, &y, &z);
  EXPECT_EQ(x, 3);
  EXPECT_EQ(y, 3);
  EXPECT_EQ(z, 0);  // no point given
  int s = 0, n = 0;
  gs::model_grid_boundary(s, n);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(n, 94);
  gs::assimilation_boundary(s, n);
  EXPECT_EQ(s, 1);
  EXPECT_EQ(n, 94);
  EXPECT_EQ(gs::seqid(), 0);
  // With no zrad set, every row and level gets the whole column 1..28 as its window.
  for (int row = 1; row <= 94; ++row)
    for (int lev = 1; lev <= 28; ++lev) {
      int lo = 0, hi = 0;
      gs::zdiam({1, row, lev}, lo, hi);
      ASSERT_EQ(lo, 1);
      ASSERT_EQ(hi, 28);
    }
}

TEST_F(GridSetup, WindowIsTheLevelPlusMinusRadiusClippedToTheColumn) {
  // zrad is indexed by level, then row, so zrad(5, 10) governs the location at row 10, level 5.
  auto& zrad = gs::zrad_for_testing();
  zrad(5, 10) = 0;
  zrad(2, 10) = 3;
  zrad(27, 11) = 3;
  zrad(14, 12) = 13;
  const struct {
    patch_index loc;
    int lo, hi;
  } cases[] = {{{1, 10, 5}, 5, 5},
               {{1, 10, 2}, 1, 5},
               {{1, 11, 27}, 24, 28},
               {{1, 12, 14}, 1, 27},
               {{1, 11, 2}, 1, 28}};
  for (const auto& c : cases) {
    int lo = 0, hi = 0;
    gs::zdiam(c.loc, lo, hi);
    EXPECT_EQ(lo, c.lo) << c.loc.y << " " << c.loc.z;
    EXPECT_EQ(hi, c.hi) << c.loc.y << " " << c.loc.z;
  }
  const patch_index loc{7, 11, 27};
  int z = 0;
  // Given a location, patch_radius reports the vertical radius stored for its level and row, here
  // zrad(27, 11).
  gs::patch_radius(&loc, nullptr, nullptr, &z);
  EXPECT_EQ(z, 3);
}

TEST_F(GridSetup, PatchRadiiAreStoredAndRefusedOutsideTheirRange) {
  gs::set_patch_radius(5, 2);
  int x = 0, y = 0;
  gs::patch_radius(nullptr, &x, &y);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(y, 2);
  gs::set_patch_radius(std::nullopt, 4);
  gs::patch_radius(nullptr, &x, &y);
  EXPECT_EQ(x, 5);
  EXPECT_EQ(y, 4);
  gs::set_patch_radius(96, 94);  // the largest that one wrap and one reflection place

  // Each radius refused gets a line naming it and its value before the stop.
  const std::string refused = "prog: set_patch_radius: illegal argument\n";
  auto lon = [](const char* v) {
    return "set_patch_radius: longitude radius (option -x, namelist item lonrad) " +
           std::string(v) + " is outside 1..96\n";
  };
  auto lat = [](const char* v) {
    return "set_patch_radius: latitude radius (option -y, namelist item latrad) " +
           std::string(v) + " is outside 1..94\n";
  };
  const std::pair<std::pair<int, int>, std::string> rows[] = {
      {{0, 3}, lon("0")},  {{3, 0}, lat("0")},  {{-2, 1}, lon("-2")},
      {{97, 3}, lon("97")}, {{3, 95}, lat("95")}, {{0, 95}, lon("0") + lat("95")}};
  for (const auto& [radii, lines] : rows) {
    gs::reset_for_testing();
    // Each row starts from the defaults. With both radii wrong, both lines appear, longitude
    // first, before the single stop with status 3.
    auto o = testkit::capture([&] { gs::set_patch_radius(radii.first, radii.second); });
    EXPECT_EQ(o.status, 3) << radii.first << " " << radii.second;
    EXPECT_EQ(o.err, lines + refused);
  }
  // The check follows the store: with x already 0, giving only y is refused too.
  gs::reset_for_testing();
  testkit::capture([] { gs::set_patch_radius(0); });
  auto o = testkit::capture([] { gs::set_patch_radius(std::nullopt, 2); });
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, lon("0") + refused);
}

TEST_F(GridSetup, StripsAreSetOnce) {
  // The first pair sets the model strip and the second pair the assimilation strip, in rows.
  gs::set_model_grid_boundary(10, 60, 20, 50);
  int s = 0, n = 0;
  gs::model_grid_boundary(s, n);
  EXPECT_EQ(s, 10);
  EXPECT_EQ(n, 60);
  gs::assimilation_boundary(s, n);
  EXPECT_EQ(s, 20);
  EXPECT_EQ(n, 50);
  EXPECT_DEATH(gs::set_model_grid_boundary(1, 94, 1, 94),
               "^prog: set_strip_boundary: cannot reset boundary\n");
}

TEST_F(GridSetup, StripsOutsideTheGridAreAnInternalError) {
  EXPECT_DEATH(gs::set_model_grid_boundary(0, 94, 1, 94),
               "^prog: set_strip_boundary: illegal parameter value\n");
  EXPECT_DEATH(gs::set_model_grid_boundary(1, 95, 1, 94),
               "^prog: set_strip_boundary: illegal parameter value\n");
}

TEST_F(GridSetup, SequenceIdIsSetOnce) {
  gs::set_sequence_id(0);
  EXPECT_EQ(gs::seqid(), 0);
  // A second setting is refused with status 3 even when the first was 0, and the stored id stays.
  auto o = testkit::capture([] { gs::set_sequence_id(7); });
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "prog: set_sequence_id: cannot be called twice\n");
  EXPECT_EQ(gs::seqid(), 0);

  gs::reset_for_testing();
  gs::set_sequence_id(12345);
  EXPECT_EQ(gs::seqid(), 12345);
}

TEST_F(GridSetup, NegativeSequenceIdTakesTheClock) {
  // A negative id takes a value from the clock, which can only be checked for its sign. It still
  // counts as the one allowed setting.
  gs::set_sequence_id(-5);
  EXPECT_GE(gs::seqid(), 0);
  EXPECT_EQ(testkit::capture([] { gs::set_sequence_id(-5); }).status, 3);
}

TEST_F(GridSetup, BlankVerticalFileNameChangesNothing) {
  // Blank and empty names leave every zrad entry at its default of 28.
  gs::vertical_localization_setup("   ");
  gs::vertical_localization_setup("");
  for (int v : gs::zrad_for_testing()) ASSERT_EQ(v, 28);
}

}  // namespace
