// sigbuild's conversion step in-process: per-member references, the mean
// file, header date words and the progress lines.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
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

// Each test starts from initialised spectral tables and ends by resetting the assim_vars, sigbuild
// and grid_io modules, so file names or verbosity set by one test do not carry into the next.
class Convert : public testing::Test {
 protected:
  // The spectral set-up must come first, because standard_grid and the conversion both transform
  // between coefficients and grid.
  void SetUp() override { spectral::spectral_code_init(); }
  void TearDown() override {
    da::assim_vars::reset_for_testing();
    sb::reset_for_testing();
    da::grid_io::reset_for_testing();
  }

  // Members made from coefficients of seeds 11, 12, ... in one global file.
  void members(int nsol) {
    // Member n's coefficients are kept in coeffs[n - 1], so a test can compare each output file
    // with the state it was made from.
    std::vector<spectral::physical_grid> grids;
    for (int n = 1; n <= nsol; ++n) {
      coeffs.push_back(fx::state_coeffs(10 + n));
      grids.push_back(fx::standard_grid(coeffs.back()));
    }
    // All members go into one global grid file in energy units; the conversion reads this file
    // through phys_grid_fn.
    fx::write_global(dir.file("g"), fx::energy_members(grids));
    sb::settings_t& s = sb::settings_for_testing();
    s.phys_grid_fn = dir.file("g");
    // The %n in the template stands for the member number: the tests read the outputs back as
    // out1, out2 and so on.
    s.sigma_out_fn = dir.file("out%n");
  }

  // Reference n: coefficients of seed 200 + n, a header marked with n.
  spectral::sigma_coeffs reference(const std::string& name, int n) {
    spectral::sigma_header h = fx::ref_header();
    // ext232[0] carries n, so a test can tell which reference's header ended up in an output file.
    h.ext232[0] = static_cast<float>(n);
    spectral::sigma_coeffs c = fx::state_coeffs(200 + n);
    spectral::write_sigma_file(dir.file(name), h, c);
    // The returned coefficients let tests check the fields that the conversion copies from the
    // reference rather than takes from the member.
    return c;
  }

  spectral::sigma_coeffs read(const std::string& name, spectral::sigma_header& h) {
    // The storage must be made first; read_sigma_file then fills the header through h and the
    // coefficients through the pointer.
    spectral::sigma_coeffs c = spectral::make_sigma_coeffs();
    spectral::read_sigma_file(dir.file(name), h, &c);
    return c;
  }

  // Every fixture file lives in this temporary directory, and dir.file gives a path inside it.
  testkit::tmpdir dir;
  std::vector<spectral::sigma_coeffs> coeffs;
};

// These fields are taken from the reference file rather than from the member grid: field 1 and a
// sample of fields 87..170. The tests expect them to equal the reference's values after rounding
// to float.
const int copied_fields[] = {1, 87, 101, 114, 115, 130, 142, 143, 170};

TEST_F(Convert, PerMemberReferencesAndTheMeanFile) {
  members(3);
  std::vector<spectral::sigma_coeffs> refs;
  for (int n = 1; n <= 3; ++n) refs.push_back(reference("ref" + std::to_string(n), n));
  sb::settings_for_testing().mean_sigma_fn = dir.file("mean");

  // The date 2001041506 becomes idate {6, 4, 15, 2001}, that is hour, month, day and year. The
  // template ref%n gives each member its own reference file.
  const auto o = testkit::capture([&] { sb::convert_to_sigma("2001041506", 3, dir.file("ref%n")); });
  ASSERT_EQ(o.status, std::nullopt) << o.err;
  // At default verbosity only the output family and the mean file are reported, with no line for
  // each member file.
  EXPECT_EQ(o.out, "sigbuild: output family: " + dir.file("out%n") + "\nsigbuild: writing " +
                       dir.file("mean") + "\n");

  spectral::sigma_header h;
  for (int n = 1; n <= 3; ++n) {
    const auto got = read("out" + std::to_string(n), h);
    const auto& want = coeffs[static_cast<std::size_t>(n - 1)];
    const auto& ref = refs[static_cast<std::size_t>(n - 1)];
    EXPECT_EQ(h.ext232[0], static_cast<float>(n)) << "header of its own reference";
    // The forecast hour is written as 0, although the reference header held 6.
    EXPECT_EQ(h.fhour4, 0.0f);
    EXPECT_EQ(h.idate, (std::array<int, 4>{6, 4, 15, 2001}));
    // Fields 2..86 come from the member grid, so they pass through grid space and back; the test
    // allows an error of 2e-6 of the field's largest value.
    for (int f = 2; f <= 86; ++f)
      EXPECT_LE(fx::field_diff(got, want, f), 2e-6 * fx::field_max(want, f)) << n << ' ' << f;
    // Index 2016 is the last coefficient: with 0 <= l <= n <= 62 there are 63 x 64 / 2 = 2016
    // pairs. Only the real part, second index 1, is checked here.
    for (int f : copied_fields)
      for (int i : {1, 2, 500, 2016})
        EXPECT_EQ(got(i, 1, f), fx::as_stored(ref(i, 1, f))) << n << ' ' << f;
  }

  const auto mean = read("mean", h);
  // The mean file takes the header of the last reference, here reference 3.
  EXPECT_EQ(h.ext232[0], 3.0f) << "header of the last reference";
  EXPECT_EQ(h.idate, (std::array<int, 4>{6, 4, 15, 2001}));
  // The expected mean of the analysed fields is the average of the members' own coefficients in
  // double precision, over both parts.
  spectral::sigma_coeffs avg = spectral::make_sigma_coeffs();
  for (int f = 2; f <= 86; ++f) {
    for (int hh = 1; hh <= 2; ++hh)
      for (int i = 1; i <= spectral::NCOEF; ++i)
        avg(i, hh, f) = (coeffs[0](i, hh, f) + coeffs[1](i, hh, f) + coeffs[2](i, hh, f)) / 3.0;
    EXPECT_LE(fx::field_diff(mean, avg, f), 2e-6 * fx::field_max(avg, f)) << f;
  }
  // For copied fields, the mean is the average of the references' float-rounded values, checked to
  // a relative 1e-7.
  for (int f : copied_fields)
    for (int i : {1, 2, 500, 2016})
      for (int hh = 1; hh <= 2; ++hh) {
        double a = 0;
        for (const auto& r : refs) a += fx::as_stored(r(i, hh, f));
        a /= 3.0;
        EXPECT_NEAR(mean(i, hh, f), a, 1e-7 * std::abs(a)) << f;
      }
}

