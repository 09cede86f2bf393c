/*
 * Moves fields between latitude pairs of grid rows, their Fourier coefficients and spectral
 * coefficients, and between wind coefficients and divergence and vorticity. grid2four and
 * four2grid run the FFT pair by pair; four2fln projects Fourier coefficients onto the Legendre
 * functions with matrix products over the pairs and fln2four sums them back. uvsums, the last loop
 * of fln2four, uv2dz and dz2uv carry the degree-63 terms the winds need just beyond the triangle.
 * The wind-relation tables are built on the first call of uv2dz or dz2uv and kept in file-local
 * state.
 */
#include "spectral/spectral_transforms.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>

#include "spectral/fft.h"
#include "spectral/spectral_tables.h"

namespace da::spectral_transforms {

namespace {

using spectral_tables::JCAP;
using spectral_tables::LNT;
using spectral_tables::REARTH;
using spectral_tables::eps32;
using spectral_tables::tri_index;

// One half-row holds 220 doubles, or 110 (real, imaginary) pairs, the two strides handed to the
// FFT.
constexpr int HALF_ROW = 220;

// Tables of the wind relations, built on first use and kept for the run.
struct state {
  bool uv2dz_ready = false;
  farray<double, 1> eps{range(LNT)};          // 32-bit eps(l, n), triangular
  farray<double, 1> epstop{range(0, JCAP)};   // 32-bit eps(l, 63)
  bool dz2uv_ready = false;
  // Both tables are 0 where their formula would divide by n = 0 or carry l = 0.
  farray<double, 1> epsan{range(LNT)};        // a eps(l, n) / n
  farray<double, 1> alnnp{range(LNT)};        // a l / (n (n + 1))
  farray<double, 1> epsantop{range(0, JCAP)};
};

state& st() {
  static state s;
  return s;
}

// Full 64-bit eps(l, n); dz2uv uses it, while uv2dz uses the 32-bit eps32.
double eps64(int l, int n) {
  return std::sqrt(static_cast<double>(n * n - l * l) / static_cast<double>(4 * n * n - 1));
}

// First pair whose longitudes resolve wavenumber l.
int first_pair(int l, int nlats, const farray<int, 1>& nlons) {
  // Returns nlats + 1 when no pair has enough longitudes, and callers then skip wavenumber l; with
  // 192 longitudes on every pair it returns 1 for each l up to 62.
  for (int j = 1; j <= nlats; ++j)
    if (l <= nlons(j) / 2) return j;
  return nlats + 1;
}

}  // namespace

void grid2four(int num, int latd, int nvar, farray<double, 4>& grid, int nlats,
               const farray<double, 1>& wgt, const farray<int, 1>& nlons) {
  (void)latd;
  (void)nvar;
  // The FFT reads from this copy and writes back into grid.
  const farray<double, 4> x = grid;
  for (int j = 1; j <= nlats; ++j)
    fft::drcft(&x(1, 1, 1, j), HALF_ROW, &grid(1, 1, 1, j), HALF_ROW / 2, nlons(j), 2 * num,
               wgt(j) / nlons(j));
}

void four2grid(int num, int latd, int nvar, farray<double, 4>& grid, int nlats,
               const farray<int, 1>& nlons) {
  (void)latd;
  (void)nvar;
  const farray<double, 4> x = grid;
  for (int j = 1; j <= nlats; ++j)
    fft::dcrft(&x(1, 1, 1, j), HALF_ROW / 2, &grid(1, 1, 1, j), HALF_ROW, nlons(j), 2 * num, 1.0);
}

void uvsums(int latd, const farray<double, 3>& dudt, const farray<double, 3>& dvdt,
            farray<double, 2>& utop, farray<double, 2>& vtop, const farray<double, 2>& plntop,
            int nlats, const farray<int, 1>& nlons) {
  (void)latd;
  for (int j = 1; j <= nlats; ++j) {
    // Only wavenumbers the pair's longitudes resolve, and at most 62.
    const int lmax = std::min(nlons(j) / 2, JCAP);
    for (int l = 0; l <= lmax; ++l) {
      // P(l, 63) is even about the equator when 63 - l is even.
      const double sgn = (63 - l) % 2 == 0 ? 1.0 : -1.0;
      const double p = plntop(l + 1, j);
      for (int h = 1; h <= 2; ++h) {
        const int v = 2 * l + h;
        // Adds rather than assigns, so the caller must zero utop and vtop first; the southern row
        // enters with P(l, 63)(-mu) = (-1)^(63 - l) P(l, 63).
        utop(l, h) += (dudt(v, 1, j) + sgn * dudt(v, 2, j)) * p;
        vtop(l, h) += (dvdt(v, 1, j) + sgn * dvdt(v, 2, j)) * p;
      }
    }
  }
}

void four2fln(int num, int latd, int nvar, const farray<double, 4>& grid, farray<double, 3>& fln,
              const farray<double, 2>& pln, int nlats, const farray<int, 1>& nlons) {
  const int ncol = 2 * num;
  // Symmetric (a) and antisymmetric (b) parts of one wavenumber, pair by row.
  farray<double, 2> a{range(latd), range(ncol)};
  farray<double, 2> b{range(latd), range(ncol)};
  // a holds the sum over the pair (which the even n - l functions see) and b the difference (which
  // the odd ones see). Column c = h + 2(var - 1) matches fln's (h, var) dimensions taken as 2 *
  // num columns of LNT.
  auto split = [&](int l, int latmin) {
    for (int var = 1; var <= num; ++var)
      for (int h = 1; h <= 2; ++h) {
        const int c = h + 2 * (var - 1);
        for (int j = latmin; j <= nlats; ++j) {
          const double north = grid(2 * l + h, 1, var, j);
          const double south = grid(2 * l + h, 2, var, j);
          a(j, c) = north + south;
          b(j, c) = north - south;
        }
      }
  };
  for (int l = 0; l <= JCAP - 1; ++l) {
    const int latmin = first_pair(l, nlats, nlons);
    if (latmin > nlats) continue;
    split(l, latmin);
    // For l = 10: 27 even entries and 26 odd, 53 = 63 - 10 in all.
    const int lenp = (64 - l) / 2;
    const int leni = (63 - l) / 2;
    const int indp = tri_index(l, l);
    const int npairs = nlats - latmin + 1;
    // pln is in even/odd order, so each parity block of column l is contiguous and one product
    // sums over pairs latmin..nlats; beta 0 overwrites the block.
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, lenp, ncol, npairs, 1.0,
                &pln(indp, latmin), LNT, &a(latmin, 1), latd, 0.0, &fln(indp, 1, 1), LNT);
    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, leni, ncol, npairs, 1.0,
                &pln(indp + lenp, latmin), LNT, &b(latmin, 1), latd, 0.0, &fln(indp + lenp, 1, 1),
                LNT);
  }
  // l = 62 holds n = 62 alone, even about the equator.
  {
    const int l = JCAP;
    int latmin = nlats + 1;
    for (int j = 1; j <= nlats; ++j)
      if (nlons(j) / 2 > JCAP - 1) {
        latmin = j;
        break;
      }
    if (latmin <= nlats) {
      split(l, latmin);
      cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, 1, ncol, nlats - latmin + 1, 1.0,
                  &pln(LNT, latmin), LNT, &a(latmin, 1), latd, 0.0, &fln(LNT, 1, 1), LNT);
    }
  }
  (void)nvar;
  fview<double, 2> cols(fln.data(), range(LNT), range(ncol));
  // The products left every column in even/odd order; this puts fln back in triangular order.
  spectral_tables::fromevenodd(ncol, cols);
}

