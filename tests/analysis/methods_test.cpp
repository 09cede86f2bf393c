// The point analysis (quarn, velm, enhanced inflation, the method chain)
// against the textbook ensemble-space formulas computed here by another route
// (the library's dsyev), on a small grid store with grid-point observations.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <vector>

#include "analysis/assimilation.h"
#include "analysis/assimilation_testing.h"
#include "linalg_check.h"
#include "store_fixture.h"
#include "tests/obs/obs_fixture.h"
#include "support/textfmt.h"

namespace {

using namespace storefix;
using linalg_check::library_eigen;
using linalg_check::product;
namespace as = da::assimilation;
using da::grid_obs::model_obs;

constexpr int K = 5;

// The background at one grid point and variable: member mean and the
// members' perturbations.
struct bgval {
  double mean = 0;
  std::vector<double> pert;
};

// One observation at a grid point of the patch: its background, the observed
// value and its error standard deviation.
struct point_obs {
  bgval bg;
  double value, sdev;
};

// An observation to install: variable typ at level z (1 for P) of the grid
// point (loc.x + dx, loc.y + dy), with the innovation and the error given.
struct obs_spec {
  int dx, dy, typ, z;
  double innov, sdev;
};

// Stored (32-bit) values agree with doubles to this relative accuracy.
void expect_stored(const std::vector<double>& got, const std::vector<double>& want,
                   const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], 2e-6 * std::fabs(want[i]) + 1e-6) << what << " member " << i + 1;
}

