#include "analysis/assimilation.h"

#include <cblas.h>
#include <lapack.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

#include "analysis/assimilation_testing.h"
#include "analysis/dsyevr.h"
#include "analysis/eispack.h"
#include "grid/grid_io.h"
#include "grid/grid_model.h"
#include "obs/grid_obs.h"
#include "support/assim_vars.h"
#include "support/ferror.h"
#include "support/grid_indexing.h"
#include "support/grid_setup.h"
#include "support/textfmt.h"

namespace da::assimilation {

namespace {

// Spacing of 64-bit reals at 1, and the smallest positive normal one.
constexpr double EPS = 2.220446049250313e-16;
constexpr double TINY = 2.2250738585072014e-308;

// The members of patch_diag that the enhanced inflation writes, each only
// when it writes it: replayed onto the point's record, also when the result
// is reused for another level of the column.
struct enhanced_writes {
  int info = 0;
  std::optional<int> effrank;
  std::optional<double> smax, rcondpb, rcondice;
  void apply(patch_diag& d) const {
    if (effrank) d.effrank = *effrank;
    if (smax) d.smax = *smax;
    if (rcondpb) d.rcondpb = *rcondpb;
    if (rcondice) d.rcondice = *rcondice;
    d.info = info;
  }
};

// With whole-column windows every level of a column has the same patch, the
// same observations and so the same analysis.  quarn therefore keeps the
// column's inputs and the results of its pure steps (keyed by what each step
// reads, the inflation settings of the level included) and replays them for
// the column's other levels, while every per-level effect (the write and
// value check at the level, the diagnostics members, the verbosity line, the
// fallback) still happens at every level.  The arrays also serve as quarn's
// work arrays, so that a point allocates nothing of the patch's size.
struct update_memo {
  bool valid = false;
  float covar = 0, alpha = 0;
  int status = 0;
  std::optional<double> edim;
  farray<double, 2> w, center;
  farray<double, 1> cmean;
};

struct column_memo {
  // Key of the inputs: the point of the last call, the sizes and the
  // generations of the grid store and the observations; valid only while
  // reuse applies.
  bool valid = false;
  patch_index last{0, 0, 0};
  int k = 0, n = 0, nc = 0, offset = 0;
  unsigned store_gen = 0, obs_gen = 0;
  farray<double, 1> xbar;
  farray<double, 2> xback;
  farray<int, 2> typelist;
  std::optional<double> colsum;  // the verbosity line's ||colsum(xback)||
  int m = 0;
  farray<double, 2> ceb;  // c ebtr^T, without the prior term
  farray<double, 1> cyb;
  // The enhanced inflation of one (enh, varlist).
  bool enh_valid = false;
  float enh = 0;
  std::array<int, 4> var{};
  enhanced_writes enh_writes;
  farray<double, 2> pa_enh;
  // The inversion of the standard path.
  bool std_valid = false;
  double std_rcond = 0;
  int std_status = 0;
  farray<double, 2> pa_std;
  update_memo upd_enh, upd_std;
};

struct module_state {
  forced_failures forced;
  bool reuse = true;  // the column reuse of quarn (switched off only by tests)
  column_memo col;
  long reused = 0;  // points served from col since the last switch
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
  forced_failures& forced = S().forced;
  const bool forcing = forced.calls != 0;
  if (forced.calls > 0) --forced.calls;
  if (forcing && forced.dsyevr_info > 0) info = forced.dsyevr_info;
  if (info > 0) {
    // The fallback reads only the saved copy; nfound keeps dsyevr's count.
    eispack::rs(n, n, abak.data(), mu.data(), 1, z.data(), &work(1), &work(n + 1), info);
    if (forcing && forced.rs_ierr != 0) info = forced.rs_ierr;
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
  if (info == 0 && S().forced.pb_eigen_info > 0) info = S().forced.pb_eigen_info;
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

// ---- Shared steps of the two methods --------------------------------------------

namespace {

using textfmt::E;
using textfmt::F;
using textfmt::I;

// The background patch: xback (k x n) perturbations and xbar (n) mean, from
// the store's members or, once the store holds perturbations, its mean.
void background_patch(const patch_index& loc, int k, int n, farray<double, 2>& xback,
                      farray<double, 1>& xbar, farray<int, 2>& typelist) {
  grid_model::copy_from_ensemble(loc, xback, k, n, typelist);
  if (!grid_model::ensemble_diffs_precomputed()) {
    for (int j = 1; j <= n; ++j) {
      double s = 0;
      for (int i = 1; i <= k; ++i) s += xback(i, j);
      xbar(j) = s / k;
      for (int i = 1; i <= k; ++i) xback(i, j) -= xbar(j);
    }
  } else {
    grid_model::copy_from_mean(loc, xbar, n);
  }
}

// The observation terms of both methods: c = ebtr R^-1 (k x m), yobs becomes
// the innovation d, cyb = c d (k), ceb = c ebtr^T (k x k).
void observation_terms(int k, int m, farray<double, 1>& yobs, const farray<double, 1>& hbar,
                       const farray<double, 1>& rdiag, farray<double, 2>& ebtr,
                       farray<double, 2>& c, farray<double, 1>& cyb, farray<double, 2>& ceb) {
  c.resize(k, m);
  for (int j = 1; j <= m; ++j)
    for (int i = 1; i <= k; ++i) c(i, j) = ebtr(i, j) / rdiag(j);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, k, k, m, 1.0, c.data(), k, ebtr.data(), k,
              0.0, ceb.data(), k);
  for (int j = 1; j <= m; ++j) yobs(j) -= hbar(j);
  cblas_dgemv(CblasColMajor, CblasNoTrans, k, m, 1.0, c.data(), k, yobs.data(), 1, 0.0,
              cyb.data(), 1);
}

// One row of "assim.dump": I5 then E24.15 values, 40 on the first line and on
// each continuation line (marked ">    ").
void dump_row(std::ostream& out, int row, const double* v, int count, std::ptrdiff_t stride) {
  std::string line = I(row, 5);
  for (int i = 0; i < count; ++i) {
    if (i > 0 && i % 40 == 0) {
      out << line << '\n';
      line = ">    ";
    }
    line += E(v[i * stride], 24, 15);
  }
  out << line << '\n';
}

constexpr const char* DUMP_FILE = "assim.dump";

}  // namespace

// ---- Enhanced variance inflation -------------------------------------------------

namespace {

void enhanced_core(fview<double, 2> ceb, int nsol, int patchsz, fview<double, 2> xback,
                   fview<int, 2> typelist, const std::array<int, 4>& var, float enh,
                   fview<double, 2> patilde, enhanced_writes& diag);

}  // namespace

void enhanced(fview<double, 2> ceb, int nsol, int patchsz, fview<double, 2> xback,
              fview<int, 2> typelist, const std::array<int, 4>& var, float enh,
              fview<double, 2> patilde, patch_diag& diag) {
  enhanced_writes writes;
  enhanced_core(ceb, nsol, patchsz, xback, typelist, var, enh, patilde, writes);
  writes.apply(diag);
}

namespace {

void enhanced_core(fview<double, 2> ceb, int nsol, int patchsz, fview<double, 2> xback,
                   fview<int, 2> typelist, const std::array<int, 4>& var, float enh,
                   fview<double, 2> patilde, enhanced_writes& diag) {
  const int k = nsol, n = patchsz;
  if (enh <= 0.0f || k < 2) {
    diag.info = INFLATION_FAIL;
    return;
  }
  farray<double, 2> dx(k, n);
  if (std::all_of(var.begin(), var.end(), [](int v) { return v != 0; })) {
    std::copy(xback.begin(), xback.begin() + dx.size(), dx.begin());
  } else {
    for (int t : var) {
      if (t <= 0) continue;
      for (int l = 1; l <= n; ++l)
        for (int i = 1; i <= k; ++i)
          if (typelist(i, l) == t) dx(i, l) = xback(i, l);
    }
  }
  const double rootk1 = std::sqrt(static_cast<double>(k - 1));
  for (double& v : dx) v /= rootk1;

  // Decomposition of a copy, so that dx stays for f below.
  farray<double, 2> dcopy = dx;
  farray<double, 1> sigma(k);
  farray<double, 2> u(k, k);
  farray<double, 2> vt(k, k);
  double answer = 0;
  int lwork = -1, status = 0;
  LAPACK_dgesvd("A", "N", &k, &n, dcopy.data(), &k, sigma.data(), u.data(), &k, vt.data(), &k,
                &answer, &lwork, &status);
  if (status == 0) {
    lwork = answered_length(answer);
    farray<double, 1> svdwork(lwork);
    LAPACK_dgesvd("A", "N", &k, &n, dcopy.data(), &k, sigma.data(), u.data(), &k, vt.data(), &k,
                  svdwork.data(), &lwork, &status);
  }
  if (status < 0) ferror::fabort("enhanced: illegal value in call to DGESVD");
  if (status > 0) {
    diag.info = INFLATION_FAIL;
    return;
  }
  farray<double, 1>& s = sigma;  // now the squared singular values
  for (int j = 1; j <= k; ++j) s(j) = j <= std::min(k, n) ? s(j) * s(j) : 0.0;
  int effrank = 0;
  eigen_fixup(s, k, effrank, 1, status, static_cast<double>(enh));
  diag.effrank = effrank;
  diag.smax = s(1);
  if (effrank == 0) {
    diag.info = INFLATION_FAIL;
    return;
  }
  const double epsilon = static_cast<double>(enh) * s(1);

  farray<double, 2> f(k, k);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, k, k, n, 1.0, dx.data(), k, dx.data(), k,
              0.0, f.data(), k);
  for (double& v : f) v /= epsilon;
  for (int i = 1; i <= k; ++i) f(i, i) += 1.0;
  farray<double, 2> pinv(k, k);
  diag.rcondpb = 0.0;
  invert(f, k, pinv, *diag.rcondpb, status);
  if (status != 0) {
    diag.info = INFLATION_FAIL;
    return;
  }
  // pinv = g + f^-1 - 2 I, g the projector on the kept directions.
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, k, k, effrank, 1.0, u.data(), k, u.data(),
              k, 1.0, pinv.data(), k);
  for (int i = 1; i <= k; ++i) pinv(i, i) -= 2.0;
  farray<double, 2>& work = f;
  for (int j = 1; j <= k; ++j)
    for (int i = 1; i <= k; ++i) work(i, j) = ceb(i, j) + (1 - k) * pinv(i, j);
  diag.rcondice = 0.0;
  invert(work, k, patilde, *diag.rcondice, status);
  diag.info = status == 0 ? 0 : INFLATION_FAIL;
}

}  // namespace

// ---- quarn -------------------------------------------------------------------------

namespace {

// update up to the write: w, edim (only when the square root succeeded),
// cmean and center; status 0 or PA_NO_EV.
void update_compute(int nsol, int nc, int offset, fview<double, 2> xback, fview<double, 1> xbar,
                    fview<double, 2> pa, fview<double, 1> cyb,
                    const covar_setup::inflation_info& inflate, fview<double, 2> w,
                    std::optional<double>& edim, fview<double, 1> cmean, fview<double, 2> center,
                    int& status) {
  const int k = nsol;
  const double factor = (k - 1) * (1.0 + static_cast<double>(inflate.covar));
  for (int j = 1; j <= k; ++j)
    for (int i = 1; i <= k; ++i) w(i, j) = factor * pa(i, j);
  farray<double, 2> xa(k, k);
  farray<double, 1> lambda(k);
  int effrank = 0;
  status = 0;
  sym_sqrt(w, k, xa, lambda, effrank, status);
  if (status != 0) {
    status = PA_NO_EV;
    return;
  }
  double sum = 0, sumsq = 0;
  for (double l : lambda) {
    sum += l;
    sumsq += l * l;
  }
  edim = sum * sum / sumsq;

  // Mean weights v = pa cyb, added to every column of the square root.
  farray<double, 1> v(k);
  cblas_dgemv(CblasColMajor, CblasNoTrans, k, k, 1.0, pa.data(), k, cyb.data(), 1, 0.0, v.data(),
              1);
  for (int i = 1; i <= k; ++i)
    for (int l = 1; l <= k; ++l) w(l, i) = v(l) + xa(l, i);

  farray<double, 2> cdiff(k, nc);
  cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, k, nc, k, 1.0, w.data(), k,
              &xback(1, offset), k, 0.0, cdiff.data(), k);
  for (int j = 1; j <= nc; ++j) {
    const double xb = xbar(offset + j - 1);
    double s = 0;
    for (int i = 1; i <= k; ++i) {
      center(i, j) = xb + cdiff(i, j);
      s += center(i, j);
    }
    cmean(j) = s / k;
  }
  if (inflate.alpha > 0.0f) {
    const double alpha = inflate.alpha;
    const double keep = 1.0f - inflate.alpha;
    for (int j = 1; j <= nc; ++j)
      for (int i = 1; i <= k; ++i)
        center(i, j) = cmean(j) + keep * (center(i, j) - cmean(j)) +
                       alpha * xback(i, offset + j - 1);
  }
}

// update's write: the members with the value check of the point's level, and
// the mean when they pass.
void update_write(const patch_index& loc, int nsol, int nc, fview<double, 2> center,
                  fview<double, 1> cmean, int& info) {
  grid_model::copy_to_analysis(loc, nc, nsol, center, &info);
  if (info == 0) grid_model::copy_to_mean(loc, nc, cmean);
}

}  // namespace

