// The two symmetric eigensolvers against the library's dsyev and the defining
// identities A Z = Z diag(w), Z^T Z = I.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "analysis/dsyevr.h"
#include "analysis/eispack.h"
#include "linalg_check.h"
#include "tests/testkit.h"

namespace {

using da::farray;
using namespace linalg_check;

constexpr double EPS = std::numeric_limits<double>::epsilon();
constexpr double TWO_TINY = 2.0 * 2.2250738585072014e-308;

struct eigen_case {
  std::string name;
  farray<double, 2> a;
  // The analysis asks for 2 x tiny; relative to a matrix near 1e-300 that is
  // an accuracy of 1e-8, so those take the library's default tolerance.
  double abstol = TWO_TINY;
};

// Random matrices of the orders the analysis meets, scaled into the ranges
// where dsyevr rescales, with repeated eigenvalues, and the zero matrix.
std::vector<eigen_case> eigen_cases() {
  std::mt19937_64 gen(12345);
  std::vector<eigen_case> cases;
  for (int n : {1, 2, 5, 40, 100}) {
    for (double scale : {1.0, 1.0e-300, 1.0e-250, 1.0e-160, 1.0e160, 1.0e300}) {
      cases.push_back({"random n=" + std::to_string(n) + " scale=1e" +
                           std::to_string(static_cast<int>(std::log10(scale))),
                       random_symmetric(n, scale, gen), scale < 1e-250 ? 0.0 : TWO_TINY});
    }
  }
  cases.push_back({"repeated 5", with_spectrum({2, 2, 2, -1, -1}, gen)});
  std::vector<double> d(40);
  for (int i = 0; i < 40; ++i) d[i] = static_cast<double>(i % 4);  // each value ten times
  cases.push_back({"repeated 40", with_spectrum(d, gen)});
  cases.push_back({"zero 5", farray<double, 2>(5, 5)});
  cases.push_back({"zero 40", farray<double, 2>(40, 40)});
  return cases;
}

void expect_matches_library(const eigen_case& c, const std::vector<double>& w,
                            const farray<double, 2>& z) {
  const int n = c.a.extent(1);
  const std::vector<double> ref = library_eigen(c.a);
  const double norm = maxabs(c.a) * n;  // bound on the 2-norm
  for (int i = 0; i < n; ++i) {
    EXPECT_LE(std::fabs(w[i] - ref[i]), 8 * EPS * norm) << c.name << " eigenvalue " << i + 1;
  }
  for (int i = 1; i < n; ++i) EXPECT_LE(w[i - 1], w[i]) << c.name;
  EXPECT_LE(eigen_residual(c.a, z, w, n), 1e-12) << c.name;
  EXPECT_LE(orthonormality_error(z, n), 1e-12) << c.name;
}

// Runs the system's dsyevr as the analysis calls it, on a copy of a whose
// unused lower triangle is spoiled (it must not be read).
void run_dsyevr(const farray<double, 2>& a0, double abstol, char uplo, std::vector<double>& w,
                farray<double, 2>& z, int& m, int& info) {
  const int n = a0.extent(1);
  farray<double, 2> a = a0;
  for (int j = 1; j <= n; ++j)
    for (int i = j + 1; i <= n; ++i) (uplo == 'U' ? a(i, j) : a(j, i)) = std::nan("");
  w.assign(n, 0.0);
  z.resize(n, n);
  std::vector<double> work(70 * n);
  std::vector<int> iwork(10 * n), isuppz(2 * n, -7);
  da::symeig::dsyevr('V', 'I', uplo, n, a.data(), n, 0.0, 0.0, 1, n, abstol, m, w.data(),
                     z.data(), n, isuppz.data(), work.data(), 70 * n, iwork.data(), 10 * n, info);
  for (int v : isuppz) EXPECT_EQ(v, -7);  // never written
}

TEST(Dsyevr, MatchesLibraryAndIsOrthonormal) {
  for (const auto& c : eigen_cases()) {
    for (char uplo : {'U', 'L'}) {
      std::vector<double> w;
      farray<double, 2> z;
      int m = -1, info = -1;
      run_dsyevr(c.a, c.abstol, uplo, w, z, m, info);
      ASSERT_EQ(info, 0) << c.name;
      ASSERT_EQ(m, c.a.extent(1)) << c.name;
      expect_matches_library(c, w, z);
    }
  }
}

TEST(Dsyevr, OtherRangesAndEigenvaluesOnly) {
  std::mt19937_64 gen(7);
  const farray<double, 2> a0 = random_symmetric(12, 1.0, gen);
  const std::vector<double> ref = library_eigen(a0);
  const int n = 12;
  std::vector<double> work(26 * n), w(n), zbuf(n * n);
  std::vector<int> iwork(10 * n), isuppz(2 * n);
  int m = 0, info = 0;

  // All eigenvalues without vectors: ascending from the whole-matrix order.
  farray<double, 2> a = a0;
  da::symeig::dsyevr('n', 'a', 'u', n, a.data(), n, 0, 0, 0, 0, 0.0, m, w.data(), zbuf.data(), 1,
                     isuppz.data(), work.data(), 26 * n, iwork.data(), 10 * n, info);
  ASSERT_EQ(info, 0);
  ASSERT_EQ(m, n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(w[i], ref[i], 1e-13);

  // A value interval around eigenvalues 5..9.
  a = a0;
  const double vl = (ref[3] + ref[4]) / 2, vu = (ref[8] + ref[9]) / 2;
  da::symeig::dsyevr('V', 'V', 'U', n, a.data(), n, vl, vu, 0, 0, 0.0, m, w.data(),
                     zbuf.data(), n, isuppz.data(), work.data(), 26 * n, iwork.data(), 10 * n,
                     info);
  ASSERT_EQ(info, 0);
  ASSERT_EQ(m, 5);
  for (int i = 0; i < 5; ++i) EXPECT_NEAR(w[i], ref[i + 4], 1e-13);

  // An index range 3..6.
  a = a0;
  da::symeig::dsyevr('V', 'I', 'L', n, a.data(), n, 0, 0, 3, 6, 0.0, m, w.data(), zbuf.data(), n,
                     isuppz.data(), work.data(), 26 * n, iwork.data(), 10 * n, info);
  ASSERT_EQ(info, 0);
  ASSERT_EQ(m, 4);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(w[i], ref[i + 2], 1e-13);
  farray<double, 2> z(n, 4);
  std::copy(zbuf.begin(), zbuf.begin() + n * 4, z.begin());
  EXPECT_LE(eigen_residual(a0, z, w, 4), 1e-12);
  EXPECT_LE(orthonormality_error(z, 4), 1e-12);
}

TEST(Dsyevr, SizeQueryAgreesWithLibraryDriver) {
  // Either triangle: the block sizes are asked for the stored one.
  for (const char uplo : {'U', 'L'}) {
    for (int n : {1, 5, 40, 100}) {
      farray<double, 2> a(n, n);
      a.fill(3.0);
      double work = 0, libwork = 0;
      int iwork = 0, libiwork = 0, m = -5, info = 0, libm = 0, libinfo = 0;
      const int lq = -1, ten = 10 * n;
      double w = 0, z = 0, zero = 0, tol = 0;
      int isuppz[2], one = 1;
      da::symeig::dsyevr('V', 'I', uplo, n, a.data(), n, 0, 0, 1, n, TWO_TINY, m, &w, &z, n,
                         isuppz, &work, -1, &iwork, ten, info);
      EXPECT_EQ(info, 0);
      EXPECT_EQ(m, -5);
      for (double v : a) EXPECT_EQ(v, 3.0);
      LAPACK_dsyevr("V", "I", &uplo, &n, a.data(), &n, &zero, &zero, &one, &n, &tol, &libm, &w,
                    &z, &n, isuppz, &libwork, &lq, &libiwork, &lq, &libinfo);
      EXPECT_EQ(work, libwork) << uplo << n;
      EXPECT_EQ(work, std::max(26.0 * n, work));
      EXPECT_EQ(iwork, std::max(1, 10 * n));
      EXPECT_EQ(iwork, libiwork);
      // The other size asked alone.
      iwork = 0;
      da::symeig::dsyevr('V', 'I', uplo, n, a.data(), n, 0, 0, 1, n, TWO_TINY, m, &w, &z, n,
                         isuppz, &work, 70 * n, &iwork, -1, info);
      EXPECT_EQ(iwork, 10 * n);
    }
  }
}

TEST(Dsyevr, QuickReturns) {
  double a = 0, w = -1, z = -1, work[26] = {};
  int iwork[10] = {}, isuppz[2], m = -1, info = -1;
  da::symeig::dsyevr('V', 'I', 'U', 0, &a, 1, 0, 0, 1, 0, 0, m, &w, &z, 1, isuppz, work, 1, iwork,
                     1, info);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(m, 0);
  EXPECT_EQ(work[0], 1.0);

  a = -2.5;
  for (char range : {'A', 'I'}) {
    z = 0;
    da::symeig::dsyevr('V', range, 'U', 1, &a, 1, 0, 0, 1, 1, 0, m, &w, &z, 1, isuppz, work, 26,
                       iwork, 10, info);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(w, -2.5);
    EXPECT_EQ(z, 1.0);
    EXPECT_EQ(work[0], 7.0);
  }
  // Value range: only an eigenvalue inside (vl, vu] counts.
  da::symeig::dsyevr('V', 'V', 'U', 1, &a, 1, -2.5, 0, 1, 1, 0, m, &w, &z, 1, isuppz, work, 26,
                     iwork, 10, info);
  EXPECT_EQ(m, 0);
  da::symeig::dsyevr('V', 'V', 'U', 1, &a, 1, -3, -2.5, 1, 1, 0, m, &w, &z, 1, isuppz, work, 26,
                     iwork, 10, info);
  EXPECT_EQ(m, 1);
}

// Each illegal argument is reported through the library's handler with the
// routine's name and comes back as -(its position).
TEST(Dsyevr, ArgumentErrors) {
  struct bad {
    char jobz, range, uplo;
    int n, lda;
    double vl, vu;
    int il, iu, ldz, lwork, liwork, expected;
  };
  const bad cases[] = {
      {'X', 'I', 'U', 3, 3, 0, 0, 1, 3, 3, 78, 30, -1},  {'V', 'X', 'U', 3, 3, 0, 0, 1, 3, 3, 78, 30, -2},
      {'V', 'I', 'X', 3, 3, 0, 0, 1, 3, 3, 78, 30, -3},  {'V', 'I', 'U', -1, 3, 0, 0, 1, 3, 3, 78, 30, -4},
      {'V', 'I', 'U', 3, 2, 0, 0, 1, 3, 3, 78, 30, -6},  {'V', 'V', 'U', 3, 3, 1, 1, 1, 3, 3, 78, 30, -8},
      {'V', 'I', 'U', 3, 3, 0, 0, 0, 3, 3, 78, 30, -9},  {'V', 'I', 'U', 3, 3, 0, 0, 2, 1, 3, 78, 30, -10},
      {'V', 'I', 'U', 3, 3, 0, 0, 1, 4, 3, 78, 30, -10}, {'V', 'I', 'U', 3, 3, 0, 0, 1, 3, 2, 78, 30, -15},
      {'V', 'I', 'U', 3, 3, 0, 0, 1, 3, 3, 77, 30, -18}, {'V', 'I', 'U', 3, 3, 0, 0, 1, 3, 3, 78, 29, -20},
      {'N', 'I', 'U', 3, 3, 0, 0, 1, 3, 0, 78, 30, -15},
  };
  for (const auto& c : cases) {
    std::vector<double> a(9, 1.0), w(3), z(9), work(100);
    std::vector<int> iwork(40), isuppz(6);
    int m = 0, info = 0;
    const auto o = testkit::capture([&] {
      da::symeig::dsyevr(c.jobz, c.range, c.uplo, c.n, a.data(), c.lda, c.vl, c.vu, c.il, c.iu,
                         0.0, m, w.data(), z.data(), c.ldz, isuppz.data(), work.data(), c.lwork,
                         iwork.data(), c.liwork, info);
    });
    EXPECT_EQ(info, c.expected);
    EXPECT_NE((o.out + o.err).find("DSYEVR"), std::string::npos) << c.expected;
  }
}

// ---- The fallback solver ----------------------------------------------------

TEST(Eispack, RsMatchesLibraryAndKeepsItsInput) {
  for (const auto& c : eigen_cases()) {
    const int n = c.a.extent(1);
    farray<double, 2> a = c.a;
    // Only the lower triangle is read.
    for (int j = 2; j <= n; ++j)
      for (int i = 1; i < j; ++i) a(i, j) = std::nan("");
    const farray<double, 2> before = a;
    std::vector<double> w(n), fv1(n), fv2(n);
    farray<double, 2> z(n, n);
    int ierr = -1;
    da::eispack::rs(n, n, a.data(), w.data(), 1, z.data(), fv1.data(), fv2.data(), ierr);
    ASSERT_EQ(ierr, 0) << c.name;
    expect_matches_library(c, w, z);
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!std::isnan(before.data()[i])) {
        EXPECT_EQ(a.data()[i], before.data()[i]);
      }
    }

    // Eigenvalues only (tred1, tql1).
    a = c.a;
    std::vector<double> w0(n);
    da::eispack::rs(n, n, a.data(), w0.data(), 0, nullptr, fv1.data(), fv2.data(), ierr);
    ASSERT_EQ(ierr, 0) << c.name;
    const std::vector<double> ref = library_eigen(c.a);
    for (int i = 0; i < n; ++i) EXPECT_LE(std::fabs(w0[i] - ref[i]), 8 * EPS * maxabs(c.a) * n);
  }
}

