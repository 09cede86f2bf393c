// The dense linear-algebra helpers of the analysis, each against an identity
// or a decomposition formed another way.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/assimilation.h"
#include "analysis/assimilation_testing.h"
#include "linalg_check.h"

namespace {

using da::farray;
using namespace linalg_check;
namespace as = da::assimilation;

// Symmetric positive definite matrix of order n with eigenvalues 1..n scaled.
farray<double, 2> spd(int n, std::mt19937_64& gen, double lo = 0.5) {
  // The eigenvalues are lo, lo + 1, ..., lo + n - 1: with n = 3 and lo = 0.5 they are 0.5, 1.5 and
  // 2.5, so every one is positive whenever lo is.
  std::vector<double> d(n);
  for (int i = 0; i < n; ++i) d[i] = lo + i;
  return with_spectrum(d, gen);
}

// TearDown calls force_failures with an empty list after every test, including the ones below that
// pass failure counts through it.
class Helpers : public ::testing::Test {
 protected:
  void TearDown() override { as::force_failures({}); }
};

// get_eigenspace returns descending eigenpairs, from dsyevr or, when that
// fails, from the fallback; both give the same decomposition.
TEST_F(Helpers, GetEigenspaceDescendingWithAndWithoutFallback) {
  std::mt19937_64 gen(11);
  const int n = 20;
  const farray<double, 2> a0 = random_symmetric(n, 1.0, gen);
  // library_eigen gives ascending values while get_eigenspace gives descending ones, so lambda(j)
  // is compared with ref[n - j]: for n = 20, lambda(1) against ref[19], the largest.
  std::vector<double> ref = library_eigen(a0);
  // The same checks run with 0 and with 3 as the first value given to force_failures; both runs
  // must find all n pairs and the same decomposition.
  for (int forced : {0, 3}) {
    as::force_failures({forced, 0});
    farray<double, 2> a = a0;
    farray<double, 1> lambda(n);
    int nfound = -1;
    as::get_eigenspace(a, n, lambda, nfound);
    ASSERT_EQ(nfound, n) << forced;
    std::vector<double> w(n);
    for (int j = 1; j <= n; ++j) {
      w[j - 1] = lambda(j);
      EXPECT_NEAR(lambda(j), ref[n - j], 1e-13) << forced;
      if (j > 1) {
        EXPECT_GE(lambda(j - 1), lambda(j));
      }
    }
    // get_eigenspace overwrites a with the eigenvectors, so a serves as Z in the residual and
    // orthonormality checks.
    EXPECT_LE(eigen_residual(a0, a, w, n), 1e-12);
    EXPECT_LE(orthonormality_error(a, n), 1e-12);
  }
  // Both solvers failing: nothing found, eigenvalues zero.
  as::force_failures({2, 1});
  farray<double, 2> a = a0;
  farray<double, 1> lambda(n);
  // lambda is filled with 5.0 first, so the zeros checked below must have been written by
  // get_eigenspace rather than left over.
  lambda.fill(5.0);
  int nfound = -1;
  as::get_eigenspace(a, n, lambda, nfound);
  EXPECT_EQ(nfound, 0);
  for (double v : lambda) EXPECT_EQ(v, 0.0);
}

TEST_F(Helpers, SymSqrtSquaresBack) {
  std::mt19937_64 gen(5);
  for (int n : {1, 3, 40}) {
    const farray<double, 2> a = spd(n, gen);
    farray<double, 2> a_in = a, b(n, n);
    farray<double, 1> lambda(n);
    int effrank = -1, info = -1;
    // sym_sqrt must leave its input unchanged bit for bit; b must be symmetric and square back to
    // a within 1e-12 of its largest element.
    as::sym_sqrt(a_in, n, b, lambda, effrank, info);
    ASSERT_EQ(info, 0);
    EXPECT_EQ(effrank, n);
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a_in.data()[i], a.data()[i]);
    const farray<double, 2> bb = product(b, b);
    for (int j = 1; j <= n; ++j) {
      for (int i = 1; i <= n; ++i) {
        EXPECT_NEAR(bb(i, j), a(i, j), 1e-12 * maxabs(a));
        EXPECT_NEAR(b(i, j), b(j, i), 1e-13);
      }
    }
  }
  // Part's small cases: diag(4, 1) and the zero matrix.
  farray<double, 2> d(2, 2), b(2, 2);
  // diag(4, 1) gives lambda = 4, 1 in that order and b = diag(2, 1).
  d(1, 1) = 4;
  d(2, 2) = 1;
  farray<double, 1> lambda(2);
  int effrank = -1, info = -1;
  as::sym_sqrt(d, 2, b, lambda, effrank, info);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(effrank, 2);
  EXPECT_NEAR(lambda(1), 4, 1e-15);
  EXPECT_NEAR(lambda(2), 1, 1e-15);
  EXPECT_NEAR(b(1, 1), 2, 1e-15);
  EXPECT_NEAR(b(2, 2), 1, 1e-15);
  EXPECT_NEAR(b(1, 2), 0, 1e-15);
  farray<double, 2> zero(2, 2);
  // The zero matrix is not a failure: info 0, effrank 0 and b all zero.
  as::sym_sqrt(zero, 2, b, lambda, effrank, info);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(effrank, 0);
  for (double v : b) EXPECT_EQ(v, 0.0);
}

