// sigbuild's input readers: one global grid file, strip files, perturbation
// files, and the members' surface analysis files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "grid/grid_io_testing.h"
#include "sigbuild/sigbuild.h"
#include "sigbuild/sigbuild_testing.h"
#include "spectral/spectral.h"
#include "support/assim_vars.h"
#include "support/assim_vars_testing.h"
#include "tests/sigbuild/fixtures.h"
#include "tests/testkit.h"

namespace {

namespace sb = da::sigbuild;
namespace spectral = da::spectral;
namespace surface = da::surface;
using da::farray;
using da::range;

// A value that names its own position, exactly representable as a float.
float code(int i, int v, int j, int k, int m) {
  return static_cast<float>((((m * 29 + k) * 95 + j) * 4 + (v - 1)) * 193 + i);
}

farray<float, 5> coded_members(int nsol) {
  farray<float, 5> g{range(192), range(4), range(94), range(28), range(nsol)};
  for (int m = 1; m <= nsol; ++m)
    for (int k = 1; k <= 28; ++k)
      for (int j = 1; j <= 94; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= 192; ++i) g(i, v, j, k, m) = code(i, v, j, k, m);
  return g;
}

class Readers : public testing::Test {
 protected:
  void TearDown() override {
    da::assim_vars::reset_for_testing();
    sb::reset_for_testing();
    da::grid_io::reset_for_testing();
  }

  // read_grid_files into a fresh egrid of nsol members.
  testkit::outcome read(const std::string& templ, int nsol, int& nsplit, farray<float, 5>& egrid,
                        farray<float, 4>* mean = nullptr) {
    egrid.resize(range(192), range(4), range(94), range(28), range(nsol));
    egrid.fill(-1.0f);
    return testkit::capture([&] { sb::read_grid_files(dir.file(templ), egrid, nsol, nsplit, mean); });
  }

  // Rows south..north of a strip file, and the psouth..pnorth of its header
  // (0: the same as south..north).
  struct strip_rows {
    int south, north, psouth = 0, pnorth = 0;
  };
  void strips(const farray<float, 5>& g, const std::string& templ,
              const std::vector<strip_rows>& rows) {
    int k = 0;
    for (const strip_rows& r : rows) {
      std::string name;
      da::command_line_support::numeric_filename(templ, "%n", ++k, name);
      const int ps = r.psouth ? r.psouth : r.south, pn = r.pnorth ? r.pnorth : r.north;
      da::grid_io::write_grid_slice(dir.file(name), "aout", r.south, r.north, g, 1, 94,
                                    g.extent(5), &ps, &pn);
    }
  }