class Methods : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    as::force_failures({});
  }
  void TearDown() override {
    as::force_failures({});
    reset_all();
  }

  // Whole-column inflation settings for every row.
  void set_inflation(double covar, double alpha, double enhanced) {
    da::covar_setup::reset_for_testing();
    const std::string f = tmp.file("vloc");
    testkit::write_file(f, "# test\n1 94\n1 28 " + std::to_string(covar) + " " +
                               std::to_string(alpha) + " " + std::to_string(enhanced) + "\n");
    da::grid_setup::vertical_localization_setup(f);
  }

  // Vertical radius min(k - 1, 28 - k, r) at every level k of every row, or
  // the whole column when r is 28; no inflation.
  void set_vertical_radius(int r) {
    da::covar_setup::reset_for_testing();
    std::string text = "1 94\n";
    for (int k = 1; k <= (r >= 28 ? 1 : 28); ++k)
      text += std::to_string(k) + " " + std::to_string(r >= 28 ? 28 : std::min({k - 1, 28 - k, r})) +
              " 0 0 0\n";
    const std::string f = tmp.file("vloc");
    testkit::write_file(f, text);
    da::grid_setup::vertical_localization_setup(f);
  }

  // The background of variable typ at level z of grid point (loc.x + dx,
  // loc.y + dy), read from the store point by point.
  bgval background_at(int dx, int dy, int typ, int z) const {
    const std::vector<double> m = stored({loc.x + dx, loc.y + dy, z}, typ, "background", K);
    bgval b;
    for (double v : m) b.mean += v;
    b.mean /= K;
    for (double v : m) b.pert.push_back(v - b.mean);
    return b;
  }
  // The same for element e of the background patch.
  bgval background_of(int e) const {
    bgval b;
    b.mean = bg.xbar(e);
    for (int i = 1; i <= K; ++i) b.pert.push_back(bg.xback(i, e));
    return b;
  }

  // Element of variable typ (1..4) at level z of column (dx, dy) of loc's patch.
  int element(int dx, int dy, int typ, int z) const {
    const int off = da::grid_indexing::patch_offset(loc, dx, dy);
    return typ == 1 ? off : off + 1 + (typ - 2) * 28 + z - 1;
  }

  // Installs grid-point observations of the background patch (observation
  // operator = picking the element), with innovation d_i given.
  void install(const std::vector<std::pair<int, int>>& where_typ, const std::vector<double>& innov,
               const std::vector<double>& sdev) {
    std::vector<obs_spec> specs;
    for (std::size_t p = 0; p < where_typ.size(); ++p) {
      const int col = where_typ[p].first;  // 0..8: (dx, dy) = (col / 3 - 1, col % 3 - 1)
      const int typ = where_typ[p].second;
      specs.push_back({col / 3 - 1, col % 3 - 1, typ, typ == 1 ? 1 : loc.z, innov[p], sdev[p]});
    }
    install(specs);
  }
  void install(const std::vector<obs_spec>& specs) {
    bg = background_patch(loc, K);
    const int m = static_cast<int>(specs.size());
    da::grid_obs::obs_store st = obsfix::sized_store(m, K);
    obs.clear();
    for (int p = 1; p <= m; ++p) {
      const obs_spec& s = specs[p - 1];
      const bgval b = background_at(s.dx, s.dy, s.typ, s.z);
      model_obs& o = st.obslist(p);
      o.x_grd = {static_cast<float>(loc.x + s.dx), static_cast<float>(loc.y + s.dy),
                 static_cast<float>(s.z)};
      o.typ = s.typ;
      // Values exact in 32 bits, since the module keeps them as such.
      o.value = static_cast<float>(b.mean + s.innov);
      o.sdev = static_cast<float>(s.sdev);
      o.kept = true;
      st.bgstat(p).mean = b.mean;
      for (int i = 1; i <= K; ++i) {
        st.dhx(i, p) = b.pert[i - 1];
        st.hxback(i, p) = b.mean + b.pert[i - 1];
        st.zlev(i, p) = o.x_grd[2];
      }
      obs.push_back({b, static_cast<double>(o.value), static_cast<double>(o.sdev)});
    }
    da::grid_obs::install_store_for_testing(std::move(st));
  }

  void standard_obs() {
    install({{4, 2}, {4, 3}, {0, 2}, {8, 4}, {1, 1}, {5, 2}, {2, 3}, {6, 1}},
            {0.8, -0.5, 0.3, 0.6, -0.4, 0.2, 0.1, 0.5}, {0.9, 1.1, 0.7, 1.3, 0.6, 1.0, 0.8, 1.2});
  }

  // The textbook analysis in ensemble space: A = (k - 1) I + Yb R^-1 Yb^T,
  // mean weights v = A^-1 Yb R^-1 d, perturbation weights
  // S = ((k - 1)(1 + covar) A^-1)^(1/2), inverse and square root through the
  // eigen-decomposition of A.  prior, when given, replaces (k - 1) I.
  struct textbook {
    farray<double, 1> v;
    farray<double, 2> s;
  };
  textbook expected(double covar = 0.0, const farray<double, 2>* prior = nullptr) const {
    const int m = static_cast<int>(obs.size());
    farray<double, 2> a(K, K);
    farray<double, 1> yrd(K);
    for (int i = 1; i <= K; ++i) {
      for (int j = 1; j <= K; ++j) {
        double s = 0;
        for (int p = 0; p < m; ++p)
          s += obs[p].bg.pert[i - 1] * obs[p].bg.pert[j - 1] / (obs[p].sdev * obs[p].sdev);
        a(i, j) = s + (prior ? (*prior)(i, j) : i == j ? K - 1 : 0);
      }
      for (int p = 0; p < m; ++p)
        yrd(i) += obs[p].bg.pert[i - 1] * (obs[p].value - obs[p].bg.mean) /
                  (obs[p].sdev * obs[p].sdev);
    }
    farray<double, 2> vec;
    const std::vector<double> lam = library_eigen(a, &vec);
    textbook t;
    t.v.resize(K);
    t.s.resize(K, K);
    for (int i = 1; i <= K; ++i) {
      for (int j = 1; j <= K; ++j) {
        double inv = 0, root = 0;
        for (int l = 1; l <= K; ++l) {
          inv += vec(i, l) * vec(j, l) / lam[l - 1];
          root += vec(i, l) * vec(j, l) * std::sqrt((K - 1) * (1 + covar) / lam[l - 1]);
        }
        t.v(i) += inv * yrd(j);
        t.s(i, j) = root;
      }
    }
    return t;
  }

  // Analysis members and mean of a background b (or element e) from weights.
  std::vector<double> members(const textbook& t, const bgval& b) const {
    std::vector<double> out(K);
    const double mean = mean_of(t, b);
    for (int i = 1; i <= K; ++i) {
      double d = 0;
      for (int l = 1; l <= K; ++l) d += t.s(l, i) * b.pert[l - 1];
      out[i - 1] = mean + d;
    }
    return out;
  }
  double mean_of(const textbook& t, const bgval& b) const {
    double inc = 0;
    for (int l = 1; l <= K; ++l) inc += t.v(l) * b.pert[l - 1];
    return b.mean + inc;
  }
  std::vector<double> members(const textbook& t, int e) const {
    return members(t, background_of(e));
  }
  double mean_of(const textbook& t, int e) const { return mean_of(t, background_of(e)); }

  void analyse(farray<double, 2>& w, as::patch_diag& diag) { as::assimilate(loc, K, w, diag); }

  // A point's weights, the stored members and mean of its centre column at
  // its level, and edim (from the eigenvalues of S^2), against t.
  void expect_analysis(const farray<double, 2>& w, const textbook& t, double edim) const {
    for (int i = 1; i <= K; ++i)
      for (int l = 1; l <= K; ++l)
        EXPECT_NEAR(w(l, i), t.v(l) + t.s(l, i), 1e-9 * (std::fabs(t.v(l)) + std::fabs(t.s(l, i))));
    for (int typ = 1; typ <= 4; ++typ) {
      const int e = element(0, 0, typ, typ == 1 ? 1 : loc.z);
      expect_stored(stored(loc, typ, "analysis", K), members(t, e), "analysis");
      expect_stored(stored(loc, typ, "amean", 1), {mean_of(t, e)}, "amean");
    }
    const std::vector<double> lam = library_eigen(product(t.s, t.s));
    const double sum = std::accumulate(lam.begin(), lam.end(), 0.0);
    const double sumsq = std::inner_product(lam.begin(), lam.end(), lam.begin(), 0.0);
    EXPECT_NEAR(edim, sum * sum / sumsq, 1e-9);
  }

  // Inflation settings, the background store and the standard observations.
  void prepare(double covar, double alpha, double enhanced) {
    set_inflation(covar, alpha, enhanced);
    load_background(tmp, K, 0.7);
    standard_obs();
  }

  testkit::tmpdir tmp;
  const patch_index loc{50, AROW, 10};
  patch bg;
  std::vector<point_obs> obs;
};