// Sigma interfaces other than the default: evenly spaced, and quadratic.
std::array<float, 29> even_sigma() {
  // The interfaces run from 1 down to 0 in 28 equal steps, so each layer is 1/28 thick.
  std::array<float, 29> si{};
  for (int k = 1; k <= 29; ++k) si[static_cast<std::size_t>(k - 1)] = 1.0f - (k - 1) / 28.0f;
  return si;
}
std::array<float, 29> quadratic_sigma() {
  // Squaring packs the interfaces near the top: layer 28 spans 1/784, about 0.0013, while layer 1
  // spans 1 - (27/28)^2, about 0.070.
  std::array<float, 29> si{};
  for (int k = 1; k <= 29; ++k) {
    const float r = 1.0f - (k - 1) / 28.0f;
    si[static_cast<std::size_t>(k - 1)] = r * r;
  }
  return si;
}

// Standard-unit grids in energy units with the level weights of interfaces si:
// P x sqrt(RD 270), T x sqrt(CP / 270) x w(k), U and V x w(k), with
// w(k) = sqrt(si(k) - si(k+1)) rounded to 32 bits.
da::farray<float, 5> energy_members_for(const std::vector<spectral::physical_grid>& std_grids,
                                    const std::array<float, 29>& si) {
  // pres is sqrt(287.05 x 270), about 278.4, and temp is sqrt(1004.6 / 270), about 1.929.
  const double pres = std::sqrt(287.05 * 270.0), temp = std::sqrt(1004.6 / 270.0);
  const int nsol = static_cast<int>(std_grids.size());
  // The layout is the same as fx::energy_members: (192, 4, 94, 28, nsol).
  da::farray<float, 5> g{da::range(192), da::range(4), da::range(94), da::range(28), da::range(nsol)};
  for (int m = 1; m <= nsol; ++m) {
    const spectral::physical_grid& s = std_grids[static_cast<std::size_t>(m - 1)];
    for (int k = 1; k <= 28; ++k) {
      // The weight is rounded through float before use; for even interfaces, w = sqrt(1/28), about
      // 0.189, at every level.
      const double w = static_cast<float>(std::sqrt(double(si[static_cast<std::size_t>(k - 1)]) -
                                                    double(si[static_cast<std::size_t>(k)])));
      // The scale factors are in slot order P, T, U, V, and P carries no level weight.
      const double factor[4] = {pres, temp * w, w, w};
      for (int j = 1; j <= 94; ++j)
        for (int v = 1; v <= 4; ++v)
          for (int i = 1; i <= 192; ++i)
            g(i, v, j, k, m) = static_cast<float>(s(i, v, j, k) * factor[v - 1]);
    }
  }
  return g;
}

