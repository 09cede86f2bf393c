// Fallback symmetric eigensolver: Householder reduction to tridiagonal form
// and the implicit QL method.  It needs only two scratch vectors and calls no
// LAPACK routine, so it still works when the main solver gives up.
//
// Matrices are column-major with leading dimension nm (element (i, j) at
// position i + (j - 1) nm, counted from 1); only the lower triangle of an
// input matrix is read.
#pragma once

namespace da::eispack {

// All eigenvalues (ascending, in w) and, when matz != 0, the orthonormal
// eigenvectors (columns of z) of the symmetric matrix a.  With matz != 0, a is
// left unchanged.  ierr: 0; 10 n when n > nm; l when the l-th eigenvalue did
// not converge in 30 iterations.
void rs(int nm, int n, double* a, double* w, int matz, double* z, double* fv1, double* fv2,
        int& ierr);

// Tridiagonal form of a with the orthogonal matrix of the reduction in z:
// diagonal d, sub-diagonal e(2..n), e(1) = 0; a is not changed.
void tred2(int nm, int n, const double* a, double* d, double* e, double* z);
// Eigenvalues (ascending, in d) and eigenvectors (z) of the tridiagonal matrix
// from tred2; e is destroyed.
void tql2(int nm, int n, double* d, double* e, double* z, int& ierr);
// tred2 without the transformations: e2 receives the squares of e; a is
// overwritten by the reduction's data.
void tred1(int nm, int n, double* a, double* d, double* e, double* e2);
// tql2 without eigenvectors.
void tql1(int n, double* d, double* e, int& ierr);
// sqrt(a^2 + b^2) without square root and without overflow of intermediates.
double pythag(double a, double b);

}  // namespace da::eispack