TEST_F(Methods, QuarnMatchesTextbookFormula) {
  prepare(0, 0, 0);
  farray<double, 2> w(K, K);
  as::patch_diag diag;
  diag.quarn_failed = true;
  analyse(w, diag);
  ASSERT_EQ(diag.info, 0);
  EXPECT_FALSE(diag.quarn_failed);
  EXPECT_EQ(diag.nobs, 8);
  // edim from the eigenvalues of (k - 1) Pa.
  expect_analysis(w, expected(), diag.edim);
}

// Without inflation velm's weights are the same square root and its analysis
// the same as quarn's.
TEST_F(Methods, VelmAgreesWithQuarnWithoutInflation) {
  prepare(0, 0, 0);
  const patch_index here = loc;
  const int n = da::grid_indexing::patchsize(here);
  int nc = 0;
  da::grid_indexing::center_column_height(here, nc);
  farray<double, 2> w(K, K);
  as::patch_diag diag;
  as::quarn(here, K, n, nc, w, diag);
  ASSERT_EQ(diag.info, 0);
  std::vector<std::vector<double>> quarn_an, quarn_mean;
  for (int typ = 1; typ <= 4; ++typ) {
    quarn_an.push_back(stored(loc, typ, "analysis", K));
    quarn_mean.push_back(stored(loc, typ, "amean", 1));
  }
  as::velm(here, K, n, nc, w, diag, K - 1);
  ASSERT_EQ(diag.info, 0);
  const textbook t = expected();
  for (int j = 1; j <= K; ++j)
    for (int i = 1; i <= K; ++i) EXPECT_NEAR(w(i, j), t.s(i, j), 1e-9);
  for (int typ = 1; typ <= 4; ++typ) {
    expect_stored(stored(loc, typ, "analysis", K), quarn_an[typ - 1], "velm analysis");
    expect_stored(stored(loc, typ, "amean", 1), quarn_mean[typ - 1], "velm mean");
  }
  // Diagnostics from the eigenvalues of Xb Xb^T / (k - 1) (same nonzero ones as Xb^T Xb).
  farray<double, 2> xxt = product(bg.xback, bg.xback, false, true);
  for (double& v : xxt) v /= K - 1;
  std::vector<double> lam = library_eigen(xxt);  // ascending; lam[0] ~ 0
  double sr = 0, s = 0;
  for (double l : lam) {
    sr += std::sqrt(std::max(l, 0.0));
    s += l;
  }
  EXPECT_NEAR(diag.edim, sr * sr / s, 1e-6);
  EXPECT_NEAR(diag.rcondpb, lam[1] / lam[K - 1], 1e-9);
}

// Multiplicative inflation: quarn widens only the perturbations by
// sqrt(1 + covar); velm widens the mean increment and the perturbations by the
// 32-bit sqrt(1 + covar).
TEST_F(Methods, CovarianceInflationOfBothMethods) {
  prepare(0.21, 0, 0);
  const int n = da::grid_indexing::patchsize(loc);
  int nc = 0;
  da::grid_indexing::center_column_height(loc, nc);
  farray<double, 2> w(K, K);
  as::patch_diag diag;
  as::quarn(loc, K, n, nc, w, diag);
  ASSERT_EQ(diag.info, 0);
  const textbook t0 = expected();
  const double covar = static_cast<double>(0.21f);
  const textbook ti = expected(covar);
  for (int i = 1; i <= K; ++i)
    for (int l = 1; l <= K; ++l) EXPECT_NEAR(w(l, i), ti.v(l) + ti.s(l, i), 1e-9);
  const int e = element(0, 0, 2, loc.z);
  expect_stored(stored(loc, 2, "amean", 1), {mean_of(t0, e)}, "quarn mean unchanged");

  as::velm(loc, K, n, nc, w, diag, K - 1);
  ASSERT_EQ(diag.info, 0);
  const double f = std::sqrt(1.0f + 0.21f);
  const double mean0 = mean_of(t0, e);
  const double velm_mean = bg.xbar(e) + f * (mean0 - bg.xbar(e));
  const auto an = stored(loc, 2, "analysis", K);
  EXPECT_NEAR(stored(loc, 2, "amean", 1)[0], velm_mean, 1e-5);
  const auto plain = members(t0, e);
  for (int i = 0; i < K; ++i)
    EXPECT_NEAR(an[i] - velm_mean, f * (plain[i] - mean0), 1e-5) << i;
  // The same weights as without inflation, up to the 32-bit rounding of
  // sqrt(f)^2 against f.
  for (int j = 1; j <= K; ++j)
    for (int i = 1; i <= K; ++i) EXPECT_NEAR(w(i, j), t0.s(i, j), 1e-7);
}