TEST_F(Helpers, SymSqrtStatuses) {
  // A clearly negative eigenvalue fails the eigenvalue check.
  farray<double, 2> a(2, 2), b(2, 2);
  a(1, 1) = 1;
  a(2, 2) = -1e-3;
  farray<double, 1> lambda(2);
  int effrank = -7, info = 0;
  as::sym_sqrt(a, 2, b, lambda, effrank, info);
  // effrank was preset to -7 and must still read -7, so a failing call does not write it.
  EXPECT_EQ(info, 4);
  EXPECT_EQ(effrank, -7);
  // Not all eigenpairs: both solvers fail.
  as::force_failures({1, 2});
  a(2, 2) = 1;
  as::sym_sqrt(a, 2, b, lambda, effrank, info);
  EXPECT_EQ(info, 3);
  EXPECT_EQ(effrank, -7);
}

TEST_F(Helpers, EigenFixupCases) {
  struct fix_case {
    std::vector<double> in;
    int ignore;
    std::optional<double> threshold;
    int info, effrank;
    std::vector<double> out;
  };
  // Each case gives the input eigenvalues, the count to ignore, an optional threshold, and the
  // expected info, effrank and eigenvalues. For example, {1, 0.5, 0.2} with threshold 0.3 gives a
  // bound of 0.3 x 1 = 0.3, so 0.2 is zeroed and effrank is 2; {4, 4, 1} with threshold 1.0 gives
  // a bound of 4, so both 4s stay and the 1 goes.
  const double sqrteps = 1.4901161193847656e-08;
  const fix_case cases[] = {
      {{1, 1.0e-9, -1.0e-9}, 0, std::nullopt, 0, 1, {1, 0, 0}},
      {{1, -1.0e-3}, 0, std::nullopt, 4, -5, {1, -1.0e-3}},
      {{-1, 0.5}, 0, std::nullopt, 4, -5, {-1, 0.5}},
      {{1, 0.5, 0.2}, 1, 0.3, 0, 2, {1, 0.5, 0}},
      // A value equal to the bound stays; the last one dropped unchecked.
      {{2, 2 * sqrteps, -5}, 1, std::nullopt, 0, 2, {2, 2 * sqrteps, 0}},
      // Threshold 2 of s(1) = 4: the last value is dropped.
      {{4, 3, 1, 0.1}, 1, 0.5, 0, 2, {4, 3, 0, 0}},
      // A threshold above 1 zeroes everything, s(1) included.
      {{4, 3}, 1, 1.5, 0, 0, {0, 0}},
      {{4, 4, 1}, 1, 1.0, 0, 2, {4, 4, 0}},
      {{std::nan(""), 1}, 0, std::nullopt, 0, 1, {std::nan(""), 1}},
  };
  for (const auto& c : cases) {
    const int n = static_cast<int>(c.in.size());
    farray<double, 1> lambda(n);
    std::copy(c.in.begin(), c.in.end(), lambda.begin());
    // effrank starts at -5, so the cases expecting -5 (info 4) show that effrank is left
    // untouched.
    int effrank = -5, info = -1;
    as::eigen_fixup(lambda, n, effrank, c.ignore, info, c.threshold);
    EXPECT_EQ(info, c.info) << c.in[0] << " " << c.in[1];
    EXPECT_EQ(effrank, c.effrank) << c.in[0] << " " << c.in[1];
    for (int j = 1; j <= n; ++j) {
      // A NaN never compares equal, so the NaN entry is checked with isnan instead of EXPECT_EQ.
      if (std::isnan(c.out[j - 1])) {
        EXPECT_TRUE(std::isnan(lambda(j)));
      } else {
        EXPECT_EQ(lambda(j), c.out[j - 1]) << j;
      }
    }
  }
}

TEST_F(Helpers, InvertWellConditionedSingularAndIdentity) {
  std::mt19937_64 gen(9);
  for (int n : {1, 4, 40}) {
    farray<double, 2> a = random_symmetric(n, 1.0, gen);
    for (int i = 1; i <= n; ++i) a(i, i) += n;  // diagonally dominant
    // A general (unsymmetric) matrix.
    if (n > 1) a(1, n) += 0.3;
    const farray<double, 2> a0 = a;
    farray<double, 2> ainv(n, n);
    double rcond = -1;
    int info = -1;
    as::invert(a, n, ainv, rcond, info);
    ASSERT_EQ(info, 0);
    EXPECT_GT(rcond, 0.01);
    const farray<double, 2> p = product(a0, ainv);
    for (int j = 1; j <= n; ++j)
      for (int i = 1; i <= n; ++i) EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-12);
  }
  farray<double, 2> a(3, 3), ainv(3, 3);
  as::identity(a, 3);
  double rcond = -1;
  int info = -1;
  as::invert(a, 3, ainv, rcond, info);
  EXPECT_EQ(info, 0);
  // For the identity the reciprocal condition number must be exactly 1 and the inverse exact.
  EXPECT_EQ(rcond, 1.0);
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(ainv(i, j), i == j ? 1.0 : 0.0);

  // A zero row: no inverse.
  a.fill(1.0);
  a(1, 1) = 2;
  // With row 2 all zero there is no inverse; rcond must come back exactly 0 along with a nonzero
  // info.
  for (int j = 1; j <= 3; ++j) a(2, j) = 0;
  as::invert(a, 3, ainv, rcond, info);
  EXPECT_NE(info, 0);
  EXPECT_EQ(rcond, 0.0);

  // Numerically singular (rank 2 in exact arithmetic, rounding makes it
  // factorisable): refused through the condition or the error bound.
  farray<double, 2> s(3, 3);
  for (int j = 1; j <= 3; ++j)
    for (int i = 1; i <= 3; ++i) s(i, j) = (i - 1) * 3 + j;  // 1..9
  as::invert(s, 3, ainv, rcond, info);
  EXPECT_NE(info, 0);
}