void fln2four(int num, int latd, int nvar, const farray<double, 3>& fln, farray<double, 4>& grid,
              const farray<double, 2>& pln, int nvect, const std::vector<int>& ivect,
              const farray<double, 3>& ftop, const farray<double, 2>& plntop, int nlats,
              const farray<int, 1>& nlons) {
  (void)nvar;
  const int ncol = 2 * num;
  farray<double, 2> a{range(latd), range(ncol)};
  farray<double, 2> b{range(latd), range(ncol)};
  for (int l = 0; l <= JCAP - 1; ++l) {
    const int latmin = first_pair(l, nlats, nlons);
    if (latmin > nlats) continue;
    const int lenp = (64 - l) / 2;
    const int leni = (63 - l) / 2;
    const int indp = tri_index(l, l);
    const int npairs = nlats - latmin + 1;
    // Transposed pln: a(j, c) sums the even-parity coefficients times their Legendre values at
    // pair j, b the odd ones.
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, npairs, ncol, lenp, 1.0,
                &pln(indp, latmin), LNT, &fln(indp, 1, 1), LNT, 0.0, &a(latmin, 1), latd);
    cblas_dgemm(CblasColMajor, CblasTrans, CblasNoTrans, npairs, ncol, leni, 1.0,
                &pln(indp + lenp, latmin), LNT, &fln(indp + lenp, 1, 1), LNT, 0.0, &b(latmin, 1),
                latd);
    for (int var = 1; var <= num; ++var)
      for (int h = 1; h <= 2; ++h) {
        const int c = h + 2 * (var - 1);
        for (int j = latmin; j <= nlats; ++j) {
          // North is symmetric plus antisymmetric part and south the difference, since P(l,
          // n)(-mu) = (-1)^(n - l) P(l, n).
          grid(2 * l + h, 1, var, j) = a(j, c) + b(j, c);
          grid(2 * l + h, 2, var, j) = a(j, c) - b(j, c);
        }
      }
  }
  // l = 62: n = 62 alone, the same on both half-rows.
  for (int j = 1; j <= nlats; ++j) {
    if (nlons(j) / 2 <= JCAP - 1) continue;
    for (int var = 1; var <= num; ++var)
      for (int h = 1; h <= 2; ++h) {
        const double v = pln(LNT, j) * fln(LNT, h, var);
        grid(2 * JCAP + h, 1, var, j) = v;
        grid(2 * JCAP + h, 2, var, j) = v;
      }
  }
  // Degree-63 terms of the vector variables.
  for (int j = 1; j <= nlats; ++j) {
    const int lmax = std::min(nlons(j) / 2, JCAP);
    for (int l = 0; l <= lmax; ++l) {
      const double sgn = (63 - l) % 2 == 0 ? 1.0 : -1.0;
      const double p = plntop(l + 1, j);
      for (int iv = 1; iv <= nvect; ++iv) {
        const int var = ivect[iv - 1];
        for (int h = 1; h <= 2; ++h) {
          const double t = ftop(l, h, iv) * p;
          grid(2 * l + h, 1, var, j) += t;
          grid(2 * l + h, 2, var, j) += sgn * t;
        }
      }
    }
  }
}

