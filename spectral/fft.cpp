/*
 * Real-to-complex and complex-to-real FFTs of many strided sequences through FFTW, with one plan
 * pair per length kept in a process-wide map for the rest of the run. drcft and dcrft fetch the
 * pair through plans_for and copy each sequence into the pair's own buffers. They then execute the
 * plan and copy the result out scaled. All calls with the same length share one pair of buffers.
 */
#include "spectral/fft.h"

#include <fftw3.h>

#include <map>
#include <memory>
#include <string>

#include "support/ferror.h"

namespace da::fft {

namespace {

// Plans of one length with their own buffers: every call copies its
// sequences through these, so the plans never see the caller's alignment.
struct plan_pair {
  int n = 0;
  double* real = nullptr;
  fftw_complex* cplx = nullptr;
  fftw_plan forward = nullptr;
  fftw_plan backward = nullptr;

  // fftw_malloc gives the buffers FFTW's preferred alignment; an r2c transform of length n yields
  // n/2 + 1 complex values, hence the size of cplx.
  explicit plan_pair(int len) : n(len) {
    real = static_cast<double*>(fftw_malloc(sizeof(double) * n));
    cplx = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (n / 2 + 1)));
    if (!real || !cplx) ferror::fabort("fft: out of memory for length " + std::to_string(n));
    // Estimated, not measured, plans: the same sums on every run.
    forward = fftw_plan_dft_r2c_1d(n, real, cplx, FFTW_ESTIMATE);
    backward = fftw_plan_dft_c2r_1d(n, cplx, real, FFTW_ESTIMATE);
    if (!forward || !backward) ferror::fabort("fft: no plan for length " + std::to_string(n));
  }
  ~plan_pair() {
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    fftw_free(real);
    fftw_free(cplx);
  }
  plan_pair(const plan_pair&) = delete;
  plan_pair& operator=(const plan_pair&) = delete;
};

struct state {
  std::map<int, std::unique_ptr<plan_pair>> plans;
};

state& st() {
  static state s;
  return s;
}

// Odd lengths and lengths below 2 stop the run; map operator[] inserts an empty pointer for a new
// n, which is filled with a freshly planned pair.
plan_pair& plans_for(int n) {
  if (n < 2 || n % 2 != 0) ferror::fabort("fft: length " + std::to_string(n) + " is not even");
  auto& p = st().plans[n];
  if (!p) p = std::make_unique<plan_pair>(n);
  return *p;
}

}  // namespace

void drcft(const double* x, int inc2x, double* y, int inc2y, int n, int m, double scale) {
  plan_pair& p = plans_for(n);
  const int half = n / 2;
  for (int s = 0; s < m; ++s) {
    const double* xs = x + static_cast<std::ptrdiff_t>(s) * inc2x;
    double* ys = y + static_cast<std::ptrdiff_t>(s) * 2 * inc2y;
    for (int k = 0; k < n; ++k) p.real[k] = xs[k];
    fftw_execute(p.forward);
    for (int w = 0; w < half; ++w) {
      ys[2 * w] = scale * p.cplx[w][0];
      ys[2 * w + 1] = scale * p.cplx[w][1];
    }
    // Overwrites the imaginary part of c(0) after the loop; with n = 192, half = 96, so the
    // sequence fills ys[0..192], 193 doubles, and c(96)'s imaginary part is dropped.
    ys[1] = 0.0;
    ys[2 * half] = scale * p.cplx[half][0];
  }
}

void dcrft(const double* x, int inc2x, double* y, int inc2y, int n, int m, double scale) {
  plan_pair& p = plans_for(n);
  const int half = n / 2;
  for (int s = 0; s < m; ++s) {
    const double* xs = x + static_cast<std::ptrdiff_t>(s) * 2 * inc2x;
    double* ys = y + static_cast<std::ptrdiff_t>(s) * inc2y;
    for (int w = 0; w < half; ++w) {
      p.cplx[w][0] = xs[2 * w];
      p.cplx[w][1] = xs[2 * w + 1];
    }
    // The imaginary parts of c(0) and c(n/2) are forced to zero before the inverse, so whatever
    // the caller holds in those places has no effect.
    p.cplx[0][1] = 0.0;
    p.cplx[half][0] = xs[2 * half];
    p.cplx[half][1] = 0.0;
    fftw_execute(p.backward);
    // FFTW's c2r transform is unnormalised, so any 1/n factor must come in through scale.
    for (int k = 0; k < n; ++k) ys[k] = scale * p.real[k];
  }
}

}  // namespace da::fft
