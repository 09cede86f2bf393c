// Independent references for the analysis tests: the library's own symmetric
// eigensolver, random matrices and residual norms.
#pragma once

#include <cblas.h>
#include <lapack.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "support/farray.h"

namespace linalg_check {

using da::farray;

// Eigenvalues (ascending) and, with vectors, eigenvectors of symmetric a by
// the library's dsyev.
inline std::vector<double> library_eigen(farray<double, 2> a, farray<double, 2>* vectors = nullptr) {
  const int n = a.extent(1);
  std::vector<double> w(std::max(1, n));
  int lwork = std::max(1, 3 * n), info = 0;
  std::vector<double> work(lwork);
  const char jobz = vectors ? 'V' : 'N';
  LAPACK_dsyev(&jobz, "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info);
  EXPECT_EQ(info, 0);
  if (vectors) *vectors = a;
  w.resize(n);
  return w;
}

// Symmetric matrix with entries uniform in [-scale, scale].
inline farray<double, 2> random_symmetric(int n, double scale, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  farray<double, 2> a(n, n);
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= j; ++i) {
      a(i, j) = scale * u(gen);
      a(j, i) = a(i, j);
    }
  }
  return a;
}

// q diag(d) q^T with q orthogonal (the eigenvectors of a random symmetric matrix).
inline farray<double, 2> with_spectrum(const std::vector<double>& d, std::mt19937_64& gen) {
  const int n = static_cast<int>(d.size());
  farray<double, 2> q;
  library_eigen(random_symmetric(n, 1.0, gen), &q);
  farray<double, 2> a(n, n);
  for (int j = 1; j <= n; ++j) {
    for (int i = 1; i <= n; ++i) {
      double s = 0;
      for (int l = 1; l <= n; ++l) s += q(i, l) * d[l - 1] * q(j, l);
      a(i, j) = s;
    }
  }
  // Exactly symmetric.
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i < j; ++i) a(j, i) = a(i, j);
  return a;
}

// Largest absolute element.
inline double maxabs(const farray<double, 2>& a) {
  double m = 0;
  for (double v : a) m = std::max(m, std::fabs(v));
  return m;
}

// c = a b (n x n).
inline farray<double, 2> product(const farray<double, 2>& a, const farray<double, 2>& b,
                                 bool transa = false, bool transb = false) {
  const int m = transa ? a.extent(2) : a.extent(1);
  const int k = transa ? a.extent(1) : a.extent(2);
  const int n = transb ? b.extent(1) : b.extent(2);
  farray<double, 2> c(m, n);
  cblas_dgemm(CblasColMajor, transa ? CblasTrans : CblasNoTrans, transb ? CblasTrans : CblasNoTrans,
              m, n, k, 1.0, a.data(), a.extent(1), b.data(), b.extent(1), 0.0, c.data(), m);
  return c;
}

// max |z^T z - I|.
inline double orthonormality_error(const farray<double, 2>& z, int cols) {
  double e = 0;
  const int n = z.extent(1);
  for (int i = 1; i <= cols; ++i) {
    for (int j = 1; j <= cols; ++j) {
      double s = 0;
      for (int l = 1; l <= n; ++l) s += z(l, i) * z(l, j);
      e = std::max(e, std::fabs(s - (i == j ? 1.0 : 0.0)));
    }
  }
  return e;
}

// max |a z - z diag(w)| / max|a|, formed on a / max|a| so that matrices near
// the underflow or overflow limits give meaningful residuals.
inline double eigen_residual(const farray<double, 2>& a, const farray<double, 2>& z,
                             const std::vector<double>& w, int cols) {
  const int n = a.extent(1);
  const double s = maxabs(a);
  if (s == 0) {
    double m = 0;
    for (int j = 1; j <= cols; ++j) m = std::max(m, std::fabs(w[j - 1]));
    return m;
  }
  double r = 0;
  for (int j = 1; j <= cols; ++j) {
    for (int i = 1; i <= n; ++i) {
      double t = 0;
      for (int l = 1; l <= n; ++l) t += (a(i, l) / s) * z(l, j);
      r = std::max(r, std::fabs(t - z(i, j) * (w[j - 1] / s)));
    }
  }
  return r;
}

}  // namespace linalg_check