// Per-member references with sigma levels of their own: every member's grid is
// converted back with the weights of the first reference, which sets up the
// run, while each file carries the header of its own reference.
TEST_F(Convert, FirstReferencesLevelWeightsServeEveryMember) {
  // Member 1's reference has even interfaces, member 2's the default ones and member 3's quadratic
  // ones.
  const std::array<float, 29> levels[] = {even_sigma(), spectral::default_header().si,
                                          quadratic_sigma()};
  for (int n = 1; n <= 3; ++n) {
    spectral::sigma_header h = fx::ref_header();
    h.si = levels[n - 1];
    // Each full level sl is set midway between its two interfaces.
    for (int k = 1; k <= 28; ++k) h.sl[static_cast<std::size_t>(k - 1)] = 0.5f * (h.si[k - 1] + h.si[k]);
    spectral::write_sigma_file(dir.file("ref" + std::to_string(n)), h, fx::state_coeffs(200 + n));
  }
  std::vector<spectral::physical_grid> grids;
  for (int n = 1; n <= 3; ++n) {
    coeffs.push_back(fx::state_coeffs(10 + n));
    grids.push_back(fx::standard_grid(coeffs.back()));
  }
  // The grid is weighted with the first reference's interfaces only. Members 2 and 3 come back to
  // their own coefficients only if the conversion uses those same weights for them.
  fx::write_global(dir.file("g"), energy_members_for(grids, levels[0]));
  sb::settings_t& s = sb::settings_for_testing();
  s.phys_grid_fn = dir.file("g");
  s.sigma_out_fn = dir.file("out%n");

  // An empty date is accepted here.
  const auto o = testkit::capture([&] { sb::convert_to_sigma("", 3, dir.file("ref%n")); });
  ASSERT_EQ(o.status, std::nullopt) << o.err;
  for (int n = 1; n <= 3; ++n) {
    spectral::sigma_header h;
    const auto got = read("out" + std::to_string(n), h);
    // Each output keeps its own reference's interfaces, even though the first reference's weights
    // were used for every member.
    EXPECT_EQ(h.si, levels[n - 1]) << "header of reference " << n;
    const auto& want = coeffs[static_cast<std::size_t>(n - 1)];
    for (int f = 2; f <= 86; ++f)
      EXPECT_LE(fx::field_diff(got, want, f), 2e-6 * fx::field_max(want, f)) << n << ' ' << f;
  }
}

TEST_F(Convert, OneReferenceNoMeanAndTheDateWords) {
  members(1);
  const auto ref = reference("ref.sig", 7);
  struct tcase {
    std::string date;
    std::array<int, 4> idate;
  };
  // An empty date and the 9-character 200104150 both leave idate at zero. Ten digits fill it, so
  // 1999123118 gives {18, 12, 31, 1999}.
  for (const tcase& c : {tcase{"", {0, 0, 0, 0}}, tcase{"200104150", {0, 0, 0, 0}},
                         tcase{"1999123118", {18, 12, 31, 1999}}}) {
    // Removing out1 makes each case read a file written by that case.
    std::filesystem::remove(dir.file("out1"));
    const auto o = testkit::capture([&] { sb::convert_to_sigma(c.date, 1, dir.file("ref.sig")); });
    ASSERT_EQ(o.status, std::nullopt) << o.err;
    spectral::sigma_header h;
    const auto got = read("out1", h);
    EXPECT_EQ(h.idate, c.idate) << c.date;
    EXPECT_EQ(h.fhour4, 0.0f);
    // The imaginary part of the last coefficient of field 170 must come from the reference.
    EXPECT_EQ(got(2016, 2, 170), fx::as_stored(ref(2016, 2, 170)));
  }
  // No mean file name: no mean file, and only the family line at verbosity 1.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            3);  // g, ref.sig, out1

  // A date of 10 characters that does not read stops before the file is written.
  std::filesystem::remove(dir.file("out1"));
  // Ten characters that do not read as a date stop the run with status 2 before out1 is written.
  const auto bad = testkit::capture([&] { sb::convert_to_sigma("2001x41506", 1, dir.file("ref.sig")); });
  EXPECT_EQ(bad.status, 2);
  EXPECT_FALSE(std::filesystem::exists(dir.file("out1")));
}

TEST_F(Convert, ProgressLinesByVerbosity) {
  members(1);
  reference("ref.sig", 1);
  // Verbosity 0 silences both streams; verbosity 2 adds a line for each member file written.
  da::assim_vars::set_verbosity(0);
  auto o = testkit::capture([&] { sb::convert_to_sigma("", 1, dir.file("ref.sig")); });
  EXPECT_EQ(o.out + o.err, "");
  da::assim_vars::set_verbosity(2);
  o = testkit::capture([&] { sb::convert_to_sigma("", 1, dir.file("ref.sig")); });
  EXPECT_NE(o.out.find("sigbuild: output family: " + dir.file("out%n") + "\n"), std::string::npos);
  EXPECT_NE(o.out.find("sigbuild: writing " + dir.file("out1") + "\n"), std::string::npos);
}

TEST_F(Convert, LaterReferenceMissingKeepsEarlierMembers) {
  members(2);
  // Only ref1 exists, so member 1 is written before the missing ref2 stops the run with status 2,
  // and out1 stays in place.
  reference("ref1", 1);
  const auto o = testkit::capture([&] { sb::convert_to_sigma("", 2, dir.file("ref%n")); });
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("prog: read_sigma_file: cannot open " + dir.file("ref2") + "\n"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(std::filesystem::exists(dir.file("out1")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out2")));
}

}  // namespace
