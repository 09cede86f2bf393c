/*
 * Tests reading the vertical localization file through grid_setup::vertical_localization_setup.
 * The reader fills a radius and covar, alpha and enhanced inflation values per row y (1..94) and
 * level z (1..28), which covar_setup::inflation and grid_setup::zdiam then report. The file is a
 * series of bands: a "lowlat highlat" line, then level lines "k radius covar alpha enhanced". A
 * level-1 line with radius 28 sets the whole column of its band in one line. The settings are
 * process-wide, so each test resets all three modules before and after, with verbosity 0 unless a
 * test asks otherwise.
 */
#include "support/covar_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/assim_vars.h"
#include "support/assim_vars_testing.h"
#include "support/covar_setup_testing.h"
#include "support/grid_setup.h"
#include "support/grid_setup_testing.h"
#include "tests/testkit.h"

namespace cs = da::covar_setup;
namespace gs = da::grid_setup;
using da::grid_types::patch_index;

namespace {

// Level lines k = from..to: "k r covar alpha enhanced", r = min(k - 1, 28 - k, cap).
std::string level_lines(int from, int to, int cap, const char* infl = "0.05 0.0 0.0") {
  // The cap keeps the window inside 1..28. With cap 3, level 1 gets radius 0, level 5 gets min(4,
  // 23, 3) = 3 and level 26 gets min(25, 2, 3) = 2.
  std::string s;
  for (int k = from; k <= to; ++k)
    s += std::to_string(k) + " " + std::to_string(std::min({k - 1, 28 - k, cap})) + " " + infl +
         "\n";
  return s;
}

class CovarSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    gs::reset_for_testing();
    cs::reset_for_testing();
    da::assim_vars::reset_for_testing();
    da::assim_vars::set_verbosity(0);
  }
  void TearDown() override {
    gs::reset_for_testing();
    cs::reset_for_testing();
    da::assim_vars::reset_for_testing();
  }
  std::string write(const std::string& text) {
    const std::string path = dir.file("vert.txt");
    testkit::write_file(path, text);
    return path;
  }
  // Writes the file and reads it through the grid set-up, from fresh settings.
  testkit::outcome read(const std::string& text) {
    // The path is kept because the expected messages contain it.
    path = write(text);
    return testkit::capture([&] { gs::vertical_localization_setup(path); });
  }
  static cs::inflation_info at(int y, int z) {
    cs::inflation_info i;
    cs::inflation({1, y, z}, i);
    return i;
  }
  // The radius table is indexed level first, then row.
  static int radius(int y, int z) { return gs::zrad_for_testing()(z, y); }
  // Untouched settings: radius 28, covar 0.04, and alpha and enhanced 0 at every level.
  static void expect_default_row(int y) {
    for (int z = 1; z <= 28; ++z) {
      ASSERT_EQ(radius(y, z), 28) << y << " " << z;
      ASSERT_EQ(at(y, z).covar, 0.04f) << y << " " << z;
      ASSERT_EQ(at(y, z).enhanced, 0.0f);
      ASSERT_EQ(at(y, z).alpha, 0.0f);
    }
  }
  testkit::tmpdir dir;
  std::string path;
};

TEST_F(CovarSetup, DefaultsAndTheRangeTest) {
  for (int y = 1; y <= 94; ++y) expect_default_row(y);
  std::array<int, 4> varlist{};
  cs::inflation_info i;
  // Row 95 lies outside 1..94 and gets all-zero values. The optional list is filled with 1, 2, 3,
  // 4.
  cs::inflation({1, 95, 3}, i, &varlist);
  EXPECT_EQ(i.covar, 0.0f);
  EXPECT_EQ(i.enhanced, 0.0f);
  EXPECT_EQ(i.alpha, 0.0f);
  EXPECT_EQ(varlist, (std::array<int, 4>{1, 2, 3, 4}));
  // Row 0, level 0 and level 29 are outside too and give covar 0.
  for (patch_index loc : {patch_index{1, 5, 0}, {1, 0, 5}, {1, 5, 29}}) {
    cs::inflation(loc, i);
    EXPECT_EQ(i.covar, 0.0f) << loc.y << " " << loc.z;
  }
}

