// Set-up and the conversions between standard and energy units, against
// values worked out by hand from the default sigma levels.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "spectral/spectral.h"
#include "spectral/spectral_testing.h"
#include "support/assim_vars_testing.h"
#include "tests/testkit.h"

namespace {

using namespace da;

// SetUp runs before every test, so a test that calls reset_for_testing leaves the next test with
// fresh, initialised state.
class Units : public ::testing::Test {
 protected:
  void SetUp() override {
    assim_vars::reset_for_testing();
    spectral::spectral_code_init();
  }
};

TEST_F(Units, DefaultSetUpGivesTheDocumentedFactorsAndWeights) {
  // The weights are compared after rounding to float, so each check pins the value to within one
  // float step.
  EXPECT_EQ(static_cast<float>(spectral::level_weight(1)), 0.09999995f);
  EXPECT_EQ(static_cast<float>(spectral::level_weight(13)), 0.25824407f);
  EXPECT_EQ(static_cast<float>(spectral::level_weight(28)), 0.08105554f);
  EXPECT_NEAR(spectral::pres_factor(), 278.39450, 5e-6);
  EXPECT_NEAR(spectral::temp_factor(), 1.9289222, 5e-8);
  for (int k = 1; k <= 28; ++k) {
    // Stored as the 32-bit rounding of the square root.
    const double w = spectral::level_weight(k);
    // The stored weight survives a round trip through float unchanged, so it is exactly a float
    // value.
    EXPECT_EQ(w, static_cast<double>(static_cast<float>(w)));
    EXPECT_GT(w, 0.08);
  }
}

TEST_F(Units, HeaderArgumentReceivesTheBuiltInDefaultHeader) {
  spectral::sigma_header h;
  // Fields are first set to nonzero values, to show that init overwrites all of them, including
  // the reserved ones.
  h.fhour4 = 99;
  h.reserved[3] = 5;
  spectral::spectral_code_init(std::nullopt, &h);
  EXPECT_EQ(h.fhour4, 0.0f);
  EXPECT_EQ(h.reserved[3], 0.0f);
  EXPECT_EQ(h.si[0], 1.0f);
  EXPECT_EQ(h.si[1], 0.99f);
  EXPECT_EQ(h.si[27], 0.00657f);
  // si has 29 interfaces; the last one, si[28], is the top, at 0.
  EXPECT_EQ(h.si[28], 0.0f);
  EXPECT_EQ(h.sl[0], 0.9949969f);
  EXPECT_EQ(h.sl[27], 0.0027262336f);
  EXPECT_EQ(h.waves, 62.0f);
  EXPECT_EQ(h.xlayers, 28.0f);
  EXPECT_EQ(h.trun, 1.0f);
  EXPECT_EQ(h.order, 2.0f);
  EXPECT_EQ(h.ext210, 1.0f);
  EXPECT_EQ(h.gencode, 78.0f);
  EXPECT_EQ(h.rlond, 192.0f);
  EXPECT_EQ(h.rlatr, 94.0f);
  EXPECT_EQ(h.tracers, 2.0f);
  EXPECT_EQ(h.vtid, 0.0f);
  EXPECT_TRUE(spectral::same_header(h, spectral::default_header()));
  // The layer values are those of their interfaces, to some 3e-7.
  const double r = 287.05 / 1004.6;
  for (int k = 0; k < 28; ++k) {
    const double a = h.si[k], b = h.si[k + 1];
    const double sl = std::pow((std::pow(a, r + 1) - std::pow(b, r + 1)) / ((r + 1) * (a - b)), 1 / r);
    EXPECT_NEAR(h.sl[k], sl, 5e-7) << "sl(" << k + 1 << ")";
  }
}

TEST_F(Units, PointConversionsGiveHandComputedValues) {
  // Equality is exact on float results, so even a change in the order of multiplications can break
  // these checks; for example, 4.6 times about 278.3945 gives 1280.61475.
  EXPECT_EQ(spectral::temp_to_energy_lev(300.0f, 1), 57.8676376f);
  EXPECT_EQ(spectral::temp_to_energy_lev(250.0f, 13), 124.53318f);
  EXPECT_EQ(spectral::wind_to_energy_lev(10.0f, 28), 0.810555339f);
  EXPECT_EQ(spectral::pres_to_energy_r(4.6f), 1280.61475f);
  EXPECT_NEAR(spectral::pres_to_energy_d(4.6), 4.6 * 278.394504256, 1e-9);
  EXPECT_NEAR(spectral::energy_to_pres_d(278.394504256), 1.0, 1e-12);
  // Level 27.5 lies halfway between levels 27 and 28, so its weight is the mean of theirs (see
  // interpolated_weight below).
  EXPECT_EQ(spectral::wind_to_energy_z(10.0f, 27.5f), 0.832185209f);
  EXPECT_EQ(spectral::wind_to_energy_z(-3.5f, 5.25f), -0.612017274f);
}

// Before init every factor and weight is zero, so conversions return 0 instead of failing;
// current_header equals a value-initialised header, while default_header does not.
TEST_F(Units, BeforeTheSetUpEverythingIsZero) {
  spectral::reset_for_testing();
  EXPECT_FALSE(spectral::initialized());
  EXPECT_TRUE(spectral::same_header(spectral::current_header(), spectral::sigma_header{}));
  EXPECT_FALSE(spectral::same_header(spectral::default_header(), spectral::sigma_header{}));
  EXPECT_EQ(spectral::pres_to_energy_r(4.6f), 0.0f);
  EXPECT_EQ(spectral::temp_to_energy_lev(300.0f, 1), 0.0f);
  EXPECT_EQ(spectral::wind_to_energy_z(10.0f, 3.5f), 0.0f);
  EXPECT_EQ(spectral::level_weight(28), 0.0);
}

TEST_F(Units, LevelsOutsideTheModelGiveZero) {
  // Levels outside 1..28, either below or above, convert to 0 in both directions.
  for (int k : {0, 29, -3}) {
    EXPECT_EQ(spectral::temp_to_energy_lev(280.0f, k), 0.0f);
    EXPECT_EQ(spectral::wind_to_energy_lev(12.0f, k), 0.0f);
    EXPECT_EQ(spectral::energy_to_temp_lev(50.0f, k), 0.0f);
    EXPECT_EQ(spectral::energy_to_wind_lev(1.0f, k), 0.0f);
  }
}

TEST_F(Units, FractionalLevelWeights) {
  const float u = 7.25f;
  EXPECT_EQ(spectral::wind_to_energy_z(u, 1.0f), spectral::wind_to_energy_lev(u, 1));
  EXPECT_EQ(spectral::temp_to_energy_z(u, 17.0f), spectral::temp_to_energy_lev(u, 17));
  EXPECT_DOUBLE_EQ(spectral::interpolated_weight(27.5f),
                   0.5 * (spectral::level_weight(27) + spectral::level_weight(28)));
  // Any z of 28 or more, infinity included, uses the top level's weight.
  for (float z : {28.0f, 31.7f, 28.9f, 3.0e9f, std::numeric_limits<float>::infinity()})
    EXPECT_EQ(spectral::wind_to_energy_z(u, z), spectral::wind_to_energy_lev(u, 28)) << z;
  // Any z below 1, even 0.999, and NaN give 0 in all four conversions.
  for (float z : {0.999f, 0.0f, -0.5f, -3.0f, -3.0e9f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(spectral::wind_to_energy_z(u, z), 0.0f) << z;
    EXPECT_EQ(spectral::temp_to_energy_z(u, z), 0.0f) << z;
    EXPECT_EQ(spectral::energy_to_temp_z(u, z), 0.0f) << z;
    EXPECT_EQ(spectral::energy_to_wind_z(u, z), 0.0f) << z;
  }
}

TEST_F(Units, InverseConversionsUndoTheForwardOnes) {
  for (int k = 1; k <= 28; ++k) {
    const float t = 180.0f + 4.5f * k;
    // The tolerance is about two float steps relative to t.
    EXPECT_NEAR(spectral::energy_to_temp_lev(spectral::temp_to_energy_lev(t, k), k), t,
                2 * std::abs(t) * 6e-8);
    EXPECT_NEAR(spectral::energy_to_wind_lev(spectral::wind_to_energy_lev(-33.3f, k), k), -33.3f,
                4e-6);
    const float z = k + 0.37f;
    EXPECT_NEAR(spectral::energy_to_temp_z(spectral::temp_to_energy_z(t, z), z), t,
                2 * std::abs(t) * 6e-8);
    EXPECT_NEAR(spectral::energy_to_wind_z(spectral::wind_to_energy_z(21.0f, z), z), 21.0f, 3e-6);
  }
  EXPECT_NEAR(spectral::energy_to_pres_r(spectral::pres_to_energy_r(4.61f)), 4.61f, 1e-6);
}

TEST_F(Units, GridConversionsWorkOnAStripOfRows) {
  const int lat1 = 40, lat2 = 42;
  // range(lat1, lat2) keeps the grid's own row numbers 40..42, so only those rows are converted.
  farray<float, 4> g{range(192), range(4), range(lat1, lat2), range(28)};
  for (int k = 1; k <= 28; ++k)
    for (int r = lat1; r <= lat2; ++r)
      for (int i = 1; i <= 192; ++i) {
        g(i, 1, r, k) = 4.55f + 0.001f * i;
        g(i, 2, r, k) = 200.0f + k + 0.1f * r;
        g(i, 3, r, k) = -20.0f + 0.2f * i;
        g(i, 4, r, k) = 5.0f - 0.1f * k;
      }
  farray<float, 4> orig = g;
  spectral::to_energy_units(g, lat1, lat2);
  EXPECT_EQ(g(1, 2, 40, 1), spectral::temp_to_energy_lev(orig(1, 2, 40, 1), 1));
  // Row 50 gives pressure 4.55 + 0.05, scaled by pres_factor; field 1 has no level weight.
  EXPECT_FLOAT_EQ(g(50, 1, 41, 7), static_cast<float>((4.55f + 0.05f) * 278.394504256));
  // At i = 100 the wind is exactly 0, which must stay 0.
  EXPECT_FLOAT_EQ(g(100, 3, 42, 28), static_cast<float>(0.0f * 0.0810555369));
  EXPECT_FLOAT_EQ(g(150, 3, 42, 28), static_cast<float>((-20.0f + 30.0f) * 0.0810555369));
  EXPECT_FLOAT_EQ(g(3, 4, 40, 1), static_cast<float>((5.0f - 0.1f) * 0.0999999493));
  spectral::from_energy_units(g, lat1, lat2);
  for (std::size_t i = 0; i < g.size(); ++i)
    ASSERT_NEAR(g.data()[i], orig.data()[i], 1e-6 * std::abs(orig.data()[i]) + 1e-6) << i;
}

}  // namespace
