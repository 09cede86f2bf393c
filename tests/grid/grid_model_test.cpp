// The grid store: loading with its checks and mean, perturbations, value
// checks, nature-run grid, patch extraction, write-back and access by name.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

#include "grid/grid_io.h"
#include "grid/grid_model.h"
#include "support/grid_indexing.h"
#include "support/grid_setup.h"
#include "tests/grid/grid_fixture.h"

using namespace gridtest;
using namespace da;
using grid_model::patch_index;

namespace {

// Non-finite inputs for the load and value-check cases.
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Adds a loader that writes a background file and initialises the store from it, and a
// single-point reader by source name.
class grid_model_test : public grid_test {
 protected:
  // Writes a background file and loads it with ensemble size nsol.
  void load(int south, int north, int psouth, int pnorth, int nsol, const value_fn& f = code_value,
            const std::string& mfile = "", const std::string& dfile = "") {
    header h;
    h.south = south;
    h.north = north;
    h.psouth = psouth;
    h.pnorth = pnorth;
    h.nsol = nsol;
    write_grid_file(bfile(), h, f);
    // The ensemble size must be set before model_grid_init, which compares it with the file's
    // member count.
    assim_vars::set_ensemble_size(nsol);
    // Empty mfile and dfile name no mean file and no diagnostics file.
    grid_model::model_grid_init(bfile(), afile(), mfile, dfile, "grid");
  }
  std::string bfile() const { return dir.file("egrid"); }
  std::string afile() const { return dir.file("egrid.out"); }