TEST_F(CovarSetup, ValidTwoBandFile) {
  // Verbosity 1 makes the reader print the name of the file it reads.
  da::assim_vars::set_verbosity(1);
  auto o = read(
      "# vertical localization, two bands\n"
      "1 40\n" +
      level_lines(1, 28, 3) +
      "41 94\n"
      "1 28 0.04 0.1 0.0\n");
  EXPECT_FALSE(o.status.has_value()) << o.err;
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "vertical localization data file: " + path + "\n");
  for (int y : {1, 17, 40}) {
    // The radius grows by one per level from level 1 until it reaches the cap of 3; near the top,
    // 28 - k takes over.
    const int want[] = {0, 1, 2, 3, 3, 3};
    for (int z = 1; z <= 6; ++z) EXPECT_EQ(radius(y, z), want[z - 1]) << y << " " << z;
    EXPECT_EQ(radius(y, 25), 3);
    EXPECT_EQ(radius(y, 26), 2);
    EXPECT_EQ(radius(y, 27), 1);
    EXPECT_EQ(radius(y, 28), 0);
    for (int z = 1; z <= 28; ++z) {
      EXPECT_EQ(at(y, z).covar, 0.05f);
      EXPECT_EQ(at(y, z).alpha, 0.0f);
    }
  }
  // Rows 41..94 come from the single whole-column line of the second band.
  for (int y : {41, 60, 94})
    for (int z = 1; z <= 28; ++z) {
      EXPECT_EQ(radius(y, z), 28);
      EXPECT_EQ(at(y, z).covar, 0.04f);
      EXPECT_EQ(at(y, z).alpha, 0.1f);  // file order covar, alpha, enhanced
      EXPECT_EQ(at(y, z).enhanced, 0.0f);
    }
  // The windows follow: level 5 of row 20 spans 2..8; level 28 of row 40 only itself.
  int lo = 0, hi = 0;
  // The window is z - r .. z + r: level 5 of row 20 has radius 3 and spans 2..8, and level 28 has
  // radius 0.
  gs::zdiam({1, 20, 5}, lo, hi);
  EXPECT_EQ(lo, 2);
  EXPECT_EQ(hi, 8);
  gs::zdiam({1, 40, 28}, lo, hi);
  EXPECT_EQ(lo, 28);
  EXPECT_EQ(hi, 28);
}

TEST_F(CovarSetup, WholeColumnEverywhereAndFreeFormSeparators) {
  // Commas and blanks both separate items, and text after the fifth item is ignored.
  auto o = read("1,94\n  1 , 28, 0.1, 0.0, 0.0   extra items ignored\n");
  EXPECT_FALSE(o.status.has_value()) << o.err;
  EXPECT_EQ(o.out, "");  // verbosity 0
  for (int y = 1; y <= 94; ++y)
    for (int z = 1; z <= 28; ++z) {
      ASSERT_EQ(radius(y, z), 28);
      ASSERT_EQ(at(y, z).covar, 0.1f);
      ASSERT_EQ(at(y, z).alpha, 0.0f);
      ASSERT_EQ(at(y, z).enhanced, 0.0f);
    }
}

TEST_F(CovarSetup, CommentsAndEmptyLinesOnlyChangeNothing) {
  // "#1 94" is a comment, not a band line.
  auto o = read("# one\n\n   \n#1 94\n\t\n");
  EXPECT_FALSE(o.status.has_value());
  EXPECT_EQ(o.err, "");
  for (int y = 1; y <= 94; ++y) expect_default_row(y);
}

// The file ends after the 10th level line: levels 1..10 of row lowlat are set,
// the rest of the band keeps its defaults, silently.
TEST_F(CovarSetup, TruncatedBandKeepsWhatWasRead) {
  // The first band is set in one line, so the next line "5 30" is read as a new band. That band
  // starts at 5, just after the previous highlat of 4.
  auto o = read("1 4\n1 28 0.2 0.0 0.0\n5 30\n" + level_lines(1, 10, 2, "0.3 0.5 1.5"));
  EXPECT_FALSE(o.status.has_value());
  EXPECT_EQ(o.err, "");
  for (int z = 1; z <= 10; ++z) {
    EXPECT_EQ(radius(5, z), std::min({z - 1, 2}));
    EXPECT_EQ(at(5, z).covar, 0.3f);
    EXPECT_EQ(at(5, z).alpha, 0.5f);
    EXPECT_EQ(at(5, z).enhanced, 1.5f);
  }
  for (int z = 11; z <= 28; ++z) {
    EXPECT_EQ(radius(5, z), 28);
    EXPECT_EQ(at(5, z).covar, 0.04f);
  }
  for (int y = 6; y <= 94; ++y) expect_default_row(y);
  // Row 4, the last row of the first band, got that band's covar up to level 28.
  EXPECT_EQ(at(4, 28).covar, 0.2f);
}

