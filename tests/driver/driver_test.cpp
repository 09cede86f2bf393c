// In-process tests of the driver's failure accounting, early stop and index
// box, and of the diagnostics file's record layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "analysis/assimilation.h"
#include "driver/diagnostics.h"
#include "driver/diagnostics_testing.h"
#include "driver/driver.h"
#include "driver/driver_testing.h"
#include "grid/grid_io.h"
#include "grid/grid_model.h"
#include "spectral/spectral.h"
#include "support/assim_vars.h"
#include "support/assim_vars_testing.h"
#include "support/grid_setup.h"
#include "tests/driver/run_program.h"
#include "tests/module_reset.h"
#include "tests/obs/obs_fixture.h"
#include "tests/testkit.h"

namespace {

using namespace da;
using assimilation::patch_diag;
using grid_types::patch_index;

// ---------------------------------------------------------------- failure accounting

TEST(UpdateErrcount, EveryCodeRaisesItsCounterAndDecidesUsability) {
  // One case per final code: the code put in patch_diag.info, whether the patch should come out
  // usable, and the error_reason member that code must raise. A pointer to member lets the same
  // loop set any one counter in the expected value.
  struct row {
    int info;
    bool ok;
    int driver::error_reason::*counter;  // nullptr: none
  };
  // Code 0 raises no reason counter. INFLATION_FAIL, NO_OBS_UPDATE and PA_SINGULAR are counted yet
  // leave the patch usable. PB_NO_EV, OTHER_REASON and codes outside the list (42, -1) all fall
  // into "other".
  const row rows[] = {
      {0, true, nullptr},
      {assimilation::INFLATION_FAIL, true, &driver::error_reason::enh_fail},
      {assimilation::SYM_SQRT_FAIL, false, &driver::error_reason::symsqrt_fail},
      {assimilation::PA_NO_EV, false, &driver::error_reason::no_pa_ev},
      {assimilation::P_NEG_EV, false, &driver::error_reason::neg_cov_ev},
      {assimilation::NO_OBS_UPDATE, true, &driver::error_reason::no_obs},
      {assimilation::PA_SINGULAR, true, &driver::error_reason::pa_sing},
      {assimilation::GARBAGE_VALUES, false, &driver::error_reason::garbage},
      {assimilation::PB_NO_EV, false, &driver::error_reason::other},
      {assimilation::OTHER_REASON, false, &driver::error_reason::other},
      {42, false, &driver::error_reason::other},
      {-1, false, &driver::error_reason::other},
  };
  for (const auto& r : rows) {
    // Each code is run with and without the quarn flag, so the flag's own counter is checked apart
    // from the code's counter.
    for (bool quarn_failed : {false, true}) {
      SCOPED_TRACE("info " + std::to_string(r.info) + (quarn_failed ? " quarn failed" : ""));
      patch_diag d{};
      d.info = r.info;
      d.quarn_failed = quarn_failed;
      driver::error_reason e{};
      // ok starts as the opposite of the expected answer, so the check below fails unless
      // update_errcount writes ok itself.
      bool ok = !r.ok;
      driver::update_errcount(d, e, ok);
      EXPECT_EQ(ok, r.ok);
      // attempted rises by one on every call, code 0 included.
      EXPECT_EQ(e.attempted, 1);
      driver::error_reason expected{};
      expected.attempted = 1;
      // Only the row's counter is set in the expected value. Comparing every field below also
      // catches a code that raises a second counter.
      if (r.counter != nullptr) expected.*(r.counter) = 1;
      // The quarn counter moves only for a nonzero final code.
      if (r.info != 0 && quarn_failed) expected.quarn = 1;
      EXPECT_EQ(e.no_obs, expected.no_obs);
      EXPECT_EQ(e.symsqrt_fail, expected.symsqrt_fail);
      EXPECT_EQ(e.no_pa_ev, expected.no_pa_ev);
      EXPECT_EQ(e.neg_cov_ev, expected.neg_cov_ev);
      EXPECT_EQ(e.pa_sing, expected.pa_sing);
      EXPECT_EQ(e.enh_fail, expected.enh_fail);
      EXPECT_EQ(e.garbage, expected.garbage);
      EXPECT_EQ(e.quarn, expected.quarn);
      EXPECT_EQ(e.other, expected.other);
    }
  }
}

TEST(Report, WritesTheTableInItsOrder) {
  // The ninth value (8) must land on the Quarn line, which is printed last, and the tenth on
  // "other reason". The nine-digit count is wider than the 8-column field, so it shows that a
  // count is never cut, only pushed right.
  driver::error_reason e{10, 1, 2, 3, 4, 5, 6, 7, 8, 123456789};
  const auto o = testkit::capture([&] { driver::report("Statistics on Quarn's method", e); });
  // The table opens with an empty line and the title. Each row is the count right-aligned in 8
  // columns, a blank, then the text.
  EXPECT_EQ(o.out,
            "\n"
            "Statistics on Quarn's method\n"
            "      10 total attempts\n"
            "       1 patches with no observations\n"
            "       2 symmetric sqrt failed\n"
            "       3 eigenval decomp of P^a failed\n"
            "       4 P^a had negative eigenvalues\n"
            "       5 P^a was singular\n"
            "       6 enhanced inflation failed\n"
            "       7 method generated garbage values\n"
            "123456789 other reason\n"
            "       8 Quarn's method failed; original substituted\n");
}

// ---------------------------------------------------------------- early stop

class MainLoop : public ::testing::Test {
 protected:
  // Ensemble size 3 is the value that the hook in run_loop checks nsol and both weight extents
  // against.
  void SetUp() override {
    driver::reset_for_testing();
    assim_vars::reset_for_testing();
    assim_vars::set_ensemble_size(3);
  }
  // The hook refers to the loop_run of run_loop, which lives only during that call. It is cleared
  // so that no later test can reach it.
  void TearDown() override {
    driver::set_point_analysis(nullptr);
    driver::reset_for_testing();
    assim_vars::reset_for_testing();
  }
};

// Runs the loop over a box with an analysis that fails the points for which
// fails(n) is true (n counts the points from 1); returns the points analysed.
struct loop_run {
  // Number of hook calls so far. It is also the n passed to fails, so the first point is n = 1.
  int analysed = 0;
  // Set by capture only when the code ended through the exit path (status 2 for a refused box). It
  // stays empty when mainloop returned.
  std::optional<int> status;
  // Starts at -1 so that a run that never writes the return code is seen.
  int retcode = -1;
  std::string out, err;
  // Patch indices in the order the loop hands them to the hook.
  std::vector<patch_index> order;
};

loop_run run_loop(const std::function<bool(int)>& fails) {
  loop_run r;
  // The hook reports no observations and marks failing points with GARBAGE_VALUES, which
  // update_errcount treats as unusable.
  driver::set_point_analysis([&](const patch_index& loc, int nsol, farray<double, 2>& w,
                                 patch_diag& d) {
    EXPECT_EQ(nsol, 3);
    EXPECT_EQ(w.extent(1), 3);
    EXPECT_EQ(w.extent(2), 3);
    r.order.push_back(loc);
    ++r.analysed;
    d.nobs = 0;
    d.info = fails(r.analysed) ? assimilation::GARBAGE_VALUES : 0;
  });
  // mainloop writes its return code into r.retcode; the early stops below expect 1.
  const auto o = testkit::capture([&] { driver::mainloop(r.retcode); });
  r.status = o.status;
  r.out = o.out;
  r.err = o.err;
  return r;
}

TEST_F(MainLoop, StopsOnceAQuarterIsDoneWhenTooManyPointsFailed) {
  struct row {
    int nx, ny, nz;
    float errthresh;
    std::function<bool(int)> fails;
    int analysed;
    std::string line;
  };
  // Stop rule traced from the rows: once at least npatch / 4 points are done, stop when failures /
  // npatch > errthresh, where npatch is the whole box. Row 4: after 400 points the 100 failures
  // give exactly 0.1, which does not stop the run, so point 401 does. Row 5: 125 failures exceed
  // 100 well before point 250, but the run waits for the quarter.
  const row rows[] = {
      // 100 points, one early failure: stop right after the 25th point.
      {10, 10, 1, 0.0f, [](int n) { return n == 3; }, 25,
       "assimilation failed on 1 of 100 patches; fraction:  0.0100"},
      // a failure after the first quarter stops at once.
      {10, 10, 1, 0.0f, [](int n) { return n == 60; }, 60,
       "assimilation failed on 1 of 100 patches; fraction:  0.0100"},
      // fewer than 4 points: npatch / 4 is 0, the first failure stops.
      {1, 3, 1, 0.0f, [](int n) { return n == 1; }, 1,
       "assimilation failed on 1 of 3 patches; fraction:  0.3333"},
      // threshold 0.1 over 1000 points: the 101st failure stops the run...
      {10, 10, 10, 0.1f, [](int n) { return n > 300; }, 401,
       "assimilation failed on 101 of 1000 patches; fraction:  0.1010"},
      // ...but not before a quarter of the box is done.
      {10, 10, 10, 0.1f, [](int n) { return n % 2 == 0; }, 250,
       "assimilation failed on 125 of 1000 patches; fraction:  0.1250"},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.line);
    // The arguments are longitude, row and level bounds, each first..last. Rows 10..9+ny give ny
    // rows, so the box holds nx·ny·nz points.
    driver::set_index_box(1, c.nx, 10, 9 + c.ny, 1, c.nz);
    driver::set_errthresh(c.errthresh);
    const loop_run r = run_loop(c.fails);
    // An early stop returns to the caller rather than exiting, and it skips the statistics table.
    EXPECT_FALSE(r.status.has_value());
    EXPECT_EQ(r.retcode, 1);
    EXPECT_EQ(r.analysed, c.analysed);
    EXPECT_TRUE(runprog::has_line(r.out, c.line)) << r.out;
    EXPECT_EQ(r.out.find("Statistics on Quarn's method"), std::string::npos);
  }
}

