// Gaussian latitudes and Legendre tables against closed forms, published
// values and the orthonormality of the functions under Gaussian quadrature.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "spectral/spectral.h"
#include "spectral/spectral_tables.h"
#include "support/grid_types.h"

namespace {

using namespace da;
using spectral_tables::tri_index;

constexpr double DEG = 180.0 / std::numbers::pi;

class Tables : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { spectral::spectral_code_init(); }
  // P(l, n) at pair j, n <= 63, from the even/odd table or the degree-63 row.
  static double P(int l, int n, int j) {
    if (n == 63) return spectral::plntop()(l + 1, j);
    // Position of (l, n) inside column l in even/odd order.
    const int d = n - l;
    const int even = (64 - l) / 2;
    const int pos = d % 2 == 0 ? d / 2 : even + d / 2;
    return spectral::pln()(tri_index(l, l) + pos, j);
  }
};

// colrad holds colatitudes in radians, so 90 minus colrad times DEG is the latitude; pair 1 is the
// row nearest the pole and pair 47 the row nearest the equator.
TEST_F(Tables, GaussianColatitudesAndWeightsMatchPublishedValues) {
  const auto& colrad = spectral::colrad();
  const auto& wgt = spectral::wgt();
  EXPECT_NEAR(colrad(1) * DEG, 1.4580499, 1e-6);
  EXPECT_NEAR(colrad(47) * DEG, 89.047632, 1e-6);
  EXPECT_NEAR(90.0 - colrad(1) * DEG, 88.54195, 1e-5);
  EXPECT_NEAR(wgt(1), 0.00083087161, 1e-11);
  EXPECT_NEAR(wgt(47), 0.033239309, 1e-9);
  double sum = 0;
  // The 47 weights of one hemisphere sum to 1, so the orthonormality test below doubles each
  // weight to count the mirrored row of every pair.
  for (int j = 1; j <= 47; ++j) sum += wgt(j);
  EXPECT_NEAR(sum, 1.0, 1e-10);

  for (int j = 1; j <= 47; ++j) {
    // Rows 95 - j (north) and j (south) of the grid's latitude table.
    const double lat = 90.0 - colrad(j) * DEG;
    // Index 94 - j is the zero-based slot of row 95 - j, and j - 1 is that of row j; the extra
    // 1e-9 keeps a difference of exactly 0.0005 from failing on rounding.
    EXPECT_NEAR(lat, grid_types::RLATS[94 - j], 0.0005 + 1e-9) << "pair " << j;
    EXPECT_NEAR(-lat, grid_types::RLATS[j - 1], 0.0005 + 1e-9) << "pair " << j;
    if (j > 1) {
      // Colatitudes must rise strictly from the pole toward the equator.
      EXPECT_GT(colrad(j), colrad(j - 1));
    }
    EXPECT_NEAR(spectral::sinlat()(j), std::cos(colrad(j)), 1e-15);
    // rcs2 is the reciprocal of sin squared of the colatitude, which is 1 over cos squared of the
    // latitude.
    EXPECT_NEAR(spectral::rcs2()(j) * std::pow(std::sin(colrad(j)), 2), 1.0, 1e-14);
    // A root of P_94: tiny compared with the polynomial's size nearby.
    EXPECT_LT(std::abs(spectral_tables::poly(94, colrad(j))), 1e-9);
  }
}

// poly(n, rad) gives P_n at cos(rad); rad = 0 is the pole, where every P_n is 1.
TEST_F(Tables, BonnetRecurrenceGivesLegendrePolynomials) {
  for (double rad : {0.0, 0.3, 1.1, 2.0}) {
    const double x = std::cos(rad);
    EXPECT_NEAR(spectral_tables::poly(2, rad), 0.5 * (3 * x * x - 1), 1e-15);
    EXPECT_NEAR(spectral_tables::poly(3, rad), 0.5 * (5 * x * x * x - 3 * x), 1e-15);
  }
  EXPECT_NEAR(spectral_tables::poly(94, 0.0), 1.0, 1e-12);
}