// Each input error: the reason line with the file name and the line number
// (comments and empty lines counted), then the stop naming the file, status 2.
TEST_F(CovarSetup, InputErrorsNameTheLineAndTheReason) {
  const std::string band14 = "1 94\n" + level_lines(1, 14, 13);
  const struct {
    std::string text;
    int line;
    std::string reason;
  } cases[] = {
      {"2 40\n", 1, "latitudes overlap\nlowlat: 2 highlat: 40 prevhigh: 0"},
      {"# c\n\n1 95\n", 3, "bad latitude value"},
      {"1 0\n", 1, "latitudes overlap\nlowlat: 1 highlat: 0 prevhigh: 0"},
      {"1 4\n1 28 0.1 0 0\n5 3\n", 3, "latitudes overlap\nlowlat: 5 highlat: 3 prevhigh: 4"},
      {"1 4\n1 28 0.1 0 0\n6 9\n", 3, "latitudes overlap\nlowlat: 6 highlat: 9 prevhigh: 4"},
      {"1 94\n1 1 0.05 0.0 0.0\n", 2, "z radius out of range"},
      {"1 94\n1 -1 0.05 0.0 0.0\n", 2, "z radius out of range"},
      {band14 + "15 14 0.05 0.0 0.0\n", 16, "z radius out of range"},
      {"1 94\n" + level_lines(1, 27, 3) + "28 1 0.05 0 0\n", 29, "z radius out of range"},
      {"1 94\n1 0 0.05 1.0 0.0\n", 2, "bad variance inflation value"},
      {"1 94\n1 0 -0.01 0.0 0.0\n", 2, "bad variance inflation value"},
      {"1 94\n1 0 0.05 0.0 -1e-3\n", 2, "bad variance inflation value"},
      {"1 94\n1 28 0.05 -0.5 0.0\n", 2, "bad variance inflation value"},
      {"1 94\n2 1 0.05 0.0 0.0\n", 2, "bad level index"},
      {"1 94\n" + level_lines(1, 3, 3) + "5 1 0.05 0.0 0.0\n", 5, "bad level index"},
      {"1 94\n2 1 0.05 1.0 0.0\n", 2, "bad variance inflation value"},
      {"# a\n1 94\n\n# b\n1 1 0.05 0.0 0.0\n", 5, "z radius out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A failed read may leave part of the tables filled, so each case starts from fresh settings.
    SetUp();
    auto o = read(c.text);
    EXPECT_EQ(o.status, 2);
    // Rule errors give a line prefixed by the path and line number, then a stop line with the
    // program name, unlike read failures below.
    EXPECT_EQ(o.err, path + ": line " + std::to_string(c.line) + ": " + c.reason +
                         "\nprog: " + path + ": error in input\n");
  }
}

// The edges that the rules accept: radius 0 at level 1, 13 at levels 14 and
// 15, covar 0, alpha just below 1.
TEST_F(CovarSetup, EdgesOfTheRulesAreAccepted) {
  // Every level uses cap 13, covar 0 and alpha 0.999: level 14 gets min(13, 14, 13) and level 15
  // gets min(14, 13, 13), both 13.
  auto o = read("1 94\n" + level_lines(1, 15, 13, "0.0 0.999 0.0") +
                level_lines(16, 28, 13, "0.0 0.999 0.0"));
  EXPECT_FALSE(o.status.has_value()) << o.err;
  EXPECT_EQ(radius(94, 1), 0);
  EXPECT_EQ(radius(1, 14), 13);
  EXPECT_EQ(radius(50, 15), 13);
  EXPECT_EQ(at(94, 15).covar, 0.0f);
  EXPECT_EQ(at(94, 15).alpha, 0.999f);
  int lo = 0, hi = 0;
  // Radius 13 at level 14 gives the window 14 - 13 .. 14 + 13 = 1..27.
  gs::zdiam({1, 30, 14}, lo, hi);
  EXPECT_EQ(lo, 1);
  EXPECT_EQ(hi, 27);
}

TEST_F(CovarSetup, NumbersThatDoNotReadStopWithTheLine) {
  const struct {
    std::string text;
    std::string msg;
  } cases[] = {
      {"1 x\n", "line 1: cannot read lowlat, highlat"},
      {"# c\n1\n", "line 2: cannot read lowlat, highlat"},
      {"1.0 94\n", "line 1: cannot read lowlat, highlat"},
      {"1 94\n1 0 0.05 0.0\n", "line 2: cannot read k, radius, covar, alpha, enhanced"},
      {"1 94\n1 0 0.05 zero 0.0\n", "line 2: cannot read k, radius, covar, alpha, enhanced"},
      {"1 94\n1 0 1e39 0.0 0.0\n", "line 2: cannot read k, radius, covar, alpha, enhanced"},
      // Lines are texts of 80 characters: an item beyond them is not read.
      {"1 94\n1 0 0.05 0.0" + std::string(70, ' ') + "0.0\n",
       "line 2: cannot read k, radius, covar, alpha, enhanced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetUp();
    auto o = read(c.text);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "prog: " + path + ": " + c.msg + "\n");
  }
}

TEST_F(CovarSetup, FileThatCannotBeOpened) {
  for (const std::string& name : {dir.file("missing"), dir.path().string()}) {
    // Trailing blanks of the name are dropped before opening. A folder cannot be opened as a file
    // either.
    auto o = testkit::capture([&] { gs::vertical_localization_setup(name + "  "); });
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "prog: read_vert_info_file: cannot open " + name + "\n");
  }
}

}  // namespace
