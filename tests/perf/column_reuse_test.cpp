// lokan in-process on a small global cycle, once with quarn's column reuse
// and once without: every output file and every printed line (timings
// aside) must be the same byte for byte.  The run is set up so that the
// reuse meets every per-level effect: verbosity-3 lines, the debug dumps,
// a mean and a nature run, enhanced inflation and relaxation in whole-column
// bands, a band of partial windows, and an observation so far off that the
// value check fails at some levels of its columns and not at others.
#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <string>
#include <vector>

#include "analysis/assimilation_testing.h"
#include "driver/diagnostics_testing.h"
#include "driver/driver.h"
#include "driver/driver_testing.h"
#include "grid/grid_io_testing.h"
#include "grid/grid_model_testing.h"
#include "obs/grid_obs.h"
#include "obs/grid_obs_testing.h"
#include "obs/kdtree_testing.h"
#include "support/assim_vars_testing.h"
#include "support/command_line_support.h"
#include "support/command_line_support_testing.h"
#include "support/covar_setup_testing.h"
#include "support/grid_setup_testing.h"
#include "support/grid_types.h"
#include "tests/fixtures/cycle_fixture.h"
#include "tests/module_reset.h"
#include "tests/testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace da;

// Vertical localization: rows 1..8 whole column with enhanced inflation,
// rows 9..10 windows of up to 2 levels either side, rows 11..94 whole column
// with relaxation.
std::string zrad_file() {
  std::string t = "# test bands\n1 8\n1 28 0.05 0.0 0.3\n9 10\n";
  for (int k = 1; k <= 28; ++k) {
    const int r = std::min({k - 1, 28 - k, 2});
    t += std::to_string(k) + " " + std::to_string(r) + " 0.04 0.1 0.0\n";
  }
  return t + "11 94\n1 28 0.03 0.2 0.0\n";
}

// Appends a temperature observation of 100000 K, stated as exact, at level 6
// near (longitude 2, row 14), to the global observation file.
void add_wild_observation(const std::string& path) {
  farray<grid_obs::raw_obs, 1> obs(10);
  int n = 0;
  grid_obs::read_obs_slice(path, "none", n, obs);
  if (obs.extent(1) <= n) grid_obs::grow(obs);
  grid_obs::raw_obs& r = obs(n + 1);
  r = obs(1);
  r.typecode = 120;
  r.field = {'T', ' ', ' ', ' '};
  r.lambda = 1.875f;
  r.phi = grid_types::RLATS[13];
  r.sigma = 6.0f;
  r.p_lev = 1000.0f * grid_obs::SIGMA_LEV[5];
  r.value = 100000.0f;
  r.sdev = 0.01f;
  grid_obs::write_obs_slice(path, "none", 1, grid_types::LATG, obs, n + 1);
}

struct run_result {
  std::string out, err;
  std::vector<std::pair<std::string, std::string>> files;  // name, contents
  long reused = 0;
};

// Timings differ from run to run: their values are masked, line by line
// ("... time (sec): <rest>" and "... time: <number> ...").
std::string without_timings(const std::string& text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    if (std::size_t t = line.find("time (sec):"); t != std::string::npos) {
      line = line.substr(0, t) + "time (sec): *";
    } else if (std::size_t u = line.find(" time:"); u != std::string::npos) {
      std::size_t v = u + 6;
      while (v < line.size() && line[v] == ' ') ++v;
      std::size_t w = v;
      while (w < line.size() && (std::isdigit(static_cast<unsigned char>(line[w])) || line[w] == '.'))
        ++w;
      if (w > v && w < line.size() && line[w] == ' ') line = line.substr(0, u) + " time: * " + line.substr(w + 1);
    }
    out += line;
    if (end < text.size()) out += '\n';
    pos = end + 1;
  }
  return out;
}