  testkit::tmpdir dir;
};

TEST_F(Readers, GlobalFileIsReadWhole) {
  const farray<float, 5> g = coded_members(2);
  fx::write_global(dir.file("egrid.out"), g);
  farray<float, 5> e;
  int nsplit = 1;
  const auto o = read("egrid.out", 2, nsplit, e);
  ASSERT_EQ(o.status, std::nullopt) << o.err;
  EXPECT_EQ(o.err, "sigbuild: input: " + dir.file("egrid.out") + "\n");
  EXPECT_TRUE(std::equal(e.data(), e.data() + e.size(), g.data()));
}

TEST_F(Readers, StripsThatCoverEveryRowOnce) {
  const farray<float, 5> g = coded_members(2);
  strips(g, "egrid%n.out", {{1, 30}, {31, 60}, {61, 94}});
  da::assim_vars::set_verbosity(2);
  farray<float, 5> e;
  int nsplit = 3;
  const auto o = read("egrid%n.out", 2, nsplit, e);
  ASSERT_EQ(o.status, std::nullopt) << o.err;
  EXPECT_TRUE(std::equal(e.data(), e.data() + e.size(), g.data()));
  EXPECT_NE(o.err.find("sigbuild: reading " + dir.file("egrid2.out") + "\n" +
                       "assimilation region: S:  31 N:  60\n"),
            std::string::npos)
      << o.err;

  // Without "%n" the strip number is appended.
  da::assim_vars::set_verbosity(1);
  strips(g, "whole.out", {{1, 50}, {51, 94}});
  int two = 2;
  EXPECT_EQ(read("whole.out", 2, two, e).status, std::nullopt);
  EXPECT_TRUE(std::equal(e.data(), e.data() + e.size(), g.data()));
}

// The strips' numbering need not follow the rows, and the rows a strip
// supplies are its header's south..north: psouth..pnorth are only shown.
TEST_F(Readers, StripRowsComeFromSouthNorthInAnyNumberingOrder) {
  const farray<float, 5> g = coded_members(2);
  struct tcase {
    std::string templ;
    std::vector<strip_rows> rows;
    std::string region;  // the second strip's line at verbosity 2; "" for a refusal
  };
  const tcase cases[] = {
      {"order%n", {{61, 94}, {1, 30}, {31, 60}}, "assimilation region: S:   1 N:  30\n"},
      {"inner%n", {{1, 47, 10, 20}, {48, 94, 60, 90}}, "assimilation region: S:  60 N:  90\n"},
      {"both%n", {{50, 94, 50, 50}, {1, 49, 2, 48}}, "assimilation region: S:   2 N:  48\n"},
      // psouth..pnorth would cover every row once, south..north overlap
      {"overlap%n", {{1, 50, 1, 47}, {45, 94, 48, 94}}, ""},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.templ);
    strips(g, c.templ, c.rows);
    farray<float, 5> e;
    int nsplit = static_cast<int>(c.rows.size());
    da::assim_vars::set_verbosity(2);
    const auto o = read(c.templ, 2, nsplit, e);
    da::assim_vars::set_verbosity(1);
    da::grid_io::reset_for_testing();
    if (c.region.empty()) {
      EXPECT_EQ(o.status, 2);
      EXPECT_NE(o.err.find("prog: missing or overlapping grid centers in data\n"),
                std::string::npos)
          << o.err;
      continue;
    }
    ASSERT_EQ(o.status, std::nullopt) << o.err;
    EXPECT_TRUE(std::equal(e.data(), e.data() + e.size(), g.data()));
    std::string name;
    da::command_line_support::numeric_filename(dir.file(c.templ), "%n", 2, name);
    EXPECT_NE(o.err.find("sigbuild: reading " + name + "\n" + c.region), std::string::npos)
        << o.err;
  }
}

TEST_F(Readers, StripsThatMissOrOverlapRows) {
  const farray<float, 5> g = coded_members(1);
  strips(g, "gap%n", {{1, 30}, {32, 60}, {61, 94}});
  strips(g, "overlap%n", {{1, 30}, {31, 60}, {60, 94}});
  strips(g, "twice%n", {{1, 30}, {1, 30}, {31, 94}});
  // The line before the stop names the files and the row.
  const std::pair<const char*, std::string> cases[] = {
      {"gap%n", dir.file("gap%n") + ": row 31 is in none of the 3 strip files"},
      {"overlap%n", dir.file("overlap2") + " and " + dir.file("overlap3") + " both hold row 60"},
      {"twice%n", dir.file("twice1") + " and " + dir.file("twice2") + " both hold row 1"}};
  for (const auto& [t, line] : cases) {
    farray<float, 5> e;
    int nsplit = 3;
    const auto o = read(t, 1, nsplit, e);
    EXPECT_EQ(o.status, 2) << t;
    EXPECT_EQ(o.err.substr(o.err.find('\n') + 1),
              line + "\nprog: missing or overlapping grid centers in data\n")
        << t;
  }
}

TEST_F(Readers, StripCountAboveTheRowsIsLowered) {
  const farray<float, 5> g = coded_members(1);
  for (int j = 1; j <= 94; ++j) fx::write_strip(dir.file("row" + std::to_string(j)), g, j, j);
  farray<float, 5> e;
  int nsplit = 200;
  const auto o = read("row", 1, nsplit, e);
  ASSERT_EQ(o.status, std::nullopt) << o.err;
  EXPECT_EQ(nsplit, 94);
  EXPECT_TRUE(std::equal(e.data(), e.data() + e.size(), g.data()));
}

