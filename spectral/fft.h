// Multiple real FFTs of the spectral transforms, over FFTW3.  One plan pair
// per length is made on first use and reused for the rest of the run.
#pragma once

namespace da::fft {

// Real to complex.  x holds m real sequences of n values (n even), sequence s
// starting at x[s * inc2x]; y receives m complex sequences, sequence s at
// y[s * 2 * inc2y] as (real, imaginary) pairs:
//   c(w) = scale x sum over k = 0..n-1 of x(k) e^(-2 pi i w k / n)
// for w = 0..n/2 - 1, with c(0)'s imaginary part set to 0, and the real part
// of c(n/2); the imaginary part of c(n/2) is not written.
void drcft(const double* x, int inc2x, double* y, int inc2y, int n, int m, double scale);

// Complex to real.  x holds m complex sequences (sequence s at x[s * 2 *
// inc2x]), y receives m real sequences of n values (sequence s at
// y[s * inc2y]):
//   y(k) = scale x [Re c(0) + 2 sum over w = 1..n/2-1 of Re(c(w) e^(2 pi i w k / n))
//                   + Re c(n/2) (-1)^k];
// the imaginary parts of c(0) and c(n/2) are not used.
void dcrft(const double* x, int inc2x, double* y, int inc2y, int n, int m, double scale);

}  // namespace da::fft
