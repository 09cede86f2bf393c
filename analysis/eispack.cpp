/*
 * Computes all eigenvalues, and optionally the eigenvectors, of a real symmetric matrix without
 * LAPACK. rs reduces the matrix to tridiagonal form with Householder transformations (tred2 keeps
 * the orthogonal matrix in z, tred1 does not), then runs the implicit QL method (tql2 or tql1).
 * Both QL routines share ql_iterate, which splits off one eigenvalue at a time by repeated ql_step
 * calls. They differ only in what they do when a value converges: tql2 adds the shift back and
 * later sorts values with their eigenvector columns, while tql1 inserts each value into place.
 * pythag supplies the rotation lengths.
 */
#include "analysis/eispack.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "support/farray.h"

namespace da::eispack {

namespace {

// |x| with the sign of y (a negative zero counts as positive).
double sign(double x, double y) { return y < 0.0 ? -std::fabs(x) : std::fabs(x); }

// The first m >= l whose sub-diagonal element is negligible against tst1;
// e(n) = 0 guarantees one unless tst1 is not finite, and then n is taken so
// that the iteration limit ends the search instead of a read past the end.
int small_subdiagonal(const fview<double, 1>& e, int l, int n, double tst1) {
  // The test is relative: e(m) counts as zero when adding it leaves tst1 unchanged in floating
  // point, as for tst1 = 1 and |e(m)| = 1e-17.
  for (int m = l; m <= n; ++m) {
    if (tst1 + std::fabs(e(m)) == tst1) return m;
  }
  return n;
}

// One implicit QL step with shift on the block l..m; with z, the rotations
// are accumulated into its columns.  f collects the shifts.
void ql_step(int n, int l, int m, const fview<double, 1>& d, const fview<double, 1>& e,
             double& f, const fview<double, 2>* z) {
  const int l1 = l + 1;
  double g = d(l);
  // The shift h is an eigenvalue of the leading 2 x 2 block. sign(r, p) gives r the sign of p, so
  // p + sign(r, p) never cancels and its magnitude is at least 1.
  double p = (d(l1) - g) / (2.0 * e(l));
  double r = pythag(p, 1.0);
  d(l) = e(l) / (p + sign(r, p));
  d(l1) = e(l) * (p + sign(r, p));
  const double dl1 = d(l1);
  double h = g - d(l);
  // The whole remaining diagonal is lowered by h and f keeps the running total, so values stored
  // during the iteration lack f until on_converged adds it.
  for (int i = l1 + 1; i <= n; ++i) d(i) -= h;
  f += h;

  p = d(m);
  double c = 1.0, c2 = 1.0, c3 = 1.0;
  const double el1 = e(l1);
  double s = 0.0, s2 = 0.0;
  // Rotations run upward from m - 1 to l. c2, c3 and s2 keep the earlier rotations that the final
  // e(l) needs.
  for (int i = m - 1; i >= l; --i) {
    c3 = c2;
    c2 = c;
    s2 = s;
    g = c * e(i);
    h = c * p;
    r = pythag(p, e(i));
    e(i + 1) = s * r;
    s = e(i) / r;
    c = p / r;
    p = c * d(i) - s * g;
    d(i + 1) = h + s * (c * g + s * d(i));
    // Each rotation is applied to columns i and i + 1 of z over all n rows.
    if (z) {
      const fview<double, 2>& zz = *z;
      for (int k = 1; k <= n; ++k) {
        h = zz(k, i + 1);
        zz(k, i + 1) = s * zz(k, i) + c * h;
        zz(k, i) = c * zz(k, i) - s * h;
      }
    }
  }
  // e(l) / dl1 = 1 / (p + sign(r, p)) lies within [-1, 1]; dividing first keeps
  // el1 * e(l) from overflowing or underflowing for large or tiny matrices.
  p = -s * s2 * c3 * el1 * (e(l) / dl1);
  e(l) = s * p;
  d(l) = c * p;
}

// Implicit QL iteration shared by tql1 and tql2.  on_converged(l, f) is called
// when eigenvalue l has converged (d(l) still without the accumulated shift f).
template <class Converged>
void ql_iterate(int n, const fview<double, 1>& d, const fview<double, 1>& e,
                const fview<double, 2>* z, int& ierr, Converged on_converged) {
  ierr = 0;
  if (n == 1) return;
  // The sub-diagonal arrives in e(2..n). Shifting it down makes e(i) couple rows i and i + 1 and
  // frees e(n) to be the zero that ends every search.
  for (int i = 2; i <= n; ++i) e(i - 1) = e(i);
  double f = 0.0;
  double tst1 = 0.0;
  e(n) = 0.0;
  for (int l = 1; l <= n; ++l) {
    int j = 0;
    // tst1 only grows, so each coupling is judged against the largest |d| + |e| seen so far.
    tst1 = std::max(tst1, std::fabs(d(l)) + std::fabs(e(l)));
    const int m = small_subdiagonal(e, l, n, tst1);
    if (m != l) {
      do {
        // After 30 steps on one eigenvalue the iteration stops with ierr = l; values 1..l - 1 have
        // already converged.
        if (j == 30) {
          ierr = l;
          return;
        }
        ++j;
        ql_step(n, l, m, d, e, f, z);
      } while (tst1 + std::fabs(e(l)) > tst1);
    }
    on_converged(l, f);
  }
}

}  // namespace

// Used for every rotation length, so a NaN or infinite input is returned at once instead of
// entering the loop.
double pythag(double a, double b) {
  const double aa = std::fabs(a), ab = std::fabs(b);
  // Not-a-number and infinity would keep the iteration below from ending.
  if (std::isnan(aa) || std::isnan(ab)) return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(aa) || std::isinf(ab)) return std::numeric_limits<double>::infinity();
  double p = std::max(aa, ab);
  // Both zero: returns 0 without dividing 0 by 0.
  if (p == 0.0) return 0.0;
  double r = std::min(aa, ab) / p;
  r *= r;
  // Each pass moves p toward the hypotenuse and shrinks r = (smaller / larger)^2 until 4 + r
  // equals 4. Example: pythag(3, 4) starts from p = 4, r = 0.5625 and converges on 5.
  for (;;) {
    const double t = 4.0 + r;
    if (t == 4.0) break;
    const double s = r / t;
    const double u = 1.0 + 2.0 * s;
    p = u * p;
    const double su = s / u;
    r = su * su * r;
  }
  return p;
}