void update(const patch_index& loc, int nsol, int /*patchsz*/, int nc, fview<double, 2> xback,
            fview<double, 1> xbar, fview<double, 2> pa, fview<double, 1> cyb,
            const covar_setup::inflation_info& inflate, fview<double, 2> w, double& edim,
            fview<double, 1> cmean, fview<double, 2> center, int& info) {
  std::optional<double> e;
  update_compute(nsol, nc, grid_indexing::patch_offset(loc, 0, 0), xback, xbar, pa, cyb, inflate,
                 w, e, cmean, center, info);
  if (e) edim = *e;
  if (info == 0) update_write(loc, nsol, nc, center, cmean, info);
}

namespace {

bool forcing_failures() {
  const forced_failures& f = S().forced;
  return f.calls != 0 && (f.dsyevr_info > 0 || f.rs_ierr != 0);
}

bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Whether every column of loc's patch has the whole column as its window (the
// rows of the patch depend on dy alone).
bool whole_column_patch(const patch_index& loc) {
  int xr = 0, yr = 0;
  grid_setup::patch_radius(nullptr, &xr, &yr);
  for (int dy = -yr; dy <= yr; ++dy) {
    patch_index nb;
    int zlo = 0, zhi = 0;
    grid_indexing::xy_adjust(loc, 0, dy, nb, &zlo, &zhi);
    if (zlo != 1 || zhi != grid_types::LEVS) return false;
  }
  return true;
}

double colsum_norm(const farray<double, 2>& xback, int k, int n) {
  double smax = 0;
  for (int j = 1; j <= n; ++j) {
    double s = 0;
    for (int i = 1; i <= k; ++i) s += xback(i, j);
    smax = std::max(smax, std::fabs(s));
  }
  return smax;
}

// The update of one pa, from the memo when its key matches.
update_memo& memo_update(update_memo& u, column_memo& col, fview<double, 2> pa,
                         const covar_setup::inflation_info& inflate) {
  if (u.valid && same_bits(u.covar, inflate.covar) && same_bits(u.alpha, inflate.alpha)) return u;
  const int k = col.k, nc = col.nc;
  u.w.resize(k, k);
  u.center.resize(k, nc);
  u.cmean.resize(nc);
  u.edim.reset();
  update_compute(k, nc, col.offset, col.xback, col.xbar, pa, col.cyb, inflate, u.w, u.edim,
                 u.cmean, u.center, u.status);
  u.covar = inflate.covar;
  u.alpha = inflate.alpha;
  u.valid = true;
  return u;
}

}  // namespace

