#include "analysis/assimilation.h"

#include <cblas.h>
#include <lapack.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "analysis/assimilation_testing.h"
#include "analysis/dsyevr.h"
#include "analysis/eispack.h"
#include "grid/grid_model.h"
#include "support/ferror.h"
#include "support/grid_indexing.h"

namespace da::assimilation {

namespace {

// Spacing of 64-bit reals at 1, and the smallest positive normal one.
constexpr double EPS = 2.220446049250313e-16;
constexpr double TINY = 2.2250738585072014e-308;

struct module_state {
  forced_failures forced;
};
module_state& S() {
  static module_state s;
  return s;
}

// Copies the n x n matrix src (column-major, leading dimension n) into dst.
void copy_square(const double* src, double* dst, int n) {
  if (n > 0) std::copy(src, src + static_cast<std::ptrdiff_t>(n) * n, dst);
}

// Length of the workspace a dgesvd query answered.
int answered_length(double answer) { return std::max(1, static_cast<int>(std::lround(answer))); }

}  // namespace

void force_failures(const forced_failures& f) { S().forced = f; }

std::string_view errcode_text(int code) {
  if (code < 1 || code > static_cast<int>(ERRCODES.size())) return {};
  return ERRCODES[code - 1];
}

// ---- Dense linear-algebra helpers ------------------------------------------

void identity(fview<double, 2> a, int n) {
  a.fill(0.0);
  for (int j = 1; j <= n; ++j) a(j, j) = 1.0;
}

void eigen_fixup(fview<double, 1> lambda, int n, int& effrank, int ignore, int& info,
                 std::optional<double> threshold) {
  const double sqrteps = std::sqrt(EPS);
  const double t = lambda(1) * (threshold ? std::max(sqrteps, *threshold) : sqrteps);
  // A NaN fails no comparison, so it passes this test.
  bool bad = lambda(1) < 0.0;
  for (int j = 1; j <= n - ignore && !bad; ++j) bad = lambda(j) < -t;
  if (bad) {
    info = 4;
    return;
  }
  for (int j = std::max(1, n - ignore + 1); j <= n; ++j) lambda(j) = 0.0;
  effrank = 0;
  for (int j = 1; j <= n; ++j) {
    if (lambda(j) < t) lambda(j) = 0.0;
    if (lambda(j) > 0.0) ++effrank;
  }
  info = 0;
}

void get_eigenspace(fview<double, 2> a, int n, fview<double, 1> lambda, int& nfound) {
  farray<double, 1> work(70 * n);
  farray<double, 1> mu(n);
  farray<double, 2> z(n, n);
  farray<double, 2> abak(n, n);
  farray<int, 1> iwork(10 * n);
  farray<int, 1> isuppz(2 * n);

  copy_square(a.data(), abak.data(), n);
  lambda.fill(0.0);
  const double abstol = 2.0 * TINY;
  int info = 0;
  symeig::dsyevr('v', 'i', 'u', n, a.data(), n, 0.0, 0.0, 1, n, abstol, nfound, mu.data(),
                 z.data(), n, isuppz.data(), work.data(), 70 * n, iwork.data(), 10 * n, info);
  if (info < 0) ferror::fabort("get_eigenspace: bad call to dsyevr");
  if (S().forced.dsyevr_info > 0) info = S().forced.dsyevr_info;
  if (info > 0) {
    // The fallback reads only the saved copy; nfound keeps dsyevr's count.
    eispack::rs(n, n, abak.data(), mu.data(), 1, z.data(), &work(1), &work(n + 1), info);
    if (S().forced.rs_ierr != 0) info = S().forced.rs_ierr;
  }
  if (info != 0) {
    nfound = 0;
    return;
  }
  for (int j = 1; j <= nfound; ++j) {
    const int src = nfound - j + 1;
    lambda(j) = mu(src);
    std::copy(&z(1, src), &z(1, src) + n, &a(1, j));
  }
}

void sym_sqrt(fview<double, 2> a, int n, fview<double, 2> b, fview<double, 1> lambda, int& effrank,
              int& info) {
  copy_square(a.data(), b.data(), n);
  int nfound = 0;
  get_eigenspace(b, n, lambda, nfound);
  if (nfound < n) {
    info = 3;
    return;
  }
  eigen_fixup(lambda, n, effrank, 0, info);
  if (info != 0) {
    info = 4;
    return;
  }
  // b = V diag(sqrt(lambda)) V^T.
  farray<double, 2> work(n, n);
  for (int j = 1; j <= n; ++j) {
    const double s = std::sqrt(lambda(j));
    for (int i = 1; i <= n; ++i) work(i, j) = b(i, j) * s;
  }
  farray<double, 2> v(n, n);
  copy_square(b.data(), v.data(), n);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, n, n, n, 1.0, work.data(), n, v.data(), n,
              0.0, b.data(), n);
  info = 0;
}

