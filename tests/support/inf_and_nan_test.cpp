/*
 * Checks the NaN and infinity tests for 32- and 64-bit reals on values built from exact bit
 * patterns with std::bit_cast. Every NaN pattern must test as NaN and not as infinite. rcompare
 * must give false with a NaN on either side, and dcompare with a NaN as its first argument.
 */
#include "support/inf_and_nan.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>

using namespace da::inf_and_nan;

namespace {

TEST(InfAndNan, NanTestsHoldForEveryNanBitPattern) {
  // Quiet and signalling, both signs, smallest and largest payloads.
  const std::uint32_t fbits[] = {0x7fc00000u, 0xffc00000u, 0x7f800001u,
                                 0xff800001u, 0x7fffffffu, 0x7fa00000u};
  for (auto b : fbits) {
    const float x = std::bit_cast<float>(b);
    EXPECT_TRUE(r_isnan(x)) << std::hex << b;
    EXPECT_FALSE(rcompare(x, 1.0f));
    EXPECT_FALSE(rcompare(1.0f, x));
    EXPECT_FALSE(r_isinf(x));
  }
  const std::uint64_t dbits[] = {0x7ff8000000000000u, 0xfff8000000000000u, 0x7ff0000000000001u,
                                 0x7fffffffffffffffu};
  for (auto b : dbits) {
    const double x = std::bit_cast<double>(b);
    EXPECT_TRUE(d_isnan(x)) << std::hex << b;
    EXPECT_FALSE(dcompare(x, 0.0));
    EXPECT_FALSE(d_isinf(x));
  }
}

TEST(InfAndNan, InfinitiesCompareLikeNumbers) {
  const float fi = std::numeric_limits<float>::infinity();
  const double di = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(r_isnan(fi));
  EXPECT_FALSE(r_isnan(-fi));
  EXPECT_FALSE(d_isnan(di));
  EXPECT_FALSE(d_isnan(-di));
  // rcompare is true for infinities of opposite sign, so it is not a test of equality.
  EXPECT_TRUE(rcompare(fi, -fi));
  EXPECT_TRUE(dcompare(di, di));
  // Zero and the smallest subnormal are not NaN.
  EXPECT_FALSE(r_isnan(0.0f));
  EXPECT_FALSE(r_isnan(std::numeric_limits<float>::denorm_min()));
}

TEST(InfAndNan, OnlyPositiveInfinityIsInfinite) {
  // Only positive infinity counts: the largest finite value and negative infinity both give false.
  EXPECT_TRUE(r_isinf(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(r_isinf(std::numeric_limits<float>::max()));
  EXPECT_FALSE(r_isinf(-std::numeric_limits<float>::infinity()));
  EXPECT_TRUE(d_isinf(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(d_isinf(std::numeric_limits<double>::max()));
  EXPECT_FALSE(d_isinf(-std::numeric_limits<double>::infinity()));
  // A 64-bit value beyond the 32-bit range is still finite.
  EXPECT_FALSE(d_isinf(1e300));
}

}  // namespace