void set_column_reuse(bool on) {
  S().reuse = on;
  S().col.valid = false;
  S().reused = 0;
}

long reused_points() { return S().reused; }

void quarn(const patch_index& loc, int nsol, int patchsz, int nc, fview<double, 2> w,
           patch_diag& diag) {
  const int k = nsol, n = patchsz;
  covar_setup::inflation_info inflate{0.04f, 0.0f, 0.0f};
  int info = 0;
  const bool debug_dump = grid_types::patch_index_eq(loc, grid_io::dump_loc());
  // The dump point, a point that records singular values and tests that
  // force solver failures (which count calls) run every step.
  const bool reuse = S().reuse && !debug_dump && diag.iceb_sing == nullptr &&
                     !forcing_failures() && whole_column_patch(loc);

  column_memo& col = S().col;
  const bool chatty = assim_vars::verbosity() >= assim_vars::VERB_CHATTY;
  // The memo serves the next level of the column analysed last (the driver's
  // loop order), from the same store and observations.
  const unsigned store_gen = grid_model::store_generation(), obs_gen = grid_obs::obs_generation();
  const bool next_level = col.last.x == loc.x && col.last.y == loc.y && col.last.z + 1 == loc.z;
  col.last = loc;
  if (!(reuse && col.valid && next_level && col.k == k && col.n == n && col.nc == nc &&
        col.store_gen == store_gen && col.obs_gen == obs_gen)) {
    col.valid = false;
    col.enh_valid = col.std_valid = col.upd_enh.valid = col.upd_std.valid = false;
    col.store_gen = store_gen;
    col.obs_gen = obs_gen;
    col.k = k;
    col.n = n;
    col.nc = nc;
    col.offset = grid_indexing::patch_offset(loc, 0, 0);
    // Shaped anew only when the sizes change: the extraction fills every element.
    if (col.xbar.extent(1) != n) col.xbar.resize(n);
    if (col.xback.extent(1) != k || col.xback.extent(2) != n) {
      col.xback.resize(k, n);
      col.typelist.resize(k, n);
    }
    background_patch(loc, k, n, col.xback, col.xbar, col.typelist);
    col.colsum.reset();
    if (chatty) col.colsum = colsum_norm(col.xback, k, n);

    farray<double, 1> yobs, hbar, rdiag;
    farray<double, 2> ebtr, c;
    col.m = 0;
    grid_obs::copy_from_obs(loc, yobs, hbar, rdiag, k, col.m, nullptr, &ebtr);
    if (col.m > 0) {
      col.ceb.resize(k, k);
      col.cyb.resize(k);
      observation_terms(k, col.m, yobs, hbar, rdiag, ebtr, c, col.cyb, col.ceb);
    }
    col.valid = reuse;
  } else {
    ++S().reused;
  }
  farray<double, 2>& xback = col.xback;
  farray<double, 1>& xbar = col.xbar;
  const int m = col.m;

  if (chatty) {
    if (!col.colsum) col.colsum = colsum_norm(xback, k, n);
    std::cout << "quarn: loc:" << I(loc.x, 5) << I(loc.y, 5) << I(loc.z, 5)
              << " ||colsum(xback)||: " << E(*col.colsum, 11, 3) << '\n';
  }

  diag.nobs = m;
  farray<double, 2>* center = nullptr;  // the members update wrote last
  // pa of whichever path ran last, for the dump.
  const farray<double, 2>* pa = nullptr;
  if (m == 0) {
    info = NO_OBS_UPDATE;
  } else {
    std::ofstream dump;
    if (debug_dump) {
      dump.open(DUMP_FILE, std::ios::trunc);
      if (!dump) ferror::finfo(std::string(DUMP_FILE) + ": cannot open; no dump written");
      dump << I(n, 8) << I(k, 8) << I(m, 8) << '\n';
      dump_row(dump, 0, xbar.data(), n, 1);
      for (int j = 1; j <= n; ++j) dump_row(dump, j, &xback(1, j), k, 1);
    }

    std::array<int, 4> varlist{};
    covar_setup::inflation(loc, inflate, &varlist);

    // Runs a memoised update of pa and its write at this point's level.
    auto run_update = [&](update_memo& u, farray<double, 2>& p) {
      update_memo& r = memo_update(u, col, p, inflate);
      std::copy(r.w.begin(), r.w.end(), w.data());
      if (r.edim) diag.edim = *r.edim;
      info = r.status;
      center = &r.center;
      if (info == 0) update_write(loc, k, nc, r.center, r.cmean, info);
    };

    bool analysed = false;
    if (inflate.enhanced > 0.0f) {
      info = 0;
      if (!(col.enh_valid && same_bits(col.enh, inflate.enhanced) && col.var == varlist)) {
        col.pa_enh.resize(k, k);
        col.enh_writes = enhanced_writes{};
        enhanced_core(col.ceb, k, n, xback, col.typelist, varlist, inflate.enhanced, col.pa_enh,
                      col.enh_writes);
        col.enh = inflate.enhanced;
        col.var = varlist;
        col.enh_valid = true;
        col.upd_enh.valid = false;
      }
      col.enh_writes.apply(diag);
      pa = &col.pa_enh;
      if (diag.info == 0) {
        run_update(col.upd_enh, col.pa_enh);
        analysed = info == 0;
      }
    }
    if (!analysed) {
      if (!col.std_valid) {
        // pa starts as the enhanced path left it, as in a single work array.
        if (pa)
          col.pa_std = *pa;
        else
          col.pa_std.resize(k, k);
        farray<double, 2> system = col.ceb;
        for (int i = 1; i <= k; ++i) system(i, i) += k - 1;
        if (diag.iceb_sing) singular_vals(system, *diag.iceb_sing, k);
        invert(system, k, col.pa_std, col.std_rcond, col.std_status);
        col.std_valid = true;
        col.upd_std.valid = false;
      }
      diag.rcondice = col.std_rcond;
      pa = &col.pa_std;
      if (col.std_status != 0) {
        info = PA_SINGULAR;
      } else {
        run_update(col.upd_std, col.pa_std);
      }
    }
    diag.info = info;

    if (debug_dump && dump) {
      dump << "pa\n";
      for (int j = 1; j <= k; ++j) dump_row(dump, j, &(*pa)(j, 1), k, k);
      dump.close();
    }

    if (info == grid_model::BAD_VALUE || info == grid_model::INF_OR_NAN) {
      // Store the same values again to learn where the check failed.
      int error = 0, var = 0;
      double badval = 0;
      grid_model::copy_to_analysis(loc, nc, k, *center, &error, &var, &badval);
      const char letter = var >= 1 && var <= 4 ? "PTUV"[var - 1] : '?';
      std::string line = std::string("assim: ") +
                         (error == grid_model::INF_OR_NAN ? "inf or nan" : "bad value") +
                         ": var: " + letter + " at: " + I(loc.x, 3) + I(loc.y, 3) + I(loc.z, 3);
      if (error != grid_model::INF_OR_NAN) line += " value: " + E(badval, 13, 4);
      std::cerr << line << std::endl;
      info = GARBAGE_VALUES;
    }
  }
  if (info != 0) {
    diag.info = info;
    return_background(loc, xbar, xback, k, n, nc, w);
  }
}