TEST_F(Helpers, PbEigenMatchesDirectProduct) {
  std::mt19937_64 gen(21);
  std::uniform_real_distribution<double> u(-1, 1);
  const int k = 6, n = 15;
  farray<double, 2> x(k, n);
  for (double& v : x) v = u(gen);
  const farray<double, 2> x0 = x;
  farray<double, 2> q(n, k);
  farray<double, 1> lambda(k);
  int info = -1;
  // get_pb_eigen takes x as k x n and must return the k leading eigenpairs of the n x n X^T X in q
  // (n x k), leaving x unchanged.
  as::get_pb_eigen(x, n, k, lambda, q, info);
  ASSERT_EQ(info, 0);
  // X^T X (n x n) formed directly: its k leading eigenvalues, descending.
  const farray<double, 2> xtx = product(x0, x0, true, false);
  const std::vector<double> ref = library_eigen(xtx);
  std::vector<double> w(k);
  for (int j = 1; j <= k; ++j) {
    // The tolerance is relative to the largest eigenvalue, ref[n - 1].
    EXPECT_NEAR(lambda(j), ref[n - j], 1e-12 * ref[n - 1]);
    w[j - 1] = lambda(j);
  }
  EXPECT_LE(eigen_residual(xtx, q, w, k), 1e-12);
  EXPECT_LE(orthonormality_error(q, k), 1e-12);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x.data()[i], x0.data()[i]);

  // Fewer elements than members: the missing eigenvalues are zero.
  const int nshort = 3;
  farray<double, 2> xs(k, nshort), qs(nshort, k);
  for (double& v : xs) v = u(gen);
  lambda.fill(99.0);
  as::get_pb_eigen(xs, nshort, k, lambda, qs, info);
  ASSERT_EQ(info, 0);
  for (int j = nshort + 1; j <= k; ++j) EXPECT_EQ(lambda(j), 0.0);
}

TEST_F(Helpers, SingularValuesLeaveInputAlone) {
  std::mt19937_64 gen(2);
  std::uniform_real_distribution<double> u(-1, 1);
  const int n = 7;
  farray<double, 2> c(n, n);
  for (double& v : c) v = u(gen);
  const farray<double, 2> c0 = c;
  farray<double, 1> sing(n);
  as::singular_vals(c, sing, n);
  for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c.data()[i], c0.data()[i]);
  const std::vector<double> ref = library_eigen(product(c0, c0, true, false));
  // Squared singular values of C are the eigenvalues of C^T C; sing is descending, so sing(j) is
  // compared with ref[n - j].
  for (int j = 1; j <= n; ++j) EXPECT_NEAR(sing(j) * sing(j), ref[n - j], 1e-12 * ref[n - 1]);
}

using HelpersDeath = Helpers;
TEST_F(HelpersDeath, IllegalArgumentsAbort) {
  farray<double, 2> a(1, 1), b(1, 1);
  farray<double, 1> v(1);
  int nfound = 0, info = 0;
  double rcond = 0;
  // Each helper called with order -1 must abort, and its message must match the expected text
  // naming the helper and the routine that reported the argument.
  EXPECT_DEATH(as::get_eigenspace(a, -1, v, nfound), "prog: get_eigenspace: bad call to dsyevr");
  EXPECT_DEATH(as::invert(a, -1, b, rcond, info), "prog: invert: dgesvx: illegal argument");
  EXPECT_DEATH(as::get_pb_eigen(a, -1, 1, v, b, info),
               "prog: get_pb_eigen: illegal argument to DGESVD");
  EXPECT_DEATH(as::singular_vals(a, v, -1), "prog: singular_vals: argument error to DGESVD");
  farray<double, 2> x(2, 1), ceb(2, 2), pat(2, 2);
  farray<int, 2> types(2, 1);
  // enhanced also gets -1 as its third argument, so it too must abort with the message that names
  // DGESVD.
  as::patch_diag diag;
  EXPECT_DEATH(as::enhanced(ceb, 2, -1, x, types, {1, 2, 3, 4}, 0.5f, pat, diag),
               "prog: enhanced: illegal value in call to DGESVD");
}

}  // namespace