void tred2(int nm, int n, const double* a_, double* d_, double* e_, double* z_) {
  const fview<double, 2> a(const_cast<double*>(a_), {1, nm}, {1, n});
  const fview<double, 2> z(z_, {1, nm}, {1, n});
  const fview<double, 1> d(d_, n);
  const fview<double, 1> e(e_, n);

  // z receives the lower triangle and d the last row, so a is only read.
  for (int i = 1; i <= n; ++i) {
    for (int j = i; j <= n; ++j) z(j, i) = a(j, i);
    d(i) = a(n, i);
  }
  if (n > 1) {
    for (int i = n; i >= 2; --i) {
      const int l = i - 1;
      double h = 0.0;
      double scale = 0.0;
      if (l >= 2) {
        for (int k = 1; k <= l; ++k) scale += std::fabs(d(k));
      }
      // With l < 2 or a zero row there is nothing to annihilate: e(i) is taken as it stands, and
      // d(i) = h = 0 makes the accumulation below skip this step.
      if (l < 2 || scale == 0.0) {
        e(i) = d(l);
        for (int j = 1; j <= l; ++j) {
          d(j) = z(l, j);
          z(i, j) = 0.0;
          z(j, i) = 0.0;
        }
        d(i) = h;
        continue;
      }
      // Scaling by the row's 1-norm keeps the sum of squares h from overflowing or underflowing.
      for (int k = 1; k <= l; ++k) {
        d(k) /= scale;
        h += d(k) * d(k);
      }
      double f = d(l);
      // g takes the sign opposite to f, so f - g adds magnitudes; scale x g becomes the new
      // sub-diagonal element.
      double g = -sign(std::sqrt(h), f);
      e(i) = scale * g;
      h -= f * g;
      d(l) = f - g;
      for (int j = 1; j <= l; ++j) e(j) = 0.0;
      for (int j = 1; j <= l; ++j) {
        f = d(j);
        z(j, i) = f;
        g = e(j) + z(j, j) * f;
        for (int k = j + 1; k <= l; ++k) {
          g += z(k, j) * d(k);
          e(k) += z(k, j) * f;
        }
        e(j) = g;
      }
      f = 0.0;
      for (int j = 1; j <= l; ++j) {
        e(j) /= h;
        f += e(j) * d(j);
      }
      const double hh = f / (h + h);
      for (int j = 1; j <= l; ++j) e(j) -= hh * d(j);
      for (int j = 1; j <= l; ++j) {
        f = d(j);
        g = e(j);
        for (int k = j; k <= l; ++k) z(k, j) = z(k, j) - f * e(k) - g * d(k);
        d(j) = z(l, j);
        z(i, j) = 0.0;
      }
      // h is kept in d(i), where the accumulation reads it back as the Householder divisor.
      d(i) = h;
    }
    // Accumulate the transformations.
    for (int i = 2; i <= n; ++i) {
      const int l = i - 1;
      // The diagonal element is stored in row n, which the accumulation never touches because k
      // stays within 1..l <= n - 1. The final loop reads it back into d.
      z(n, l) = z(l, l);
      z(l, l) = 1.0;
      const double h = d(i);
      if (h != 0.0) {
        for (int k = 1; k <= l; ++k) d(k) = z(k, i) / h;
        for (int j = 1; j <= l; ++j) {
          double g = 0.0;
          for (int k = 1; k <= l; ++k) g += z(k, i) * z(k, j);
          for (int k = 1; k <= l; ++k) z(k, j) -= g * d(k);
        }
      }
      for (int k = 1; k <= l; ++k) z(k, i) = 0.0;
    }
  }
  for (int i = 1; i <= n; ++i) {
    d(i) = z(n, i);
    z(n, i) = 0.0;
  }
  z(n, n) = 1.0;
  e(1) = 0.0;
}