void invert(fview<double, 2> a, int n, fview<double, 2> ainv, double& rcond, int& info) {
  farray<double, 2> af(n, n);
  farray<double, 1> rowscale(n);
  farray<double, 1> colscale(n);
  farray<double, 1> berr(n);
  farray<double, 1> ferr(n);
  farray<double, 1> rvec(4 * n);
  farray<double, 2> rhs(n, n);
  farray<int, 1> iwork(n);
  farray<int, 1> ipiv(n);
  char equed = 'N';

  identity(rhs, n);
  LAPACK_dgesvx("E", "N", &n, &n, a.data(), &n, af.data(), &n, ipiv.data(), &equed,
                rowscale.data(), colscale.data(), rhs.data(), &n, ainv.data(), &n, &rcond,
                ferr.data(), berr.data(), rvec.data(), iwork.data(), &info);
  if (info < 0) ferror::fabort("invert: dgesvx: illegal argument");
  // Error bounds exist only after a complete factorisation.
  if (info == 0 || info == n + 1) {
    for (int j = 1; j <= n; ++j) {
      if (ferr(j) > EXCESS_ERR) {
        info = 1;
        break;
      }
    }
  }
}

void get_pb_eigen(fview<double, 2> xback, int patchsz, int nsol, fview<double, 1> lambda,
                  fview<double, 2> q, int& info) {
  const int n = patchsz, k = nsol;
  for (int j = 1; j <= k; ++j) {
    for (int i = 1; i <= n; ++i) q(i, j) = xback(j, i);
  }
  // Values beyond min(n, k) are not produced by the decomposition.
  lambda.fill(0.0);
  double dummy = 0;
  int lwork = -1;
  LAPACK_dgesvd("O", "N", &n, &k, q.data(), &n, lambda.data(), &dummy, &n, &dummy, &k, &dummy,
                &lwork, &info);
  if (info == 0) {
    lwork = answered_length(dummy);
    farray<double, 1> work(lwork);
    LAPACK_dgesvd("O", "N", &n, &k, q.data(), &n, lambda.data(), &dummy, &n, &dummy, &k,
                  work.data(), &lwork, &info);
  }
  if (info < 0) ferror::fabort("get_pb_eigen: illegal argument to DGESVD");
  if (info == 0) {
    for (int j = 1; j <= k; ++j) lambda(j) = lambda(j) * lambda(j);
  }
}

void singular_vals(fview<double, 2> c, fview<double, 1> sing, int n) {
  farray<double, 2> copy(n, n);
  double answer = 0;
  int lwork = -1, info = 0;
  LAPACK_dgesvd("N", "N", &n, &n, copy.data(), &n, sing.data(), copy.data(), &n, copy.data(), &n,
                &answer, &lwork, &info);
  if (info == 0) {
    lwork = answered_length(answer);
    farray<double, 1> work(lwork);
    copy_square(c.data(), copy.data(), n);
    LAPACK_dgesvd("N", "N", &n, &n, copy.data(), &n, sing.data(), copy.data(), &n, copy.data(),
                  &n, work.data(), &lwork, &info);
  }
  if (info < 0) ferror::fabort("singular_vals: argument error to DGESVD");
  if (info > 0) {
    for (int j = 1; j <= n; ++j) sing(j) = 0.0;
  }
}

// ---- Background fallback -----------------------------------------------------

void return_background(const patch_index& loc, fview<double, 1> xbar, fview<double, 2> xback,
                       int nsol, int /*patchsz*/, int nc, fview<double, 2> w,
                       std::optional<double> c) {
  const int offset = grid_indexing::patch_offset(loc, 0, 0);
  farray<double, 2> center(nsol, nc);
  farray<double, 1> cmean(nc);
  const double scale = c.value_or(1.0);
  for (int j = 1; j <= nc; ++j) {
    const int e = offset + j - 1;
    cmean(j) = xbar(e);
    for (int i = 1; i <= nsol; ++i) center(i, j) = xbar(e) + scale * xback(i, e);
  }
  grid_model::copy_to_analysis(loc, nc, nsol, center);
  grid_model::copy_to_mean(loc, nc, cmean);
  identity(w, nsol);
}

}  // namespace da::assimilation
