// The local ensemble analysis of one grid point (a column at one level): the
// method chain, its per-point diagnostics record and error codes, and the
// dense linear-algebra helpers the methods rest on.
//
// Ensemble matrices have one row per member (member index fastest); all
// matrices are column-major 64-bit reals, 1-based.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "support/covar_setup.h"
#include "support/farray.h"
#include "support/grid_types.h"

namespace da::assimilation {

using grid_types::patch_index;

// Error codes of a point (patch_diag.info); 0 is success.
constexpr int INFLATION_FAIL = 1;
constexpr int SYM_SQRT_FAIL = 2;
constexpr int PA_NO_EV = 3;
constexpr int P_NEG_EV = 4;
constexpr int NO_OBS_UPDATE = 5;
constexpr int PA_SINGULAR = 6;
constexpr int GARBAGE_VALUES = 7;
constexpr int PB_NO_EV = 8;
constexpr int OTHER_REASON = 9;

// Texts of the codes 1..9, 26 characters each, blank-padded: ERRCODES[code - 1].
constexpr std::array<std::string_view, 9> ERRCODES = {
    "enhanced inflation failed ", "can't compute sym sqrt    ", "can't compute analysis Pa ",
    "covar matrix asymmetric   ", "no observations in patch  ", "singular covariance matrix",
    "method generates garbage  ", "svd of P^b failed         ", "other unspecified problem ",
};
// ERRCODES of a code 1..9; an empty text for any other value.
std::string_view errcode_text(int code);

// Per-point analysis diagnostics.  The caller clears it once; members that a
// point's analysis does not write keep the values of an earlier point.
struct patch_diag {
  double edim = 0;
  double rcondpb = 0;
  double rcondice = 0;
  // When set, receives the singular values (descending) of the k x k matrix
  // that quarn's standard path or velm inverts; at least k elements.
  farray<double, 1>* iceb_sing = nullptr;
  double smax = 0;
  int effrank = 0;
  int info = 0;
  int nobs = 0;
  bool quarn_failed = false;
};

// ---- Dense linear-algebra helpers ------------------------------------------

// Largest forward error bound that invert accepts.
constexpr double EXCESS_ERR = 1.0e-4;

// b = symmetric square root of the symmetric n x n matrix a (a unchanged);
// lambda: eigenvalues of a, descending, small ones set to zero; effrank: the
// number of positive ones.  info: 0, 3 (not all eigenpairs found; effrank not
// set) or 4 (eigenvalues failed eigen_fixup).
void sym_sqrt(fview<double, 2> a, int n, fview<double, 2> b, fview<double, 1> lambda, int& effrank,
              int& info);
// All eigenpairs of the symmetric n x n matrix a (upper triangle read): the
// eigenvectors replace columns 1..nfound of a, lambda(1..nfound) holds the
// eigenvalues descending and zero beyond; nfound 0 when both solvers fail.
void get_eigenspace(fview<double, 2> a, int n, fview<double, 1> lambda, int& nfound);
// Cleans descending eigenvalues: drops the last `ignore` unchecked, zeroes
// those below lambda(1) x max(sqrt(eps), threshold); info 4 (and nothing
// changed) when lambda(1) < 0 or a checked value lies below minus that bound.
void eigen_fixup(fview<double, 1> lambda, int n, int& effrank, int ignore, int& info,
                 std::optional<double> threshold = std::nullopt);
// ainv = inverse of the n x n matrix a (which may be overwritten by its
// equilibrated form); rcond: reciprocal condition estimate; info: 0, or
// nonzero on a singular, ill-conditioned or inaccurate inverse.
void invert(fview<double, 2> a, int n, fview<double, 2> ainv, double& rcond, int& info);
// Eigen-decomposition of xback^T xback (xback: nsol x patchsz): lambda
// (nsol values, descending), q (patchsz x nsol) the eigenvectors in its first
// min(patchsz, nsol) columns; info: 0 or the library's count of
// non-converged values.
void get_pb_eigen(fview<double, 2> xback, int patchsz, int nsol, fview<double, 1> lambda,
                  fview<double, 2> q, int& info);
// a = the n x n identity.
void identity(fview<double, 2> a, int n);
// Singular values of the n x n matrix c (unchanged), descending; all zero when
// the decomposition does not converge.
void singular_vals(fview<double, 2> c, fview<double, 1> sing, int n);

// ---- Point analysis ------------------------------------------------------------

// Analyses the point loc with quarn and, when that fails, with velm (rank
// nsol - 1); writes the analysed centre column (or one rebuilt from the
// background) into the grid store, the weights into w (nsol x nsol) and the
// outcome into diag (never cleared here).
void assimilate(const patch_index& loc, int nsol, fview<double, 2> w, patch_diag& diag);

// The primary method: weights from ((k - 1) I + C Yb^T)^-1 in ensemble space.
void quarn(const patch_index& loc, int nsol, int patchsz, int nc, fview<double, 2> w,
           patch_diag& diag);

// Everything of quarn after the inversion: inflation, square root, weights,
// the centre column and its mean, the relaxation and the write.  info: 0,
// PA_NO_EV, or the store's value check of the write (BAD_VALUE, INF_OR_NAN).
void update(const patch_index& loc, int nsol, int patchsz, int nc, fview<double, 2> xback,
            fview<double, 1> xbar, fview<double, 2> pa, fview<double, 1> cyb,
            const covar_setup::inflation_info& inflate, fview<double, 2> w, double& edim,
            fview<double, 1> cmean, fview<double, 2> center, int& info);

// Enhanced variance inflation: patilde, the analysis covariance in ensemble
// space with a prior term from the singular value decomposition of the
// selected perturbations.  diag.info 0 or INFLATION_FAIL.
void enhanced(fview<double, 2> ceb, int nsol, int patchsz, fview<double, 2> xback,
              fview<int, 2> typelist, const std::array<int, 4>& var, float enh,
              fview<double, 2> patilde, patch_diag& diag);

// The fallback method: the analysis in the space of the rank leading
// eigenvectors of the patch background covariance.
void velm(const patch_index& loc, int nsol, int patchsz, int nc, fview<double, 2> w,
          patch_diag& diag, int rank);

// ---- Background fallback -----------------------------------------------------

// Writes the centre column of the patch rebuilt from the background as the
// point's analysis: members xbar + c xback (c absent: 1) and mean xbar, through
// the grid store without a value check; w = the nsol x nsol identity.
// xbar: patchsz values; xback: nsol x patchsz perturbations.
void return_background(const patch_index& loc, fview<double, 1> xbar, fview<double, 2> xback,
                       int nsol, int patchsz, int nc, fview<double, 2> w,
                       std::optional<double> c = std::nullopt);

}  // namespace da::assimilation