TEST_F(Readers, MemberCountTagAndSequenceFailures) {
  const farray<float, 5> g = coded_members(2);
  fx::write_global(dir.file("global"), g);
  strips(g, "s%n", {{1, 47}, {48, 94}});
  strips(g, "t%n", {{1, 47}});
  fx::write_strip(dir.file("t2"), g, 48, 94, "grid");
  fx::write_strip(dir.file("full"), g, 1, 94);
  // Headers that count 3 members in files that hold 2: the member count of
  // the short header (after the record length and the sequence id), and of
  // the full one (after the tag and 5 words).
  const auto count_3 = [&](const std::string& name, std::streamoff at) {
    std::fstream f(dir.file(name), std::ios::in | std::ios::out | std::ios::binary);
    const std::int32_t three = 3;
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(&three), 4);
  };
  fx::write_global(dir.file("global3"), g);
  count_3("global3", 8);
  strips(g, "v%n", {{1, 47}, {48, 94}});
  count_3("v1", 28);

  struct tcase {
    std::string templ;
    int nsplit, nsol;
    std::string detail, message;
  };
  const std::string d = dir.file("");
  const std::vector<tcase> cases = {
      {"global", 1, 3, d + "global: contains 2 solutions; expected 3 members\n",
       "prog: " + d + "global: unexpected number of solutions\n"},
      {"s%n", 2, 1, d + "s1: contains 2 solutions; expected 1 members\n",
       "prog: " + d + "s1: unexpected number of solutions\n"},
      {"t%n", 2, 2, d + "t2: header is: grid expected: aout\n",
       "prog: " + d + "t2: wrong grid file header\n"},
      // A full header read as the global form: its tag is read as the id.
      {"full", 1, 2, "", "prog: " + d + "full: unexpected sequence number\n"},
      // A count the file has no room for, refused before the grids are shaped.
      {"global3", 1, 3, "",
       "prog: " + d + "global3: a data record of 3 members of rows 1..94 needs 24256512 bytes; the file has 16171032\n"},
      {"v%n", 2, 3, "",
       "prog: " + d + "v1: a data record of 3 members of rows 1..47 needs 12128256 bytes; the file has 8085552\n"},
  };
  for (const tcase& c : cases) {
    farray<float, 5> e;
    int nsplit = c.nsplit;
    const auto o = read(c.templ, c.nsol, nsplit, e);
    EXPECT_EQ(o.status, 2) << c.templ;
    EXPECT_NE(o.err.find(c.detail + c.message), std::string::npos) << o.err;
    da::grid_io::reset_for_testing();
  }

  // With the tag "grid" expected, that strip file is accepted.
  sb::settings_for_testing().expected_tag = "grid";
  fx::write_strip(dir.file("u1"), g, 1, 47, "grid");
  fx::write_strip(dir.file("u2"), g, 48, 94, "grid");
  farray<float, 5> e;
  int nsplit = 2;
  EXPECT_EQ(read("u%n", 2, nsplit, e).status, std::nullopt);
  EXPECT_TRUE(std::equal(e.data(), e.data() + e.size(), g.data()));
}

TEST_F(Readers, MeanOfTheMembers) {
  farray<float, 5> g{range(192), range(4), range(94), range(28), range(2)};
  for (int k = 1; k <= 28; ++k)
    for (int j = 1; j <= 94; ++j)
      for (int v = 1; v <= 4; ++v)
        for (int i = 1; i <= 192; ++i) {
          g(i, v, j, k, 1) = 1.0f;
          g(i, v, j, k, 2) = 2.0f;
        }
  fx::write_global(dir.file("g"), g);
  farray<float, 5> e;
  farray<float, 4> mean{range(192), range(4), range(94), range(28)};
  int nsplit = 1;
  ASSERT_EQ(read("g", 2, nsplit, e, &mean).status, std::nullopt);
  for (float x : mean.view()) ASSERT_EQ(x, 1.5f);
}