TEST_F(MainLoop, ProgressLinesAndTheEarlyStopLinesFollowTheVerbosity) {
  // 3 longitudes of 2 points; the 5th point (longitude 3) fails and stops the run.
  for (int verb : {1, 2}) {
    SCOPED_TRACE("verbosity " + std::to_string(verb));
    // Each pass starts from a fresh driver state, so the second verbosity's counters and box do
    // not carry over from the first.
    driver::reset_for_testing();
    assim_vars::set_verbosity(verb);
    // 3 longitudes × rows 10..11 × level 4 gives 6 points. The failure at point 5 comes after 6 /
    // 4 = 1 point, so it stops at once, and the line reports 1/6 = 0.1667.
    driver::set_index_box(1, 3, 10, 11, 4, 4);
    const loop_run r = run_loop([](int n) { return n == 5; });
    EXPECT_EQ(r.analysed, 5);
    EXPECT_EQ(r.retcode, 1);
    const auto out = runprog::lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0].rfind("assimilation processing time (sec):", 0), 0u);
    // The 35 characters of text are followed by a 9-wide time field.
    EXPECT_EQ(out[0].size(), 35u + 9u) << out[0];
    EXPECT_EQ(out[1], "assimilation failed on 1 of 6 patches; fraction:  0.1667");
    const auto err = runprog::lines(r.err);
    if (verb == 1) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    // Finished longitudes only: the loop was left inside longitude 3.
    ASSERT_EQ(err.size(), 3u) << r.err;
    // Layout of a progress line: 32 columns ending in the right-aligned longitude, " time:", a
    // 9-wide time, then the failure count. The count is 0 because the only failure lies in
    // longitude 3.
    for (int x = 1; x <= 2; ++x) {
      const std::string& l = err[x - 1];
      EXPECT_EQ(l.substr(0, 32), "mainloop: finished longitude   " + std::to_string(x)) << l;
      EXPECT_EQ(l.substr(32, 6), " time:") << l;
      EXPECT_EQ(l.substr(38 + 9), " failures so far:      0") << l;
    }
    // At verbosity 1 stderr stays empty. At 2 the stop message follows the progress lines.
    EXPECT_EQ(err[2], "prog: error threshold exceeded");
  }
}