// Relaxation: half the analysis deviation plus half the background
// perturbation, the member mean unchanged.
TEST_F(Methods, RelaxationTowardBackground) {
  prepare(0, 0.5, 0);
  farray<double, 2> w(K, K);
  as::patch_diag diag;
  analyse(w, diag);
  ASSERT_EQ(diag.info, 0);
  const textbook t = expected();
  for (int typ = 1; typ <= 4; ++typ) {
    const int e = element(0, 0, typ, typ == 1 ? 1 : loc.z);
    const double mean = mean_of(t, e);
    const auto full = members(t, e);
    std::vector<double> want(K);
    for (int i = 0; i < K; ++i)
      want[i] = mean + 0.5 * (full[i] - mean) + 0.5 * bg.xback(i + 1, e);
    const auto an = stored(loc, typ, "analysis", K);
    expect_stored(an, want, "relaxed");
    const double stored_mean = stored(loc, typ, "amean", 1)[0];
    EXPECT_NEAR(stored_mean, mean, 2e-6 * std::fabs(mean));
    EXPECT_NEAR(std::accumulate(an.begin(), an.end(), 0.0) / K, stored_mean,
                4e-6 * std::fabs(mean));
  }
}

TEST_F(Methods, NoObservationsWritesBackground) {
  set_inflation(0, 0, 0);
  load_background(tmp, K, 0.7);
  install({}, {}, {});
  farray<double, 2> w(K, K);
  w.fill(2.0);
  as::patch_diag diag;
  diag.edim = 7.5;
  diag.quarn_failed = true;
  diag.nobs = 3;
  da::assim_vars::set_verbosity(3);
  // Even at dump_loc a patch without observations writes no dump.
  da::grid_io::dump_loc() = loc;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  const auto o = testkit::capture([&] { analyse(w, diag); });
  std::filesystem::current_path(cwd);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("assim.dump")));
  EXPECT_EQ(diag.info, as::NO_OBS_UPDATE);
  EXPECT_EQ(diag.nobs, 0);
  EXPECT_FALSE(diag.quarn_failed);
  EXPECT_EQ(diag.edim, 7.5);
  // quarn's line only: velm did not run.
  EXPECT_EQ(o.out.rfind("quarn: loc:   50   15   10 ||colsum(xback)||: ", 0), 0u) << o.out;
  EXPECT_EQ(o.out.size(), std::string("quarn: loc:   50   15   10 ||colsum(xback)||: ").size() + 12);
  for (int typ = 1; typ <= 4; ++typ)
    EXPECT_EQ(stored(loc, typ, "analysis", K), stored(loc, typ, "background", K));
  for (int j = 1; j <= K; ++j)
    for (int i = 1; i <= K; ++i) EXPECT_EQ(w(i, j), i == j ? 1.0 : 0.0);
}

// quarn's square root fails (forced), velm recomputes the point.
TEST_F(Methods, VelmRecomputesAfterQuarnFailure) {
  prepare(0, 0, 0);
  as::force_failures({1, 1, 1});  // the first eigen-decomposition only
  farray<double, 2> w(K, K);
  as::patch_diag diag;
  da::assim_vars::set_verbosity(3);
  const auto o = testkit::capture([&] { analyse(w, diag); });
  EXPECT_EQ(diag.info, 0);
  EXPECT_TRUE(diag.quarn_failed);
  EXPECT_NE(o.out.find("velm: loc:  50  15  10 covar: 0.000\n"), std::string::npos) << o.out;
  const textbook t = expected();
  for (int j = 1; j <= K; ++j)
    for (int i = 1; i <= K; ++i) EXPECT_NEAR(w(i, j), t.s(i, j), 1e-9);
  const int e = element(0, 0, 2, loc.z);
  expect_stored(stored(loc, 2, "analysis", K), members(t, e), "velm analysis");
}

// An observation that drags the temperature below zero: both methods produce
// garbage; the point ends with GARBAGE_VALUES and velm's analysis mean with the
// background perturbations.
TEST_F(Methods, GarbageValuesEndThePoint) {
  set_inflation(0, 0, 0);
  load_background(tmp, K, 0.7);
  install({{4, 2}}, {-4000.0}, {0.01});
  farray<double, 2> w(K, K);
  as::patch_diag diag;
  const auto o = testkit::capture([&] { analyse(w, diag); });
  EXPECT_EQ(diag.info, as::GARBAGE_VALUES);
  EXPECT_TRUE(diag.quarn_failed);
  EXPECT_EQ(as::errcode_text(diag.info), "method generates garbage  ");
  EXPECT_EQ(o.err.rfind("assim: bad value: var: T at:  50 15 10 value: ", 0), 0u) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  // Column = analysis mean + background perturbations (no inflation set).
  const int e = element(0, 0, 2, loc.z);
  const double mean = stored(loc, 2, "amean", 1)[0];
  EXPECT_LT(mean, 0.0);
  const auto an = stored(loc, 2, "analysis", K);
  for (int i = 0; i < K; ++i) EXPECT_NEAR(an[i] - mean, bg.xback(i + 1, e), 1e-3);
  for (int j = 1; j <= K; ++j)
    for (int i = 1; i <= K; ++i) EXPECT_EQ(w(i, j), i == j ? 1.0 : 0.0);
}