TEST(Eispack, LeadingDimensionLargerThanOrder) {
  std::mt19937_64 gen(3);
  const farray<double, 2> a0 = random_symmetric(4, 1.0, gen);
  const int nm = 6, n = 4;
  farray<double, 2> a(nm, n), z(nm, n);
  a.fill(99.0);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) a(i, j) = a0(i, j);
  std::vector<double> w(n), fv1(n), fv2(n);
  int ierr = -1;
  da::eispack::rs(nm, n, a.data(), w.data(), 1, z.data(), fv1.data(), fv2.data(), ierr);
  ASSERT_EQ(ierr, 0);
  farray<double, 2> zn(n, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) zn(i, j) = z(i, j);
  EXPECT_LE(eigen_residual(a0, zn, w, n), 1e-13);
  // Too small a leading dimension is refused with 10 n.
  da::eispack::rs(3, n, a.data(), w.data(), 1, z.data(), fv1.data(), fv2.data(), ierr);
  EXPECT_EQ(ierr, 40);
}

TEST(Eispack, OrderOne) {
  double a = 4.5, d = 0, e = 7, z = 0;
  da::eispack::tred2(1, 1, &a, &d, &e, &z);
  EXPECT_EQ(d, 4.5);
  EXPECT_EQ(e, 0.0);
  EXPECT_EQ(z, 1.0);
  int ierr = -1;
  da::eispack::tql2(1, 1, &d, &e, &z, ierr);
  EXPECT_EQ(ierr, 0);
  EXPECT_EQ(d, 4.5);
}