TEST_F(MainLoop, VisitsTheBoxLongitudeOutermostLevelInnermost) {
  // 2 × 2 × 2 = 8 points. With errthresh 0 and 8 / 4 = 2, failing point 8 stops just after it,
  // once all eight points have been seen.
  driver::set_index_box(5, 6, 20, 21, 27, 28);
  driver::set_errthresh(0.0f);
  // Failing the last point stops the loop there: every point was visited.
  const loop_run r = run_loop([](int n) { return n == 8; });
  ASSERT_EQ(r.order.size(), 8u);
  std::vector<std::array<int, 3>> got;
  for (const auto& p : r.order) got.push_back({p.x, p.y, p.z});
  const std::vector<std::array<int, 3>> expected = {{5, 20, 27}, {5, 20, 28}, {5, 21, 27},
                                                    {5, 21, 28}, {6, 20, 27}, {6, 20, 28},
                                                    {6, 21, 27}, {6, 21, 28}};
  // Longitude varies slowest and level fastest, with row in between.
  EXPECT_EQ(got, expected);
}

TEST_F(MainLoop, RefusesAnIndexBoxOutsideTheGridOrTheAssimilationRows) {
  struct row {
    int b[6];
  };
  // Each box breaks one bound: first longitude 0, last longitude 193, longitudes reversed, last
  // row 95, negative first row, first level 0, last level 29, levels reversed, rows reversed.
  const row rows[] = {{{0, 10, 1, 94, 1, 28}},   {{1, 193, 1, 94, 1, 28}},
                      {{10, 9, 1, 94, 1, 28}},   {{1, 192, 1, 95, 1, 28}},
                      {{1, 192, -3, 4, 1, 28}},  {{1, 192, 1, 94, 0, 28}},
                      {{1, 192, 1, 94, 1, 29}},  {{1, 192, 1, 94, 20, 19}},
                      {{1, 192, 50, 40, 1, 28}}};
  for (const auto& c : rows) {
    driver::set_index_box(c.b[0], c.b[1], c.b[2], c.b[3], c.b[4], c.b[5]);
    int analysed = 0;
    driver::set_point_analysis(
        [&](const patch_index&, int, farray<double, 2>&, patch_diag&) { ++analysed; });
    int retcode = -1;
    const auto o = testkit::capture([&] { driver::mainloop(retcode); });
    // A refused box ends through the exit path with status 2 before any point is analysed.
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(analysed, 0);
    EXPECT_NE(o.err.find("prog: idxgrid: index box (longitudes "), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("must lie within longitudes 1..192, rows 1..94 and levels 1..28"),
              std::string::npos)
        << o.err;
  }
}

