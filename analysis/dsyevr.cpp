/*
 * Solves the symmetric eigenproblem with dsyevr's argument list by chaining library pieces. dsytrd
 * reduces the chosen triangle to tridiagonal form, dstebz finds the eigenvalues by bisection,
 * dstein the eigenvectors by inverse iteration, and dormtr carries those back to the original
 * basis. All of them share regions carved out of work and iwork, so their order matters: dormtr
 * may reuse e and d only after dstein is done with them. A matrix whose largest element is tiny or
 * huge is scaled first, and its eigenvalues are unscaled afterwards.
 */
#include "analysis/dsyevr.h"

#include <cblas.h>
#include <cblas_mangling.h>
#include <cblas_f77.h>  // xerbla, the library's argument-error handler
#include <lapack.h>

#include <algorithm>
#include <cmath>

#include "support/farray.h"

namespace da::symeig {

namespace {

// A case-insensitive test of one letter through the library's lsame.
bool same(char c, const char* letter) { return LAPACK_lsame(&c, letter, 1, 1) != 0; }

// Block size the reduction and the back-transformation would use for order n.
// lapack.h has no prototype of ilaenv; the workspace queries of dsytrd and
// dormtr ask ilaenv for exactly these block sizes and report lwork = n * nb.
int block_size(char uplo, int n) {
  // Guards the divisions by n below.
  if (n < 1) return 1;
  int lquery = -1, iinfo = 0;
  double a = 0, d = 0, e = 0, tau = 0, z = 0, answer = 0;
  // With lwork = -1 dsytrd only reports its optimal size in answer. For example, 3200 for n = 100
  // gives nb_trd = 32.
  LAPACK_dsytrd(&uplo, &n, &a, &n, &d, &e, &tau, &answer, &lquery, &iinfo);
  const int nb_trd = static_cast<int>(answer) / n;
  answer = 0;
  LAPACK_dormtr("L", &uplo, "N", &n, &n, &a, &n, &tau, &z, &n, &answer, &lquery, &iinfo);
  const int nb_mtr = static_cast<int>(answer) / n;
  return std::max({1, nb_trd, nb_mtr});
}

}  // namespace

void dsyevr(char jobz, char range, char uplo, int n, double* a, int lda, double vl, double vu,
            int il, int iu, double abstol, int& m, double* w, double* z, int ldz, int* /*isuppz*/,
            double* work, int lwork, int* iwork, int liwork, int& info) {
  const bool lower = same(uplo, "L");
  const bool wantz = same(jobz, "V");
  const bool alleig = same(range, "A");
  const bool valeig = same(range, "V");
  const bool indeig = same(range, "I");
  const bool query = lwork == -1 || liwork == -1;
  const int lwmin = std::max(1, 26 * n);
  const int liwmin = std::max(1, 10 * n);

  // Negative codes give the position of the bad argument in dsyevr's list, as xerbla expects: -8
  // is vu and -18 is lwork.
  info = 0;
  if (!wantz && !same(jobz, "N")) {
    info = -1;
  } else if (!(alleig || valeig || indeig)) {
    info = -2;
  } else if (!lower && !same(uplo, "U")) {
    info = -3;
  } else if (n < 0) {
    info = -4;
  } else if (lda < std::max(1, n)) {
    info = -6;
  } else if (valeig && n > 0 && vu <= vl) {
    info = -8;
  } else if (indeig && (il < 1 || il > std::max(1, n))) {
    info = -9;
  } else if (indeig && (iu < std::min(n, il) || iu > n)) {
    info = -10;
  }
  if (info == 0) {
    // Without vectors a leading dimension of 1 is enough for z.
    if (ldz < 1 || (wantz && ldz < n)) {
      info = -15;
    } else if (lwork < lwmin && !query) {
      info = -18;
    } else if (liwork < liwmin && !query) {
      info = -20;
    }
  }

  int lwkopt = lwmin;
  if (info == 0) {
    const int nb = block_size(lower ? 'L' : 'U', n);
    // Example: n = 100 with nb = 32 gives max(33 x 100, 2600) = 3300; for n = 0, block_size gives
    // 1 and lwkopt falls back to lwmin = 1.
    lwkopt = std::max((nb + 1) * n, lwmin);
    work[0] = lwkopt;
    iwork[0] = liwmin;
  }
  if (info != 0) {
    int arg = -info;
    char name[] = "DSYEVR";
    F77_xerbla_base(name, &arg, 6);
    return;
  }
  // A size query ends here with only work[0] and iwork[0] written.
  if (query) return;

  m = 0;
  if (n == 0) {
    work[0] = 1;
    return;
  }
  fview<double, 2> av(a, {1, lda}, {1, n});
  // Order 1 needs no reduction: the element is the eigenvalue, and with range V it counts only
  // when it lies in (vl, vu]. With jobz V, z gets 1 even when m stays 0.
  if (n == 1) {
    work[0] = 7;
    if (alleig || indeig || (vl < av(1, 1) && av(1, 1) <= vu)) {
      m = 1;
      w[0] = av(1, 1);
    }
    if (wantz) z[0] = 1.0;
    return;
  }

  // Positions in the working space, counted from 1.
  fview<double, 1> wk(work, {1, lwork});
  fview<int, 1> iwk(iwork, {1, liwork});
  // Layout of work: tau in 1..n, e in n+1..2n, d in 2n+1..3n, shared scratch from 6n+1. Layout of
  // iwork: ifail, iblock and isplit in blocks of n, then scratch from 3n+1.
  double* tau = &wk(1);
  double* e = &wk(n + 1);
  double* d = &wk(2 * n + 1);
  double* scratch = &wk(6 * n + 1);
  const int lscratch = lwork - 6 * n;
  int* ifail = &iwk(1);
  int* iblock = &iwk(n + 1);
  int* isplit = &iwk(2 * n + 1);
  int* iscratch = &iwk(3 * n + 1);

  // Bring a matrix with tiny or huge elements into the safe range.
  const double safmin = LAPACK_dlamch("Safe minimum");
  const double eps = LAPACK_dlamch("Precision");
  const double smlnum = safmin / eps;
  const double bignum = 1.0 / smlnum;
  const double rmin = std::sqrt(smlnum);
  const double rmax = std::min(std::sqrt(bignum), 1.0 / std::sqrt(std::sqrt(safmin)));
  const char ulo = lower ? 'L' : 'U';
  const double anrm = LAPACK_dlansy("M", &ulo, &n, a, &lda, scratch);
  bool scaled = false;
  double sigma = 1.0;
  // Outside [rmin, rmax] the triangle is multiplied by sigma, which puts its largest element on
  // the bound it crossed.
  if (anrm > 0.0 && anrm < rmin) {
    scaled = true;
    sigma = rmin / anrm;
  } else if (anrm > rmax) {
    scaled = true;
    sigma = rmax / anrm;
  }
  double abstll = abstol;
  double vll = vl, vuu = vu;
  if (scaled) {
    // Only the triangle named by uplo is scaled, since that is the part dsytrd reads.
    for (int j = 1; j <= n; ++j) {
      if (lower) {
        cblas_dscal(n - j + 1, sigma, &av(j, j), 1);
      } else {
        cblas_dscal(j, sigma, &av(1, j), 1);
      }
    }
    // The tolerance and a V interval move with the matrix, so the same eigenvalues are selected.
    if (abstol > 0) abstll = abstol * sigma;
    if (valeig) {
      vll = vl * sigma;
      vuu = vu * sigma;
    }
  }

  int iinfo = 0;
  LAPACK_dsytrd(&ulo, &n, a, &lda, d, e, tau, scratch, &lscratch, &iinfo);

  // dstein needs order B, with the eigenvalues grouped by splitting block as iblock and isplit
  // record. Order E gives them in ascending order over the whole matrix, which is why only the
  // vector path sorts below.
  const char order = wantz ? 'B' : 'E';
  const char rng = alleig ? 'A' : (valeig ? 'V' : 'I');
  int nsplit = 0;
  LAPACK_dstebz(&rng, &order, &n, &vll, &vuu, &il, &iu, &abstll, d, e, &m, &nsplit, w, iblock,
                isplit, scratch, iscratch, &info);

  if (wantz) {
    LAPACK_dstein(&n, d, e, &m, w, iblock, isplit, z, &ldz, scratch, iscratch, ifail, &info);
    // Back-transformation; dormtr may use everything from position n + 1 on.
    const int lwork_mtr = lwork - n;
    LAPACK_dormtr("L", &ulo, "N", &n, &m, a, &lda, tau, z, &ldz, e, &lwork_mtr, &iinfo);
  }

  if (scaled) {
    // When info reports a failure, only the first info - 1 eigenvalues are unscaled.
    const int imax = info == 0 ? m : info - 1;
    cblas_dscal(imax, 1.0 / sigma, w, 1);
  }

  if (wantz) {
    // Selection sort into ascending order (bisection by block leaves them
    // ordered within each block only).
    fview<double, 1> wv(w, {1, std::max(1, m)});
    fview<double, 2> zv(z, {1, ldz}, {1, std::max(1, m)});
    fview<int, 1> blk(iblock, {1, n});
    // Example: w = (2, 1) gives i = 2 at j = 1; the values, their block numbers and both columns
    // of z swap, leaving (1, 2).
    for (int j = 1; j <= m - 1; ++j) {
      int i = 0;
      double tmp = wv(j);
      for (int jj = j + 1; jj <= m; ++jj) {
        if (wv(jj) < tmp) {
          i = jj;
          tmp = wv(jj);
        }
      }
      if (i != 0) {
        std::swap(wv(i), wv(j));
        std::swap(blk(i), blk(j));
        cblas_dswap(n, &zv(1, i), 1, &zv(1, j), 1);
      }
    }
  }

  // Written again because tau and ifail start at work[0] and iwork[0], and the calls above
  // overwrite them.
  work[0] = lwkopt;
  iwork[0] = liwmin;
}

}  // namespace da::symeig
