// The analysis's own symmetric eigensolver: the argument list of the LAPACK
// driver dsyevr, always computed by reduction to tridiagonal form, bisection,
// inverse iteration and back-transformation.  It lives in its own namespace so
// that it never collides with the library routine of the same name.
#pragma once

namespace da::symeig {

// Selected eigenvalues (ascending, in w(1..m)) and with jobz "V" the
// orthonormal eigenvectors (columns of z) of the symmetric n x n matrix a
// (column-major, leading dimension lda; the triangle named by uplo is read and
// destroyed).  Characters are tested case-insensitively.  lwork >= max(1, 26 n)
// and liwork >= max(1, 10 n); either -1 asks for the sizes only (work[0],
// iwork[0]).  isuppz is accepted and never referenced.  info: 0, -i for an
// illegal argument i (reported through the library's xerbla first), > 0 for a
// failure of the bisection or of the inverse iteration.
void dsyevr(char jobz, char range, char uplo, int n, double* a, int lda, double vl, double vu,
            int il, int iu, double abstol, int& m, double* w, double* z, int ldz, int* isuppz,
            double* work, int lwork, int* iwork, int liwork, int& info);

}  // namespace da::symeig