// ---------------------------------------------------------------- diagnostics records

class DiagFile : public ::testing::Test {
 protected:
  // Closing here means a test that fails part-way still leaves no open diagnostics file for the
  // next test.
  void TearDown() override { diagnostics::close_for_testing(); }
  testkit::tmpdir dir;
};

TEST_F(DiagFile, HeaderHoldsTheNamedFilesAndTheLegend) {
  const std::string path = dir.file("diag");
  // The file already exists, and the comparison below shows that diag_init replaces rather than
  // appends.
  testkit::write_file(path, "old contents that must go\n");
  diagnostics::diag_init("none", path, "", "egrid", 7, "yobs", "");
  // The header is read back only after close, so all written text is on disk.
  diagnostics::close_for_testing();
  // The named background, sequence id and observation file each get a header line. The blank names
  // give no line of their own.
  EXPECT_EQ(testkit::read_file(path),
            "#diagnostics package: version 09/24/05\n"
            "#background egrid\n"
            "#seqid 7\n"
            "#observations yobs\n"
            "#loc gives (ix iy iz thickness inflation)\n"
            "#  where inflation=simple,enhanced,Marbek-Telso)\n"
            "#output values are in physical units\n"
            "#patch gives nobs edim rcondice [rcondpb], where\n"
            "#  nobs is number of observations in the patch\n"
            "#  edim is E-dimension over entire patch\n"
            "#  rcondice is recip cond number of I+Eb^T*inv(R)*Eb\n"
            "#  rcondpb is reciprocal condition number of Pb^\n"
            "#SV is singular vals of I+Eb^T*inv(R)*Eb\n");
}

