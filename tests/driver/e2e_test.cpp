// lokan on small identical-twin cycles written by the cycle fixture: whole
// runs in the global and the strip form, the effect of the options and
// namelist items on a real start-up, the early stop, and the input errors,
// each leaving no analysis behind it beyond the empty probe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spectral/spectral.h"
#include "support/grid_types.h"
#include "support/recio.h"
#include "tests/driver/diag_check.h"
#include "tests/driver/run_program.h"
#include "tests/fixtures/cycle_fixture.h"
#include "tests/testkit.h"

namespace {

using namespace e2e;
namespace gt = da::grid_types;
const std::string LOKAN = LOKAN_EXE;

std::uintmax_t size_of(const std::string& p) { return std::filesystem::file_size(p); }
bool exists(const std::string& p) { return std::filesystem::exists(p); }

// ---------------------------------------------------------------- a shared strip cycle

// Strip cycles of 4 members (rows 30..60, analysed rows 40..50), written
// once per test program when first needed.
const fixture::cycle_files& strip_cycle(bool with_wild_obs) {
  static testkit::tmpdir dir;
  static std::optional<fixture::cycle_files> files[2];
  auto& f = files[with_wild_obs ? 1 : 0];
  if (!f) {
    fixture::cycle_params p;
    p.dir = dir.file(with_wild_obs ? "wild" : "clean");
    std::filesystem::create_directory(p.dir);
    p.nsol = 4;
    p.nobs = 1500;
    p.global = false;
    p.south = 30;
    p.north = 60;
    p.psouth = 40;
    p.pnorth = 50;
    // A temperature far off the nature run, in the patches of the first
    // points of the box.
    if (with_wild_obs) p.wild_obs = std::make_pair(1.875f, gt::RLATS[40]);
    f = fixture::make_cycle(p);
  }
  return *f;
}

class LokanRuns : public ::testing::Test {
 protected:
  // A run of the clean cycle over a small box, in a fresh folder.
  runprog::result run(std::vector<std::string> args, const std::string& nml = "") {
    testkit::write_file(work.file("box.nml"), "&nlvars idxgrid = 1, 2, 0, 0, 1, 1 " + nml + " /\n");
    std::vector<std::string> all = {"-b", clean_.background, "-o", clean_.obs, "-N", "box.nml"};
    all.insert(all.end(), args.begin(), args.end());
    return lokan(all, work.path());
  }

