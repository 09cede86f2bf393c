// The transforms between the physical grid and spectral coefficients, against
// spherical harmonics evaluated independently (std::sph_legendre), the
// closed-form winds of simple stream functions and velocity potentials, and
// round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numbers>
#include <random>

#include "spectral/fft.h"
#include "spectral/spectral.h"
#include "spectral/spectral_testing.h"
#include "support/assim_vars_testing.h"
#include "support/grid_types.h"
#include "tests/testkit.h"

namespace {

using namespace da;
using spectral_tables::tri_index;

constexpr double PI = std::numbers::pi;
constexpr double A = 6371200.0;

// Normalised P(l, n) at the sine of latitude mu: integral of P^2 over mu is 1,
// P(l, l) > 0.  From the library's spherical harmonics, which carry the
// Condon-Shortley phase and the 1/sqrt(2 pi) of the longitude factor.
double P_ref(int l, int n, double mu) {
  const double sign = l % 2 == 0 ? 1.0 : -1.0;
  return sign * std::sqrt(2 * PI) * std::sph_legendre(n, l, std::acos(mu));
}

// Sine of latitude and longitude of a grid point (row r = 1..94).
double mu_of(int r) {
  const int j = r <= 47 ? r : 95 - r;
  const double m = spectral::sinlat()(j);
  return r <= 47 ? -m : m;
}
double lon_of(int i) { return (i - 1) * 2 * PI / 192; }

class Transforms : public ::testing::Test {
 protected:
  void SetUp() override {
    assim_vars::reset_for_testing();
    spectral::spectral_code_init();
  }
  // A grid in energy units from standard-unit functions of (lon, mu, level).
  static spectral::physical_grid grid_of(
      const std::function<double(double, double, int)>& p,
      const std::function<double(double, double, int)>& t,
      const std::function<double(double, double, int)>& u,
      const std::function<double(double, double, int)>& v) {
    auto g = spectral::make_physical_grid();
    for (int k = 1; k <= 28; ++k)
      for (int r = 1; r <= 94; ++r)
        for (int i = 1; i <= 192; ++i) {
          const double lon = lon_of(i), mu = mu_of(r);
          g(i, 1, r, k) = static_cast<float>(p(lon, mu, k));
          g(i, 2, r, k) = static_cast<float>(t(lon, mu, k));
          g(i, 3, r, k) = static_cast<float>(u(lon, mu, k));
          g(i, 4, r, k) = static_cast<float>(v(lon, mu, k));
        }
    spectral::to_energy_units(g, 1, 94);
    return g;
  }
  static double zero(double, double, int) { return 0.0; }
};

TEST_F(Transforms, TablesAgreeWithIndependentSphericalHarmonics) {
  auto triang = spectral::pln();
  spectral_tables::fromevenodd(47, triang.view());
  for (int j : {1, 23, 47})
    for (int l = 0; l <= 62; l += 7)
      for (int n = l; n <= 62; n += 5)
        EXPECT_NEAR(triang(tri_index(l, n), j), P_ref(l, n, spectral::sinlat()(j)), 1e-10)
            << l << " " << n << " " << j;
}

TEST_F(Transforms, OneHarmonicGivesHalfAtItsCoefficientAndNothingElse) {
  const std::pair<int, int> cases[] = {{0, 0}, {0, 7}, {1, 1}, {1, 2}, {3, 10},
                                       {17, 40}, {30, 31}, {61, 62}, {62, 62}};
  for (auto [l, n] : cases) {
    SCOPED_TRACE("l " + std::to_string(l) + " n " + std::to_string(n));
    std::map<double, double> rows;  // P_ref of each row's mu, evaluated once
    auto harmonic = [&rows, l, n](double lon, double mu, int) {
      auto it = rows.find(mu);
      if (it == rows.end()) it = rows.emplace(mu, P_ref(l, n, mu)).first;
      return it->second * std::cos(l * lon);
    };
    // T holds the harmonic at level 9 only, scaled to kelvin-sized values.
    auto temp = [&](double lon, double mu, int k) { return k == 9 ? 100.0 * harmonic(lon, mu, k) : 0.0; };
    auto g = grid_of(harmonic, temp, zero, zero);
    auto coef = spectral::make_sigma_coeffs();
    spectral::from_physical_space(g, coef);
    const int at = tri_index(l, n);
    const double expect = l == 0 ? 1.0 : 0.5;
    double worst_p = 0, worst_t = 0;
    for (int h = 1; h <= 2; ++h)
      for (int i = 1; i <= 2016; ++i) {
        const bool here = i == at && h == 1;
        worst_p = std::max(worst_p, std::abs(coef(i, h, 2) - (here ? expect : 0.0)));
        worst_t = std::max(worst_t, std::abs(coef(i, h, 11) - (here ? 100 * expect : 0.0)));
        ASSERT_EQ(coef(i, h, 10), 0.0);  // level 8's temperature
      }
    EXPECT_LT(worst_p, 2e-6);
    EXPECT_LT(worst_t, 2e-4);
  }
}

TEST_F(Transforms, FieldsConstantAlongLatitudeCirclesGiveOnlyZonalCoefficients) {
  auto g = grid_of([](double, double mu, int) { return 4.6 + 0.05 * mu * mu; },
                   [](double, double mu, int k) { return 280.0 - 3.0 * k + 20.0 * mu; },
                   [](double, double mu, int) { return 15.0 * std::sqrt(1 - mu * mu) * (1 + mu); },
                   [](double, double mu, int k) { return 2.0 * mu * std::sqrt(1 - mu * mu) * k / 28; });
  auto coef = spectral::make_sigma_coeffs();
  coef(5, 1, 1) = 7.0;    // orography and the tracers are not touched
  coef(5, 1, 100) = 8.0;
  spectral::from_physical_space(g, coef);
  for (int f = 2; f <= 86; ++f) {
    double zonal = 0;
    for (int i = 1; i <= 63; ++i) zonal = std::max(zonal, std::abs(coef(i, 1, f)));
    EXPECT_GT(zonal, 0.0) << f;
    for (int i = 1; i <= 63; ++i) ASSERT_NEAR(coef(i, 2, f), 0.0, 1e-12 * zonal) << f;
    for (int h = 1; h <= 2; ++h)
      for (int i = 64; i <= 2016; ++i) ASSERT_NEAR(coef(i, h, f), 0.0, 1e-7 * zonal) << f << " " << i;
  }
  for (int k = 1; k <= 28; ++k)
    for (int h = 1; h <= 2; ++h) {
      EXPECT_EQ(coef(1, h, 30 + k), 0.0);
      EXPECT_EQ(coef(1, h, 58 + k), 0.0);
    }
  EXPECT_EQ(coef(5, 1, 1), 7.0);
  EXPECT_EQ(coef(5, 1, 100), 8.0);
  // The caller's grid is left in standard units.
  EXPECT_NEAR(g(10, 1, 94, 3), 4.6 + 0.05 * mu_of(94) * mu_of(94), 2e-6);
  EXPECT_NEAR(g(10, 2, 1, 3), 280.0 - 9.0 + 20.0 * mu_of(1), 1e-4);
}

TEST_F(Transforms, LnPsComesFromLevel28) {
  auto g = grid_of([](double lon, double mu, int k) {
                     return k == 28 ? P_ref(2, 5, mu) * std::cos(2 * lon) : P_ref(0, 3, mu);
                   },
                   zero, zero, zero);
  auto coef = spectral::make_sigma_coeffs();
  spectral::from_physical_space(g, coef);
  EXPECT_NEAR(coef(tri_index(2, 5), 1, 2), 0.5, 2e-6);
  EXPECT_NEAR(coef(tri_index(0, 3), 1, 2), 0.0, 2e-6);
}

// Solid-body rotation u = U0 cos(lat): vorticity 2 U0 mu / a, so
// Z(0, 1) = 2 U0 / (a sqrt(1.5)).  Northward v = V0 cos(lat) comes from the
// potential a V0 mu: divergence -2 V0 mu / a, D(0, 1) = -2 V0 / (a sqrt(1.5)).
TEST_F(Transforms, ZonalWindsGiveTheirVorticityAndDivergence) {
  const double U0 = 20.0, V0 = -4.0;
  auto g = grid_of(zero, zero, [&](double, double mu, int) { return U0 * std::sqrt(1 - mu * mu); },
                   [&](double, double mu, int) { return V0 * std::sqrt(1 - mu * mu); });
  auto coef = spectral::make_sigma_coeffs();
  spectral::from_physical_space(g, coef);
  const double z01 = 2 * U0 / (A * std::sqrt(1.5));
  const double d01 = -2 * V0 / (A * std::sqrt(1.5));
  for (int k : {1, 14, 28}) {
    EXPECT_NEAR(coef(tri_index(0, 1), 1, 58 + k), z01, 1e-6 * std::abs(z01));
    EXPECT_NEAR(coef(tri_index(0, 1), 1, 30 + k), d01, 1e-6 * std::abs(d01));
    for (int h = 1; h <= 2; ++h)
      for (int i = 1; i <= 2016; ++i) {
        if (i == tri_index(0, 1) && h == 1) continue;
        ASSERT_NEAR(coef(i, h, 58 + k), 0.0, 1e-6 * z01) << i;
        ASSERT_NEAR(coef(i, h, 30 + k), 0.0, 1e-6 * std::abs(d01)) << i;
      }
  }
}

TEST_F(Transforms, VorticityAtZeroOneGivesSymmetricZonalWind) {
  auto coef = spectral::make_sigma_coeffs();
  const double z01 = 5e-6;
  for (int k = 1; k <= 28; ++k) coef(tri_index(0, 1), 1, 58 + k) = z01;
  auto g = spectral::make_physical_grid();
  spectral::to_physical_space(coef, g);
  const double U0 = z01 * A * std::sqrt(1.5) / 2;
  for (int k : {1, 20, 28})
    for (int r = 1; r <= 94; ++r)
      for (int i : {1, 77, 192}) {
        ASSERT_EQ(g(i, 4, r, k), 0.0f);
        ASSERT_EQ(g(i, 1, r, k), 0.0f);
        ASSERT_EQ(g(i, 2, r, k), 0.0f);
        const double u = spectral::energy_to_wind_lev(g(i, 3, r, k), k);
        ASSERT_NEAR(u, U0 * std::sqrt(1 - mu_of(r) * mu_of(r)), 1e-5 * U0) << r;
        ASSERT_NEAR(g(i, 3, r, k), g(i, 3, 95 - r, k), 1e-6 * U0);
      }
}

// Stream function (or velocity potential) s P(2, 3) cos(2 lon - alpha), with
// P(2, 3) = c mu (1 - mu^2).  Rotational winds u = -(1/a) d/dlat, v = (1/(a
// cos)) d/dlon of it, divergent ones u = (1/(a cos)) d/dlon, v = (1/a) d/dlat;
// vorticity or divergence -12 / a^2 times it, so coefficient (2, 3) is
// -6 s / a^2 e^(-i alpha).
TEST_F(Transforms, WavesAgreeWithTheirStreamFunctionAndVelocityPotential) {
  const double s = 2e7;
  const double c = 15 * std::sqrt(7.0 / 240.0);
  struct wave_case {
    bool rotational;
    double alpha;
  } cases[] = {{true, 0.0}, {true, 1.1}, {false, 0.0}, {false, -0.6}};
  for (const auto& wc : cases) {
    SCOPED_TRACE(std::string(wc.rotational ? "rotational" : "divergent") + " alpha " +
                 std::to_string(wc.alpha));
    // d/dlat and (1/cos) d/dlon of the wave, over a.
    auto dlat = [&](double lon, double mu) {
      const double cs = std::sqrt(1 - mu * mu);
      return (s * c / A) * (cs * cs * cs - 2 * mu * mu * cs) * std::cos(2 * lon - wc.alpha);
    };
    auto dlon = [&](double lon, double mu) {
      return -2 * (s * c / A) * mu * std::sqrt(1 - mu * mu) * std::sin(2 * lon - wc.alpha);
    };
    auto u = [&](double lon, double mu, int) { return wc.rotational ? -dlat(lon, mu) : dlon(lon, mu); };
    auto v = [&](double lon, double mu, int) { return wc.rotational ? dlon(lon, mu) : dlat(lon, mu); };
    const double re = -6 * s / (A * A) * std::cos(wc.alpha);
    const double im = 6 * s / (A * A) * std::sin(wc.alpha);
    const double size = 6 * s / (A * A);
    const int hit = wc.rotational ? 58 : 30;   // field base of the nonzero one
    const int other = wc.rotational ? 30 : 58;

    auto g = grid_of(zero, zero, u, v);
    auto coef = spectral::make_sigma_coeffs();
    spectral::from_physical_space(g, coef);
    for (int k : {1, 7, 28}) {
      EXPECT_NEAR(coef(tri_index(2, 3), 1, hit + k), re, 1e-6 * size);
      EXPECT_NEAR(coef(tri_index(2, 3), 2, hit + k), im, 1e-6 * size);
      for (int h = 1; h <= 2; ++h)
        for (int i = 1; i <= 2016; ++i) {
          if (i != tri_index(2, 3)) {
            ASSERT_NEAR(coef(i, h, hit + k), 0.0, 1e-6 * size);
          }
          ASSERT_NEAR(coef(i, h, other + k), 0.0, 1e-6 * size);
        }
    }

    // And back: the winds of that coefficient alone.
    auto only = spectral::make_sigma_coeffs();
    for (int k = 1; k <= 28; ++k) {
      only(tri_index(2, 3), 1, hit + k) = re;
      only(tri_index(2, 3), 2, hit + k) = im;
    }
    auto back = spectral::make_physical_grid();
    spectral::to_physical_space(only, back);
    const double umax = 2 * s * c / A;
    for (int k : {1, 28})
      for (int r = 1; r <= 94; ++r)
        for (int i = 1; i <= 192; i += 13) {
          ASSERT_NEAR(spectral::energy_to_wind_lev(back(i, 3, r, k), k), u(lon_of(i), mu_of(r), k),
                      1e-5 * umax);
          ASSERT_NEAR(spectral::energy_to_wind_lev(back(i, 4, r, k), k), v(lon_of(i), mu_of(r), k),
                      1e-5 * umax);
        }
  }
}

TEST_F(Transforms, ConstantLnPsSynthesisesToItsValueEverywhere) {
  auto coef = spectral::make_sigma_coeffs();
  coef(1, 1, 2) = 6.5;
  coef(1, 1, 1) = 100.0;    // orography and humidity have no influence
  coef(70, 2, 90) = -3.0;
  auto g = spectral::make_physical_grid();
  spectral::to_physical_space(coef, g);
  const float expect = static_cast<float>(spectral::pres_factor() * 6.5 * std::sqrt(0.5));
  for (int k = 1; k <= 28; ++k)
    for (int r = 1; r <= 94; ++r)
      for (int i = 1; i <= 192; ++i) {
        ASSERT_NEAR(g(i, 1, r, k), expect, 2e-7 * expect);
        ASSERT_EQ(g(i, 2, r, k), 0.0f);
        ASSERT_EQ(g(i, 3, r, k), 0.0f);
        ASSERT_EQ(g(i, 4, r, k), 0.0f);
      }
}

TEST_F(Transforms, RandomCoefficientsSurviveTheRoundTrip) {
  auto coef = spectral::make_sigma_coeffs();
  std::mt19937 gen(42);
  std::normal_distribution<double> nd(0.0, 1.0);
  auto fill = [&](int f, double scale) {
    for (int l = 0; l <= 62; ++l)
      for (int n = l; n <= 62; ++n) {
        coef(tri_index(l, n), 1, f) = scale * nd(gen);
        coef(tri_index(l, n), 2, f) = l == 0 ? 0.0 : scale * nd(gen);
      }
  };
  fill(2, 0.01);
  coef(1, 1, 2) = 6.5;
  for (int k = 1; k <= 28; ++k) {
    fill(2 + k, 1.0);
    coef(1, 1, 2 + k) = 350.0;
    fill(30 + k, 1e-6);
    fill(58 + k, 1e-6);
    for (int f : {30 + k, 58 + k}) coef(1, 1, f) = 0.0;
  }
  auto g = spectral::make_physical_grid();
  spectral::to_physical_space(coef, g);
  auto back = spectral::make_sigma_coeffs();
  spectral::from_physical_space(g, back);
  // 32-bit grid values: errors of some 1e-7 of the grid's size (seen: 4e-9
  // for ln ps, 4e-7 for temperature, 1e-12 for divergence and vorticity).
  auto worst = [&](int f) {
    double d = 0;
    for (int h = 1; h <= 2; ++h)
      for (int i = 1; i <= 2016; ++i) d = std::max(d, std::abs(back(i, h, f) - coef(i, h, f)));
    return d;
  };
  EXPECT_LT(worst(2), 5e-8);
  for (int k = 1; k <= 28; ++k) {
    EXPECT_LT(worst(2 + k), 4e-6) << k;
    EXPECT_LT(worst(30 + k), 1e-11) << k;
    EXPECT_LT(worst(58 + k), 1e-11) << k;
    EXPECT_EQ(back(1, 1, 30 + k), 0.0);
    EXPECT_EQ(back(1, 2, 58 + k), 0.0);
  }
}

TEST_F(Transforms, BothDirectionsRefuseToRunBeforeTheSetUp) {
  spectral::reset_for_testing();
  auto g = spectral::make_physical_grid();
  auto coef = spectral::make_sigma_coeffs();
  auto a = testkit::capture([&] { spectral::from_physical_space(g, coef); });
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.err, "prog: from_physical_space: spectral_code_init must be called first\n");
  auto b = testkit::capture([&] { spectral::to_physical_space(coef, g); });
  EXPECT_EQ(b.status, 1);
  EXPECT_EQ(b.err, "prog: to_physical_space: spectral_code_init must be called first\n");
}

