// Fixture files for sigbuild's tests: reference sigma files, member states
// made from known spectral coefficients, grid files (global and strips) and
// perturbation files of those states.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "grid/grid_io.h"
#include "spectral/spectral.h"
#include "spectral/spectral_tables.h"
#include "support/farray.h"
#include "support/recio.h"

namespace fx {

namespace spectral = da::spectral;
using da::farray;
using da::fview;
using da::range;
using da::spectral_tables::tri_index;

// A deterministic value in [-1, 1) for each argument tuple.
inline double noise(int a, int b, int c, int seed) {
  std::uint32_t h = 2166136261u;
  for (int v : {a, b, c, seed}) {
    h ^= static_cast<std::uint32_t>(v);
    h *= 16777619u;
    h ^= h >> 15;
  }
  return static_cast<double>(h % 2000001u) / 1000000.0 - 1.0;
}

// The coefficients of a plausible state: ln ps around 4.6 (kPa), temperature
// around 270 K, divergence and vorticity giving winds of some m/s, every field
// falling off with the total wavenumber.  Real parts only for l = 0, and no
// (0, 0) divergence or vorticity, as for any real field on the sphere.  Fields
// 1 and 87..170 (not analysed) get values too, of their own.
inline spectral::sigma_coeffs state_coeffs(int seed) {
  spectral::sigma_coeffs c = spectral::make_sigma_coeffs();
  for (int f = 1; f <= spectral::NFIELDS; ++f) {
    double size = 1.0;
    if (f >= 31 && f <= 86) size = 2e-6;  // divergence, vorticity (1/s)
    if (f >= 3 && f <= 30) size = 5.0;     // temperature (K)
    if (f == 2) size = 0.05;
    for (int l = 0; l <= 62; ++l)
      for (int n = l; n <= 62; ++n)
        for (int h = 1; h <= 2; ++h) {
          if (l == 0 && h == 2) continue;
          c(tri_index(l, n), h, f) = size * noise(tri_index(l, n), h, f, seed) / (1.0 + n);
        }
  }
  const int i00 = tri_index(0, 0);
  c(i00, 1, 2) = 4.6 / std::sqrt(0.5);  // P(0, 0) = sqrt(0.5)
  for (int k = 1; k <= 28; ++k) {
    c(i00, 1, 2 + k) = (290.0 - 2.5 * k) / std::sqrt(0.5);
    c(i00, 1, 30 + k) = 0.0;
    c(i00, 1, 58 + k) = 0.0;
  }
  return c;
}

// The member's grid in standard units (needs the spectral set-up).
inline spectral::physical_grid standard_grid(const spectral::sigma_coeffs& c) {
  spectral::physical_grid g = spectral::make_physical_grid();
  spectral::to_physical_space(c, g.view());
  spectral::from_energy_units(g.view(), 1, 94);
  return g;
}

// Members side by side in grid file layout (192, 4, 94, 28, nsol), in energy
// units as grid files hold them.
inline farray<float, 5> energy_members(const std::vector<spectral::physical_grid>& std_grids) {
  const int nsol = static_cast<int>(std_grids.size());
  farray<float, 5> g{range(192), range(4), range(94), range(28), range(nsol)};
  for (int m = 1; m <= nsol; ++m) {
    spectral::physical_grid e = std_grids[static_cast<std::size_t>(m - 1)];
    spectral::to_energy_units(e.view(), 1, 94);
    std::copy(e.data(), e.data() + e.size(), &g(1, 1, 1, 1, m));
  }
  return g;
}

// A global grid file (short header) of all members.
inline void write_global(const std::string& path, const farray<float, 5>& g) {
  da::grid_io::write_grid_slice(path, "none", 1, 94, g, 1, 94, g.extent(5));
}

// A strip file of rows south..north with a full header.
inline void write_strip(const std::string& path, const farray<float, 5>& g, int south, int north,
                        const std::string& tag = "aout") {
  da::grid_io::write_grid_slice(path, tag, south, north, g, 1, 94, g.extent(5));
}

// A perturbation file of one member given in standard units: slots 1, 2, 5, 6
// hold P, T, U, V; every value that the reader must not use holds junk.
inline void write_perturbation(const std::string& path, const spectral::physical_grid& s) {
  constexpr int slot_of_var[4] = {1, 2, 5, 6};
  da::recio::writer w(path, da::recio::byte_order::big);
  w.begin_record(8LL * 440 * 8 * 47 * 28);
  farray<double, 3> lev{range(440), range(8), range(47)};
  for (int k = 1; k <= 28; ++k) {
    lev.fill(-9.99e30);
    for (int p = 1; p <= 47; ++p)
      for (int v = 1; v <= 4; ++v)
        for (int i = 1; i <= 192; ++i) {
          lev(220 + i, slot_of_var[v - 1], p) = s(i, v, p, k);
          lev(i, slot_of_var[v - 1], p) = s(i, v, 95 - p, k);
        }
    w.put(lev.data(), lev.size());
  }
  w.end_record();
  w.close();
}

// A header with tracers 3 so that the reader keeps ozone and cloud water.
inline spectral::sigma_header ref_header() {
  spectral::sigma_header h = spectral::default_header();
  h.tracers = 3.0f;
  h.fhour4 = 6.0f;
  h.idate = {0, 1, 2, 1990};
  return h;
}

// Largest |value| of field f.
inline double field_max(const spectral::sigma_coeffs& c, int f) {
  double m = 0;
  for (int h = 1; h <= 2; ++h)
    for (int i = 1; i <= spectral::NCOEF; ++i) m = std::max(m, std::abs(c(i, h, f)));
  return m;
}

// Largest |a - b| over field f.
inline double field_diff(const spectral::sigma_coeffs& a, const spectral::sigma_coeffs& b, int f) {
  double m = 0;
  for (int h = 1; h <= 2; ++h)
    for (int i = 1; i <= spectral::NCOEF; ++i) m = std::max(m, std::abs(a(i, h, f) - b(i, h, f)));
  return m;
}

// The value as a sigma file stores it.
inline double as_stored(double x) { return static_cast<double>(static_cast<float>(x)); }

}  // namespace fx