void tql2(int nm, int n, double* d_, double* e_, double* z_, int& ierr) {
  const fview<double, 1> d(d_, n);
  const fview<double, 1> e(e_, n);
  const fview<double, 2> z(z_, {1, nm}, {1, n});
  ql_iterate(n, d, e, &z, ierr, [&](int l, double f) { d(l) += f; });
  // On failure the sort is skipped, and d(1..ierr - 1) keep their converged values in the order
  // found.
  if (ierr != 0 || n == 1) return;
  // Selection sort; only a strictly smaller value moves.
  for (int i = 1; i <= n - 1; ++i) {
    int k = i;
    double p = d(i);
    for (int j = i + 1; j <= n; ++j) {
      if (d(j) < p) {
        k = j;
        p = d(j);
      }
    }
    if (k != i) {
      d(k) = d(i);
      d(i) = p;
      for (int j = 1; j <= n; ++j) std::swap(z(j, i), z(j, k));
    }
  }
}

void tred1(int nm, int n, double* a_, double* d_, double* e_, double* e2_) {
  const fview<double, 2> a(a_, {1, nm}, {1, n});
  const fview<double, 1> d(d_, n);
  const fview<double, 1> e(e_, n);
  const fview<double, 1> e2(e2_, n);

  // From here on row n holds the original diagonal, and d holds the row being reduced.
  for (int i = 1; i <= n; ++i) {
    d(i) = a(n, i);
    a(n, i) = a(i, i);
  }
  for (int i = n; i >= 1; --i) {
    const int l = i - 1;
    double h = 0.0;
    double scale = 0.0;
    if (l >= 1) {
      for (int k = 1; k <= l; ++k) scale += std::fabs(d(k));
      if (scale == 0.0) {
        for (int j = 1; j <= l; ++j) {
          d(j) = a(l, j);
          a(l, j) = a(i, j);
          a(i, j) = 0.0;
        }
      }
    }
    if (l < 1 || scale == 0.0) {
      e(i) = 0.0;
      e2(i) = 0.0;
      continue;
    }
    for (int k = 1; k <= l; ++k) {
      d(k) /= scale;
      h += d(k) * d(k);
    }
    // The squared sub-diagonal: scale^2 x h equals (scale x g)^2 because h is still the squared
    // norm here.
    e2(i) = scale * scale * h;
    double f = d(l);
    double g = -sign(std::sqrt(h), f);
    e(i) = scale * g;
    h -= f * g;
    d(l) = f - g;
    // For l = 1 no off-diagonal block is left to update.
    if (l != 1) {
      for (int j = 1; j <= l; ++j) e(j) = 0.0;
      for (int j = 1; j <= l; ++j) {
        f = d(j);
        g = e(j) + a(j, j) * f;
        for (int k = j + 1; k <= l; ++k) {
          g += a(k, j) * d(k);
          e(k) += a(k, j) * f;
        }
        e(j) = g;
      }
      f = 0.0;
      for (int j = 1; j <= l; ++j) {
        e(j) /= h;
        f += e(j) * d(j);
      }
      h = f / (h + h);
      for (int j = 1; j <= l; ++j) e(j) -= h * d(j);
      for (int j = 1; j <= l; ++j) {
        f = d(j);
        g = e(j);
        for (int k = j; k <= l; ++k) a(k, j) = a(k, j) - f * e(k) - g * d(k);
      }
    }
    // The scaled Householder vector is stored in row i of a, and d takes row l for the next step.
    for (int j = 1; j <= l; ++j) {
      f = d(j);
      d(j) = a(l, j);
      a(l, j) = a(i, j);
      a(i, j) = f * scale;
    }
  }
}

void tql1(int n, double* d_, double* e_, int& ierr) {
  const fview<double, 1> d(d_, n);
  const fview<double, 1> e(e_, n);
  // Each converged eigenvalue is inserted in order, so no sort is needed;
  // it stops above any equal value.
  ql_iterate(n, d, e, nullptr, ierr, [&](int l, double f) {
    // Example: with d(1..2) = 1, 3 and p = 2, the 3 moves to d(3) and the 2 goes to d(2).
    const double p = d(l) + f;
    int i = l;
    while (i >= 2 && p < d(i - 1)) {
      d(i) = d(i - 1);
      --i;
    }
    d(i) = p;
  });
}

void rs(int nm, int n, double* a, double* w, int matz, double* z, double* fv1, double* fv2,
        int& ierr) {
  if (n > nm) {
    ierr = 10 * n;
    return;
  }
  // Without vectors, fv1 carries the sub-diagonal and fv2 its squares, and z is not referenced.
  // With vectors only fv1 is used, and a stays intact.
  if (matz == 0) {
    tred1(nm, n, a, w, fv1, fv2);
    tql1(n, w, fv1, ierr);
  } else {
    tred2(nm, n, a, w, fv1, z);
    tql2(nm, n, w, fv1, z, ierr);
  }
}

}  // namespace da::eispack
