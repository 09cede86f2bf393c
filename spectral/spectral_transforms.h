// The pieces of the spectral transforms: FFTs of the work rows, Legendre sums
// and syntheses by matrix products on the even/odd blocks, and the relations
// between the winds and divergence and vorticity.
//
// Layouts (l zonal wavenumber, pairs j = 1..latd):
//   work rows grid(v, h, var, j): value v = 1..220 of half-row h (1 north,
//     2 south) of variable var = 1..nvar; as Fourier coefficients wavenumber
//     m sits at values 2m + 1 (real) and 2m + 2 (imaginary).
//   fln(i, h, var): coefficient i = 1..2016 of variable var, h = 1 real,
//     2 imaginary (triangular or even/odd order as each routine says).
//   pln(i, j) in even/odd order, plntop(l + 1, j) = P(l, 63).
//   utop, vtop (l = 0..62, h = 1..2): degree-63 coefficients of U and V.
//   One field of sigma_coeffs: f(i, h), i = 1..2016 triangular, h as above.
#pragma once

#include <vector>

#include "support/farray.h"

namespace da::spectral_transforms {

// FFT of the 2 num half-rows of every pair j = 1..nlats, in place, scaled by
// wgt(j) / nlons(j).
void grid2four(int num, int latd, int nvar, farray<double, 4>& grid, int nlats,
               const farray<double, 1>& wgt, const farray<int, 1>& nlons);

// Inverse FFT of the 2 num half-rows of every pair, in place.
void four2grid(int num, int latd, int nvar, farray<double, 4>& grid, int nlats,
               const farray<int, 1>& nlons);

// Accumulates into utop, vtop the degree-63 sums of the Fourier half-rows of U
// and V, dudt and dvdt (220, 2, latd).
void uvsums(int latd, const farray<double, 3>& dudt, const farray<double, 3>& dvdt,
            farray<double, 2>& utop, farray<double, 2>& vtop, const farray<double, 2>& plntop,
            int nlats, const farray<int, 1>& nlons);

// Legendre sums of the Fourier work rows into fln (2016, 2, nvar), result in
// triangular order.
void four2fln(int num, int latd, int nvar, const farray<double, 4>& grid, farray<double, 3>& fln,
              const farray<double, 2>& pln, int nlats, const farray<int, 1>& nlons);

// Legendre synthesis of fln (even/odd order) into the work rows, which are
// assigned at the wavenumbers 0..62; the vector variables ivect (positions
// 1..nvar, nvect of them) also receive the degree-63 terms of ftop
// (0..62, 2, nvect).
void fln2four(int num, int latd, int nvar, const farray<double, 3>& fln, farray<double, 4>& grid,
              const farray<double, 2>& pln, int nvect, const std::vector<int>& ivect,
              const farray<double, 3>& ftop, const farray<double, 2>& plntop, int nlats,
              const farray<int, 1>& nlons);

// Divergence and vorticity (1/s) from the coefficients u, v of the winds
// divided by the cosine of latitude, with their degree-63 terms utop, vtop.
void uv2dz(fview<const double, 2> u, fview<const double, 2> v, const farray<double, 2>& utop,
           const farray<double, 2>& vtop, fview<double, 2> div, fview<double, 2> z);

// Coefficients u, v of the winds times the cosine of latitude, and their
// degree-63 terms utop, vtop, from divergence and vorticity.
void dz2uv(fview<const double, 2> div, fview<const double, 2> z, fview<double, 2> u,
           fview<double, 2> v, farray<double, 2>& utop, farray<double, 2>& vtop);

}  // namespace da::spectral_transforms