// velm's failure exits, with inflation set so that its writes differ from
// quarn's fallback: a failed square root writes the background mean with the
// inflated perturbations; a singular system matrix writes nothing and leaves
// quarn's background column and identity weights.
TEST_F(Methods, VelmFailureExits) {
  const double rootf = std::sqrt(1.0f + 0.21f);
  for (const bool singular : {false, true}) {
    reset_all();
    set_inflation(0.21, 0, 0);
    load_background(tmp, K, 0.7);
    if (singular) {
      // So precise an observation that both k x k system matrices are
      // numerically singular.
      install({{4, 2}}, {0.1}, {1e-10});
    } else {
      standard_obs();
      as::force_failures({1, 1, 2});  // quarn's and velm's square roots
    }
    farray<double, 2> w(K, K);
    w.fill(5.0);
    as::patch_diag diag;
    diag.edim = -1;
    diag.rcondpb = -1;
    analyse(w, diag);
    as::force_failures({});
    EXPECT_EQ(diag.info, singular ? as::PA_SINGULAR : as::SYM_SQRT_FAIL);
    EXPECT_TRUE(diag.quarn_failed);
    // Both exits come after velm's eigen-decomposition.
    EXPECT_GT(diag.edim, 0.0) << singular;
    EXPECT_GT(diag.rcondpb, 0.0) << singular;
    for (int typ = 1; typ <= 4; ++typ) {
      const int e = element(0, 0, typ, typ == 1 ? 1 : loc.z);
      const double mean32 = static_cast<float>(bg.xbar(e));
      EXPECT_EQ(stored(loc, typ, "amean", 1)[0], mean32) << singular << typ;
      if (singular) {
        EXPECT_EQ(stored(loc, typ, "analysis", K), stored(loc, typ, "background", K)) << typ;
      } else {
        std::vector<double> want(K);
        for (int i = 1; i <= K; ++i) want[i - 1] = bg.xbar(e) + rootf * bg.xback(i, e);
        expect_stored(stored(loc, typ, "analysis", K), want, "inflated background");
      }
    }
    for (int j = 1; j <= K; ++j)
      for (int i = 1; i <= K; ++i) EXPECT_EQ(w(i, j), i == j ? 1.0 : 0.0) << singular;
  }
}

// velm's exit when the decomposition of the patch background covariance fails,
// and when it is asked for no direction at all (rank 0, an ensemble of one
// member): the background members and mean, neither scaled nor inflated,
// identity weights, and edim and rcondpb left as they were.  Called directly,
// velm is the only writer of the point.
TEST_F(Methods, VelmBackgroundDecompositionFailure) {
  struct row {
    const char* what;
    bool chain;  // through assimilate, after quarn failed
    int rank;
    bool force;
  };
  const row rows[] = {{"chain, decomposition fails", true, K - 1, true},
                      {"velm, decomposition fails", false, K - 1, true},
                      {"velm, rank 0", false, 0, false}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    reset_all();
    prepare(0.21, 0, 0);
    farray<double, 2> w(K, K);
    w.fill(5.0);
    as::patch_diag diag;
    diag.edim = -1;
    diag.rcondpb = -2;
    as::forced_failures f;
    if (c.chain) f = {1, 1, 1};  // quarn's square root
    if (c.force) f.pb_eigen_info = 1;
    as::force_failures(f);
    if (c.chain) {
      analyse(w, diag);
      EXPECT_TRUE(diag.quarn_failed);
    } else {
      const int n = da::grid_indexing::patchsize(loc);
      int nc = 0;
      da::grid_indexing::center_column_height(loc, nc);
      as::velm(loc, K, n, nc, w, diag, c.rank);
    }
    as::force_failures({});
    EXPECT_EQ(diag.info, as::PB_NO_EV);
    EXPECT_EQ(as::errcode_text(diag.info), "svd of P^b failed         ");
    EXPECT_EQ(diag.edim, -1);
    EXPECT_EQ(diag.rcondpb, -2);
    for (int typ = 1; typ <= 4; ++typ) {
      const int e = element(0, 0, typ, typ == 1 ? 1 : loc.z);
      EXPECT_EQ(stored(loc, typ, "analysis", K), stored(loc, typ, "background", K)) << typ;
      EXPECT_EQ(stored(loc, typ, "amean", 1)[0], static_cast<float>(bg.xbar(e))) << typ;
    }
    for (int j = 1; j <= K; ++j)
      for (int i = 1; i <= K; ++i) EXPECT_EQ(w(i, j), i == j ? 1.0 : 0.0);
  }
}

