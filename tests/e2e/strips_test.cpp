// The whole chain on one identical-twin cycle: analysing the globe in one
// global lokan run, and analysing it as three strip runs (each with the halo
// rows its patches reach in its background and observations) whose analysis
// strips sigbuild reassembles, give the same analysis and the same sigma
// files.  Each point's analysis depends only on its patch and the
// observations in it, so nothing but rounding may tell the two apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/grid_types.h"
#include "support/recio.h"
#include "tests/driver/diag_check.h"
#include "tests/driver/run_program.h"
#include "tests/fixtures/cycle_fixture.h"
#include "tests/testkit.h"

namespace {

namespace gt = da::grid_types;

constexpr int NSOL = 5;
// Rows of the patches' reach north and south of their centre: lokan's
// default patch is 7 x 7.
constexpr int HALO = 3;

// Tolerance.  The analysis of a point runs in 64-bit reals and is written as
// 32-bit reals.  The one thing that may differ between the runs is the order
// in which a patch's observations are summed (the spatial index lays out the
// records in an order of its own in every run), which moves the 64-bit
// results by a few units of 1e-16 relative, amplified at most by the
// conditioning of the small k x k problems; rounding to 32 bits then leaves
// two values equal or a unit of the last place (2^-23 = 1.2e-7 relative)
// apart, now and then a few.  So a difference may be 1e-6 (eight such units)
// of the largest |value| of its variable at its level: a near-zero wind
// carries the rounding of the larger terms it was summed from.  A patch that
// misses a halo row or an observation moves the point's increment, some 1e-3
// to 1e-2 of the value, by far more.
constexpr double REL_TOL = 1e-6;

// The analysed sigma coefficients are sums over the whole globe of the
// grids compared above; rounding differences of single grid values reach a
// coefficient scaled down by the transform's weights, and its own rounding
// to 32 bits adds a unit of its last place.  So each coefficient record is
// measured against its largest coefficient, with the same 1e-6.
constexpr double SIGMA_TOL = 1e-6;

struct strip {
  int psouth, pnorth;
};

// Largest |value| of every variable at every level of a grid, all members.
da::farray<double, 2> scales(const fixture::grid_file& g) {
  da::farray<double, 2> s(da::range(1, 4), da::range(1, gt::LEVS));
  s.fill(0.0);
  for (int m = 1; m <= g.nsol; ++m)
    for (int k = 1; k <= gt::LEVS; ++k)
      for (int j = g.south; j <= g.north; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= gt::LONF; ++i)
            s(v, k) = std::max(s(v, k), double(std::fabs(g.values(i, v, j, k, m))));
  return s;
}

struct comparison {
  long differing = 0;  // values not bit for bit equal
  long beyond = 0;     // values beyond the tolerance
  double worst = 0;    // largest |a - b| / allowance
  std::string first_beyond;
};

// Compares rows part.south..part.north of the strip grid part with the same
// rows of the global grid whole.
void compare_rows(const fixture::grid_file& part, const fixture::grid_file& whole,
                  const da::farray<double, 2>& scale, comparison& c) {
  for (int m = 1; m <= whole.nsol; ++m)
    for (int k = 1; k <= gt::LEVS; ++k)
      for (int j = part.south; j <= part.north; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= gt::LONF; ++i) {
            const double a = part.values(i, v, j, k, m), b = whole.values(i, v, j, k, m);
            if (a == b) continue;
            ++c.differing;
            const double allow = REL_TOL * scale(v, k);
            const double ratio = std::fabs(a - b) / allow;
            c.worst = std::max(c.worst, ratio);
            if (ratio > 1 && c.beyond++ == 0)
              c.first_beyond = "member " + std::to_string(m) + " level " + std::to_string(k) +
                               " row " + std::to_string(j) + " variable " + gt::TYPEOF[v - 1] +
                               " longitude " + std::to_string(i) + ": strip " + std::to_string(a) +
                               " global " + std::to_string(b);
          }
}

// The records of a big-endian sigma file, as raw bytes.
std::vector<std::string> sigma_records(const std::string& path) {
  da::recio::reader r(path, da::recio::byte_order::big);
  std::vector<std::string> recs;
  while (r.next_record()) recs.push_back(r.get_chars(static_cast<std::size_t>(r.record_bytes())));
  return recs;
}

// The big-endian 32-bit reals of a coefficient record.
std::vector<float> be_floats(const std::string& rec) {
  std::vector<float> v(rec.size() / 4);
  for (std::size_t n = 0; n < v.size(); ++n) {
    const auto* b = reinterpret_cast<const unsigned char*>(rec.data() + 4 * n);
    const std::uint32_t u = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                            (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    std::memcpy(&v[n], &u, 4);
  }
  return v;
}

TEST(StripRuns, ShareOutTheGlobeWithTheGlobalRunsAnalysis) {
  testkit::tmpdir d;
  fixture::cycle_params p;
  p.dir = d.path();
  p.nsol = NSOL;
  p.nobs = 3000;
  p.seed = 777;
  p.global = true;
  // Observations between the outermost rows and the poles too: the patches of
  // the polar rows take them, so the polar strips must hold them.
  p.polar = 40;
  const fixture::cycle_files g = fixture::make_cycle(p);
  // Level 1 of every column: with the whole-column window each point writes
  // its whole column, so the box analyses every value of its rows.
  const std::string nml = "&nlvars idxgrid = 1, 192, 0, 0, 1, 1 /\n";
  testkit::write_file(d.file("box.nml"), nml);
  const std::string n = std::to_string(NSOL);

  const auto rg = runprog::run(LOKAN_EXE,
                               {"-g", "-n", n, "-c", "vantorel", "-b", g.background, "-o", g.obs,
                                "-d", "", "-a", "global.out", "-m", "global.mean", "-N", "box.nml"},
                               d.path());
  ASSERT_EQ(rg.status, 0) << rg.err;
  // Points analysed and points whose patch held no observation: the strips'
  // counts add up to the global run's.
  const std::vector<std::string> counted = {"total attempts", "patches with no observations"};
  std::vector<int> sums(counted.size(), 0);

  // Three strips of uneven widths that cover rows 1..94 once; the first and
  // the last reach over a pole.
  const std::vector<strip> strips = {{1, 30}, {31, 66}, {67, 94}};
  for (std::size_t s = 0; s < strips.size(); ++s) {
    const strip& st = strips[s];
    const int south = std::max(1, st.psouth - HALO), north = std::min(gt::LATG, st.pnorth + HALO);
    const std::string sub = d.file("strip" + std::to_string(s + 1));
    std::filesystem::create_directory(sub);
    const auto f = fixture::cut_strip(g, sub, south, north, st.psouth, st.pnorth);
    testkit::write_file(sub + "/box.nml", nml);
    const std::string k = std::to_string(s + 1);
    const auto r =
        runprog::run(LOKAN_EXE,
                     {"-n", n, "-c", "vantorel", "-b", f.background, "-o", f.obs, "-d", "", "-a",
                      d.file("anal." + k), "-m", d.file("amean." + k), "-N", "box.nml"},
                     sub);
    ASSERT_EQ(r.status, 0) << "strip " << k << "\n" << r.err;
    for (std::size_t c = 0; c < counted.size(); ++c) sums[c] += e2e::table_count(r.out, counted[c]);
  }
  for (std::size_t c = 0; c < counted.size(); ++c)
    EXPECT_EQ(sums[c], e2e::table_count(rg.out, counted[c])) << counted[c];
  EXPECT_EQ(sums[0], gt::LONF * gt::LATG);

  // (a) The strips' analysis and mean, row by row, against the global run's.
  const auto whole = fixture::read_grid(d.file("global.out"), true);
  const auto whole_mean = fixture::read_grid(d.file("global.mean"), true);
  const auto background = fixture::read_grid(g.background, true);
  const auto scale = scales(whole);
  comparison ca, cm;
  for (std::size_t s = 0; s < strips.size(); ++s) {
    const std::string k = std::to_string(s + 1);
    const auto part = fixture::read_grid(d.file("anal." + k), false);
    const auto part_mean = fixture::read_grid(d.file("amean." + k), false);
    for (const auto* f : {&part, &part_mean}) {
      SCOPED_TRACE("strip " + k);
      EXPECT_EQ(f->tag, f == &part ? "aout" : "mean");
      EXPECT_EQ(f->south, strips[s].psouth);
      EXPECT_EQ(f->north, strips[s].pnorth);
      EXPECT_EQ(f->nsol, f == &part ? NSOL : 1);
    }
    if (part.nsol != NSOL || part_mean.nsol != 1) continue;
    compare_rows(part, whole, scale, ca);
    compare_rows(part_mean, whole_mean, scale, cm);
  }
  EXPECT_EQ(ca.beyond, 0) << ca.first_beyond;
  EXPECT_EQ(cm.beyond, 0) << cm.first_beyond;
  std::printf("analysis: %ld values differ, worst %.3g of the tolerance; mean: %ld, %.3g\n",
              ca.differing, ca.worst, cm.differing, cm.worst);

  // The comparison means something only where the analysis moved the
  // background: most values must have moved by far more than the tolerance.
  long moved = 0;
  for (int m = 1; m <= NSOL; ++m)
    for (int k = 1; k <= gt::LEVS; ++k)
      for (int j = 1; j <= gt::LATG; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= gt::LONF; ++i) {
            const double a = whole.values(i, v, j, k, m), b = background.values(i, v, j, k, m);
            if (std::fabs(a - b) > 1e3 * REL_TOL * scale(v, k)) ++moved;
          }
  EXPECT_GT(moved, static_cast<long>(whole.values.size()) / 2);
  std::printf("%ld of %zu values moved by the analysis\n", moved, whole.values.size());

  // (b) sigbuild's sigma files from the global analysis and from the strips.
  const std::vector<std::string> common = {"-f", g.sigma, "-n", n, "-d", "2024010100"};
  auto args = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = common;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const auto sg =
      runprog::run(SIGBUILD_EXE, args({"-s", "sg.%n", "-m", "sg.mean", "global.out"}), d.path());
  ASSERT_EQ(sg.status, 0) << sg.err;
  const auto ss = runprog::run(
      SIGBUILD_EXE,
      args({"-p", std::to_string(strips.size()), "-s", "ss.%n", "-m", "ss.mean", "anal.%n"}),
      d.path());
  ASSERT_EQ(ss.status, 0) << ss.err;

  std::vector<std::string> names;
  for (int m = 1; m <= NSOL; ++m) names.push_back(std::to_string(m));
  names.push_back("mean");
  double worst = 0;
  for (const auto& name : names) {
    SCOPED_TRACE("sigma file " + name);
    const auto a = sigma_records(d.file("ss." + name));
    const auto b = sigma_records(d.file("sg." + name));
    ASSERT_EQ(a.size(), b.size());
    ASSERT_GT(a.size(), 2u);
    // Label and header alike, byte for byte.
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    for (std::size_t r = 2; r < a.size(); ++r) {
      ASSERT_EQ(a[r].size(), b[r].size());
      const auto fa = be_floats(a[r]), fb = be_floats(b[r]);
      double big = 0;
      for (float x : fb) big = std::max(big, double(std::fabs(x)));
      double diff = 0;
      for (std::size_t q = 0; q < fa.size(); ++q)
        diff = std::max(diff, double(std::fabs(fa[q] - fb[q])));
      const double ratio = big > 0 ? diff / (SIGMA_TOL * big) : (diff > 0 ? INFINITY : 0);
      worst = std::max(worst, ratio);
      EXPECT_LE(ratio, 1.0) << "record " << r + 1 << ": largest difference " << diff
                            << ", largest coefficient " << big;
    }
  }
  std::printf("sigma files: worst %.3g of the tolerance\n", worst);
}

}  // namespace