// A grid value that is not finite stops the input step with a line naming the
// file, member, point and variable: the first such value in file order.
TEST_F(Readers, GridValuesThatAreNotFiniteAreRefused) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct bad_value {
    int i, v, j, k, m;
    float x;
  };
  struct tcase {
    std::string templ;
    int nsplit;
    std::vector<bad_value> bad;
    std::string line;  // "" when the grid is accepted
  };
  const std::string d = dir.file("");
  const std::vector<tcase> cases = {
      {"g", 1, {{5, 2, 44, 3, 2, nan}},
       d + "g: member 2, variable T at lon: 5 lat: 44 lev: 3: not a number is not a finite value"},
      // Member 1 comes before member 2 in the file, whatever the level; within
      // a level, the row before the variable and the variable before the longitude.
      {"g", 1, {{1, 1, 1, 1, 2, inf}, {9, 4, 7, 28, 1, -inf}, {3, 1, 8, 28, 1, nan}},
       d + "g: member 1, variable V at lon: 9 lat: 7 lev: 28: -infinity is not a finite value"},
      {"s%n", 2, {{192, 3, 60, 28, 1, inf}},
       d + "s2: member 1, variable U at lon: 192 lat: 60 lev: 28: +infinity is not a finite value"},
      // The largest finite values pass.
      {"g", 1, {{1, 1, 1, 1, 1, std::numeric_limits<float>::max()}, {2, 2, 94, 28, 2, -std::numeric_limits<float>::max()}},
       ""},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.line);
    farray<float, 5> g = coded_members(2);
    for (const bad_value& b : c.bad) g(b.i, b.v, b.j, b.k, b.m) = b.x;
    if (c.nsplit == 1)
      fx::write_global(dir.file(c.templ), g);
    else
      strips(g, c.templ, {{1, 47}, {48, 94}});
    farray<float, 5> e;
    int nsplit = c.nsplit;
    const auto o = read(c.templ, 2, nsplit, e);
    da::grid_io::reset_for_testing();
    if (c.line.empty()) {
      EXPECT_EQ(o.status, std::nullopt) << o.err;
      EXPECT_TRUE(std::equal(e.data(), e.data() + e.size(), g.data()));
      continue;
    }
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.substr(o.err.find('\n') + 1),
              c.line + "\nprog: read_model_grid: bad value/infinity detected on input\n");
  }
}

// Value a of slot s of pair p at level k, exactly representable as a float.
double pert_code(int a, int s, int p, int k) { return (((k * 48 + p) * 9 + s) * 441 + a) * 0.25; }

TEST_F(Readers, PerturbationFileLayoutAndUnits) {
  spectral::spectral_code_init();
  {
    da::recio::writer w(dir.file("pert"), da::recio::byte_order::big);
    w.begin_record(8LL * 440 * 8 * 47 * 28);
    for (int k = 1; k <= 28; ++k)
      for (int p = 1; p <= 47; ++p)
        for (int s = 1; s <= 8; ++s)
          for (int a = 1; a <= 440; ++a) w.put_f64(pert_code(a, s, p, k));
    w.end_record();
    w.close();
  }
  spectral::physical_grid grid = spectral::make_physical_grid();
  da::assim_vars::set_verbosity(2);
  const auto o = testkit::capture([&] { sb::read_perturbation_file(dir.file("pert"), grid.view()); });
  ASSERT_EQ(o.status, std::nullopt) << o.err;
  EXPECT_EQ(o.err, "prog: sigsplit: reading " + dir.file("pert") + "\n");

  // Pair p: values 221..412 are row p, values 1..192 row 95 - p; slots 1, 2,
  // 5, 6 are P, T, U, V in standard units, converted to energy units.
  auto energy = [](int v, double x, int k) {
    const float f = static_cast<float>(x);
    switch (v) {
      case 1: return spectral::pres_to_energy_r(f);
      case 2: return spectral::temp_to_energy_lev(f, k);
      default: return spectral::wind_to_energy_lev(f, k);
    }
  };
  const int slot[4] = {1, 2, 5, 6};
  for (int p : {1, 20, 47})
    for (int k : {1, 13, 28})
      for (int v = 1; v <= 4; ++v)
        for (int i : {1, 2, 100, 192}) {
          EXPECT_EQ(grid(i, v, p, k), energy(v, pert_code(220 + i, slot[v - 1], p, k), k));
          EXPECT_EQ(grid(i, v, 95 - p, k), energy(v, pert_code(i, slot[v - 1], p, k), k));
        }
  // Every level holds its own P.
  EXPECT_NE(grid(1, 1, 1, 1), grid(1, 1, 1, 2));
}

