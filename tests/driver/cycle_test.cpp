// Whole lokan runs on small identical-twin cycles, in the global and the
// strip form: the outputs' form, the analysis mean's distance from the nature
// run, and the sections of the diagnostics file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/grid_types.h"
#include "support/recio.h"
#include "tests/driver/diag_check.h"
#include "tests/driver/run_program.h"
#include "tests/fixtures/cycle_fixture.h"
#include "tests/testkit.h"

namespace {

using namespace e2e;
namespace gt = da::grid_types;

// ---------------------------------------------------------------- whole runs

TEST(LokanEndToEnd, GlobalRunImprovesOnTheBackgroundEverywhere) {
  testkit::tmpdir d;
  fixture::cycle_params p;
  p.dir = d.path();
  p.nsol = 10;
  p.nobs = 12000;
  p.global = true;
  const auto f = fixture::make_cycle(p);
  // Level 1 only: with the whole-column window every point writes its whole
  // column, so the box still analyses every value of the globe.
  testkit::write_file(d.file("run.nml"), "&nlvars idxgrid = 1, 192, 0, 0, 1, 1 /\n");
  const auto r = lokan({"-g", "-n", "10", "-b", f.background, "-o", f.obs, "-t", f.nature, "-m",
                        "amean", "-N", "run.nml"},
                       d.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(runprog::has_line(r.out, "global grids "));
  EXPECT_EQ(table_count(r.out, "total attempts"), 192 * 94);
  const std::string last = runprog::lines(r.out).back();
  EXPECT_EQ(last.rfind("total cpu time (sec):", 0), 0u) << last;

  // Short global form for rows 1..94: 8-byte header, 94 rows.
  const auto an = fixture::read_grid(d.file("egrid.out"), true);
  EXPECT_EQ(an.seqno, 0);
  EXPECT_EQ(an.nsol, 10);
  const auto amean = fixture::read_grid(d.file("amean"), true);
  EXPECT_EQ(amean.nsol, 1);
  const auto nature = fixture::read_grid(f.nature, true);
  const auto bg = fixture::read_grid(f.background, true);
  const auto eb = fixture::rms_error(bg, nature, 1, 94);
  const auto ea = fixture::rms_error(amean, nature, 1, 94);
  const auto ee = fixture::rms_error(an, nature, 1, 94);
  for (int v = 0; v < 4; ++v) {
    SCOPED_TRACE(std::string("variable ") + gt::TYPEOF[v]);
    EXPECT_LT(ea[v], 0.75 * eb[v]) << "background " << eb[v] << " analysis " << ea[v];
    // The members' mean is the analysis mean.
    EXPECT_NEAR(ee[v], ea[v], 0.02 * ea[v] + 1e-6);
  }
  // Every placed observation lies in the band of rows 1..94.
  const int placed = placed_obs(r.out);
  EXPECT_GT(placed, p.nobs * 99 / 100);
  check_diag_sections(d.file("diag"), r.out, 1, 94, true, placed, placed);
}

TEST(LokanEndToEnd, StripRunWritesItsRowsWithTheFullHeader) {
  testkit::tmpdir d;
  fixture::cycle_params p;
  p.dir = d.path();
  p.nsol = 10;
  p.nobs = 4000;
  p.global = false;
  p.south = 30;
  p.north = 60;
  p.psouth = 40;
  p.pnorth = 50;
  p.gross = 6;
  const auto f = fixture::make_cycle(p);
  testkit::write_file(d.file("run.nml"), "&nlvars idxgrid(2,3) = 1, dfile = 'strip.diag' /\n");
  const auto r = lokan({"-n", "10", "-b", f.background, "-o", f.obs, "-t", f.nature, "-m", "amean",
                        "-c", "vantorel", "-N", "run.nml", "-a", "anal.strip"},
                       d.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(runprog::has_line(r.out, "partial grids"));
  EXPECT_TRUE(runprog::has_line(
      r.out, "model grid boundaries:  S:  30 (-33.333 deg) N:  60 ( 23.809 deg)"))
      << r.out;
  EXPECT_TRUE(runprog::has_line(
      r.out, "assimilation latitude boundaries:  S:  40 (-14.286 deg) N:  50 (  4.762 deg)"))
      << r.out;
  EXPECT_EQ(table_count(r.out, "total attempts"), 192 * 11);

  const auto an = fixture::read_grid(d.file("anal.strip"), false);
  EXPECT_EQ(an.tag, "aout");
  EXPECT_EQ(an.south, 40);
  EXPECT_EQ(an.north, 50);
  EXPECT_EQ(an.psouth, 40);
  EXPECT_EQ(an.pnorth, 50);
  EXPECT_EQ(an.nsol, 10);
  EXPECT_EQ(an.nassim, 4);
  const auto amean = fixture::read_grid(d.file("amean"), false);
  EXPECT_EQ(amean.tag, "mean");
  EXPECT_EQ(amean.nsol, 1);
  const auto nature = fixture::read_grid(f.nature, false);
  const auto bg = fixture::read_grid(f.background, false);
  const auto eb = fixture::rms_error(bg, nature, 40, 50);
  const auto ea = fixture::rms_error(amean, nature, 40, 50);
  for (int v = 0; v < 4; ++v) {
    SCOPED_TRACE(std::string("variable ") + gt::TYPEOF[v]);
    EXPECT_LT(ea[v], 0.75 * eb[v]) << "background " << eb[v] << " analysis " << ea[v];
  }
  // Records of the observations in RLATS(40) <= phi < RLATS(50); the gross
  // errors come back as rejected ("r") records.
  int in_band = 0;
  for (float phi : obs_latitudes(f.obs))
    if (gt::RLATS[39] <= phi && phi < gt::RLATS[49]) ++in_band;
  const int dropped = p.nobs + p.gross - placed_obs(r.out);
  check_diag_sections(d.file("strip.diag"), r.out, 40, 50, true, in_band - dropped, in_band);
  const auto lines = runprog::lines(testkit::read_file(d.file("strip.diag")));
  int rejected = 0;
  for (const auto& l : lines)
    if (l[0] == 'r' && l.rfind("rms", 0) != 0) {
      ++rejected;
      // Value, sdev, background mean and spread, nature value: 5 exponent fields.
      EXPECT_EQ(l.size(), 1u + 4 + 2 + 8 + 8 + 7 + 5 * 11) << l;
    }
  EXPECT_GE(rejected, 1);
  EXPECT_LE(rejected, 6 + in_band / 20);
}

}  // namespace