// These are the normalised forms with the integral of P squared over mu equal to 1, for example
// P(0, 0) = sqrt(1/2).
TEST_F(Tables, LegendreFunctionsMatchClosedForms) {
  for (int j : {1, 20, 47}) {
    const double mu = spectral::sinlat()(j);
    const double s = std::sqrt(1 - mu * mu);
    EXPECT_NEAR(P(0, 0, j), std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(P(0, 1, j), std::sqrt(1.5) * mu, 1e-14);
    EXPECT_NEAR(P(1, 1, j), std::sqrt(3.0) / 2 * s, 1e-14);
    EXPECT_NEAR(P(0, 2, j), std::sqrt(2.5) * (3 * mu * mu - 1) / 2, 1e-14);
    EXPECT_NEAR(P(1, 2, j), std::sqrt(15.0) / 2 * mu * s, 1e-14);
    EXPECT_NEAR(P(2, 2, j), std::sqrt(15.0) / 4 * s * s, 1e-14);
  }
  // sqrt(1.5) times mu at the pair nearest the pole, where mu is slightly below 1.
  EXPECT_NEAR(P(0, 1, 1), 1.2243483, 1e-7);
}

TEST_F(Tables, EveryFunctionIsOrthonormalUnderGaussianQuadrature) {
  const auto& wgt = spectral::wgt();
  double worst = 0, worst_cross = 0;
  for (int l = 0; l <= 62; ++l) {
    for (int n = l; n <= 63; ++n) {
      double norm = 0;
      // P at the southern row is plus or minus its northern value, so its square is the same and
      // the doubled weight covers both rows.
      for (int j = 1; j <= 47; ++j) norm += 2 * wgt(j) * P(l, n, j) * P(l, n, j);
      worst = std::max(worst, std::abs(norm - 1));
      // Same parity about the equator: the northern and southern rows add.
      for (int m = n + 2; m <= 63; m += 2) {
        double cross = 0;
        for (int j = 1; j <= 47; ++j) cross += 2 * wgt(j) * P(l, n, j) * P(l, m, j);
        worst_cross = std::max(worst_cross, std::abs(cross));
      }
    }
  }
  EXPECT_LT(worst, 1e-10);
  EXPECT_LT(worst_cross, 1e-10);
}

// Each value encodes c, l and n as 1000 c + 0.01 l + n, so its position after reordering shows
// where (l, n) went.
TEST(EvenOdd, ReorderingPutsEvenDegreesFirstAndInvertsExactly) {
  farray<double, 2> fln{range(2016), range(3)};
  for (int c = 1; c <= 3; ++c)
    for (int l = 0; l <= 62; ++l)
      for (int n = l; n <= 62; ++n) fln(tri_index(l, n), c) = 1000.0 * c + 0.01 * l + n;
  farray<double, 2> orig = fln;
  spectral_tables::toevenodd(3, fln.view());
  // Column 0 (n = 0..62) takes indices 1..63: 32 even degrees come first, then the 31 odd ones
  // from index 33.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(fln(1 + i, 2), 2000.0 + 2 * i);
  for (int i = 0; i < 31; ++i) EXPECT_EQ(fln(33 + i, 2), 2000.0 + 2 * i + 1);
  // Column 1 (n = 1..62): 31 even, then 31 odd.
  EXPECT_EQ(fln(tri_index(1, 1) + 30, 3), 3000.01 + 61);
  EXPECT_EQ(fln(tri_index(1, 1) + 31, 3), 3000.01 + 2);
  spectral_tables::fromevenodd(3, fln.view());
  // The reordering only moves values, so the inverse must restore every element bit for bit.
  for (std::size_t i = 0; i < fln.size(); ++i) ASSERT_EQ(fln.data()[i], orig.data()[i]);
}

TEST_F(Tables, VerticalCoefficientsOfTheDefaultHeader) {
  const auto& v = spectral::vertical_coeffs();
  EXPECT_EQ(v.levshc, 10);
  // 0.2857356161656381 is 287.05 / 1004.6 in double, the exponent used for slk below.
  EXPECT_DOUBLE_EQ(v.rk, 0.2857356161656381);
  // The header holds 32-bit values, so sl1 equals the float rounding of 0.9949969 widened to
  // double.
  EXPECT_DOUBLE_EQ(v.sl1, static_cast<double>(0.9949969f));
  EXPECT_DOUBLE_EQ(v.del(1), 1.0 - static_cast<double>(0.99f));
  EXPECT_EQ(v.rmu(28), 1.0);
  EXPECT_EQ(v.rnu(1), 0.0);
  // rmu + rnu = 1 - ... closed form: si(k) ln - si(k+1) ln over del = ln(si(k)/si(k+1)).
  const auto& si = spectral::si();
  for (int k = 1; k <= 27; ++k)
    EXPECT_NEAR(v.rmu(k) + v.rnu(k + 1), std::log(si(k) / si(k + 1)), 1e-12);
  EXPECT_NEAR(v.slk(5), std::pow(spectral::sl()(5), 287.05 / 1004.6), 1e-15);
}

}  // namespace