TEST_F(Readers, PerturbationFileFailures) {
  spectral::spectral_code_init();
  spectral::physical_grid grid = spectral::make_physical_grid();
  const auto o = testkit::capture([&] { sb::read_perturbation_file(dir.file("none"), grid.view()); });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "prog: read_perturbation_file: cannot open " + dir.file("none") + "\n");

  {
    da::recio::writer w(dir.file("short"), da::recio::byte_order::big);
    w.begin_record(8 * 440);
    for (int a = 1; a <= 440; ++a) w.put_f64(1.0);
    w.end_record();
    w.close();
  }
  const auto s = testkit::capture([&] { sb::read_perturbation_file(dir.file("short"), grid.view()); });
  EXPECT_EQ(s.status, 2);
  EXPECT_NE(s.err.find("prog: " + dir.file("short") + ": "), std::string::npos) << s.err;
}

// A value the reader takes that is a NaN, an infinity or beyond the 32-bit
// range stops it with a line naming the file, point and variable; the values
// it does not take (slots 3, 4, 7, 8, positions 193..220 and 413..440) may
// hold anything.
TEST_F(Readers, PerturbationValuesOutsideThe32BitRangeAreRefused) {
  spectral::spectral_code_init();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double fmax = std::numeric_limits<float>::max();
  struct bad_value {
    int a, s, p, k;
    double x;
  };
  struct tcase {
    std::vector<bad_value> bad;
    std::string line;  // "" when the file is accepted
  };
  const std::string f = dir.file("pert");
  const std::vector<tcase> cases = {
      {{{220 + 7, 2, 3, 4, 1e39}}, f + ": variable T at lon: 7 lat: 3 lev: 4: 1e+39 is beyond the 32-bit real range"},
      {{{5, 5, 1, 28, -inf}}, f + ": variable U at lon: 5 lat: 94 lev: 28: -infinity is not a finite value"},
      // Row 47 (pair 47's southern row) comes before row 48 (its northern row).
      {{{192, 6, 47, 1, nan}, {220 + 1, 1, 47, 1, nan}},
       f + ": variable P at lon: 1 lat: 47 lev: 1: not a number is not a finite value"},
      {{{200, 2, 1, 1, nan}, {430, 1, 1, 1, inf}, {1, 3, 1, 1, 1e300}, {1, 8, 47, 28, nan},
        {1, 2, 1, 1, fmax}, {220 + 192, 6, 47, 28, -fmax}},
       ""},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.line);
    {
      std::vector<double> values(440 * 8 * 47 * 28);
      for (int k = 1; k <= 28; ++k)
        for (int p = 1; p <= 47; ++p)
          for (int s = 1; s <= 8; ++s)
            for (int a = 1; a <= 440; ++a)
              values[static_cast<std::size_t>((a - 1) + 440 * (s - 1) + 3520 * (p - 1) + 165440 * (k - 1))] =
                  pert_code(a, s, p, k);
      for (const bad_value& b : c.bad)
        values[static_cast<std::size_t>((b.a - 1) + 440 * (b.s - 1) + 3520 * (b.p - 1) + 165440 * (b.k - 1))] = b.x;
      da::recio::writer w(f, da::recio::byte_order::big);
      w.begin_record(8LL * static_cast<long long>(values.size()));
      w.put(values.data(), values.size());
      w.end_record();
      w.close();
    }
    spectral::physical_grid grid = spectral::make_physical_grid();
    const auto o = testkit::capture([&] { sb::read_perturbation_file(f, grid.view()); });
    if (c.line.empty()) {
      EXPECT_EQ(o.status, std::nullopt) << o.err;
      EXPECT_EQ(grid(1, 2, 94, 1), spectral::temp_to_energy_lev(std::numeric_limits<float>::max(), 1));
      continue;
    }
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.line + "\nprog: read_perturbation_file: bad value/infinity detected on input\n");
  }
}