  // Value of variable typ at loc for every member (or the one value) of a named array.
  std::vector<double> point(const patch_index& loc, int typ, const char* what, int n) {
    // The -777 fill shows which elements copy_grid_point leaves untouched, for example those
    // beyond the members.
    farray<double, 1> x(n);
    x.fill(-777.0);
    grid_model::copy_grid_point(loc, x, typ, what);
    return std::vector<double>(x.begin(), x.end());
  }
};

// ---------------------------------------------------------------- load, mean, perturbations

TEST_F(grid_model_test, LoadFormsTheMeanAndThePerturbationsOnce) {
  // At (7, T, 41, 3) the members hold 1, 2 and 4; elsewhere code_value, whose
  // three members have the middle one as their exact mean.
  load(40, 43, 41, 42, 3, [](int i, int v, int j, int k, int m) {
    if (i == 7 && v == 2 && j == 41 && k == 3) return m == 3 ? 4.0f : static_cast<float>(m);
    return code_value(i, v, j, k, m);
  });
  // The load sets the model and assimilation boundaries from the file header.
  int south = 0, north = 0, psouth = 0, pnorth = 0;
  grid_setup::model_grid_boundary(south, north);
  grid_setup::assimilation_boundary(psouth, pnorth);
  EXPECT_EQ(south, 40);
  EXPECT_EQ(north, 43);
  EXPECT_EQ(psouth, 41);
  EXPECT_EQ(pnorth, 42);

  // patch_index is (longitude, row, level). p lies on row 43, outside the assimilation rows 41..42
  // but inside the background rows.
  const patch_index special{7, 41, 3}, p{150, 43, 28};
  // The mean of 1, 2 and 4 is 7/3, as a float.
  const float third = 7.0f / 3.0f;
  EXPECT_EQ(point(special, 2, "background", 3), (std::vector<double>{1.0, 2.0, 4.0}));
  // A one-value source fills every element asked for; here both get the mean.
  EXPECT_EQ(point(special, 2, "bmean", 2), (std::vector<double>{third, third}));
  EXPECT_EQ(point(p, 4, "background", 3),
            (std::vector<double>{code_value(150, 4, 43, 28, 1), code_value(150, 4, 43, 28, 2),
                                 code_value(150, 4, 43, 28, 3)}));
  // code_value's members differ by 2021376 / 2048 = 987, so the middle member is their mean.
  EXPECT_EQ(point(p, 4, "bmean", 1)[0], code_value(150, 4, 43, 28, 2));
  EXPECT_FALSE(grid_model::ensemble_diffs_precomputed());
  EXPECT_FALSE(grid_model::ensemble_diffs_precomputed("background"));

  // The first call prints a line on stdout and replaces each background member by its difference
  // from the mean.
  auto o = testkit::capture([] { grid_model::precompute_ensemble_differences(); });
  EXPECT_EQ(o.out, "ensemble differences precomputed\n");
  EXPECT_TRUE(grid_model::ensemble_diffs_precomputed());
  // Only "background" has precomputed differences; trailing blanks of the name are ignored.
  EXPECT_TRUE(grid_model::ensemble_diffs_precomputed("background   "));
  EXPECT_FALSE(grid_model::ensemble_diffs_precomputed("bmean"));
  EXPECT_FALSE(grid_model::ensemble_diffs_precomputed("analysis"));
  // The expected differences are computed in float and then widened, as the store keeps them.
  EXPECT_EQ(point(special, 2, "background", 3),
            (std::vector<double>{1.0f - third, 2.0f - third, 4.0f - third}));
  // code_value's members lie 987 apart.
  EXPECT_EQ(point(p, 4, "background", 3), (std::vector<double>{-987.0, 0.0, 987.0}));

  // A second call prints nothing and does not subtract the mean again.
  o = testkit::capture([] { grid_model::precompute_ensemble_differences(); });
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(point(p, 4, "background", 3), (std::vector<double>{-987.0, 0.0, 987.0}));
}

// The mean is a 32-bit sum in member order, each partial sum rounded, divided
// by the member count.  Each case's members are chosen so that this differs
// from a 64-bit sum, from a sum taken backwards and from a product with the
// rounded reciprocal; the test checks that the case can tell them apart.
struct mean_case {
  const char* what;
  patch_index at;
  int var;
  std::array<float, 5> members;
};

// Five members at four points, each with its own case.
TEST_F(grid_model_test, MeanIsA32BitSumInMemberOrderDividedByTheCount) {
  const mean_case cases[] = {
      {"P at level 1", {3, 40, 1}, 1, {1.0067f, 0.6905f, 2211.0f, 101.1f, 1.516f}},
      {"T", {100, 41, 17}, 2, {8849.7998f, 7976.5f, 2.3233f, 4.027f, 9.8057f}},
      {"U of both signs", {192, 40, 28}, 3, {4468.8f, -0.6515f, -4000.8f, 9.8656f, -9.8172f}},
      {"V", {1, 41, 5}, 4, {-4153.5f, -0.9501f, 29.4f, 3688.7f, 0.5162f}},
  };
  load(40, 41, 40, 41, 5, [&](int i, int v, int j, int k, int m) {
    for (const mean_case& c : cases)
      if (i == c.at.x && j == c.at.y && k == c.at.z && v == c.var)
        return c.members[static_cast<std::size_t>(m - 1)];
    return code_value(i, v, j, k, m);
  });
  for (const mean_case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& x = c.members;
    // Adds each member to the running sum in member order, rounding every partial sum to float.
    float forward = x[0];
    for (std::size_t m = 1; m < 5; ++m) forward = x[m] + forward;
    float backward = x[4];
    // The same sum taken from member 5 down to member 1.
    for (std::size_t m = 4; m-- > 0;) backward = x[m] + backward;
    double wide = 0.0;
    for (float v : x) wide += v;
    const float want = forward / 5.0f;
    // ASSERT stops the test if a case cannot tell the rules apart, so a passing check really pins
    // down the order and width of the sum.
    ASSERT_NE(want, backward / 5.0f);
    ASSERT_NE(want, static_cast<float>(wide / 5.0));
    ASSERT_NE(want, static_cast<float>(wide) / 5.0f);
    ASSERT_NE(want, forward * (1.0f / 5.0f));
    EXPECT_EQ(point(c.at, c.var, "bmean", 1)[0], want);
  }
}

// The file holds 2 members while the run expects 3. The message names the file without the
// trailing blanks.
TEST_F(grid_model_test, MemberCountOtherThanTheEnsembleSizeStops) {
  header h;
  h.south = h.north = h.psouth = h.pnorth = 5;
  h.nsol = 2;
  write_grid_file(bfile(), h, code_value);
  assim_vars::set_ensemble_size(3);
  auto o = testkit::capture(
      [&] { grid_model::model_grid_init(bfile() + "  ", afile(), "", "diag", "grid"); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + bfile() + ": ensemble size is: 2 expected: 3\n");
}

// A background with one or two bad values, and the detail lines expected after the file's name.
struct bad_background {
  const char* name;
  value_fn f;
  std::string lines;  // after the file's line
};

// The cases show which bad point is named first. A lower longitude wins over rows, levels, members
// and variables taken earlier in file order.
TEST_F(grid_model_test, BadBackgroundValueStopsTheLoadNamingTheFirstBadPoint) {
  const bad_background cases[] = {
      {"NaN in T of member 3",
       [](int i, int v, int j, int k, int m) {
         return (i == 10 && v == 2 && j == 5 && k == 7 && m == 3) ? NaN : code_value(i, v, j, k, m);
       },
       "inf or nan: variable T at lon:  10 lat:   5 lev:  7\n"
       "FILE: member 3, variable T at lon: 10 lat: 5 lev: 7: not a number is not a finite value"},
      // Infinities that the value check lets pass are refused all the same.
      {"+infinity in T of member 2",
       [](int i, int v, int j, int k, int m) {
         return (i == 3 && v == 2 && j == 6 && k == 9 && m == 2) ? INF : code_value(i, v, j, k, m);
       },
       "inf or nan: variable T at lon:   3 lat:   6 lev:  9\n"
       "FILE: member 2, variable T at lon: 3 lat: 6 lev: 9: +infinity is not a finite value"},
      {"-infinity in P above level 1, after a +infinity in P at level 1 of a later longitude",
       [](int i, int v, int j, int k, int m) {
         // The +infinity at longitude 8 comes earlier in the file. The report still names the
         // -infinity at longitude 7.
         if (i == 8 && v == 1 && j == 4 && k == 1 && m == 1) return INF;
         return (i == 7 && v == 1 && j == 5 && k == 20 && m == 3) ? -INF
                                                                   : code_value(i, v, j, k, m);
       },
       "inf or nan: variable P at lon:   7 lat:   5 lev: 20\n"
       "FILE: member 3, variable P at lon: 7 lat: 5 lev: 20: -infinity is not a finite value"},
      {"negative temperature",
       [](int i, int v, int j, int k, int m) {
         // A negative temperature fails the value check. The message prints the value in exponent
         // form.
         return (i == 10 && v == 2 && j == 5 && k == 7 && m == 2) ? -1.25f
                                                                  : code_value(i, v, j, k, m);
       },
       "bad value: variable T at lon:  10 lat:   5 lev:  7 value:   -1.2500E+00"},
      {"longitude 1 before longitude 2, whatever the level and row",
       [](int i, int v, int j, int k, int m) {
         // 20000 in V at longitude 2 is a bad wind. The -infinity in U at longitude 1 is named
         // instead, and printed as the magnitude INF.
         if (i == 2 && v == 4 && j == 4 && k == 1 && m == 1) return 20000.0f;
         if (i == 1 && v == 3 && j == 6 && k == 28 && m == 3) return -INF;
         return code_value(i, v, j, k, m);
       },
       "bad value: variable U at lon:   1 lat:   6 lev: 28 value:           INF"},
      {"surface pressure at level 1",
       [](int i, int v, int j, int k, int m) {
         return (v == 1 && k == 1 && i == 192 && j == 6 && m == 1) ? 0.0f
                                                                   : code_value(i, v, j, k, m);
       },
       "bad value: variable P at lon: 192 lat:   6 lev:  1 value:    0.0000E+00"},
  };
  for (const bad_background& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed load leaves store state behind, so each case starts from reset.
    reset();
    auto o = testkit::capture([&] { load(4, 6, 4, 6, 3, c.f); });
    EXPECT_EQ(o.status, 2);
    std::string lines = c.lines;
    for (std::size_t p; (p = lines.find("FILE")) != std::string::npos;)
      lines.replace(p, 4, bfile());
    // The error starts with the file name and ": " on its own line, then the detail lines, then
    // the final message.
    EXPECT_EQ(o.err, bfile() + ": \n" + lines +
                         "\nprog: read_model_grid: bad value/infinity detected on input\n");
  }
}

// The background is read a group of members at a time: every member's bits
// reach their place, in the first group, a full later group and the short last one.
TEST_F(grid_model_test, LoadInMemberGroupsKeepsEveryBit) {
  // Distinct, exact and below WINDMAX for one row and up to 35 members.
  auto value = [](int i, int v, int, int k, int m) {
    // The largest value is (1 + 192 + 576 + 20736 + 731136) / 128 ≈ 5880. All values are positive
    // and exact, so they pass every check.
    return static_cast<float>(1 + i + 192 * (v - 1) + 768 * (k - 1) + 21504 * (m - 1)) / 128.0f;
  };
  load(5, 5, 5, 5, 35, value);
  farray<double, 1> x(35);
  long wrong = 0;
  for (int v = 1; v <= 4; ++v)
    for (int k = 1; k <= 28; ++k)
      for (int i = 1; i <= 192; ++i) {
        // Each call returns the 35 members at one point, whichever read group each member came
        // from.
        grid_model::copy_grid_point({i, 5, k}, x, v, "background");
        for (int m = 1; m <= 35; ++m) wrong += x(m) != value(i, v, 5, k, m);
      }
  EXPECT_EQ(wrong, 0);
}

// Values at the edges of the load's checks, in the last member of a second
// group: exactly those the checks refuse stop the load (finite values only;
// P at level 1 and T above zero; |U| and |V| below 10000).
TEST_F(grid_model_test, LoadRefusesExactlyTheValuesTheChecksRefuse) {
  struct edge {
    const char* name;
    int v, k;
    float x;
    const char* refusal;  // start of the detail line; nullptr: the load goes on
  };
  // The smallest subnormal and the largest finite float.
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float huge = std::numeric_limits<float>::max();
  const edge cases[] = {
      {"P at level 1 zero", 1, 1, 0.0f, "bad value: variable P"},
      {"P at level 1 minus zero", 1, 1, -0.0f, "bad value: variable P"},
      {"P at level 1 the smallest positive", 1, 1, tiny, nullptr},
      {"P at level 1 the largest", 1, 1, huge, nullptr},
      {"P at level 1 +infinity", 1, 1, INF, "inf or nan: variable P"},
      {"P above level 1 negative", 1, 2, -5.0f, nullptr},
      {"P above level 1 -largest", 1, 28, -huge, nullptr},
      {"P above level 1 +infinity", 1, 2, INF, "inf or nan: variable P"},
      {"P above level 1 NaN", 1, 9, NaN, "inf or nan: variable P"},
      {"T zero", 2, 4, 0.0f, "bad value: variable T"},
      {"T the smallest positive", 2, 4, tiny, nullptr},
      {"T +infinity", 2, 4, INF, "inf or nan: variable T"},
      {"U just below 10000", 3, 7, 9999.999f, nullptr},
      {"U 10000", 3, 7, 10000.0f, "bad value: variable U"},
      {"U -10000", 3, 7, -10000.0f, "bad value: variable U"},
      {"V just above -10000", 4, 28, -9999.999f, nullptr},
      {"V NaN", 4, 28, NaN, "inf or nan: variable V"},
  };
  for (const edge& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto o = testkit::capture([&] {
      // One row, 17 members. Only member 17 at longitude 40 is set to the edge value.
      load(5, 5, 5, 5, 17, [&](int i, int v, int, int k, int m) {
        if (i == 40 && v == c.v && k == c.k && m == 17) return c.x;
        // The baseline lies between 1 and 2 for every point, so it passes all checks.
        return 1.0f + static_cast<float>(i + 192 * v + 768 * k) / 4096.0f;
      });
    });
    if (c.refusal == nullptr) {
      // When the load goes on, no exit happens and nothing is written to stderr.
      EXPECT_FALSE(o.status.has_value());
      EXPECT_EQ(o.err, "");
    } else {
      EXPECT_EQ(o.status, 2);
      // Only the file-name line and the start of the detail line are compared.
      EXPECT_EQ(o.err.substr(0, bfile().size() + 3 + std::strlen(c.refusal)),
                bfile() + ": \n" + c.refusal);
    }
  }
}

// in holds the file layout. out is member-fastest, with the variable slowest.
TEST_F(grid_model_test, TransposeTurnsFileLayoutIntoMemberFastestLayout) {
  farray<float, 5> in(192, 4, range(93, 94), 28, 3), out(3, range(93, 94), 28, 192, 4);
  for (int m = 1; m <= 3; ++m)
    for (int k = 1; k <= 28; ++k)
      for (int j = 93; j <= 94; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= 192; ++i) in(i, v, j, k, m) = code_value(i, v, j, k, m);
  grid_model::transpose_grid(in, out, 93, 94, 3);
  // Member fastest: the three members of one value are neighbours in storage.
  const float* p = &out(1, 94, 5, 77, 3);
  EXPECT_EQ(p[0], code_value(77, 3, 94, 5, 1));
  EXPECT_EQ(p[1], code_value(77, 3, 94, 5, 2));
  EXPECT_EQ(p[2], code_value(77, 3, 94, 5, 3));
  EXPECT_EQ(out(3, 93, 28, 192, 4), code_value(192, 4, 93, 28, 3));
  // The first stored element is (m 1, row 93, level 1, lon 1, P).
  EXPECT_EQ(out.data()[0], code_value(1, 1, 93, 1, 1));
}

// ---------------------------------------------------------------- value checks

struct check_case {
  // One value check at level z: the (member, variable, value) entries written, the expected error
  // type and variable, and the expected bad value.
  const char* name;
  int z;
  std::vector<std::tuple<int, int, float>> set;  // (member, variable, value)
  int errtype, var;
  double badval;  // -777 when it must stay untouched
};

TEST_F(grid_model_test, ValueCheckOrderAndPrecedence) {
  using grid_model::BAD_VALUE;
  using grid_model::INF_OR_NAN;
  using grid_model::NONE;
  // The cases show that a NaN anywhere in a variable's members comes before a range failure in it.
  // Variables are checked P, T, U, V. A wind's bad value is reported as its magnitude, and P is
  // sign-checked only at level 1.
  const check_case cases[] = {
      {"all sound", 1, {}, NONE, 0, -777},
      {"NaN in a later member beats an earlier bad value", 4, {{3, 2, -1.0f}, {5, 2, NaN}},
       INF_OR_NAN, 2, -777},
      {"P sign tested at level 1 only", 3, {{2, 1, -5.0f}}, NONE, 0, -777},
      {"P not positive at level 1", 1, {{2, 1, -5.0f}}, BAD_VALUE, 1, -5.0},
      {"P NaN at any level", 3, {{4, 1, NaN}}, INF_OR_NAN, 1, -777},
      {"P +inf passes", 1, {{1, 1, INF}}, NONE, 0, -777},
      {"P -inf at level 1", 1, {{1, 1, -INF}}, BAD_VALUE, 1, -INFINITY},
      {"P before T", 1, {{5, 1, 0.0f}, {1, 2, NaN}}, BAD_VALUE, 1, 0.0},
      {"T first bad member", 9, {{4, 2, -2.0f}, {2, 2, -1.0f}}, BAD_VALUE, 2, -1.0},
      {"T +inf passes", 9, {{3, 2, INF}}, NONE, 0, -777},
      {"T -inf", 9, {{3, 2, -INF}}, BAD_VALUE, 2, -INFINITY},
      {"U of magnitude 10000", 2, {{1, 3, -10000.0f}}, BAD_VALUE, 3, 10000.0},
      {"U just below", 2, {{1, 3, -9999.99f}}, NONE, 0, -777},
      {"U -inf gives its magnitude", 2, {{1, 3, -INF}}, BAD_VALUE, 3, INFINITY},
      {"V +inf", 2, {{5, 4, INF}}, BAD_VALUE, 4, INFINITY},
      {"U before V", 2, {{5, 4, NaN}, {5, 3, 12000.0f}}, BAD_VALUE, 3, 12000.0},
      {"T before U", 2, {{1, 3, NaN}, {5, 2, -0.0f}}, BAD_VALUE, 2, 0.0},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    // Five members, rows 7..8. The fill of 1.0 passes every check, so only the set values can
    // fail.
    farray<float, 5> g(5, range(7, 8), 28, 192, 4);
    g.fill(1.0f);
    for (auto [m, v, val] : c.set) g(m, 8, c.z, 33, v) = val;
    int errtype = -1, var = -1;
    double badval = -777;
    // Checks the members of longitude 33, row 8, level z. badval stays -777 unless a range check
    // fails.
    grid_model::check_grid_at(g, 5, 7, 8, {33, 8, c.z}, errtype, var, badval);
    EXPECT_EQ(errtype, c.errtype);
    EXPECT_EQ(var, c.var);
    EXPECT_EQ(badval, c.badval);
  }
}

// ---------------------------------------------------------------- nature-run grid

TEST_F(grid_model_test, NatureGridMustHoldExactlyTheStripAndOneMember) {
  // Model rows 10..41, assimilation rows 12..40. The nature grid must cover the model rows exactly
  // and hold one member.
  grid_setup::set_model_grid_boundary(10, 41, 12, 40);
  const std::string tfile = dir.file("truth");
  auto header_only = [&](int south, int north, int nsol) {
    header h;
    h.tag = "true";
    h.south = south;
    h.north = north;
    h.psouth = south;
    h.pnorth = north;
    h.nsol = nsol;
    std::ofstream out(tfile, std::ios::binary | std::ios::trunc);
    put_record(out, header_bytes(h));
  };
  // Rows 10..40 miss row 41, so the latitude boundaries do not match.
  header_only(10, 40, 1);
  auto o = testkit::capture([&] { grid_model::read_nature_grid("true", tfile, 0); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "read_nature_grid: bad strip boundary: isouth: 10 south: 10 inorth: 40 north: 41 "
            "psouth: 10 pnorth: 40\nprog: " +
                tfile + ": latitude boundary mismatch\n");

  // The rows match, but two members are refused.
  header_only(10, 41, 2);
  o = testkit::capture([&] { grid_model::read_nature_grid("true", tfile, 0); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: " + tfile + ": contains more than one solution\n");
}

TEST_F(grid_model_test, NatureGridWithOtherAssimilationRowsIsReadAndServed) {
  // Background rows 10..12. The nature file below names only row 11 as its assimilation row and is
  // still accepted.
  load(10, 12, 10, 12, 2);
  header h;
  h.tag = "true";
  h.south = 10;
  h.north = 12;
  h.psouth = h.pnorth = 11;
  write_grid_file(dir.file("truth"), h,
                  [](int i, int v, int j, int k, int) { return code_value(i, v, j, k, 5); });
  grid_model::read_nature_grid("true", dir.file("truth"), 0);
  farray<int, 1> iz(2);
  iz(1) = 1;
  iz(2) = 28;
  farray<double, 1> x(2);
  // The level comes from iz for each element; the level in loc is not used.
  grid_model::copy_grid_z({100, 12, 0}, iz, x, 2, "nature");
  EXPECT_EQ(x(1), code_value(100, 2, 12, 1, 5));
  EXPECT_EQ(x(2), code_value(100, 2, 12, 28, 5));
  // Any name beginning with "na" is the nature run.
  EXPECT_EQ(point({3, 10, 7}, 4, "nax", 3),
            std::vector<double>(3, code_value(3, 4, 10, 7, 5)));
}

// ---------------------------------------------------------------- patch extraction

// The patch of loc computed here from the rules of the patch layout: rows
// reflected at the poles with the longitude moved half a circle (winds
// negated), longitudes taken modulo 192, each column's window from its row's
// radius rad[row].
struct expected_patch {
  // Element-major, member-minor, like x(m, j) of copy_from_ensemble.
  std::vector<float> value;  // value[(j - 1) * nsol + (m - 1)]
  std::vector<int> type;
};

// Columns run dy fastest within dx. Each column holds P at level 1, then T, U and V over the
// window zlo..zhi, so a whole column has 1 + 3 × 28 = 85 elements.
expected_patch expect_patch(const patch_index& loc, int xr, int yr, int nsol,
                            const std::function<int(int row)>& rad) {
  expected_patch e;
  for (int dx = -xr; dx <= xr; ++dx)
    for (int dy = -yr; dy <= yr; ++dy) {
      int row = loc.y + dy, lon = loc.x + dx;
      float sign = 1.0f;
      if (row < 1 || row > 94) {
        // Row 0 becomes 1 and row -1 becomes 2; row 95 becomes 94 and row 96 becomes 93.
        row = row < 1 ? 1 - row : 189 - row;
        lon += 96;
        sign = -1.0f;
      }
      // Wraps into 1..192: longitude 0 becomes 192 and 193 becomes 1.
      lon = ((lon - 1) % 192 + 192) % 192 + 1;
      // The window is cut to levels 1..28. Level 2 with radius 3 gives levels 1..5.
      const int zlo = std::max(loc.z - rad(row), 1), zhi = std::min(loc.z + rad(row), 28);
      auto add = [&](int v, int k, float s) {
        for (int m = 1; m <= nsol; ++m) e.value.push_back(s * code_value(lon, v, row, k, m));
        e.type.insert(e.type.end(), nsol, v);
      };
      add(1, 1, 1.0f);
      for (int k = zlo; k <= zhi; ++k) add(2, k, 1.0f);
      for (int k = zlo; k <= zhi; ++k) add(3, k, sign);
      for (int k = zlo; k <= zhi; ++k) add(4, k, sign);
    }
  return e;
}

struct patch_case {
  const char* name;
  int south, north;
  patch_index loc;
  int xr, yr;
};

TEST_F(grid_model_test, PatchAtThePolesAndAcrossTheSeamWithVaryingVerticalRadii) {
  const patch_case cases[] = {
      {"south pole row, seam to the west", 1, 6, {1, 1, 2}, 2, 3},
      {"north pole row, seam to the east", 89, 94, {191, 94, 27}, 3, 2},
      {"inside the strip", 20, 30, {96, 25, 14}, 1, 4},
  };
  for (const patch_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const int nsol = 3;
    // The background covers south..north, with the point's row as the only assimilation row.
    load(c.south, c.north, c.loc.y, c.loc.y, nsol);
    grid_setup::set_patch_radius(c.xr, c.yr);
    // A different vertical radius in every row: 0, 1, 2, ... repeating up to 28.
    auto rad = [](int row) { return row % 5 == 0 ? 28 : row % 4; };
    // zrad is indexed (level, row). Every level of a row gets that row's radius, and a reflected
    // row uses its own.
    farray<int, 2>& zrad = grid_setup::zrad_for_testing();
    for (int j = 1; j <= 94; ++j)
      for (int k = 1; k <= 28; ++k) zrad(k, j) = rad(j);

    const expected_patch e = expect_patch(c.loc, c.xr, c.yr, nsol, rad);
    const int n = static_cast<int>(e.type.size()) / nsol;
    // patchsize must count the same elements as the rules give.
    ASSERT_EQ(grid_indexing::patchsize(c.loc), n);
    // Two elements beyond the patch must keep their contents.
    farray<double, 2> x(nsol, n + 2);
    farray<int, 2> t(nsol, n + 2);
    x.fill(-777.0);
    t.fill(-7);
    grid_model::copy_from_ensemble(c.loc, x, nsol, n + 2, t);
    long wrong = 0;
    for (int j = 1; j <= n; ++j)
      for (int m = 1; m <= nsol; ++m) {
        const std::size_t at = static_cast<std::size_t>((j - 1) * nsol + (m - 1));
        wrong += x(m, j) != static_cast<double>(e.value[at]) || t(m, j) != e.type[at];
      }
    EXPECT_EQ(wrong, 0);
    for (int m = 1; m <= nsol; ++m) {
      EXPECT_EQ(x(m, n + 1), -777.0);
      EXPECT_EQ(t(m, n + 2), -7);
    }

    // The mean patch: code_value's members have the middle one as their mean.
    farray<double, 1> xm(n);
    farray<int, 1> tm(n);
    fview<int, 1> tv = tm.view();
    // The type array is passed by pointer.
    grid_model::copy_from_mean(c.loc, xm, n, &tv);
    wrong = 0;
    for (int j = 1; j <= n; ++j) {
      // The mean equals member 2 of code_value, the element at offset 1.
      const std::size_t at = static_cast<std::size_t>((j - 1) * nsol + 1);
      wrong += xm(j) != static_cast<double>(e.value[at]) || tm(j) != e.type[at];
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(grid_model_test, PatchSpotChecksAtTheSouthPole) {
  // Radii 1 and 1, whole columns: the 9 columns of (1, 1, 5) in order.
  load(1, 3, 1, 2, 2);
  grid_setup::set_patch_radius(1, 1);
  farray<double, 2> x(2, 9 * 85);
  farray<int, 2> t(2, 9 * 85);
  grid_model::copy_from_ensemble({1, 1, 5}, x, 2, 9 * 85, t);
  // Column 1 is (dx, dy) = (-1, -1): over the pole to row 1, longitude 192 + 96 - 192 = 96.
  EXPECT_EQ(x(1, 1), code_value(96, 1, 1, 1, 1));
  // Element 1 + 28 + 4 is U at level 4: after P and 28 T levels.
  EXPECT_EQ(x(2, 1 + 28 + 4), -code_value(96, 3, 1, 4, 2));  // U at level 4, negated
  // Element 1 + 10 is T at level 10.
  EXPECT_EQ(x(2, 1 + 10), code_value(96, 2, 1, 10, 2));  // T keeps its sign
  // Column 2 is (-1, 0): longitude 192, row 1, not over the pole.
  EXPECT_EQ(x(1, 85 + 1 + 56 + 28), code_value(192, 4, 1, 28, 1));
  // Column 5 is the centre; column 9 is (1, 1): longitude 2, row 2.
  EXPECT_EQ(x(2, 4 * 85 + 1), code_value(1, 1, 1, 1, 2));
  // The last element of column 9 is V at level 28.
  EXPECT_EQ(x(1, 8 * 85 + 85), code_value(2, 4, 2, 28, 1));
}

TEST_F(grid_model_test, DefaultPatchHoldsTheCentreSurfacePressureAtElement2041) {
  // Row 23 with rows 20..26 loaded.
  load(20, 26, 23, 23, 3);
  const patch_index loc{50, 23, 9};
  // 4165 = 49 × 85: 7 × 7 whole columns.
  ASSERT_EQ(grid_indexing::patchsize(loc), 4165);
  farray<double, 2> x(3, 4165);
  farray<int, 2> t(3, 4165);
  grid_model::copy_from_ensemble(loc, x, 3, 4165, t);
  for (int m = 1; m <= 3; ++m) {
    // The centre column is the 25th of 49 and starts at 24 × 85 + 1 = 2041.
    EXPECT_EQ(x(m, 2041), code_value(50, 1, 23, 1, m));
    EXPECT_EQ(t(m, 2041), grid_types::PRES_TYPE);
    // The last column is (dx, dy) = (3, 3): longitude 53, row 26, ending with V at level 28.
    EXPECT_EQ(x(m, 4165), code_value(53, 4, 26, 28, m));
  }
}

TEST_F(grid_model_test, PatchReachingBeyondTheBackgroundStripIsRefused) {
  // Background rows 10..20. A patch at row 12 reaches row 9, three rows south.
  load(10, 20, 12, 18, 2);
  farray<double, 2> x(2, 4165);
  farray<int, 2> t(2, 4165);
  auto o = testkit::capture([&] { grid_model::copy_from_ensemble({5, 12, 1}, x, 2, 4165, t); });
  // Status 3, and the message names the row needed.
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err,
            "prog: copy_from: the patch of point (5, 12, 1) needs row 9, outside the background "
            "strip 10..20\n");
}

// ---------------------------------------------------------------- write-back

// Member m's element c of a column written back: distinct, exact in 32 bits.
double column_value(int m, int c, double base) { return base + 100.0 * m + c; }

// z is the point's level, radius the vertical radius set for it, and nc the column length passed.
struct writeback_case {
  const char* name;
  int z, radius, nc;
  // (level, variable, column element) written; every other value keeps the baseline.
  std::vector<std::tuple<int, int, int>> written;
};

// The cases show what is written. A whole column writes every level. A partial window writes only
// the point's level, plus P when that level is 1.
TEST_F(grid_model_test, WriteBackOfWholeAndPartialWindows) {
  std::vector<std::tuple<int, int, int>> whole;
  for (int k = 1; k <= 28; ++k) {
    whole.emplace_back(k, 1, 1);
    // P is one value per column, stored as element 1 for every level, so reading P at any level
    // gives element 1.
    whole.emplace_back(k, 2, 1 + k);
    whole.emplace_back(k, 3, 29 + k);
    whole.emplace_back(k, 4, 57 + k);
  }
  // Radius 2 at level 1 is levels 1..3, nc = 1 + 3 × 3 = 10. Level 1 is T 2, U 5, V 8, and P's
  // element 1 serves all levels.
  std::vector<std::tuple<int, int, int>> level1 = {{1, 2, 2}, {1, 3, 5}, {1, 4, 8}};
  for (int k = 1; k <= 28; ++k) level1.emplace_back(k, 1, 1);
  // Radius 2 at level 10 is levels 8..12, nc = 16: the third level gives T 4, U 9, V 14. The
  // 20-element case shows the layout follows the radius, not nc.
  const writeback_case cases[] = {
      {"whole column at level 15", 15, 28, 85, whole},
      {"radius 2 at level 10", 10, 2, 16, {{10, 2, 4}, {10, 3, 9}, {10, 4, 14}}},
      {"radius 2 at level 1", 1, 2, 10, level1},
      {"partial window with a longer column", 10, 2, 20, {{10, 2, 4}, {10, 3, 9}, {10, 4, 14}}},
      {"radius 0 at level 28", 28, 0, 4, {{28, 2, 2}, {28, 3, 3}, {28, 4, 4}}},
  };
  for (const writeback_case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // A mean file is named, so the analysis mean exists to be written.
    load(30, 32, 31, 31, 2, code_value, dir.file("mean"));
    const patch_index loc{192, 31, c.z};
    // Baseline: a whole column written with the initial radii.
    farray<double, 2> base(2, 85);
    for (int m = 1; m <= 2; ++m)
      for (int e = 1; e <= 85; ++e) base(m, e) = column_value(m, e, 1000.0);
    // Writes the baseline as whole columns under the initial radii, before zrad is narrowed below.
    grid_model::copy_to_analysis(loc, 85, 2, base);

    // Only the point's level in row 31 gets the new radius.
    grid_setup::zrad_for_testing()(c.z, 31) = c.radius;
    farray<double, 2> center(2, c.nc);
    for (int m = 1; m <= 2; ++m)
      for (int e = 1; e <= c.nc; ++e) center(m, e) = column_value(m, e, 5000.0);
    grid_model::copy_to_analysis(loc, c.nc, 2, center);
    farray<double, 1> cmean(c.nc);
    for (int e = 1; e <= c.nc; ++e) cmean(e) = column_value(0, e, 9000.0);
    grid_model::copy_to_mean(loc, c.nc, cmean);

    long wrong = 0;
    for (int k = 1; k <= 28; ++k)
      for (int v = 1; v <= 4; ++v) {
        int element = 0;
        for (auto [kk, vv, e] : c.written)
          if (kk == k && vv == v) element = e;
        // Baseline element of (k, v) in a whole column.
        const int b = v == 1 ? 1 : 1 + 28 * (v - 2) + k;
        const std::vector<double> got = point({192, 31, k}, v, "analysis", 2);
        for (int m = 1; m <= 2; ++m)
          wrong += got[m - 1] != (element ? column_value(m, element, 5000.0)
                                          : column_value(m, b, 1000.0));
        // The mean holds only what was written to it (nothing before).
        const double mean = point({192, 31, k}, v, "amean", 1)[0];
        if (element) wrong += mean != column_value(0, element, 9000.0);
      }
    EXPECT_EQ(wrong, 0);
  }
}

TEST_F(grid_model_test, WriteBackCheckSeesTheNarrowedValuesAtThePointsLevel) {
  load(30, 32, 31, 31, 2);
  const patch_index loc{7, 31, 15};
  // Values between 110 and 295, all sound, so the first check finds nothing.
  farray<double, 2> center(2, 85);
  for (int m = 1; m <= 2; ++m)
    for (int e = 1; e <= 85; ++e) center(m, e) = column_value(m, e, 10.0);
  int error = -1, var = -1;
  double badval = -777;
  // error, var and badval are optional outputs. A check that finds nothing leaves badval as it
  // was.
  grid_model::copy_to_analysis(loc, 85, 2, center, &error, &var, &badval);
  EXPECT_EQ(error, grid_model::NONE);
  EXPECT_EQ(var, 0);
  EXPECT_EQ(badval, -777);

  // A bad temperature at another level does not count; 1e39 becomes +inf in
  // 32 bits (passes); 9999.9999 becomes 10000 (fails as a wind).
  center(2, 1 + 16) = -3.0;
  // 1e39 is beyond float, becomes +infinity when narrowed, and passes as a T value.
  center(1, 1 + 15) = 1e39;
  // U at level 15: 9999.9999 narrows to 10000, which fails the wind check with var 3.
  center(2, 29 + 15) = 9999.9999;
  grid_model::copy_to_analysis(loc, 85, 2, center, &error, &var, &badval);
  EXPECT_EQ(error, grid_model::BAD_VALUE);
  EXPECT_EQ(var, 3);
  EXPECT_EQ(badval, 10000.0);

  // T is checked before U, so this -3 is reported instead of the U value.
  center(2, 1 + 15) = -3.0;
  grid_model::copy_to_analysis(loc, 85, 2, center, &error, nullptr, &badval);
  EXPECT_EQ(error, grid_model::BAD_VALUE);
  EXPECT_EQ(badval, -3.0);

  // Without error and var no check runs: badval stays.
  badval = -777;
  // With neither error nor var given, no check runs, yet the values are still written.
  grid_model::copy_to_analysis(loc, 85, 2, center, nullptr, nullptr, &badval);
  EXPECT_EQ(badval, -777);
  EXPECT_EQ(point({7, 31, 15}, 2, "analysis", 2)[1], -3.0);

  // var alone asks for the check too (badval alone does not).
  var = -1;
  // Passing var alone is enough to run the check, which reports T.
  grid_model::copy_to_analysis(loc, 85, 2, center, nullptr, &var, nullptr);
  EXPECT_EQ(var, 2);
}

TEST_F(grid_model_test, WriteBackOutsideTheStripIsRefused) {
  load(30, 32, 31, 31, 2);
  farray<double, 2> center(2, 85);
  center.fill(1.0);
  // Row 30 is in the background but outside the assimilation row 31, and ends with status 3.
  auto o = testkit::capture([&] { grid_model::copy_to_analysis({5, 30, 1}, 85, 2, center); });
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "prog: copy_to: bad latitude index\n");
  // Longitude 193 is past 192.
  o = testkit::capture([&] { grid_model::copy_to_analysis({193, 31, 1}, 85, 2, center); });
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "prog: copy_to: bad longitude index\n");
}

TEST_F(grid_model_test, WholeColumnOfTheWrongHeightAborts) {
  load(30, 32, 31, 31, 2);
  // 86 elements do not fit the 85 of a whole column, and the process dies with the message.
  farray<double, 2> center(2, 86);
  center.fill(1.0);
  EXPECT_DEATH(grid_model::copy_to_analysis({5, 31, 1}, 86, 2, center),
               "prog: copy_to: center indexing botched\n");
}

// ---------------------------------------------------------------- output

TEST_F(grid_model_test, FinishWritesTheAnalysisAndTheMeanOnlyWhenNamed) {
  // amean says whether the analysis mean exists; mean_written says whether a mean file appears.
  struct files {
    std::string mfile, dfile;
    bool amean, mean_written;
  };
  // The cases show that naming a diagnostics file or a mean file keeps an analysis mean. Only a
  // mean file is written out.
  const files cases[] = {
      {"", "diag", true, false}, {"MEAN", "", true, true}, {"", "", false, false}};
  for (const files& c : cases) {
    SCOPED_TRACE(c.mfile + "/" + c.dfile);
    reset();
    const std::string mfile = c.mfile.empty() ? "" : dir.file(c.mfile);
    // Removes a mean file left by an earlier case in the same directory.
    std::filesystem::remove(dir.file("MEAN"));
    load(40, 44, 41, 43, 2, code_value, mfile, c.dfile);
    // Fill the strip with the background itself, column by column.
    farray<double, 2> center(2, 85);
    farray<double, 1> cmean(85);
    for (int j = 41; j <= 43; ++j)
      for (int i = 1; i <= 192; ++i) {
        for (int e = 1; e <= 85; ++e) {
          // Element e maps to variable and level: e = 1 is P at level 1, and e = 31 is U at level
          // 2.
          const int v = e == 1 ? 1 : 2 + (e - 2) / 28, k = e == 1 ? 1 : 1 + (e - 2) % 28;
          for (int m = 1; m <= 2; ++m) center(m, e) = code_value(i, v, j, k, m);
          cmean(e) = code_value(i, v, j, k, 2);
        }
        // At level 28 these whole columns fill every level of the assimilation rows 41..43.
        grid_model::copy_to_analysis({i, j, 28}, 85, 2, center);
        grid_model::copy_to_mean({i, j, 28}, 85, cmean);
      }
    if (c.amean) {
      EXPECT_EQ(point({9, 42, 3}, 3, "amean", 1)[0], code_value(9, 3, 42, 3, 2));
    } else {
      EXPECT_DEATH(point({9, 42, 3}, 3, "amean", 1), "copy_grid_point: no analysis mean");
    }
    // model_grid_fini writes the analysis file, and the mean file when one is named.
    grid_model::model_grid_fini();

    int s, n, ps, pn, nsol, na, seq;
    // The analysis header names the assimilation rows 41..43, not the background rows 40..44.
    grid_io::read_grid_header(afile(), "aout", s, n, ps, pn, nsol, na, seq);
    EXPECT_EQ(s, 41);
    EXPECT_EQ(n, 43);
    EXPECT_EQ(ps, 41);
    EXPECT_EQ(pn, 43);
    EXPECT_EQ(nsol, 2);
    farray<float, 5> g(192, 4, range(41, 43), 28, 2);
    grid_io::read_model_grid(g, 41, 43, 2);
    long wrong = 0;
    for (int m = 1; m <= 2; ++m)
      for (int k = 1; k <= 28; ++k)
        for (int j = 41; j <= 43; ++j)
          for (int v = 1; v <= 4; ++v)
            for (int i = 1; i <= 192; ++i)
              wrong += bits(g(i, v, j, k, m)) !=
                       bits(v == 1 ? code_value(i, 1, j, 1, m) : code_value(i, v, j, k, m));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(std::filesystem::exists(dir.file("MEAN")), c.mean_written);
    if (c.mean_written) {
      // The mean file has tag "mean" and one member, the mean of the two, which is member 2 here.
      grid_io::read_grid_header(mfile, "mean", s, n, ps, pn, nsol, na, seq);
      EXPECT_EQ(nsol, 1);
      farray<float, 5> mg(192, 4, range(41, 43), 28, 1);
      grid_io::read_model_grid(mg, 41, 43, 1);
      EXPECT_EQ(mg(17, 2, 43, 9, 1), code_value(17, 2, 43, 9, 2));
    }
  }
}

TEST_F(grid_model_test, BackgroundReadBackBitForBitThroughTheStore) {
  // Bits that only an exact path keeps: -0 and a subnormal (both pass the checks in U).
  load(50, 52, 50, 52, 2, [](int i, int v, int j, int k, int m) {
    if (i == 3 && v == 3 && j == 51 && k == 4 && m == 2) return -0.0f;
    if (i == 4 && v == 4 && j == 52 && k == 5 && m == 1)
      return std::numeric_limits<float>::denorm_min();
    return code_value(i, v, j, k, m);
  });
  // -0 == +0, so the sign is checked through the float's bits.
  EXPECT_EQ(bits(static_cast<float>(point({3, 51, 4}, 3, "background", 2)[1])), bits(-0.0f));
  EXPECT_EQ(point({4, 52, 5}, 4, "background", 2)[0], std::numeric_limits<float>::denorm_min());
}

// ---------------------------------------------------------------- access by name

TEST_F(grid_model_test, AccessByNameServesMembersAndOneValueSources) {
  // Background rows 60..62; only row 61 is assimilated.
  load(60, 62, 61, 61, 3);
  // A member source fills only the ensemble's elements.
  EXPECT_EQ(point({11, 62, 4}, 2, "bazooka", 5),
            (std::vector<double>{code_value(11, 2, 62, 4, 1), code_value(11, 2, 62, 4, 2),
                                 code_value(11, 2, 62, 4, 3), -777.0, -777.0}));
  EXPECT_EQ(point({11, 62, 4}, 2, "bmean", 4), std::vector<double>(4, code_value(11, 2, 62, 4, 2)));
  // Each member at its own level.
  farray<int, 1> iz(3);
  iz(1) = 28;
  iz(2) = 1;
  iz(3) = 13;
  farray<double, 1> x(3);
  // Row 60 lies outside the assimilation rows but is served from the background. Level 99 in loc
  // is not used, because iz gives the levels.
  grid_model::copy_grid_z({192, 60, 99}, iz, x, 3, "background");
  EXPECT_EQ(x(1), code_value(192, 3, 60, 28, 1));
  EXPECT_EQ(x(2), code_value(192, 3, 60, 1, 2));
  EXPECT_EQ(x(3), code_value(192, 3, 60, 13, 3));
  // The mean at each element's own level; element 2 is level 1.
  grid_model::copy_grid_z({192, 60, 99}, iz, x, 3, "bmean");
  EXPECT_EQ(x(1), code_value(192, 3, 60, 28, 2));
  EXPECT_EQ(x(3), code_value(192, 3, 60, 13, 2));
}

TEST_F(grid_model_test, AccessByNameRefusals) {
  load(1, 2, 1, 2, 2);
  // Row 3 lies outside the loaded rows 1..2. The message is padded with blanks to 80 characters.
  const std::string msg = "copy_grid_point: bad index for background: loc:    5   3   1";
  // The message is exactly 80 characters.
  EXPECT_DEATH(point({5, 3, 1}, 1, "background", 2), "prog: " + msg + std::string(20, ' ') + "\n");
  farray<int, 1> iz(2);
  iz(1) = 3;
  iz(2) = 0;
  farray<double, 1> x(2);
  // The level 0 in iz is refused before the missing nature grid is noticed.
  EXPECT_DEATH(grid_model::copy_grid_z({5, 1, 1}, iz, x, 2, "nature"), "copy_grid_z: bad index");
  iz(2) = 4;
  EXPECT_DEATH(grid_model::copy_grid_z({5, 1, 1}, iz, x, 2, "nature"),
               "copy_grid_z: no nature grid");
  // The checks come in a fixed order: the index before the source, the row
  // after it, and no element read beyond the members.
  EXPECT_DEATH(grid_model::copy_grid_z({0, 1, 1}, iz, x, 2, "xx"), "copy_grid_z: bad index");
  iz(1) = 29;
  EXPECT_DEATH(grid_model::copy_grid_z({5, 1, 1}, iz, x, 2, "xx"), "copy_grid_z: bad index");
  iz(1) = 3;
  // A variable number of 5 is refused.
  EXPECT_DEATH(grid_model::copy_grid_z({5, 1, 1}, iz, x, 5, "background"), "copy_grid_z: bad type");
  std::string row_msg = "copy_grid_z: bad index for bmean: loc:    5   3   7";
  row_msg.resize(80, ' ');
  EXPECT_DEATH(grid_model::copy_grid_z({5, 3, 7}, iz, x, 2, "bmean"), "prog: " + row_msg + "\n");
  farray<double, 1> x1(1);
  // iz has two elements and x only one.
  EXPECT_DEATH(grid_model::copy_grid_z({5, 1, 1}, iz, x1, 2, "background"),
               "copy_grid_z: array size mismatch");
  farray<int, 1> iz3(3);
  iz3.fill(1);
  farray<double, 1> x3(3);
  // Three elements ask for more than the 2 members of the background.
  EXPECT_DEATH(grid_model::copy_grid_z({5, 1, 1}, iz3, x3, 2, "background"),
               "copy_grid_z: more elements than members");
  // A one-value source serves any number of elements.
  iz3(2) = 28;
  grid_model::copy_grid_z({5, 1, 1}, iz3, x3, 2, "bmean");
  // The expected mean of the two members at level k, longitude 5, row 1, T.
  const auto mean_at = [](int k) { return code_value(5, 2, 1, k, 1) / 2 + code_value(5, 2, 1, k, 2) / 2; };
  EXPECT_EQ(x3(1), mean_at(1));
  EXPECT_EQ(x3(2), mean_at(28));
  EXPECT_EQ(x3(3), mean_at(1));
  EXPECT_DEATH(point({5, 1, 1}, 5, "background", 2), "copy_grid_point: bad type");
  EXPECT_DEATH(point({5, 1, 1}, 1, "xx", 2), "copy_grid_point: unknown source");
  // Level 29 is past 28.
  EXPECT_DEATH(point({5, 1, 29}, 1, "bmean", 2), "copy_grid_point: bad index\n");
}

}  // namespace
