/*
 * Builds the fixed tables of the truncation-62 transforms: Gaussian colatitudes and weights found
 * by a sign search on the Legendre polynomial, recurrence coefficients held in a file-local state,
 * the normalised associated Legendre functions and their derivative table for one latitude per
 * call, the even/odd column reordering, and the vertical coefficients of the sigma levels. gpln2i
 * and ggozrm write the shared state and must both have run before pln2i reads it; nothing checks
 * that order. The other functions work only on their arguments.
 */
#include "spectral/spectral_tables.h"

#include <cmath>
#include <vector>

namespace da::spectral_tables {

namespace {

// Lives for the whole run; calling gpln2i or ggozrm again rewrites the same values.
struct state {
  farray<double, 1> epsi{range(LNUT)};   // extended order
  farray<double, 1> repsi{range(LNUT)};  // extended order
  farray<double, 1> x{range(0, JCAP)};   // sqrt(2l + 3)
  farray<double, 1> y{range(0, JCAP)};   // (2l + 3) / (2l + 2)
  farray<double, 1> xa{range(LNT)};      // triangular order
  farray<double, 1> xb{range(LNT)};
};

state& st() {
  static state s;
  return s;
}

// Zero counts as positive, so a value of exactly 0 ends a run of negative values but not a run of
// positive ones.
int sign_of(double p) { return p >= 0.0 ? 1 : -1; }

}  // namespace

double eps32(int l, int n) {
  // The quotient and its square root are both 32-bit, because std::sqrt of a float returns a
  // float; eps32(0, 1) is sqrt(1/3) rounded to float and then widened.
  const float q = static_cast<float>(n * n - l * l) / static_cast<float>(4 * n * n - 1);
  return static_cast<double>(std::sqrt(q));
}

double poly(int n, double rad) {
  const double x = std::cos(rad);
  double y1 = 1.0;
  double y2 = x;
  double y3 = x;
  for (int i = 2; i <= n; ++i) {
    const double g = x * y2;
    // With g = x P(i-1), this is ((2i - 1) x P(i-1) - (i - 1) P(i-2)) / i. At x = 1 and i = 2: g =
    // 1, y3 = 1 - 1 + 1 - 0 = 1 = P2(1).
    y3 = g - y1 + g - (g - y1) / i;
    y1 = y2;
    y2 = y3;
  }
  return y3;
}

void glats(farray<double, 1>& colrad, farray<double, 1>& wgt, farray<double, 1>& rcs2,
           farray<double, 1>& sinlat, farray<double, 1>& coslat, double& colat1) {
  colrad.resize(range(LATG2));
  wgt.resize(range(LATG2));
  rcs2.resize(range(LATG2));
  sinlat.resize(range(LATG2));
  coslat.resize(range(LATG2));

  // 2/N^2 of the Gauss-Legendre weight 2(1 - x^2) / (N^2 P_{N-1}(x)^2) with N = 94.
  const double scale = 2.0 / (static_cast<double>(LATG) * LATG);
  const double pi = 4.0 * std::atan(1.0);
  const double dradz = pi / 360.0;
  const double precis = static_cast<double>(PRECIS);
  // rad is not reset between roots, so each search starts at the previous root and finds the next
  // one; colatitudes therefore increase with k.
  double rad = 0.0;
  for (int k = 1; k <= LATG2; ++k) {
    double step = dradz;
    for (;;) {
      double p1 = poly(LATG, rad);
      double p2;
      do {
        p2 = p1;
        rad += step;
        p1 = poly(LATG, rad);
      } while (sign_of(p1) == sign_of(p2));
      // Ends once a sign change is bracketed with a step under 1e-12 rad; rad is then the first
      // point past the root.
      if (step < precis) break;
      // Back to the last point before the sign change, with a finer step.
      rad -= step;
      step *= 0.25;
    }
    colrad(k) = rad;
    const double p = poly(LATG - 1, rad);
    const double xc = std::cos(rad);
    wgt(k) = scale * (1.0 - xc * xc) / (p * p);
    const double s = std::sin(rad);
    rcs2(k) = 1.0 / (s * s);
  }
  colat1 = colrad(1);
  for (int k = 1; k <= LATG2; ++k) {
    // The cosine of the colatitude is the northern row's sine of latitude; the southern row of the
    // pair has its negative.
    sinlat(k) = std::cos(colrad(k));
    coslat(k) = std::sqrt(1.0 - sinlat(k) * sinlat(k));
  }
}

void gpln2i() {
  state& s = st();
  for (int l = 0; l <= JCAP; ++l) {
    s.epsi(ext_index(l, l)) = 0.0;
    s.repsi(ext_index(l, l)) = 0.0;
    // n runs to 63, so the extended table holds eps(l, 63), which P(l, 63) needs.
    for (int n = l + 1; n <= JCAP1; ++n) {
      const double q = static_cast<double>(n * n - l * l) / static_cast<double>(4 * n * n - 1);
      s.epsi(ext_index(l, n)) = std::sqrt(q);
      s.repsi(ext_index(l, n)) = std::sqrt(1.0 / q);
    }
  }
  for (int l = 0; l <= JCAP; ++l) {
    // pln2i uses y(l) to build P(l, l)^2 one wavenumber at a time and x(l) to start P(l, l + 1).
    s.y(l) = static_cast<double>(2 * l + 3) / static_cast<double>(2 * l + 2);
    s.x(l) = std::sqrt(static_cast<double>(2 * l + 3));
  }
}

void ggozrm() {
  state& s = st();
  for (int l = 0; l <= JCAP; ++l) {
    for (int n = l; n <= JCAP; ++n) {
      const double eps_n = n == l ? 0.0 : eps32(l, n);
      s.xa(tri_index(l, n)) = (n + 1) * eps_n;
      const double eps_n1 = n + 1 <= JCAP ? eps32(l, n + 1) : eps32(l, JCAP1);
      s.xb(tri_index(l, n)) = -n * eps_n1;
    }
  }
}

void pln2i(fview<double, 1> plnt, fview<double, 1> pdert, fview<double, 1> plntop, double rcs2,
           double colrad) {
  const state& s = st();
  const double sinla = std::cos(colrad);
  const double cos2 = 1.0 - sinla * sinla;

  farray<double, 1> w{range(0, JCAP)};
  w(0) = 0.5;
  // w(l) is P(l, l)^2: w(0) = 0.5 gives P(0, 0) = sqrt(0.5), whose square integrates to 1 over
  // [-1, 1]; w(1) = 0.75 (1 - mu^2).
  for (int l = 0; l < JCAP; ++l) w(l + 1) = w(l) * cos2 * s.y(l);

  // P(l, n) of one latitude in extended order.
  farray<double, 1> p{range(LNUT)};
  for (int l = 0; l <= JCAP; ++l) p(ext_index(l, l)) = std::sqrt(w(l));
  for (int l = 0; l <= JCAP; ++l) p(ext_index(l, l + 1)) = sinla * p(ext_index(l, l)) * s.x(l);
  // Filled diagonal by diagonal (d = n - l), so P(l, n - 1) and P(l, n - 2) exist before P(l, n)
  // is formed.
  for (int d = 2; d <= JCAP1; ++d) {
    for (int l = 0; l + d <= JCAP1; ++l) {
      const int n = l + d;
      p(ext_index(l, n)) =
          (sinla * p(ext_index(l, n - 1)) - s.epsi(ext_index(l, n - 1)) * p(ext_index(l, n - 2))) *
          s.repsi(ext_index(l, n));
    }
  }

  for (int l = 0; l <= JCAP; ++l) {
    for (int n = l; n <= JCAP; ++n) plnt(tri_index(l, n)) = p(ext_index(l, n));
    plntop(l + 1) = p(ext_index(l, JCAP1));
  }

  // (1 - mu^2) dP/dmu from the neighbouring degrees, then / ((1 - mu^2) a).
  const double factor = rcs2 / REARTH;
  for (int l = 0; l <= JCAP; ++l) {
    for (int n = l; n <= JCAP; ++n) {
      const int i = tri_index(l, n);
      double d = n > l ? s.xa(i) * p(ext_index(l, n - 1)) : 0.0;
      // For n = 62 this reads P(l, 63), which is why p is kept in extended order.
      d += s.xb(i) * p(ext_index(l, n + 1));
      pdert(i) = d * factor;
    }
  }
}

namespace {

// Moves every column between triangular and even/odd order.  Columns 61 and
// 62 hold at most two entries and read the same in both orders.
void reorder(int num, fview<double, 2> fln, bool to_evenodd) {
  // Each column is copied first because the permutation is in place and would overwrite entries
  // not yet moved.
  std::vector<double> buf(JCAP1);
  for (int c = 1; c <= num; ++c) {
    for (int l = 0; l <= JCAP - 2; ++l) {
      const int start = tri_index(l, l);
      const int len = JCAP1 - l;
      for (int i = 0; i < len; ++i) buf[i] = fln(start + i, c);
      // Even entries first, then odd; for l = 60 (n = 60, 61, 62) the even/odd order is 60, 62,
      // 61.
      int pos = 0;
      for (int parity = 0; parity <= 1; ++parity)
        for (int i = parity; i < len; i += 2) {
          if (to_evenodd)
            fln(start + pos, c) = buf[i];
          else
            fln(start + i, c) = buf[pos];
          ++pos;
        }
    }
  }
}

}  // namespace

void toevenodd(int num, fview<double, 2> fln) { reorder(num, fln, true); }

void fromevenodd(int num, fview<double, 2> fln) { reorder(num, fln, false); }

void init_vert(const farray<double, 1>& sl, const farray<double, 1>& si, vert_coeffs& v) {
  for (int k = 1; k <= LEVS; ++k) {
    v.cl(k) = 1.0 - sl(k);
    v.del(k) = si(k) - si(k + 1);
    v.tov(k) = 300.0;
    v.rdel2(k) = 1.0 / (2.0 * v.del(k));
  }
  v.rnu(1) = 0.0;
  for (int k = 1; k <= LEVM1; ++k) {
    // The loop stops at 27, so the log never divides by si(29), the top interface of 0; rmu(28) is
    // set to 1 directly below.
    const double lg = std::log(si(k) / si(k + 1));
    v.rmu(k) = 1.0 - si(k + 1) * lg / v.del(k);
    v.rnu(k + 1) = -1.0 + si(k) * lg / v.del(k);
  }
  v.rmu(LEVS) = 1.0;
  v.rk = RD / CP;
  for (int k = 1; k <= LEVS; ++k) v.slk(k) = std::pow(sl(k), v.rk);
  v.sl1 = sl(1);
  v.levshc = 0;
  // Each later match overwrites, so levshc ends one past the last k with sl(k) > 0.7; if sl(5) is
  // the last such layer, levshc is 6.
  for (int k = 1; k <= LEVS; ++k)
    if (sl(k) > 0.7) v.levshc = k + 1;
}

}  // namespace da::spectral_tables
