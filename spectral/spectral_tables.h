// Fixed tables of the spectral transforms at triangular truncation 62: the
// Gaussian latitudes and weights of the 94-row grid (47 pairs of rows mirrored
// about the equator), the normalised associated Legendre functions at those
// latitudes (with the degree-63 row the wind transforms need), the even/odd
// reordering of spectral columns, and the vertical coefficients of the sigma
// levels.
//
// Index orders (l zonal wavenumber, n total wavenumber):
//   triangular (LNT = 2016): column l = 0..62 holds n = l..62, tri_index(l, n);
//   extended (LNUT = 2079):  column l = 0..62 holds n = l..63, ext_index(l, n);
//   even/odd (2016): the triangular columns at the same places, each holding
//     first n - l even ((64 - l) / 2 entries), then n - l odd, n increasing.
// Pair j = 1..47 is the northern row 95 - j and the southern row j of the grid;
// pair 1 lies nearest the poles.  P(l, n) is normalised so that the integral of
// P^2 over mu in [-1, 1] is 1, with P(l, l) > 0.
#pragma once

#include "support/farray.h"

namespace da::spectral_tables {

constexpr int JCAP = 62;
constexpr int JCAP1 = 63;
constexpr int JCAP2 = 64;
constexpr int LNT = 2016;
constexpr int LNTD = 2016;
constexpr int LNUT = 2079;
constexpr int LATG = 94;
constexpr int LATG2 = 47;
constexpr int LEVS = 28;
constexpr int LEVP1 = 29;
constexpr int LEVM1 = 27;
constexpr float PRECIS = 1.0e-12f;
constexpr double RD = 287.05;
constexpr double CP = 1004.6;
constexpr double REARTH = 6371200.0;

// 1-based position of (l, n) in triangular order (n <= 62).
constexpr int tri_index(int l, int n) { return 63 * l - l * (l - 1) / 2 + (n - l) + 1; }
// 1-based position of (l, n) in extended order (n <= 63).
constexpr int ext_index(int l, int n) { return 64 * l - l * (l - 1) / 2 + (n - l) + 1; }

// sqrt((n^2 - l^2) / (4n^2 - 1)) formed in 32-bit arithmetic and widened, as
// the derivative table and the divergence/vorticity relation use it.
double eps32(int l, int n);

// Vertical coefficients of the sigma levels (levels 1..28 unless noted).
struct vert_coeffs {
  farray<double, 1> cl{range(LEVS)};     // 1 - sl(k)
  farray<double, 1> del{range(LEVS)};    // si(k) - si(k+1)
  farray<double, 1> tov{range(LEVS)};    // 300
  farray<double, 1> rmu{range(LEVS)};
  farray<double, 1> rnu{range(LEVS)};
  farray<double, 1> rdel2{range(LEVS)};  // 1 / (2 del(k))
  double rk = 0;                         // RD / CP
  farray<double, 1> slk{range(LEVS)};    // sl(k)^rk
  double sl1 = 0;                        // sl(1)
  int levshc = 0;                        // 1 + last k with sl(k) > 0.7, 0 if none
};

// Gaussian colatitudes (radians, increasing from pair 1) and weights (summing
// to 1 over the 47 pairs) of the 94 rows, found by a stepping sign search on
// P_94; rcs2 = 1/sin^2(colrad), sinlat = cos(colrad) (the northern row's
// sine of latitude), coslat = sqrt(1 - sinlat^2).  All arrays 1..47 (resized
// here); colat1 = colrad(1).
void glats(farray<double, 1>& colrad, farray<double, 1>& wgt, farray<double, 1>& rcs2,
           farray<double, 1>& sinlat, farray<double, 1>& coslat, double& colat1);

// Legendre polynomial of degree n >= 2 at cos(rad), by Bonnet's recurrence.
double poly(int n, double rad);

// Fills the recurrence coefficients epsi, repsi (extended order), x and y.
void gpln2i();
// Fills the derivative-table coefficients xa, xb (triangular order).
void ggozrm();

// Legendre functions at one latitude (colatitude colrad, rcs2 = 1/sin^2):
// plnt(1..2016) P(l, n) in triangular order, pdert(1..2016) the derivative
// table, plntop(1..63) P(l, 63) at index l + 1.  Needs gpln2i and ggozrm.
void pln2i(fview<double, 1> plnt, fview<double, 1> pdert, fview<double, 1> plntop, double rcs2,
           double colrad);

// Reorders each of the num columns of fln (2016 x num) from triangular to
// even/odd order, in place; fromevenodd is the inverse.
void toevenodd(int num, fview<double, 2> fln);
void fromevenodd(int num, fview<double, 2> fln);

// Vertical coefficients from sl(1..28) and si(1..29).
void init_vert(const farray<double, 1>& sl, const farray<double, 1>& si, vert_coeffs& v);

}  // namespace da::spectral_tables
