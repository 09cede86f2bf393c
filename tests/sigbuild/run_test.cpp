// sigbuild run end to end as a process: members made from known spectral
// coefficients, given as one global grid file, as strips and as perturbation
// files, come back as sigma files.
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "sigbuild/surface.h"
#include "spectral/spectral.h"
#include "tests/sigbuild/fixtures.h"
#include "tests/sigbuild/run_sigbuild.h"
#include "tests/testkit.h"

namespace {

namespace spectral = da::spectral;
namespace surface = da::surface;

class Run : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<testkit::tmpdir>();
    spectral::spectral_code_init();
    ref = new spectral::sigma_coeffs(fx::state_coeffs(100));
    spectral::write_sigma_file(dir->file("ref.sig"), fx::ref_header(), *ref);
    members = new std::vector<spectral::sigma_coeffs>{fx::state_coeffs(1), fx::state_coeffs(2)};
    std::vector<spectral::physical_grid> std_grids;
    for (const auto& c : *members) std_grids.push_back(fx::standard_grid(c));
    const da::farray<float, 5> g = fx::energy_members(std_grids);
    fx::write_global(dir->file("egrid.out"), g);
    fx::write_strip(dir->file("strip1.out"), g, 1, 30);
    fx::write_strip(dir->file("strip2.out"), g, 31, 60);
    fx::write_strip(dir->file("strip3.out"), g, 61, 94);
    fx::write_perturbation(dir->file("pert1"), std_grids[0]);
    fx::write_perturbation(dir->file("pert2"), std_grids[1]);
  }
  static void TearDownTestSuite() {
    dir.reset();
    delete ref;
    delete members;
  }

  static std::string file(const std::string& name) { return dir->file(name); }
  static fx::run_result run(const std::vector<std::string>& args) {
    return fx::run_sigbuild(dir->path().string(), args);
  }

  static std::unique_ptr<testkit::tmpdir> dir;
  static spectral::sigma_coeffs* ref;
  static std::vector<spectral::sigma_coeffs>* members;
};
std::unique_ptr<testkit::tmpdir> Run::dir;
spectral::sigma_coeffs* Run::ref;
std::vector<spectral::sigma_coeffs>* Run::members;

// Fields 2..86 of got equal want within the rounding of 32-bit grids and files
// (about 3e-7 of a field's largest coefficient);
// fields 1 and 87..170 equal the reference's as a sigma file stores them.
void expect_member(const spectral::sigma_coeffs& got, const spectral::sigma_coeffs& want,
                   const spectral::sigma_coeffs& reference, const std::string& what) {
  for (int f = 2; f <= 86; ++f)
    EXPECT_LE(fx::field_diff(got, want, f), 2e-6 * fx::field_max(want, f)) << what << " field " << f;
  for (int f : {1, 87, 100, 114, 115, 142, 143, 170})
    for (int i : {1, 2, 64, 2016})
      for (int h = 1; h <= 2; ++h)
        EXPECT_EQ(got(i, h, f), fx::as_stored(reference(i, h, f))) << what << " field " << f;
}