// ---- velm --------------------------------------------------------------------------

void velm(const patch_index& loc, int nsol, int patchsz, int nc, fview<double, 2> w,
          patch_diag& diag, int rank) {
  const int k = nsol, n = patchsz, r = rank;
  farray<double, 2> xback(k, n);
  farray<double, 1> xbar(n);
  farray<int, 2> typelist(k, n);
  background_patch(loc, k, n, xback, xbar, typelist);

  // Outside velm's limits (r >= 1, r <= k, n >= k) no decomposition is made
  // and the background is written back; the perturbations then stay unscaled
  // (a rank of 0 would turn them into NaN through sqrt(0)).
  const bool within_limits = r >= 1 && r <= k && n >= k;
  const double renorm = within_limits ? std::sqrt(static_cast<double>(r)) : 1.0;
  for (double& v : xback) v /= renorm;

  farray<double, 1> yobs, hbar, rdiag;
  farray<double, 2> ebtr, c;
  int m = 0;
  grid_obs::copy_from_obs(loc, yobs, hbar, rdiag, k, m, nullptr, &ebtr);
  const double rootk1 = std::sqrt(static_cast<double>(k - 1));
  for (double& v : ebtr) v /= rootk1;

  auto fall_back = [&](int code) {
    return_background(loc, xbar, xback, k, n, nc, w, renorm);
    diag.info = code;
  };
  if (m == 0) {
    fall_back(NO_OBS_UPDATE);
    return;
  }

  farray<double, 2> q(n, k);
  farray<double, 1> lambda(k);
  int status = 1;
  if (within_limits) get_pb_eigen(xback, n, k, lambda, q, status);
  if (status != 0) {
    fall_back(PB_NO_EV);
    return;
  }
  diag.rcondpb = lambda(r) / lambda(1);
  double sumroot = 0, sum = 0;
  for (double l : lambda) {
    sumroot += std::sqrt(l);
    sum += l;
  }
  diag.edim = sumroot * sumroot / sum;
  farray<double, 1> pbhat(r);
  for (int j = 1; j <= r; ++j) pbhat(j) = lambda(j);

  covar_setup::inflation_info inflate{0.04f, 0.0f, 0.0f};
  covar_setup::inflation(loc, inflate);
  if (inflate.covar > 0.0f) {
    const float f = 1.0f + inflate.covar;
    const double rootf = std::sqrt(f);  // square root in 32 bits
    for (double& v : pbhat) v *= f;
    for (double& v : xback) v *= rootf;
  }
  if (assim_vars::verbosity() >= assim_vars::VERB_CHATTY) {
    std::cout << "velm: loc:" << I(loc.x, 4) << I(loc.y, 4) << I(loc.z, 4)
              << " covar:" << F(inflate.covar, 6, 3) << '\n';
  }

  farray<double, 1> innov(k);
  farray<double, 2> iceb(k, k);
  observation_terms(k, m, yobs, hbar, rdiag, ebtr, c, innov, iceb);
  for (int i = 1; i <= k; ++i) iceb(i, i) += 1.0;
  if (diag.iceb_sing) singular_vals(iceb, *diag.iceb_sing, k);
  farray<double, 2> icebinv(k, k);
  double rcond = 0;
  invert(iceb, k, icebinv, rcond, status);
  if (status != 0) {
    diag.info = PA_SINGULAR;
    return;
  }

  // Projection on the r leading eigenvectors.
  farray<double, 2> xbhat(k, r);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, k, r, n, 1.0, xback.data(), k, q.data(),
              n, 0.0, xbhat.data(), k);
  farray<double, 2> xicebinv(r, k);
  cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, r, k, k, 1.0, xbhat.data(), k,
              icebinv.data(), k, 0.0, xicebinv.data(), r);
  farray<double, 1> dxamn(r);
  cblas_dgemv(CblasColMajor, CblasNoTrans, r, k, 1.0, xicebinv.data(), r, innov.data(), 1, 0.0,
              dxamn.data(), 1);
  farray<double, 2> pahat(r, r);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, r, r, k, 1.0, xicebinv.data(), r,
              xbhat.data(), k, 0.0, pahat.data(), r);

  if (inflate.enhanced > 0.0f) {
    double trace = 0;
    for (int j = 1; j <= r; ++j) trace += pahat(j, j);
    trace = trace * inflate.enhanced / (k - 1);
    for (int j = 1; j <= r; ++j) pahat(j, j) += trace;
  }

  // a = I + X D^-1 (P - D) D^-1 X^T.
  farray<double, 2>& pdiff = pahat;
  for (int j = 1; j <= r; ++j) pdiff(j, j) -= pbhat(j);
  farray<double, 2> work(k, r);
  for (int j = 1; j <= r; ++j)
    for (int i = 1; i <= k; ++i) work(i, j) = xbhat(i, j) / pbhat(j);
  farray<double, 2> xahat(k, r);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, k, r, r, 1.0, work.data(), k,
              pdiff.data(), r, 0.0, xahat.data(), k);
  farray<double, 2> a(k, k);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, k, k, r, 1.0, xahat.data(), k, work.data(),
              k, 0.0, a.data(), k);
  for (int i = 1; i <= k; ++i) a(i, i) += 1.0;

  int effrank = 0;
  sym_sqrt(a, k, w, lambda, effrank, status);
  if (status != 0) {
    fall_back(SYM_SQRT_FAIL);
    return;
  }

  // Analysis: perturbations renorm w xbhat, mean xbar + Q_r dxamn.
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, k, r, k, renorm, w.data(), k,
              xbhat.data(), k, 0.0, xahat.data(), k);
  cblas_dgemv(CblasColMajor, CblasNoTrans, n, r, 1.0, q.data(), n, dxamn.data(), 1, 1.0,
              xbar.data(), 1);
  const int c0 = grid_indexing::patch_offset(loc, 0, 0);
  farray<double, 2> center(k, nc);
  cblas_dgemm(CblasColMajor, CblasNoTrans, CblasTrans, k, nc, r, 1.0, xahat.data(), k, &q(c0, 1),
              n, 0.0, center.data(), k);
  for (int j = 1; j <= nc; ++j)
    for (int i = 1; i <= k; ++i) center(i, j) += xbar(c0 + j - 1);

  grid_model::copy_to_analysis(loc, nc, k, center, &diag.info);
  if (diag.info == 0) {
    grid_model::copy_to_mean(loc, nc, fview<double, 1>(&xbar(c0), nc));
  } else {
    fall_back(GARBAGE_VALUES);
  }
}

// ---- The method chain ----------------------------------------------------------------

void assimilate(const patch_index& loc, int nsol, fview<double, 2> w, patch_diag& diag) {
  const int patchsz = grid_indexing::patchsize(loc);
  int nc = 0;
  grid_indexing::center_column_height(loc, nc);
  quarn(loc, nsol, patchsz, nc, w, diag);
  if (diag.info == 0 || diag.info == NO_OBS_UPDATE) {
    diag.quarn_failed = false;
    return;
  }
  diag.quarn_failed = true;
  velm(loc, nsol, patchsz, nc, w, diag, nsol - 1);
}

}  // namespace da::assimilation