TEST_F(DiagFile, BlankNameAndUnopenableFileAreRefused) {
  // A name of blanks only counts as no name. Both refusals end through the exit path with status
  // 2.
  auto o = testkit::capture([] { diagnostics::diag_init("none", "   ", "", "", 0, "", ""); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: diag_init: no diagnostic output file specified\n");
  // The folder "missing" does not exist, so the open fails.
  const std::string bad = dir.file("missing/diag");
  o = testkit::capture([&] { diagnostics::diag_init("none", bad, "", "", 0, "", ""); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + bad + ": cannot open\n");
}

TEST_F(DiagFile, PointRecords) {
  const std::string path = dir.file("diag");
  diagnostics::diag_init("none", path, "", "", 0, "", "");
  // Nine singular values, 9 down to 1.
  farray<double, 1> sv(9);
  for (int i = 1; i <= 9; ++i) sv(i) = 10.0 - i;

  patch_diag d{};
  d.nobs = 0;
  d.edim = 5;
  // A point with nobs 0 writes no record at all, though edim is set.
  diagnostics::output_patch_diag({1, 2, 3}, d);  // no observations: nothing
  d.nobs = 12;
  d.edim = 3.25;
  d.rcondice = 0.0125;
  d.rcondpb = 2.5e-5;
  // The "loc" line gives ix iy iz, a thickness and three inflation values from the localization in
  // force. The "p" line here gives nobs, edim and rcondice, without rcondpb.
  diagnostics::output_patch_diag({10, 20, 5}, d);
  d.quarn_failed = true;
  d.info = assimilation::GARBAGE_VALUES;
  d.effrank = 4;
  d.smax = 1234.5;
  // The failed point's "p" line also carries rcondpb. A "failed:" line follows with the code's
  // text, then "F" with effrank and smax.
  diagnostics::output_patch_diag({192, 94, 28}, d);
  d.quarn_failed = false;
  d.info = 0;
  d.effrank = 0;
  // With singular values given, the "SV" line holds seven per line, and the rest go on a line
  // opening with ">".
  d.iceb_sing = &sv;
  diagnostics::output_patch_diag({1, 1, 1}, d);
  diagnostics::close_for_testing();

  const std::string text = testkit::read_file(path);
  // The records begin after the header's last legend line.
  const std::string records = text.substr(text.find('\n', text.find("#SV is singular")) + 1);
  EXPECT_EQ(records,
            "loc   10  20   5  28    0.040    0.000    0.000\n"
            "p   12    3.250  1.250E-02\n"
            "loc  192  94  28  28    0.040    0.000    0.000\n"
            "p   12    3.250  1.250E-02  2.500E-05\n"
            "failed: method generates garbage  \n"
            "F   4  1.234E+03\n"
            "loc    1   1   1  28    0.040    0.000    0.000\n"
            "p   12    3.250  1.250E-02\n"
            "SV 9.0000E+00 8.0000E+00 7.0000E+00 6.0000E+00 5.0000E+00 4.0000E+00 3.0000E+00\n"
            ">  2.0000E+00 1.0000E+00\n");
}

// The "loc" line: the thickness of the point's window, then covar, enhanced and
// alpha of its level in its row, in that order (the localization file gives
// them as covar, alpha, enhanced).
TEST_F(DiagFile, LocLineCarriesTheWindowAndTheInflationOfThePoint) {
  // Reset before and after so that the localization read here neither uses nor leaves other tests'
  // state.
  testkit::reset_modules();
  // Rows 1..40: level k has radius min(k - 1, 28 - k, 3), covar 0.01 k,
  // alpha 0.02 k and enhanced 0.03 k; rows 41..94 take the whole column.
  std::string vloc = "1 40\n";
  // File layout: a "first last" row range, then one line per level with level, radius, covar,
  // alpha and enhanced. The second range at 462 covers all 28 levels with one line.
  for (int k = 1; k <= 28; ++k) {
    char l[64];
    std::snprintf(l, sizeof l, "%d %d %.2f %.2f %.2f\n", k, std::min({k - 1, 28 - k, 3}), 0.01 * k,
                  0.02 * k, 0.03 * k);
    vloc += l;
  }
  vloc += "41 94\n1 28 0.25 0.5 0.75\n";
  testkit::write_file(dir.file("vloc"), vloc);
  grid_setup::vertical_localization_setup(dir.file("vloc"));

  const std::string path = dir.file("diag");
  diagnostics::diag_init("none", path, "", "", 0, "", "");
  patch_diag d{};
  d.nobs = 3;
  d.edim = 1.5;
  d.rcondice = 0.5;
  // Worked thickness = 2·radius + 1. At (10,20,5) the radius is min(4, 23, 3) = 3, giving 7. At
  // level 1 the radius is 0, giving 1. Row 60 takes the whole column of 28.
  for (const patch_index& loc : {patch_index{10, 20, 5}, patch_index{10, 20, 1},
                                 patch_index{7, 60, 12}})
    diagnostics::output_patch_diag(loc, d);
  diagnostics::close_for_testing();
  testkit::reset_modules();

  const std::string text = testkit::read_file(path);
  EXPECT_EQ(text.substr(text.find('\n', text.find("#SV is singular")) + 1),
            "loc   10  20   5   7    0.050    0.150    0.100\n"
            "p    3    1.500  5.000E-01\n"
            "loc   10  20   1   1    0.010    0.030    0.020\n"
            "p    3    1.500  5.000E-01\n"
            "loc    7  60  12  28    0.250    0.750    0.500\n"
            "p    3    1.500  5.000E-01\n");
}

// ---------------------------------------------------------------- observation records

// The observation records of the summary against values computed here from
// the stated rules: every value is converted from energy units at the
// members' mean level, except the observed value and error of a rejected
// observation, which are converted at its own level; the analysis and the
// nature run are interpolated at the members' levels (the nature run at
// member 1's).  The levels are chosen so that each choice gives a different
// number.
class DiagSummary : public ::testing::Test {
 protected:
  // K members. Rows SOUTH..NORTH are written, and the observations sit on ROW, whose patch spans
  // ROW-1..ROW+1.
  static constexpr int K = 3, SOUTH = 13, NORTH = 17, ROW = 15;

  void SetUp() override { testkit::reset_modules(); }
  void TearDown() override {
    diagnostics::close_for_testing();
    testkit::reset_modules();
  }

  // Analysis member j and nature run (j = 0) in energy units, linear in the
  // level so that interpolation between levels is exact.
  static double analysis_value(int x, int typ, double lev, int j) {
    switch (typ) {
      case grid_types::PRES_TYPE: return 1283 + 0.7 * j + 0.01 * x;
      case grid_types::TEMP_TYPE: return 50 + 1.5 * j + 0.3 * lev + 0.01 * x;
      case grid_types::UWIND_TYPE: return 4 - 0.8 * j - 0.2 * lev + 0.01 * x;
      default: return -3 + 0.6 * j + 0.25 * lev + 0.01 * x;
    }
  }
  static double nature_value(int x, int typ, double lev) {
    switch (typ) {
      case grid_types::PRES_TYPE: return 1281 + 0.02 * x;
      case grid_types::TEMP_TYPE: return 47 + 0.35 * lev + 0.02 * x;
      case grid_types::UWIND_TYPE: return 3 - 0.15 * lev + 0.02 * x;
      default: return -2 + 0.3 * lev + 0.02 * x;
    }
  }

  // Level weight W(z) of the default sigma interfaces, and the conversion of
  // an energy-unit value of type typ back to physical units at level z.
  static double weight(double z) {
    static const float si[29] = {1,       0.99,    0.97418, 0.95459, 0.93054, 0.90135, 0.86642,
                                 0.82527, 0.77773, 0.72401, 0.66482, 0.60135, 0.53529, 0.4686,
                                 0.40334, 0.34137, 0.28421, 0.23286, 0.18783, 0.14916, 0.11654,
                                 0.08945, 0.06723, 0.0492,  0.03469, 0.02309, 0.01386, 0.00657,
                                 0};
    // Each level's weight is the square root of its interface difference, rounded to float.
    // Between levels it is interpolated linearly, and from 28 up it is held at w(28). So z = 27.5
    // gives the mean of w(27) and w(28).
    auto w = [&](int k) { return static_cast<double>(static_cast<float>(std::sqrt(si[k - 1] - si[k]))); };
    const int iz = static_cast<int>(z);
    if (iz >= 28) return w(28);
    return w(iz) + (z - iz) * (w(iz + 1) - w(iz));
  }
  static double physical(double e, int typ, double z) {
    if (typ == grid_types::PRES_TYPE) return 10 * std::exp(e / std::sqrt(287.05 * 270));
    // Temperature divides by the level weight and also by sqrt(1004.6 / 270). Winds divide by the
    // weight only.
    if (typ == grid_types::TEMP_TYPE) return e / (weight(z) * std::sqrt(1004.6 / 270));
    return e / weight(z);
  }
  // A spread: linear for T, U and V; for P the spread in kPa of the value v.
  static double physical_sdev(double s, double v_phys, int typ, double z) {
    // Pressure is 10·exp(e/c) with c = sqrt(287.05·270). A small spread s in e therefore moves the
    // value by v·s/c, and the extra /10 turns it into kPa.
    if (typ == grid_types::PRES_TYPE) return s / std::sqrt(287.05 * 270) * v_phys / 10;
    return physical(s, typ, z);
  }

  testkit::tmpdir dir;
};

TEST_F(DiagSummary, ObservationRecordsInPhysicalUnits) {
  using namespace grid_types;
  // own is the observation's own level, and zlev holds each member's level for it.
  struct obs_case {
    bool kept;
    int typ, x;
    float own;
    std::array<float, K> zlev;
    float value, sdev;       // energy units
    double bmean, bsdev;     // energy units
  };
  // Kept cases come first. The levels make own, member mean and member 1 differ, except for
  // pressure, which sits at level 1.
  const obs_case cases[] = {
      {true, TEMP_TYPE, 20, 3.0f, {6.0f, 7.5f, 9.0f}, 52.5f, 0.8f, 51.0, 1.2},
      {true, UWIND_TYPE, 21, 12.0f, {4.25f, 5.0f, 5.75f}, 3.5f, 0.4f, 2.9, 0.5},
      {true, VWIND_TYPE, 22, 20.0f, {24.5f, 25.5f, 26.5f}, -1.2f, 0.3f, -0.9, 0.45},
      {true, PRES_TYPE, 23, 1.0f, {1.0f, 1.0f, 1.0f}, 1283.5f, 0.36f, 1283.2, 0.9},
      {false, TEMP_TYPE, 24, 18.0f, {14.0f, 15.0f, 16.0f}, 60.0f, 0.9f, 55.0, 1.1},
      {false, UWIND_TYPE, 25, 2.0f, {5.0f, 6.0f, 7.0f}, 7.0f, 0.5f, 3.0, 0.6},
      {false, VWIND_TYPE, 26, 27.0f, {20.0f, 21.0f, 22.0f}, 4.0f, 0.4f, -1.0, 0.5},
      {false, PRES_TYPE, 27, 1.0f, {1.0f, 1.0f, 1.0f}, 1290.0f, 0.4f, 1283.0, 0.8},
  };
  const int nobs = static_cast<int>(std::size(cases));

  // Background (members only need to pass the value checks), nature run.
  assim_vars::set_ensemble_size(K);
  grid_setup::set_patch_radius(1, 1);
  spectral::spectral_code_init();
  const int ps = ROW - 1, pn = ROW + 1;
  // Dimensions: 192 longitudes, 4 variables, rows SOUTH..NORTH, 28 levels and members.
  farray<float, 5> g(192, 4, range(SOUTH, NORTH), 28, K), nat(192, 4, range(SOUTH, NORTH), 28, 1);
  for (int m = 1; m <= K; ++m)
    for (int k = 1; k <= 28; ++k)
      for (int y = SOUTH; y <= NORTH; ++y)
        for (int v = 1; v <= 4; ++v)
          for (int x = 1; x <= 192; ++x) {
            // The background is constant per member, 1280+m for pressure and 40+m otherwise. The
            // nature run follows nature_value at whole levels.
            g(x, v, y, k, m) = v == PRES_TYPE ? 1280.0f + m : 40.0f + m;
            if (m == 1) nat(x, v, y, k, 1) = static_cast<float>(nature_value(x, v, k));
          }
  const std::string bfile = dir.file("egrid"), nfile = dir.file("nature"), dfile = dir.file("diag");
  // ps and pn give the written patch rows, the rows around ROW.
  grid_io::write_grid_slice(bfile, "grid", SOUTH, NORTH, g, SOUTH, NORTH, K, &ps, &pn);
  grid_io::write_grid_slice(nfile, "true", SOUTH, NORTH, nat, SOUTH, NORTH, 1, &ps, &pn);
  grid_model::model_grid_init(bfile, dir.file("egrid.out"), "", dfile, "grid");
  // The "true" name with the nature file makes the summary read nature values and write the rms
  // blocks.
  diagnostics::diag_init("true", dfile, nfile, "", 0, "", "");

  // The analysed columns of the observations' grid points (whole columns).
  for (const obs_case& c : cases) {
    // Column layout: pressure first, then 28 levels each of T, U and V in turn, 1 + 3·28 = 85
    // values per member.
    farray<double, 2> center(K, 85);
    for (int j = 1; j <= K; ++j) {
      center(j, 1) = analysis_value(c.x, PRES_TYPE, 1, j);
      for (int l = 1; l <= 28; ++l)
        for (int v = TEMP_TYPE; v <= VWIND_TYPE; ++v)
          center(j, 1 + (v - 2) * 28 + l) = analysis_value(c.x, v, l, j);
    }
    grid_model::copy_to_analysis({c.x, ROW, 1}, 85, K, center);
  }

  grid_obs::obs_store st = obsfix::sized_store(nobs, K);
  for (int p = 1; p <= nobs; ++p) {
    const obs_case& c = cases[p - 1];
    grid_obs::model_obs& o = st.obslist(p);
    o.x_grd = {static_cast<float>(c.x), static_cast<float>(ROW), c.own};
    // 1.875 degrees per longitude, so x = 1 is longitude 0 and 192 columns span 360 degrees.
    o.lambda = (c.x - 1) * 1.875f;
    o.phi = RLATS[ROW - 1];
    o.value = c.value;
    o.sdev = c.sdev;
    o.typ = c.typ;
    // Each type code is unique (100 + 10·typ + p), so each record can be matched to its case.
    o.typecode = 100 + 10 * c.typ + p;
    o.kept = c.kept;
    st.bgstat(p) = {c.bmean, c.bsdev};
    for (int j = 1; j <= K; ++j) st.zlev(j, p) = c.zlev[j - 1];
    // Since the kept cases come first, total_obs_kept ends as 4, the number of kept observations.
    if (c.kept) st.total_obs_kept = p;
  }
  grid_obs::install_store_for_testing(std::move(st));

  diagnostics::summary_diagnostics(K, true);
  diagnostics::close_for_testing();

  const auto lines = runprog::lines(testkit::read_file(dfile));
  const auto head = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("#o|r", 0) == 0; });
  // The heading line and then exactly one record per observation.
  ASSERT_EQ(lines.end() - head, 1 + nobs);
  for (int p = 1; p <= nobs; ++p) {
    const obs_case& c = cases[p - 1];
    const std::string& l = *(head + p);
    SCOPED_TRACE(l);
    const double zmean = (c.zlev[0] + c.zlev[1] + c.zlev[2]) / 3.0;
    const double vz = c.kept ? zmean : c.own;  // level of the observed value and error
    // The analysis ensemble at the members' levels: mean and spread (divisor K).
    double amean = 0, asq = 0;
    // Each member is read at its own level, and the spread divides by K, not K-1.
    for (int j = 1; j <= K; ++j) amean += analysis_value(c.x, c.typ, c.zlev[j - 1], j) / K;
    for (int j = 1; j <= K; ++j)
      asq += std::pow(analysis_value(c.x, c.typ, c.zlev[j - 1], j) - amean, 2) / K;
    const double value = physical(c.value, c.typ, vz);
    const double bmean = physical(c.bmean, c.typ, zmean);
    std::vector<double> want = {value, physical_sdev(c.sdev, value, c.typ, vz), bmean,
                                physical_sdev(c.bsdev, bmean, c.typ, zmean)};
    if (c.kept) {
      const double am = physical(amean, c.typ, zmean);
      want.push_back(am);
      want.push_back(physical_sdev(std::sqrt(asq), am, c.typ, zmean));
    }
    // The nature run is read at member 1's level (pressure at level 1) but converted at the
    // members' mean level.
    want.push_back(physical(nature_value(c.x, c.typ, c.typ == PRES_TYPE ? 1 : c.zlev[0]), c.typ, zmean));

    char prefix[64];
    // Fixed layout: o or r, the type code in 4 columns, the type letter in 2, then lambda, phi and
    // the own level. That makes 1+4+2+8+8+7 = 30 columns.
    std::snprintf(prefix, sizeof prefix, "%s%4d%2c%8.3f%8.3f%7.3f", c.kept ? "o" : "r",
                  100 + 10 * c.typ + p, TYPEOF[c.typ - 1], (c.x - 1) * 1.875, RLATS[ROW - 1],
                  c.own);
    EXPECT_EQ(l.substr(0, 30), prefix);
    // A rejected record has no analysis mean or spread, so it has 5 fields of 11 columns instead
    // of 7.
    ASSERT_EQ(l.size(), 30 + 11 * want.size());
    for (std::size_t f = 0; f < want.size(); ++f) {
      const double got = std::stod(l.substr(30 + 11 * f, 11));
      EXPECT_NEAR(got, want[f], 1e-3 * std::fabs(want[f])) << "field " << f + 1;
    }
  }
}

TEST(StandardUnits, ConvertsBackToPhysicalUnits) {
  spectral::spectral_code_init();
  // 1000 hPa with an error of 1 hPa: the spread comes out divided by 10.
  float p = spectral::pres_to_energy_r(std::log(100.0f));
  float psd = spectral::pres_to_energy_r(1.0f / 1000.0f);
  diagnostics::standard_units(p, grid_types::PRES_TYPE, 1.0f, &psd);
  EXPECT_NEAR(p, 1000.0f, 1e-2);
  EXPECT_NEAR(psd, 0.1f, 1e-5);

  // A level between whole levels, so the conversion uses the interpolated weight.
  const float z = 7.25f;
  double t = spectral::temp_to_energy_z(250.0f, z);
  double tsd = spectral::temp_to_energy_z(1.5f, z);
  diagnostics::standard_units(t, grid_types::TEMP_TYPE, z, &tsd);
  EXPECT_NEAR(t, 250.0, 1e-3);
  EXPECT_NEAR(tsd, 1.5, 1e-5);

  float u = spectral::wind_to_energy_z(-31.0f, 27.5f);
  diagnostics::standard_units(u, grid_types::VWIND_TYPE, 27.5f);
  EXPECT_NEAR(u, -31.0f, 1e-4);
  // The weight at 27.5 is the mean of those of levels 27 and 28.
  const double w = 0.5 * (spectral::level_weight(27) + spectral::level_weight(28));
  EXPECT_NEAR(spectral::wind_to_energy_z(1.0f, 27.5f), w, 1e-7);

  float other = 5.0f, osd = 2.0f;
  // Type 9 is none of the four types, so value and spread both become 0.
  diagnostics::standard_units(other, 9, 3.0f, &osd);
  EXPECT_EQ(other, 0.0f);
  EXPECT_EQ(osd, 0.0f);
}

}  // namespace