  testkit::tmpdir work;
  const fixture::cycle_files& clean_ = strip_cycle(false);
};

TEST_F(LokanRuns, StartUpEchoAndOptionEffects) {
  auto r = run({"-n", "4", "-A", "pt", "-x", "2", "-y", "1", "-e", "0.25", "-c", "obs"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> expected_tail = {
      "model grid boundaries:  S:  30 (-33.333 deg) N:  60 ( 23.809 deg)",
      "input grid sequence id: 0",
      "diagnostics file: diag",
      "max tolerable fraction of patches with assimilation errors:  0.250",
      "patch width (long) x height (lat): 5 x 3",
      "assimilation latitude boundaries:  S:  40 (-14.286 deg) N:  50 (  4.762 deg)",
      "observation types assimilated: PT  "};
  const auto out = runprog::lines(r.out);
  auto it = std::find(out.begin(), out.end(), expected_tail[0]);
  ASSERT_NE(it, out.end()) << r.out;
  EXPECT_EQ(std::vector<std::string>(it, it + 7), expected_tail);
  EXPECT_EQ((it + 7)->rfind("initialization time (sec):", 0), 0u);
  EXPECT_TRUE(runprog::has_line(r.out, "observation consistency check: obs")) << r.out;
  EXPECT_TRUE(runprog::has_line(r.out, "ensemble differences precomputed"));
  // Only P and T observations are retained.
  EXPECT_TRUE(runprog::has_line(r.out, "raw_to_model_obs: Observation types assimilated: PT  "));
  EXPECT_EQ(table_count(r.out, "total attempts"), 2 * 11);
  EXPECT_FALSE(runprog::has_line(r.out, "nature run grid file: "));
  // Verbosity 0: no output time and no progress lines.
  EXPECT_EQ(r.out.find("output time"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST_F(LokanRuns, NamelistItemsTakeEffect) {
  // Vertical radius min(k - 1, 28 - k, 2) and covar 0.05 at every level.
  std::string z = "# test radii\n1 94\n";
  for (int k = 1; k <= 28; ++k)
    z += std::to_string(k) + " " + std::to_string(std::min({k - 1, 28 - k, 2})) + " 0.05 0.0 0.0\n";
  testkit::write_file(work.file("zrad.dat"), z);
  const auto r = run({"-n", "4"},
                     ", idxgrid(2,3) = 3, verblev = 1, obstypes = 'uv', latrad = 2,"
                     " obs_consistency_check = 'absdiff', afile = 'nml.out', zfile = 'zrad.dat'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(runprog::has_line(r.out, "file defining vertical localization: zrad.dat"));
  EXPECT_TRUE(runprog::has_line(r.out, "vertical localization data file: zrad.dat"));
  EXPECT_TRUE(runprog::has_line(r.out, "observation types assimilated: UV  "));
  EXPECT_TRUE(runprog::has_line(r.out, "observation consistency check: absdiff"));
  EXPECT_TRUE(runprog::has_line(r.out, "patch width (long) x height (lat): 7 x 5"));
  EXPECT_NE(r.out.find("output time (sec):"), std::string::npos);
  EXPECT_EQ(table_count(r.out, "total attempts"), 2 * 11 * 3);
  EXPECT_GT(size_of(work.file("nml.out")), 0u);
  EXPECT_FALSE(exists(work.file("egrid.out")));
  // The diagnostics show each level's window thickness and inflation.
  const auto diag = runprog::lines(testkit::read_file(work.file("diag")));
  int seen = 0;
  for (const auto& l : diag)
    if (l.rfind("loc ", 0) == 0) {
      const int level = std::stoi(l.substr(12, 4));
      const int thickness = std::stoi(l.substr(16, 4));
      EXPECT_EQ(thickness, 2 * std::min(level - 1, 2) + 1) << l;
      EXPECT_EQ(l.substr(20, 9), "    0.050") << l;
      ++seen;
    }
  EXPECT_GT(seen, 0);
}

TEST_F(LokanRuns, VerbosityIsClampedAndShowsProgress) {
  struct row {
    std::string v;
    bool progress, output_time;
  };
  for (const row& c : {row{"7", true, true}, row{"2", true, true}, row{"1", false, true},
                       row{"-2", false, false}}) {
    SCOPED_TRACE("-v " + c.v);
    const auto r = run({"-n", "4", "-v", c.v, "-c", "none"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("mainloop: finished longitude   1 time:") != std::string::npos,
              c.progress)
        << r.err;
    EXPECT_EQ(r.out.find("output time (sec):") != std::string::npos, c.output_time);
  }
}

TEST_F(LokanRuns, SequenceIdComesFromTheOptionNeverFromTheNamelist) {
  // iseq in the namelist is ignored: the files of id 0 are still accepted.
  auto r = run({"-n", "4"}, ", iseq = 5");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(runprog::has_line(r.out, "input grid sequence id: 0"));
  r = run({"-n", "4", "-q", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = run({"-q", "5", "-n", "4"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(runprog::lines(r.err).back(), LOKAN + ": " + clean_.background + ": unexpected sequence number");
}

TEST_F(LokanRuns, DumpPointAndBlankDiagnosticsFile) {
  // dump_loc names a point of the box: its debug dumps are written.
  auto r = run({"-n", "4"}, ", dump_loc = 2, 45, 1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(exists(work.file("yobs.dump")));
  EXPECT_TRUE(exists(work.file("assim.dump")));
  const auto diag = testkit::read_file(work.file("diag"));
  EXPECT_NE(diag.find("#background " + clean_.background + "\n#seqid 0\n#observations " +
                      clean_.obs + "\n#analysis egrid.out\n"),
            std::string::npos);
  // A blank diagnostics file name: no file, no line, and the run completes.
  std::filesystem::remove(work.file("diag"));
  r = run({"-n", "4", "-d", ""});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(work.file("diag")));
  EXPECT_EQ(r.out.find("diagnostics file:"), std::string::npos);
  EXPECT_GT(size_of(work.file("egrid.out")), 0u);
}

TEST_F(LokanRuns, DumpsThatCannotBeOpenedAreWarnedAboutAndTheRunGoesOn) {
  std::filesystem::create_directory(work.file("yobs.dump"));
  std::filesystem::create_directory(work.file("assim.dump"));
  const auto r = run({"-n", "4"}, ", dump_loc = 2, 45, 1");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(runprog::has_line(r.err, LOKAN + ": yobs.dump: cannot open; no dump written")) << r.err;
  EXPECT_TRUE(runprog::has_line(r.err, LOKAN + ": assim.dump: cannot open; no dump written")) << r.err;
  EXPECT_GT(size_of(work.file("egrid.out")), 0u);
}

// The raw observations of a file, with the first one moved to (lambda, phi).
std::string with_first_obs_at(const std::string& from, const std::string& to, float lambda,
                              float phi) {
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::fstream f(to, std::ios::in | std::ios::out | std::ios::binary);
  // After the 20-byte header record and the first record's length word.
  f.seekp(4 + 20 + 4 + 4 + 16);
  f.write(reinterpret_cast<const char*>(&lambda), 4);
  f.write(reinterpret_cast<const char*>(&phi), 4);
  return to;
}

TEST_F(LokanRuns, LongitudeThreeHundredSixtyIsTheMeridianZero) {
  // The observation sits in the patches of the box's points (longitudes 1..2,
  // rows 40..50); each run's analysis is compared byte for byte.
  std::string analysis[2];
  const float lons[2] = {0.0f, 360.0f};
  for (int n = 0; n < 2; ++n) {
    const std::string obs =
        with_first_obs_at(clean_.obs, work.file("yobs" + std::to_string(n)), lons[n], gt::RLATS[44]);
    const auto r = run({"-n", "4", "-o", obs, "-d", ""});
    ASSERT_EQ(r.status, 0) << r.err;
    analysis[n] = testkit::read_file(work.file("egrid.out"));
  }
  EXPECT_GT(analysis[0].size(), 0u);
  EXPECT_TRUE(analysis[0] == analysis[1]);
  // The observation counts: moved off the patches, the analysis differs.
  const std::string far = with_first_obs_at(clean_.obs, work.file("yobs_far"), 180.0f, gt::RLATS[44]);
  ASSERT_EQ(run({"-n", "4", "-o", far, "-d", ""}).status, 0);
  EXPECT_FALSE(testkit::read_file(work.file("egrid.out")) == analysis[0]);
}

TEST_F(LokanRuns, IndexBoxOutsideTheAssimilationRowsIsRefused) {
  const auto r = run({"-n", "4"}, ", idxgrid(1,2) = 39, idxgrid(2,2) = 45");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(runprog::lines(r.err).back(),
            LOKAN + ": idxgrid: index box (longitudes 1..2, rows 39..45, levels 1..1) must lie "
                    "within longitudes 1..192, rows 40..50 and levels 1..28");
  EXPECT_FALSE(exists(work.file("egrid.out")));
}

TEST_F(LokanRuns, EarlyStopAfterAQuarterOfTheBox) {
  // Box of 8 x 11 points; the observation far off spoils the first points,
  // and with errthresh 0 the run stops after 88 / 4 = 22.
  testkit::write_file(work.file("box.nml"), "&nlvars idxgrid = 1, 8, 0, 0, 1, 1 /\n");
  const auto r = lokan({"-n", "4", "-b", strip_cycle(true).background, "-o", strip_cycle(true).obs, "-N", "box.nml",
                        "-m", "amean"},
                       work.path());
  EXPECT_EQ(r.status, 1);
  bool found = false;
  for (const auto& l : runprog::lines(r.out))
    if (l.rfind("assimilation failed on ", 0) == 0) {
      found = true;
      EXPECT_NE(l.find(" of 88 patches; fraction: "), std::string::npos) << l;
    }
  EXPECT_TRUE(found) << r.out;
  EXPECT_EQ(r.out.find("Statistics on Quarn's method"), std::string::npos);
  EXPECT_EQ(runprog::lines(r.out).back().rfind("total cpu time (sec):", 0), 0u);
  // No analysis and no mean: the start-up judged them writable without making them.
  EXPECT_FALSE(exists(work.file("egrid.out")));
  EXPECT_FALSE(exists(work.file("amean")));
  // The diagnostics file holds the header and the 22 points' groups only.
  const auto diag = runprog::lines(testkit::read_file(work.file("diag")));
  EXPECT_EQ(count_records(diag, "loc"), 22);
  EXPECT_GE(count_records(diag, "failed:"), 1);
  EXPECT_EQ(testkit::read_file(work.file("diag")).find("#o|r"), std::string::npos);
}

TEST_F(LokanRuns, FailedPointsWithThresholdOneStillWriteEverything) {
  testkit::write_file(work.file("box.nml"), "&nlvars idxgrid = 1, 8, 0, 0, 1, 1 /\n");
  const auto r = lokan({"-n", "4", "-b", strip_cycle(true).background, "-o", strip_cycle(true).obs, "-N", "box.nml",
                        "-e", "1"},
                       work.path());
  EXPECT_TRUE(r.out.find("Statistics on Quarn's method") != std::string::npos) << r.out;
  EXPECT_EQ(table_count(r.out, "total attempts"), 88);
  EXPECT_GT(size_of(work.file("egrid.out")), 0u);
  // The spoilt points end with garbage values, which the run reports after
  // writing everything, and ends with status 1.
  EXPECT_GT(table_count(r.out, "method generated garbage values"), 0) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(runprog::lines(r.err).back(), LOKAN + ": Garbage values in analysis grid") << r.err;
  const std::string last = runprog::lines(r.out).back();
  EXPECT_EQ(last.rfind("total cpu time (sec):", 0), 0u) << last;
  EXPECT_EQ(last.size(), 21u + 9u) << last;  // F9.2 right after the text
  EXPECT_NE(testkit::read_file(work.file("diag")).find("#o|r"), std::string::npos);
}

// The raw observations of a file: type letter, lambda, phi, level, value, sdev.
struct raw_record {
  char type;
  float lambda, phi, sigma, value, sdev;
};

std::vector<raw_record> raw_records(const std::string& path) {
  da::recio::reader r(path, da::recio::byte_order::native);
  r.require_record("header");
  std::vector<raw_record> v;
  while (r.next_record()) {
    raw_record o{};
    r.skip(16);
    o.lambda = r.get_f32();
    o.phi = r.get_f32();
    r.skip(4);
    o.sigma = r.get_f32();
    r.skip(4);
    o.value = r.get_f32();
    o.sdev = r.get_f32();
    r.skip(28);  // qcm, cat, prss, grp, sid
    o.type = r.get_chars(4)[0];
    v.push_back(o);
  }
  return v;
}

bool close_to(double got, double want, double rel) {
  return std::fabs(got - want) <= rel * std::fabs(want) + 1e-6;
}

TEST_F(LokanRuns, DiagnosticsValuesAgreeWithTheInputsAndOutputs) {
  // Level 1 of every column of the analysed rows: the analysis mean is a
  // whole analysed strip.
  const auto r = run({"-n", "4", "-t", clean_.nature, "-m", "amean", "-c", "vantorel"},
                     ", idxgrid(2,1) = 192");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto diag = runprog::lines(testkit::read_file(work.file("diag")));

  // The rms section, recomputed from the analysis-mean and nature-run files.
  if (!da::spectral::initialized()) da::spectral::spectral_code_init();
  const auto amean = fixture::read_grid(work.file("amean"), false);
  const auto nature = fixture::read_grid(clean_.nature, false);
  auto physical = [](int var, float v, int k) -> double {
    if (var == gt::PRES_TYPE) return 10.0 * std::exp(da::spectral::energy_to_pres_r(v));
    if (var == gt::TEMP_TYPE) return da::spectral::energy_to_temp_lev(v, k);
    return da::spectral::energy_to_wind_lev(v, k);
  };
  std::vector<std::string> want_keys;
  std::vector<double> want_rms;
  const std::pair<int, std::vector<int>> blocks[] = {
      {gt::PRES_TYPE, {1}}, {gt::TEMP_TYPE, {1, 5, 15}}, {gt::UWIND_TYPE, {1, 5, 15}}};
  for (const auto& [var, levels] : blocks)
    for (int k : levels)
      for (int y = 40; y <= 50; ++y) {
        double sum = 0;
        for (int x = 1; x <= gt::LONF; ++x) {
          const double d = physical(var, amean.values(x, var, y, k, 1), k) -
                           physical(var, nature.values(x, var, y, k, 1), k);
          sum += d * d;
        }
        char key[32];
        std::snprintf(key, sizeof key, "rms %c%4d%4d", gt::TYPEOF[var - 1], y, k);
        want_keys.push_back(key);
        want_rms.push_back(std::sqrt(sum / gt::LONF));
      }
  const auto head = std::find(diag.begin(), diag.end(), "#rms var lat lev value");
  ASSERT_NE(head, diag.end());
  ASSERT_GE(diag.end() - head, 1 + static_cast<long>(want_keys.size()));
  for (std::size_t i = 0; i < want_keys.size(); ++i) {
    const std::string& l = *(head + 1 + i);
    ASSERT_EQ(l.size(), 24u) << l;
    EXPECT_EQ(l.substr(0, 13), want_keys[i]);
    EXPECT_TRUE(close_to(std::stod(l.substr(13)), want_rms[i], 1e-3)) << l << " want " << want_rms[i];
  }
  // The analysis is closer to the nature run than a zero field would be.
  EXPECT_LT(want_rms[0], 5.0);

  // Every observation record against the observation it reports.
  const auto raw = raw_records(clean_.obs);
  int kept_n = 0;
  double bdist = 0, adist = 0, bspread = 0, aspread = 0;
  for (const auto& l : diag) {
    if (l.empty() || (l[0] != 'o' && l[0] != 'r') || l.rfind("rms", 0) == 0) continue;
    SCOPED_TRACE(l);
    const bool kept = l[0] == 'o';
    ASSERT_EQ(l.size(), 30u + 11 * (kept ? 7 : 5));
    const char type = l[6];
    const float lambda = std::stof(l.substr(7, 8)), phi = std::stof(l.substr(15, 8));
    const float z = std::stof(l.substr(23, 7));
    std::vector<double> f;
    for (std::size_t c = 30; c < l.size(); c += 11) f.push_back(std::stod(l.substr(c, 11)));
    const raw_record* match = nullptr;
    for (const auto& o : raw)
      if (o.type == type && std::fabs(o.lambda - lambda) < 6e-4 && std::fabs(o.phi - phi) < 6e-4)
        match = &o;
    ASSERT_NE(match, nullptr);
    EXPECT_TRUE(gt::RLATS[39] <= match->phi && match->phi < gt::RLATS[49]);
    EXPECT_NEAR(z, type == 'P' ? 1.0f : match->sigma, 6e-4);
    // Value and error in the observation's own units (the surface pressure's
    // error in kPa).  Kept values of T, U and V come back at the members' mean
    // level instead of the observation's own: value and error then carry the
    // same factor, the ratio of the level weights, which near the surface
    // (thin layers) may differ from 1 by a few percent.
    const double err = type == 'P' ? match->sdev / 10 : match->sdev;
    if (kept && type != 'P') {
      const double factor = f[0] / match->value;
      EXPECT_NEAR(factor, 1.0, 0.1);
      EXPECT_TRUE(close_to(f[1], factor * err, 1e-3)) << factor << " " << err;
    } else {
      EXPECT_TRUE(close_to(f[0], match->value, 1e-3)) << match->value;
      EXPECT_TRUE(close_to(f[1], err, 1e-3)) << err;
    }
    // The nature-run value (last field) of a surface pressure, which no level
    // weight touches, lies within the observation's noise.
    if (type == 'P') {
      EXPECT_LT(std::fabs(f.back() - match->value), 5 * match->sdev) << f.back();
    }
    if (kept) {
      // Fields: value, sdev, background mean and spread, analysis mean and spread.
      bdist += std::fabs(f[2] - f[0]) / f[1];
      adist += std::fabs(f[4] - f[0]) / f[1];
      bspread += f[3] / f[1];
      aspread += f[5] / f[1];
      ++kept_n;
    }
  }
  EXPECT_GT(kept_n, 100);
  // On the whole the analysis mean lies nearer the observations than the
  // background mean, with a smaller spread.
  EXPECT_LT(adist, 0.8 * bdist);
  EXPECT_LT(aspread, bspread);
}

TEST_F(LokanRuns, InputErrorsEndWithTheirMessageAndChangeNoOutput) {
  // Damaged copies of the clean cycle's files.
  const std::string bad_bg = work.file("bad_egrid");
  std::filesystem::copy_file(clean_.background, bad_bg);
  {
    std::fstream f(bad_bg, std::ios::in | std::ios::out | std::ios::binary);
    // A temperature of member 1 (the 200th value of the data record).
    const float nan = std::nanf("");
    f.seekp(4 + 32 + 4 + 4 * 199);
    f.write(reinterpret_cast<const char*>(&nan), 4);
  }
  const std::string bad_seq = work.file("bad_yobs");
  std::filesystem::copy_file(clean_.obs, bad_seq);
  {
    std::fstream f(bad_seq, std::ios::in | std::ios::out | std::ios::binary);
    const std::int32_t seq = 9;
    f.seekp(4 + 4);
    f.write(reinterpret_cast<const char*>(&seq), 4);
  }
  struct row {
    std::vector<std::string> args;
    std::string last_line;
  };
  const std::string& B = clean_.background;
  const std::string& O = clean_.obs;
  const std::string& T = clean_.nature;
  const std::vector<row> rows = {
      {{"-n", "4", "-b", "missing"}, "missing: cannot open"},
      {{"-n", "4", "-b", B, "-o", "missing"}, "missing: cannot open"},
      {{"-n", "4", "-b", B, "-o", ""}, "observation data file: no file name given"},
      {{"-n", "4", "-b", T, "-o", O}, T + ": wrong grid file header"},
      {{"-n", "4", "-b", B, "-o", B}, B + ": not a split obs file"},
      {{"-n", "4", "-b", B, "-o", O, "-t", B}, B + ": wrong grid file header"},
      {{"-n", "4", "-b", B, "-o", bad_seq}, bad_seq + ": unexpected sequence id in input"},
      {{"-n", "4", "-q", "3", "-b", B, "-o", O}, B + ": unexpected sequence number"},
      {{"-n", "5", "-b", B, "-o", O}, B + ": ensemble size is: 4 expected: 5"},
      {{"-n", "4", "-b", bad_bg, "-o", O}, "read_model_grid: bad value/infinity detected on input"},
  };
  // The outputs of an earlier run, which a failed run must leave as they were.
  const std::vector<std::string> outputs = {"egrid.out", "amean", "diag"};
  for (const auto& c : rows) {
    SCOPED_TRACE(c.last_line);
    testkit::tmpdir w;
    for (const std::string& f : outputs) testkit::write_file(w.file(f), "earlier " + f);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-m", "amean"});
    const auto r = lokan(args, w.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(runprog::lines(r.err).back(), LOKAN + ": " + c.last_line) << r.err;
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(w.path())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"amean", "diag", "egrid.out"}));
    for (const std::string& f : outputs) EXPECT_EQ(testkit::read_file(w.file(f)), "earlier " + f);
  }
}

}  // namespace