// A diagonal matrix comes back sorted, with a permutation matrix; equal values
// are exchanged only for a strictly smaller one.
TEST(Eispack, DiagonalMatrixSortedByPermutation) {
  farray<double, 2> a(3, 3);
  a(1, 1) = 2;
  a(2, 2) = 1;
  a(3, 3) = 1;
  std::vector<double> w(3), fv1(3), fv2(3);
  farray<double, 2> z(3, 3);
  int ierr = -1;
  da::eispack::rs(3, 3, a.data(), w.data(), 1, z.data(), fv1.data(), fv2.data(), ierr);
  ASSERT_EQ(ierr, 0);
  EXPECT_EQ(w, (std::vector<double>{1, 1, 2}));
  // Columns e2, e3, e1.
  const double expected[3][3] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(std::fabs(z(i, j)), expected[i - 1][j - 1]) << i << j;
}

TEST(Eispack, Pythag) {
  EXPECT_EQ(da::eispack::pythag(0, 0), 0.0);
  EXPECT_NEAR(da::eispack::pythag(3, 4), 5.0, 4 * EPS * 5);
  EXPECT_NEAR(da::eispack::pythag(-4, 3), 5.0, 4 * EPS * 5);
  // No intermediate overflow or underflow.
  EXPECT_NEAR(da::eispack::pythag(3e300, 4e300) / 5e300, 1.0, 4 * EPS);
  EXPECT_NEAR(da::eispack::pythag(3e-300, 4e-300) / 5e-300, 1.0, 4 * EPS);
  EXPECT_NEAR(da::eispack::pythag(1e300, 1e300) / 1e300, std::sqrt(2.0), 4 * EPS);
  // Values that would keep the iteration from ending.
  EXPECT_TRUE(std::isnan(da::eispack::pythag(std::nan(""), 1)));
  EXPECT_TRUE(std::isinf(da::eispack::pythag(INFINITY, INFINITY)));
}

// A matrix holding a NaN ends (no endless iteration, no read past the end of
// e) and shows the NaN in its eigenvalues rather than hiding it.
// A NaN off the diagonal reaches every element through the reduction and the
// QL rotations.  The convergence test (tst1 + |e(l)| > tst1) is false for NaN,
// so no further sweep is asked for and the iteration limit is never reached:
// the solver ends normally, status 0, with every eigenvalue and eigenvector NaN
// (the analysis's value check catches what follows from them).
TEST(Eispack, NotANumberEnds) {
  farray<double, 2> a(3, 3);
  a(1, 1) = 1;
  a(2, 1) = std::nan("");
  a(3, 3) = 2;
  std::vector<double> w(3), fv1(3), fv2(3);
  farray<double, 2> z(3, 3);
  int ierr = -1;
  da::eispack::rs(3, 3, a.data(), w.data(), 1, z.data(), fv1.data(), fv2.data(), ierr);
  EXPECT_EQ(ierr, 0);
  for (double v : w) EXPECT_TRUE(std::isnan(v)) << v;
  for (double v : z) EXPECT_TRUE(std::isnan(v)) << v;
}

}  // namespace