void uv2dz(fview<const double, 2> u, fview<const double, 2> v, const farray<double, 2>& utop,
           const farray<double, 2>& vtop, fview<double, 2> div, fview<double, 2> z) {
  state& s = st();
  if (!s.uv2dz_ready) {
    for (int l = 0; l <= JCAP; ++l) {
      for (int n = l; n <= JCAP; ++n) s.eps(tri_index(l, n)) = n == l ? 0.0 : eps32(l, n);
      // 15875 = 4 x 63^2 - 1.
      s.epstop(l) = eps32(l, 63);  // (63^2 - l^2) / 15875
    }
    s.uv2dz_ready = true;
  }
  const double ra = 1.0 / REARTH;
  for (int l = 0; l <= JCAP; ++l) {
    for (int n = l; n <= JCAP; ++n) {
      const int i = tri_index(l, n);
      // Neighbours in n: (l, n+1) from the degree-63 terms at the top.
      const double e1 = n < JCAP ? s.eps(tri_index(l, n + 1)) : s.epstop(l);
      const double e0 = s.eps(i);
      double up[3], vp[3], um[3], vm[3];  // index h = 1, 2
      for (int h = 1; h <= 2; ++h) {
        up[h] = n < JCAP ? u(tri_index(l, n + 1), h) : utop(l, h);
        vp[h] = n < JCAP ? v(tri_index(l, n + 1), h) : vtop(l, h);
        um[h] = n > l ? u(tri_index(l, n - 1), h) : 0.0;
        vm[h] = n > l ? v(tri_index(l, n - 1), h) : 0.0;
      }
      const double ne1 = n * e1;
      const double n1e0 = (n + 1) * e0;
      // The i l V term gives -l Im V to the real part and l Re V to the imaginary part; divergence
      // uses the same couplings with the signs of the neighbour terms reversed.
      z(i, 1) = ra * (-l * v(i, 2) - ne1 * up[1] + n1e0 * um[1]);
      z(i, 2) = ra * (l * v(i, 1) - ne1 * up[2] + n1e0 * um[2]);
      div(i, 1) = ra * (-l * u(i, 2) + ne1 * vp[1] - n1e0 * vm[1]);
      div(i, 2) = ra * (l * u(i, 1) + ne1 * vp[2] - n1e0 * vm[2]);
    }
  }
  // Index 1 is (0, 0): the global mean divergence and vorticity are held at zero.
  div(1, 1) = div(1, 2) = 0.0;
  z(1, 1) = z(1, 2) = 0.0;
}