// A point whose window is levels 8..12 (radius 2 at level 10): its patch takes
// the observations at levels 8..12 and, from below the window, the surface
// pressures, but no other level's; only level 10's T, U and V are written.
TEST_F(Methods, PartialVerticalWindow) {
  set_vertical_radius(2);
  load_background(tmp, K, 0.7);
  install(std::vector<obs_spec>{{0, 0, 2, 10, 0.8, 0.9},
                                {1, 0, 3, 8, -0.5, 1.1},
                                {-1, 1, 4, 12, 0.6, 1.3},
                                {0, -1, 2, 11, 0.3, 0.7},
                                {1, 1, 1, 1, -0.4, 0.6},
                                // outside the window
                                {0, 0, 2, 7, 2.0, 0.5},
                                {0, 1, 3, 13, -2.0, 0.5}});
  obs.resize(5);  // the reference sees the five inside only
  int nc = 0;
  da::grid_indexing::center_column_height(loc, nc);
  ASSERT_EQ(nc, 16);
  // Values the point must leave alone: other levels, and P.
  const patch_index below{loc.x, loc.y, 9}, above{loc.x, loc.y, 11};
  std::vector<std::vector<double>> untouched;
  for (const auto& p : {below, above, loc})
    for (int typ = 1; typ <= 4; ++typ)
      if (typ == 1 || p.z != loc.z) untouched.push_back(stored(p, typ, "analysis", K));

  farray<double, 2> w(K, K);
  as::patch_diag diag;
  analyse(w, diag);
  ASSERT_EQ(diag.info, 0);
  EXPECT_EQ(diag.nobs, 5);
  const textbook t = expected();
  for (int i = 1; i <= K; ++i)
    for (int l = 1; l <= K; ++l)
      EXPECT_NEAR(w(l, i), t.v(l) + t.s(l, i), 1e-9 * (std::fabs(t.v(l)) + std::fabs(t.s(l, i))));
  for (int typ = 2; typ <= 4; ++typ) {
    const bgval b = background_at(0, 0, typ, loc.z);
    expect_stored(stored(loc, typ, "analysis", K), members(t, b), "analysis");
    expect_stored(stored(loc, typ, "amean", 1), {mean_of(t, b)}, "amean");
  }
  std::size_t u = 0;
  for (const auto& p : {below, above, loc}) {
    for (int typ = 1; typ <= 4; ++typ) {
      if (typ == 1 || p.z != loc.z) {
        EXPECT_EQ(stored(p, typ, "analysis", K), untouched[u++]) << p.z << " " << typ;
      }
    }
  }
}

// A NaN innovation makes every analysed value NaN: quarn names the first
// variable whose stored values the check finds NaN (P with the whole column;
// T at level 10 of a partial window, where P is not written) in one line
// without a value, and velm, which writes no line, fails the same way.
TEST_F(Methods, NotANumberInTheAnalysisIsReported) {
  const std::pair<int, std::string> rows[] = {{28, "assim: inf or nan: var: P at:  50 15 10\n"},
                                              {2, "assim: inf or nan: var: T at:  50 15 10\n"}};
  for (const auto& [radius, line] : rows) {
    SCOPED_TRACE(radius);
    reset_all();
    set_vertical_radius(radius);
    load_background(tmp, K, 0.7);
    install(std::vector<obs_spec>{{0, 0, 2, 10, std::nan(""), 0.9}, {1, 0, 3, 10, 0.5, 1.0}});
    farray<double, 2> w(K, K);
    as::patch_diag diag;
    const auto o = testkit::capture([&] { analyse(w, diag); });
    EXPECT_EQ(o.err, line);
    EXPECT_EQ(diag.info, as::GARBAGE_VALUES);
    EXPECT_TRUE(diag.quarn_failed);
  }
}

// velm's enhanced term.  Without it w^2 = Iceb^-1 (the textbook square root
// squared); the term adds (e / (k - 1)) tr(Iceb^-1 B) B^+ with
// B = Xb Xb^T / (k - 1), and leaves the mean alone.
TEST_F(Methods, VelmEnhancedTerm) {
  prepare(0, 0, 0.3);
  as::force_failures({1, 1, 2});  // both square roots of quarn's paths fail
  farray<double, 2> w(K, K);
  as::patch_diag diag;
  analyse(w, diag);
  ASSERT_EQ(diag.info, 0);
  ASSERT_TRUE(diag.quarn_failed);
  const textbook t = expected();
  const farray<double, 2> icebinv = product(t.s, t.s);
  farray<double, 2> b = product(bg.xback, bg.xback, false, true);
  for (double& v : b) v /= K - 1;
  farray<double, 2> vec;
  const std::vector<double> lam = library_eigen(b, &vec);
  double tr = 0;
  const farray<double, 2> ib = product(icebinv, b);
  for (int i = 1; i <= K; ++i) tr += ib(i, i);
  const double term = static_cast<double>(0.3f) / (K - 1) * tr;
  const farray<double, 2> w2 = product(w, w);
  for (int j = 1; j <= K; ++j)
    for (int i = 1; i <= K; ++i) {
      double pinv = 0;
      for (int l = 1; l <= K; ++l)
        if (lam[l - 1] > 1e-10 * lam[K - 1]) pinv += vec(i, l) * vec(j, l) / lam[l - 1];
      EXPECT_NEAR(w2(i, j), icebinv(i, j) + term * pinv, 1e-9 * (1 + std::fabs(term * pinv)));
    }
  const int e = element(0, 0, 2, loc.z);
  expect_stored(stored(loc, 2, "amean", 1), {mean_of(t, e)}, "velm mean");
}