// The whole set-up above, or (analysis_block given) a plain run over rows
// 40..55 at level 1, whose whole-column windows analyse every value there.
run_result run_lokan(const fixture::cycle_files& c, const std::string& dir, bool reuse,
                     int analysis_block = 0) {
  const bool plain = analysis_block > 0;
  driver::reset_for_testing();
  testkit::reset_modules();
  diagnostics::close_for_testing();
  command_line_support::reset_getopt_for_testing();
  assimilation::set_column_reuse(reuse);
  if (plain) diagnostics::set_analysis_block_for_testing(analysis_block);

  fs::create_directory(dir);
  testkit::write_file(dir + "/zrad.dat", zrad_file());
  testkit::write_file(dir + "/box.nml",
                      plain ? "&nlvars idxgrid = 1, 192, 40, 55, 1, 1 /\n"
                            : "&nlvars idxgrid = 1, 2, 1, 15, 1, 28, dump_loc = 2, 14, 9 /\n");
  const std::vector<std::string> args =
      plain ? std::vector<std::string>{"prog", "-g", "-n", "6", "-b", c.background, "-o", c.obs,
                                       "-t", c.nature, "-m", "amean", "-N", "box.nml"}
            : std::vector<std::string>{"prog", "-g", "-n", "6", "-b", c.background, "-o",
                                       c.obs, "-t", c.nature, "-m", "amean", "-z", "zrad.dat",
                                       "-v", "3", "-e", "1", "-N", "box.nml"};
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  command_line_support::set_args(static_cast<int>(argv.size()), argv.data());

  const fs::path here = fs::current_path();
  fs::current_path(dir);
  const testkit::outcome o = testkit::capture([] { driver::lokan_main(); });
  fs::current_path(here);
  const char* prog[] = {"prog"};
  command_line_support::set_args(1, prog);
  diagnostics::close_for_testing();
  if (plain) diagnostics::set_analysis_block_for_testing(1 << 18);

  run_result r;
  r.out = without_timings(o.out);
  r.err = without_timings(o.err);
  r.reused = assimilation::reused_points();
  // The wild observation makes garbage values.
  EXPECT_EQ(o.status, plain ? 0 : 1) << o.err;
  for (const char* f : {"egrid.out", "amean", "diag", "assim.dump", "yobs.dump"}) {
    if (plain && std::string(f).find(".dump") != std::string::npos) continue;
    EXPECT_TRUE(fs::exists(dir + "/" + f)) << f;
    r.files.emplace_back(f, testkit::read_file(dir + "/" + f));
  }
  return r;
}

// A global cycle of six members in tmp's folder "cycle".
fixture::cycle_files small_cycle(const testkit::tmpdir& tmp, int nobs, unsigned long seed) {
  fixture::cycle_params p;
  p.dir = tmp.file("cycle");
  fs::create_directory(p.dir);
  p.nsol = 6;
  p.nobs = nobs;
  p.seed = seed;
  return fixture::make_cycle(p);
}

TEST(ColumnReuse, EveryOutputIsTheSameWithAndWithoutIt) {
  testkit::tmpdir tmp;
  const fixture::cycle_files c = small_cycle(tmp, 3000, 99);
  add_wild_observation(c.obs);

  const run_result with = run_lokan(c, tmp.file("with"), true);
  const run_result without = run_lokan(c, tmp.file("without"), false);
  assimilation::set_column_reuse(true);

  // The comparison means something only if the reuse served many points
  // and the run met the value check's failures.
  EXPECT_GT(with.reused, 300);
  EXPECT_EQ(without.reused, 0);
  EXPECT_NE(with.err.find("assim: bad value: var: T at:"), std::string::npos) << with.err;
  EXPECT_NE(with.out.find("velm: loc:"), std::string::npos);

  EXPECT_EQ(with.out, without.out);
  EXPECT_EQ(with.err, without.err);
  ASSERT_EQ(with.files.size(), without.files.size());
  for (std::size_t i = 0; i < with.files.size(); ++i) {
    EXPECT_FALSE(with.files[i].second.empty()) << with.files[i].first;
    EXPECT_TRUE(with.files[i].second == without.files[i].second) << with.files[i].first << " differs";
  }
}

// The diagnostics take the analysis at each observation in the order of the
// grid store, a block of the list at a time.  One observation per block is
// the list order itself; blocks of 97, the last one ending inside the list,
// must give the same file.
TEST(DiagnosticsOrder, AnalysisAtTheObservationsIsTheSameInAnyBlocking) {
  testkit::tmpdir tmp;
  const fixture::cycle_files c = small_cycle(tmp, 1500, 7);

  const run_result listed = run_lokan(c, tmp.file("listed"), true, 1);
  ASSERT_EQ(listed.files[2].first, "diag");
  const std::string& diag = listed.files[2].second;
  // The records of the observations in the analysed rows carry an analysis
  // mean that is not zero.
  std::size_t records = 0, analysed = 0;
  for (std::size_t pos = 0; (pos = diag.find("\no ", pos)) != std::string::npos; ++pos) {
    ++records;
    if (diag.compare(pos + 1 + 74, 11, "  0.000E+00") != 0) ++analysed;  // after 4 + 4 fields
  }
  EXPECT_GT(records, 1450u);
  EXPECT_GT(analysed, 200u);
  const run_result blocks = run_lokan(c, tmp.file("blocks"), true, 97);
  EXPECT_TRUE(blocks.files[2].second == diag);
}

}  // namespace