void dz2uv(fview<const double, 2> div, fview<const double, 2> z, fview<double, 2> u,
           fview<double, 2> v, farray<double, 2>& utop, farray<double, 2>& vtop) {
  state& s = st();
  if (!s.dz2uv_ready) {
    for (int l = 0; l <= JCAP; ++l) {
      for (int n = l; n <= JCAP; ++n) {
        const int i = tri_index(l, n);
        // The n == l and l == 0 guards keep (0, 0) from dividing by n = 0.
        s.epsan(i) = n == l ? 0.0 : REARTH * eps64(l, n) / n;
        s.alnnp(i) = l == 0 ? 0.0 : REARTH * l / (static_cast<double>(n) * (n + 1));
      }
      // eps(l, 63) / 63 in 64 bits, unlike uv2dz's 32-bit epstop.
      s.epsantop(l) = REARTH * std::sqrt(static_cast<double>(63 * 63 - l * l) / 15875.0) / 63.0;
    }
    s.dz2uv_ready = true;
  }
  for (int l = 0; l <= JCAP; ++l) {
    for (int n = l; n <= JCAP; ++n) {
      const int i = tri_index(l, n);
      const double an = s.alnnp(i);
      const double e0 = s.epsan(i);
      // No (l, 63) divergence or vorticity exists, so the upward term is dropped at n = 62; those
      // winds go to utop and vtop instead.
      const double e1 = n < JCAP ? s.epsan(tri_index(l, n + 1)) : 0.0;
      double dm[3] = {0, 0, 0}, zm[3] = {0, 0, 0}, dp[3] = {0, 0, 0}, zp[3] = {0, 0, 0};
      for (int h = 1; h <= 2; ++h) {
        if (n > l) {
          dm[h] = div(tri_index(l, n - 1), h);
          zm[h] = z(tri_index(l, n - 1), h);
        }
        if (n < JCAP) {
          dp[h] = div(tri_index(l, n + 1), h);
          zp[h] = z(tri_index(l, n + 1), h);
        }
      }
      // -i an D: real part an Im D, imaginary part -an Re D.
      u(i, 1) = an * div(i, 2) - e0 * zm[1] + e1 * zp[1];
      u(i, 2) = -an * div(i, 1) - e0 * zm[2] + e1 * zp[2];
      v(i, 1) = an * z(i, 2) + e0 * dm[1] - e1 * dp[1];
      v(i, 2) = -an * z(i, 1) + e0 * dm[2] - e1 * dp[2];
    }
    for (int h = 1; h <= 2; ++h) {
      // Assigned, not accumulated: the degree-63 wind coefficients come only from the (l, 62)
      // vorticity and divergence.
      utop(l, h) = -s.epsantop(l) * z(tri_index(l, JCAP), h);
      vtop(l, h) = s.epsantop(l) * div(tri_index(l, JCAP), h);
    }
  }
}

}  // namespace da::spectral_transforms