// ---- Enhanced inflation ----------------------------------------------------

// The example k = 4, s = (4, 3, 1, 0.1), enh = 0.5 on synthetic perturbations
// with those squared singular values: threshold 2, effrank 2, smax 4, epsilon
// 2, and patilde the inverse of ceb plus the prior term, diagonal in the left
// singular basis.
TEST(Enhanced, WorkedExampleAndPriorTerm) {
  const int k = 4, n = 6;
  std::mt19937_64 gen(17);
  farray<double, 2> u, vmat;
  library_eigen(linalg_check::random_symmetric(k, 1.0, gen), &u);
  library_eigen(linalg_check::random_symmetric(n, 1.0, gen), &vmat);
  const double s[4] = {4, 3, 1, 0.1};
  // xback = sqrt(k - 1) U diag(sqrt(s)) V^T (first k columns of V).
  farray<double, 2> xback(k, n);
  farray<int, 2> types(k, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= k; ++i) {
      double v = 0;
      for (int l = 1; l <= k; ++l) v += u(i, l) * std::sqrt(s[l - 1]) * vmat(j, l);
      xback(i, j) = std::sqrt(3.0) * v;
      types(i, j) = 1 + (j - 1) % 4;
    }
  farray<double, 2> ceb = linalg_check::random_symmetric(k, 0.5, gen);
  ceb = product(ceb, ceb);  // positive semi-definite observation term
  const farray<double, 2> ceb0 = ceb;
  farray<double, 2> pat(k, k);
  as::patch_diag diag;
  as::enhanced(ceb, k, n, xback, types, {1, 2, 3, 4}, 0.5f, pat, diag);
  ASSERT_EQ(diag.info, 0);
  EXPECT_EQ(diag.effrank, 2);
  EXPECT_NEAR(diag.smax, 4.0, 1e-12);
  for (std::size_t i = 0; i < ceb.size(); ++i) EXPECT_EQ(ceb.data()[i], ceb0.data()[i]);
  // Prior term: (k-1) s_j/(eps + s_j) kept, (k-1)(1 + s_j/(eps + s_j)) dropped.
  const double eps = 2.0;
  farray<double, 2> m = ceb0;
  for (int j = 1; j <= k; ++j) {
    const double r = s[j - 1] / (eps + s[j - 1]);
    const double prior = (k - 1) * (j <= 2 ? r : 1 + r);
    for (int a = 1; a <= k; ++a)
      for (int b = 1; b <= k; ++b) m(a, b) += u(a, j) * prior * u(b, j);
  }
  const farray<double, 2> id = product(pat, m);
  for (int j = 1; j <= k; ++j)
    for (int i = 1; i <= k; ++i) EXPECT_NEAR(id(i, j), i == j ? 1.0 : 0.0, 1e-10);

  // Selecting temperature only is the same as zeroing every other element.
  farray<double, 2> pat_t(k, k), pat_z(k, k), xz = xback;
  as::patch_diag d1, d2;
  as::enhanced(ceb, k, n, xback, types, {2, 0, 0, 0}, 0.5f, pat_t, d1);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= k; ++i)
      if (types(i, j) != 2) xz(i, j) = 0;
  as::enhanced(ceb, k, n, xz, types, {1, 2, 3, 4}, 0.5f, pat_z, d2);
  EXPECT_EQ(d1.info, d2.info);
  EXPECT_EQ(d1.effrank, d2.effrank);
  for (std::size_t i = 0; i < pat_t.size(); ++i)
    EXPECT_NEAR(pat_t.data()[i], pat_z.data()[i], 1e-12);
}

TEST(Enhanced, FailureExits) {
  const int k = 3, n = 5;
  farray<double, 2> xback(k, n), ceb(k, k), pat(k, k);
  farray<int, 2> types(k, n);
  std::mt19937_64 gen(4);
  std::uniform_real_distribution<double> ud(-1, 1);
  for (double& v : xback) v = ud(gen);
  as::patch_diag diag;
  diag.effrank = 9;
  diag.smax = 9;
  diag.rcondpb = 9;
  as::enhanced(ceb, k, n, xback, types, {1, 2, 3, 4}, 0.0f, pat, diag);
  EXPECT_EQ(diag.info, as::INFLATION_FAIL);
  EXPECT_EQ(diag.effrank, 9);
  EXPECT_EQ(diag.smax, 9);
  as::enhanced(ceb, 1, n, xback, types, {1, 2, 3, 4}, 0.5f, pat, diag);
  EXPECT_EQ(diag.info, as::INFLATION_FAIL);
  EXPECT_EQ(diag.effrank, 9);
  // A threshold above s(1) removes everything.
  as::enhanced(ceb, k, n, xback, types, {1, 2, 3, 4}, 1.5f, pat, diag);
  EXPECT_EQ(diag.info, as::INFLATION_FAIL);
  EXPECT_EQ(diag.effrank, 0);
  EXPECT_EQ(diag.smax, 0.0);
  EXPECT_EQ(diag.rcondpb, 9);
}