TEST(Fft, WrappersMatchDirectSums) {
  const int n = 12, m = 3;
  std::vector<double> x(m * 20), y(m * 2 * 16, -99.0);
  for (int s = 0; s < m; ++s)
    for (int k = 0; k < n; ++k) x[s * 20 + k] = std::sin(1.3 * k + s) + 0.1 * k * s;
  fft::drcft(x.data(), 20, y.data(), 16, n, m, 0.5);
  for (int s = 0; s < m; ++s) {
    for (int w = 0; w <= n / 2; ++w) {
      double re = 0, im = 0;
      for (int k = 0; k < n; ++k) {
        re += x[s * 20 + k] * std::cos(2 * PI * w * k / n);
        im -= x[s * 20 + k] * std::sin(2 * PI * w * k / n);
      }
      EXPECT_NEAR(y[s * 32 + 2 * w], 0.5 * re, 1e-13);
      if (w > 0 && w < n / 2) {
        EXPECT_NEAR(y[s * 32 + 2 * w + 1], 0.5 * im, 1e-13);
      }
    }
    EXPECT_EQ(y[s * 32 + 1], 0.0);
    EXPECT_EQ(y[s * 32 + n + 1], -99.0);  // imaginary part of c(n/2) not written
  }
  // Back: y(k) = scale [Re c0 + 2 sum Re(c e^{+}) + Re c(n/2) (-1)^k].
  std::vector<double> z(m * 20, 0.0);
  for (int s = 0; s < m; ++s) y[s * 32 + 1] = 123.0;  // never used
  fft::dcrft(y.data(), 16, z.data(), 20, n, m, 2.0 / n);
  for (int s = 0; s < m; ++s)
    for (int k = 0; k < n; ++k) EXPECT_NEAR(z[s * 20 + k], x[s * 20 + k], 1e-13);
}

}  // namespace
