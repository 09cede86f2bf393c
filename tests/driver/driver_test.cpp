// In-process tests of the driver's failure accounting, early stop and index
// box, and of the diagnostics file's record layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/assimilation.h"
#include "driver/diagnostics.h"
#include "driver/diagnostics_testing.h"
#include "driver/driver.h"
#include "driver/driver_testing.h"
#include "spectral/spectral.h"
#include "support/assim_vars.h"
#include "support/assim_vars_testing.h"
#include "tests/driver/run_program.h"
#include "tests/testkit.h"

namespace {

using namespace da;
using assimilation::patch_diag;
using grid_types::patch_index;

// ---------------------------------------------------------------- failure accounting

TEST(UpdateErrcount, EveryCodeRaisesItsCounterAndDecidesUsability) {
  struct row {
    int info;
    bool ok;
    int driver::error_reason::*counter;  // nullptr: none
  };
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
    for (bool quarn_failed : {false, true}) {
      SCOPED_TRACE("info " + std::to_string(r.info) + (quarn_failed ? " quarn failed" : ""));
      patch_diag d{};
      d.info = r.info;
      d.quarn_failed = quarn_failed;
      driver::error_reason e{};
      bool ok = !r.ok;
      driver::update_errcount(d, e, ok);
      EXPECT_EQ(ok, r.ok);
      EXPECT_EQ(e.attempted, 1);
      driver::error_reason expected{};
      expected.attempted = 1;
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
  driver::error_reason e{10, 1, 2, 3, 4, 5, 6, 7, 8, 123456789};
  const auto o = testkit::capture([&] { driver::report("Statistics on Quarn's method", e); });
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
  void SetUp() override {
    driver::reset_for_testing();
    assim_vars::reset_for_testing();
    assim_vars::set_ensemble_size(3);
  }
  void TearDown() override {
    driver::set_point_analysis(nullptr);
    driver::reset_for_testing();
    assim_vars::reset_for_testing();
  }
};

// Runs the loop over a box with an analysis that fails the points for which
// fails(n) is true (n counts the points from 1); returns the points analysed.
struct loop_run {
  int analysed = 0;
  std::optional<int> status;
  int retcode = -1;
  std::string out, err;
  std::vector<patch_index> order;
};

loop_run run_loop(const std::function<bool(int)>& fails) {
  loop_run r;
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
    driver::set_index_box(1, c.nx, 10, 9 + c.ny, 1, c.nz);
    driver::set_errthresh(c.errthresh);
    const loop_run r = run_loop(c.fails);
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
    driver::reset_for_testing();
    assim_vars::set_verbosity(verb);
    driver::set_index_box(1, 3, 10, 11, 4, 4);
    const loop_run r = run_loop([](int n) { return n == 5; });
    EXPECT_EQ(r.analysed, 5);
    EXPECT_EQ(r.retcode, 1);
    const auto out = runprog::lines(r.out);
    ASSERT_EQ(out.size(), 2u) << r.out;
    EXPECT_EQ(out[0].rfind("assimilation processing time (sec):", 0), 0u);
    EXPECT_EQ(out[0].size(), 35u + 9u) << out[0];
    EXPECT_EQ(out[1], "assimilation failed on 1 of 6 patches; fraction:  0.1667");
    const auto err = runprog::lines(r.err);
    if (verb == 1) {
      EXPECT_EQ(r.err, "");
      continue;
    }
    // Finished longitudes only: the loop was left inside longitude 3.
    ASSERT_EQ(err.size(), 3u) << r.err;
    for (int x = 1; x <= 2; ++x) {
      const std::string& l = err[x - 1];
      EXPECT_EQ(l.substr(0, 32), "mainloop: finished longitude   " + std::to_string(x)) << l;
      EXPECT_EQ(l.substr(32, 6), " time:") << l;
      EXPECT_EQ(l.substr(38 + 9), " failures so far:      0") << l;
    }
    EXPECT_EQ(err[2], "prog: error threshold exceeded");
  }
}

TEST_F(MainLoop, VisitsTheBoxLongitudeOutermostLevelInnermost) {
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
  EXPECT_EQ(got, expected);
}

TEST_F(MainLoop, RefusesAnIndexBoxOutsideTheGridOrTheAssimilationRows) {
  struct row {
    int b[6];
  };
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
  void TearDown() override { diagnostics::close_for_testing(); }
  testkit::tmpdir dir;
};

TEST_F(DiagFile, HeaderHoldsTheNamedFilesAndTheLegend) {
  const std::string path = dir.file("diag");
  testkit::write_file(path, "old contents that must go\n");
  diagnostics::diag_init("none", path, "", "egrid", 7, "yobs", "");
  diagnostics::close_for_testing();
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
  auto o = testkit::capture([] { diagnostics::diag_init("none", "   ", "", "", 0, "", ""); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: diag_init: no diagnostic output file specified\n");
  const std::string bad = dir.file("missing/diag");
  o = testkit::capture([&] { diagnostics::diag_init("none", bad, "", "", 0, "", ""); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + bad + ": cannot open\n");
}

TEST_F(DiagFile, PointRecords) {
  const std::string path = dir.file("diag");
  diagnostics::diag_init("none", path, "", "", 0, "", "");
  farray<double, 1> sv(9);
  for (int i = 1; i <= 9; ++i) sv(i) = 10.0 - i;

  patch_diag d{};
  d.nobs = 0;
  d.edim = 5;
  diagnostics::output_patch_diag({1, 2, 3}, d);  // no observations: nothing
  d.nobs = 12;
  d.edim = 3.25;
  d.rcondice = 0.0125;
  d.rcondpb = 2.5e-5;
  diagnostics::output_patch_diag({10, 20, 5}, d);
  d.quarn_failed = true;
  d.info = assimilation::GARBAGE_VALUES;
  d.effrank = 4;
  d.smax = 1234.5;
  diagnostics::output_patch_diag({192, 94, 28}, d);
  d.quarn_failed = false;
  d.info = 0;
  d.effrank = 0;
  d.iceb_sing = &sv;
  diagnostics::output_patch_diag({1, 1, 1}, d);
  diagnostics::close_for_testing();

  const std::string text = testkit::read_file(path);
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

TEST(StandardUnits, ConvertsBackToPhysicalUnits) {
  spectral::spectral_code_init();
  // 1000 hPa with an error of 1 hPa: the spread comes out divided by 10.
  float p = spectral::pres_to_energy_r(std::log(100.0f));
  float psd = spectral::pres_to_energy_r(1.0f / 1000.0f);
  diagnostics::standard_units(p, grid_types::PRES_TYPE, 1.0f, &psd);
  EXPECT_NEAR(p, 1000.0f, 1e-2);
  EXPECT_NEAR(psd, 0.1f, 1e-5);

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
  diagnostics::standard_units(other, 9, 3.0f, &osd);
  EXPECT_EQ(other, 0.0f);
  EXPECT_EQ(osd, 0.0f);
}

}  // namespace