TEST_F(Run, GlobalGridFileToMemberAndMeanSigmaFiles) {
  surface::surface_analysis s1, s2;
  for (int i = 1; i <= surface::SFC_WORDS; ++i) {
    s1.w(i) = static_cast<float>(i % 7);
    s2.w(i) = 2.0f;
  }
  surface::write_sfcanl(file("sfc1"), s1, 6.0f, "1999010100");
  surface::write_sfcanl(file("sfc2"), s2, 6.0f, "1999010100");

  const fx::run_result r = run({"-f", "ref.sig", "-n", "2", "-d", "2001041506", "-m", "mean.sig",
                                "-s", "out%n.sig", "-S", "sfc", "egrid.out"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Default verbosity 1: the input, output-family and mean lines only.
  EXPECT_EQ(r.err, "sigbuild: input: egrid.out\n");
  EXPECT_EQ(r.out, "sigbuild: output family: out%n.sig\nsigbuild: writing mean.sig\n");

  spectral::sigma_coeffs got = spectral::make_sigma_coeffs();
  spectral::sigma_header h;
  for (int n = 1; n <= 2; ++n) {
    spectral::read_sigma_file(file("out" + std::to_string(n) + ".sig"), h, &got);
    expect_member(got, (*members)[static_cast<std::size_t>(n - 1)], *ref, "member " + std::to_string(n));
    EXPECT_EQ(h.fhour4, 0.0f);
    EXPECT_EQ(h.idate, (std::array<int, 4>{6, 4, 15, 2001}));
    EXPECT_EQ(h.tracers, 3.0f);  // the rest of the header is the reference's
  }
  // The mean: the transform of the member mean, which by linearity is the
  // mean of the members' coefficients; copied fields the references' average.
  spectral::sigma_coeffs avg = spectral::make_sigma_coeffs();
  for (int f = 1; f <= spectral::NFIELDS; ++f)
    for (int hh = 1; hh <= 2; ++hh)
      for (int i = 1; i <= spectral::NCOEF; ++i)
        avg(i, hh, f) = 0.5 * ((*members)[0](i, hh, f) + (*members)[1](i, hh, f));
  spectral::read_sigma_file(file("mean.sig"), h, &got);
  expect_member(got, avg, *ref, "mean");
  EXPECT_EQ(h.idate, (std::array<int, 4>{6, 4, 15, 2001}));

  // The surface step: the members' average, forecast hour 0, the run's date.
  surface::surface_analysis m;
  float fhour = -1;
  surface::date_words idate{};
  surface::read_sfcanl(file("sfc0"), m, fhour, idate);
  EXPECT_EQ(fhour, 0.0f);
  EXPECT_EQ(idate, (surface::date_words{6, 4, 15, 2001}));
  for (int i : {1, 2, 3, 7, 100, surface::SFC_WORDS})
    EXPECT_EQ(m.w(i), (s1.w(i) + 2.0f) / 2.0f) << i;
}

// Strips and perturbation files of the same members give the same files, byte
// for byte, as the global grid file.
TEST_F(Run, StripsAndPerturbationFilesGiveTheSameSigmaFiles) {
  const fx::run_result g = run({"-f", "ref.sig", "-n", "2", "-v", "0", "-m", "gmean.sig", "-s",
                                "g%n.sig", "egrid.out"});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(g.out + g.err, "");
  const fx::run_result s = run({"-f", "ref.sig", "-n", "2", "-p", "3", "-m", "smean.sig", "-s",
                                "s%n.sig", "strip%n.out"});
  ASSERT_EQ(s.status, 0) << s.err;
  const fx::run_result p =
      run({"-P", "-f", "ref.sig", "-n", "2", "-m", "pmean.sig", "-s", "p%n.sig", "pert"});
  ASSERT_EQ(p.status, 0) << p.err;
  for (const char* name : {"1.sig", "2.sig", "mean.sig"}) {
    const std::string want = testkit::read_file(file(std::string("g") + name));
    ASSERT_GT(want.size(), 2000000u);
    EXPECT_TRUE(testkit::read_file(file(std::string("s") + name)) == want) << name;
    EXPECT_TRUE(testkit::read_file(file(std::string("p") + name)) == want) << name;
  }
  // With one member the perturbation file is the name itself, not a template.
  const fx::run_result one = run({"-P", "-f", "ref.sig", "-n", "1", "-s", "one%n.sig", "pert1"});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_TRUE(testkit::read_file(file("one1.sig")) == testkit::read_file(file("g1.sig")));
  spectral::sigma_coeffs got = spectral::make_sigma_coeffs();
  spectral::sigma_header h;
  spectral::read_sigma_file(file("g2.sig"), h, &got);
  expect_member(got, (*members)[1], *ref, "member 2");
}

// Members whose surface words are near the 32-bit limit: their 32-bit sum
// overflows, the mean written is still theirs, never an infinity.
TEST_F(Run, SurfaceMeanOfWordsNearThe32BitLimitIsFinite) {
  surface::surface_analysis s;
  s.w(1) = 3e38f;
  s.w(surface::SFC_WORDS) = -std::numeric_limits<float>::max();
  surface::write_sfcanl(file("huge1"), s, 0.0f, "");
  surface::write_sfcanl(file("huge2"), s, 0.0f, "");
  const fx::run_result r = run({"-f", "ref.sig", "-n", "2", "-v", "0", "-s", "huge%n.sig", "-S", "huge", "egrid.out"});
  ASSERT_EQ(r.status, 0) << r.err;
  surface::surface_analysis m;
  float fhour = -1;
  surface::date_words idate{};
  surface::read_sfcanl(file("huge0"), m, fhour, idate);
  EXPECT_EQ(m.w(1), 3e38f);
  EXPECT_EQ(m.w(2), 0.0f);
  EXPECT_EQ(m.w(surface::SFC_WORDS), -std::numeric_limits<float>::max());
}

TEST_F(Run, ExitStatusesOfTheProgram) {
  const fx::run_result u = run({"egrid.out"});
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.err.substr(0, u.err.find('\n')),
            "sigbuild: version 08/25/05 (2001/04 models, energy units)");
  EXPECT_EQ(std::count(u.err.begin(), u.err.end(), '\n'), 17);

  const fx::run_result f = run({"-n", "2", "egrid.out"});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "sigbuild: -f must be used to specify a sigma file\n");

  const fx::run_result m = run({"-f", "absent.sig", "-n", "2", "egrid.out"});
  EXPECT_EQ(m.status, 2);
  EXPECT_EQ(m.err, "sigbuild: read_sigma_file: cannot open absent.sig\n");

  const fx::run_result n = run({"-f", "ref.sig", "-n", "3", "-s", "bad%n", "egrid.out"});
  EXPECT_EQ(n.status, 2);
  EXPECT_EQ(n.err,
            "sigbuild: input: egrid.out\n"
            "egrid.out: contains 2 solutions; expected 3 members\n"
            "sigbuild: egrid.out: unexpected number of solutions\n");
  EXPECT_FALSE(std::filesystem::exists(file("bad1")));

  // A surface step that stops after the sigma files were written changes
  // none of them: the outputs take their places only together.
  surface::surface_analysis a;
  surface::write_sfcanl(file("late1.anl"), a, 0.0f, "2001041500");
  surface::write_sfcanl(file("late2.anl"), a, 6.0f, "2001041500");
  testkit::write_file(file("kept1"), "earlier 1");
  const fx::run_result s =
      run({"-f", "ref.sig", "-n", "2", "-v", "0", "-s", "kept%n", "-S", "late%n.anl", "egrid.out"});
  EXPECT_EQ(s.status, 2);
  EXPECT_EQ(s.err, "sigbuild: read_surface_files: late2.anl forecast hour and/or dates disagree\n");
  EXPECT_EQ(testkit::read_file(file("kept1")), "earlier 1");
  EXPECT_FALSE(std::filesystem::exists(file("kept2")));
  EXPECT_FALSE(std::filesystem::exists(file("late0.anl")));
}

}  // namespace