// In quarn: a failing enhanced inflation falls back to the standard path, and
// a later point without it keeps the effrank and smax of the last one with it.
TEST_F(Methods, EnhancedFailureFallsBackAndDiagnosticsPersist) {
  prepare(0, 0, 0.1);
  farray<double, 2> w(K, K);
  as::patch_diag diag;
  analyse(w, diag);
  ASSERT_EQ(diag.info, 0);
  EXPECT_GT(diag.effrank, 0);
  EXPECT_GT(diag.smax, 0);
  const int effrank = diag.effrank;
  const double smax = diag.smax;

  set_inflation(0, 0, 0);
  analyse(w, diag);
  ASSERT_EQ(diag.info, 0);
  EXPECT_EQ(diag.effrank, effrank);
  EXPECT_EQ(diag.smax, smax);

  set_inflation(0, 0, 1.5);  // fails: nothing passes the threshold
  analyse(w, diag);
  ASSERT_EQ(diag.info, 0);
  EXPECT_FALSE(diag.quarn_failed);
  EXPECT_EQ(diag.effrank, 0);
  const textbook t = expected();
  for (int i = 1; i <= K; ++i)
    for (int l = 1; l <= K; ++l) EXPECT_NEAR(w(l, i), t.v(l) + t.s(l, i), 1e-9);
}

// quarn's enhanced path end to end.  With B = Xb Xb^T / (k - 1), eigenvalues
// s_1 >= ... >= s_k and eigenvectors u_j, the prior term (k - 1) I becomes
// sum_j u_j p_j u_j^T with eps = enh s_1 and p_j = (k - 1) s_j / (eps + s_j)
// for the directions kept (s_j >= enh s_1, j < k), (k - 1)(1 + s_j / (eps +
// s_j)) for the others; the rest is the standard analysis with that prior,
// covar included.  The reference takes s_j and u_j from the library's dsyev
// of B, where the code under test decomposes Xb itself.
TEST_F(Methods, EnhancedPathEndToEnd) {
  const float enh = 0.85f;
  const double covar = static_cast<double>(0.21f);
  prepare(0.21, 0, enh);
  farray<double, 2> w(K, K);
  as::patch_diag diag;
  analyse(w, diag);
  ASSERT_EQ(diag.info, 0);
  EXPECT_FALSE(diag.quarn_failed);

  farray<double, 2> b = product(bg.xback, bg.xback, false, true);
  for (double& v : b) v /= K - 1;
  farray<double, 2> u;
  const std::vector<double> s = library_eigen(b, &u);  // ascending
  const double s1 = s[K - 1], eps = enh * s1;
  farray<double, 2> prior(K, K);
  int kept = 0;
  for (int j = 1; j <= K; ++j) {
    // s[0], the smallest, is always dropped.
    const bool keep = j > 1 && s[j - 1] >= enh * s1;
    kept += keep;
    const double r = s[j - 1] / (eps + s[j - 1]);
    const double p = (K - 1) * (keep ? r : 1 + r);
    for (int a = 1; a <= K; ++a)
      for (int c = 1; c <= K; ++c) prior(a, c) += u(a, j) * p * u(c, j);
  }
  // Both kinds of direction among the nonzero ones.
  ASSERT_GE(kept, 1);
  ASSERT_LE(kept, K - 2);
  EXPECT_EQ(diag.effrank, kept);
  EXPECT_NEAR(diag.smax, s1, 1e-12 * s1);

  expect_analysis(w, expected(covar, &prior), diag.edim);
}

// The debug dump of the point at dump_loc.
TEST_F(Methods, AssimDumpAtDumpLoc) {
  prepare(0, 0, 0);
  da::grid_io::dump_loc() = loc;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  farray<double, 2> w(K, K);
  as::patch_diag diag;
  analyse(w, diag);
  std::filesystem::current_path(cwd);
  const std::string text = testkit::read_file(tmp.file("assim.dump"));
  const int n = da::grid_indexing::patchsize(loc);
  using da::textfmt::I;
  EXPECT_EQ(text.rfind(I(n, 8) + I(K, 8) + I(8, 8) + "\n", 0), 0u);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Header, row 0 (n values: ceil(n / 40) lines), n rows of k, "pa", k rows.
  const std::size_t row0 = (n + 39) / 40;
  ASSERT_EQ(lines.size(), 1 + row0 + n + 1 + K);
  EXPECT_EQ(lines[1].substr(0, 5), "    0");
  EXPECT_EQ(lines[1].size(), 5u + 40 * 24);
  EXPECT_EQ(lines[2].substr(0, 5), ">    ");
  EXPECT_EQ(lines[1 + row0 + n], "pa");
  // Row 1 of the perturbations holds xback(1..k, 1).
  std::istringstream r1(lines[1 + row0].substr(5));
  for (int i = 1; i <= K; ++i) {
    double v = 0;
    r1 >> v;
    EXPECT_NEAR(v, bg.xback(i, 1), 1e-13 + 1e-14 * std::fabs(bg.xback(i, 1)));
  }
}

}  // namespace