class SurfaceStep : public testing::Test {
 protected:
  void member(const std::string& name, float scale, float fhour, const char* date) {
    surface::surface_analysis a;
    for (int i = 1; i <= surface::SFC_WORDS; ++i) a.w(i) = scale * static_cast<float>(i % 5);
    surface::write_sfcanl(dir.file(name), a, fhour, date);
  }
  testkit::tmpdir dir;
  surface::surface_analysis rec;
  float fhour = -1;
};

TEST_F(SurfaceStep, ThreeMembersAveragedExactly) {
  member("sfc1.anl", 1, 6, "2001041506");
  member("sfc2.anl", 2, 6, "2001041506");
  member("sfc3.anl", 3, 6, "2001041506");
  const auto o = testkit::capture([&] { sb::read_surface_files(dir.file("sfc%n.anl"), rec, fhour, 3); });
  ASSERT_EQ(o.status, std::nullopt) << o.err;
  EXPECT_EQ(fhour, 6.0f);
  for (int i = 1; i <= surface::SFC_WORDS; ++i)
    ASSERT_EQ(rec.w(i), 2.0f * static_cast<float>(i % 5)) << i;

  // One member: it alone, divided by 1.
  ASSERT_EQ(testkit::exit_status([&] { sb::read_surface_files(dir.file("sfc%n.anl"), rec, fhour, 1); }),
            std::nullopt);
  EXPECT_EQ(rec.w(4), 4.0f);
}

// Words near the 32-bit limit overflow the members' 32-bit sum: their mean
// comes from a 64-bit sum, never an infinity.  Every other word keeps the
// 32-bit sum divided by the count, as sound runs have always had it.
TEST_F(SurfaceStep, WordsWhose32BitSumOverflowsAreAveragedIn64Bits) {
  const float big = 3e38f, max = std::numeric_limits<float>::max();
  struct tcase {
    int word;
    float x[3];  // members 1..3
    float mean;
  };
  const tcase cases[] = {
      {1, {big, big, big}, big},
      {2, {-max, -max, -max}, -max},
      // inf after two members, still inf after the third.
      {3, {big, big, -big}, static_cast<float>(big / 3.0)},
      {4, {max, max, -max}, static_cast<float>(max / 3.0)},
      // No overflow in this order: the 32-bit result stands.
      {5, {-big, big, big}, big / 3.0f},
      // The 32-bit sum loses both ones (the 64-bit mean would be 5592406).
      {surface::SFC_WORDS, {16777216.0f, 1.0f, 1.0f}, 5592405.5f},
  };
  for (int m = 1; m <= 3; ++m) {
    surface::surface_analysis a;
    for (const tcase& c : cases) a.w(c.word) = c.x[m - 1];
    surface::write_sfcanl(dir.file("big" + std::to_string(m)), a, 0.0f, "");
  }
  const auto o = testkit::capture([&] { sb::read_surface_files(dir.file("big"), rec, fhour, 3); });
  ASSERT_EQ(o.status, std::nullopt) << o.err;
  for (const tcase& c : cases) EXPECT_EQ(rec.w(c.word), c.mean) << "word " << c.word;
  EXPECT_EQ(rec.w(6), 0.0f);
}

TEST_F(SurfaceStep, MemberWithOtherForecastHourOrDate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  member("a1", 1, 0, "2001041506");
  member("a2", 1, 0, "2001041506");
  member("a3", 1, 6, "2001041506");
  member("b1", 1, 0, "2001041506");
  member("b2", 1, 0, "2001041512");
  member("c1", 1, nan, "2001041506");
  member("c2", 1, nan, "2001041506");
  for (const char* t : {"a", "b", "c"}) {
    const auto o = testkit::capture([&] { sb::read_surface_files(dir.file(t), rec, fhour, 3); });
    EXPECT_EQ(o.status, 2) << t;
    const std::string bad = dir.file(std::string(t) + (t[0] == 'a' ? "3" : "2"));
    EXPECT_EQ(o.err, "prog: read_surface_files: " + bad + " forecast hour and/or dates disagree\n");
  }
}

}  // namespace
