#include "support/textfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace da::textfmt;

TEST(Textfmt, FieldsAndTheirWidths) {
  struct {
    std::string got, want;
  } cases[] = {
      {I(42, 5), "   42"},
      {I(-7, 3), " -7"},
      {I(0), "0"},
      {I(-15, 0), "-15"},
      {I(123456, 3), "123456"},  // too wide: the field grows
      {F(3.14159, 8, 3), "   3.142"},
      {F(-0.5, 6, 2), " -0.50"},
      {F(28.999, 7, 3), " 28.999"},
      {F(164.0, 8, 3), " 164.000"},
      {F(-1234.5678, 7, 3), "-1234.568"},  // too wide
      {F(2.0, 4, 1), " 2.0"},
      {E(1234.6, 11, 3), "  1.235E+03"},
      {E(-0.00123, 10, 2), " -1.23E-03"},
      {E(0.0, 9, 2), " 0.00E+00"},
      {E(1.5e100, 8, 3), "1.500E+100"},  // too wide
      {E(-2.5e-7, 11, 3), " -2.500E-07"},
      {A("ab"), "ab"},
      {A(" x  "), " x  "},  // at full length, blanks kept
      {A("ab", 5), "   ab"},
      {A("abcdef", 3), "abc"},
      {A("abc", 3), "abc"},
      {X(3), "   "},
      {X(0), ""},
      {L(true, 2), " T"},
      {L(false), "F"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Exact binary ties round to the even digit in both fields, as a Fortran
// compiler's default rounding writes F5.2, F9.3 and E8.1; values just off a
// tie round by their true value.  With no decimals F keeps its point.
TEST(Textfmt, TiesAndTheFieldWithoutDecimals) {
  struct {
    std::string got, want;
  } cases[] = {
      {F(0.125, 5, 2), " 0.12"},
      {F(0.375, 5, 2), " 0.38"},
      {F(-0.125, 5, 2), "-0.12"},
      {F(0.0625f, 9, 3), "    0.062"},
      {F(0.1875f, 9, 3), "    0.188"},
      {F(0.125000001, 5, 2), " 0.13"},
      {E(1.25, 8, 1), " 1.2E+00"},
      {E(1.75, 8, 1), " 1.8E+00"},
      {E(-1234.5, 11, 3), " -1.234E+03"},
      {F(2.5, 3, 0), " 2."},
      {F(3.5, 4, 0), "  4."},
      {F(-7.0, 0, 0), "-7."},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A NaN reads the same whatever its sign bit (0/0 sets it on x86), and F and
// E write non-finite values alike.
TEST(Textfmt, NonFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(F(nan, 8, 3), "     NAN");
  EXPECT_EQ(F(-nan, 8, 3), "     NAN");
  EXPECT_EQ(E(-nan, 11, 3), "        NAN");
  EXPECT_EQ(F(static_cast<float>(-nan), 6, 1), "   NAN");
  EXPECT_EQ(F(inf, 6, 2), "   INF");
  EXPECT_EQ(F(-inf, 6, 2), "  -INF");
  EXPECT_EQ(E(-inf, 6, 2), "  -INF");
}

// A field wider than any fixed buffer is written whole.
TEST(Textfmt, VeryWideFieldsAreWhole) {
  EXPECT_EQ(F(1.5, 300, 1), std::string(297, ' ') + "1.5");
  const std::string big = F(1e300, 0, 2);
  EXPECT_EQ(big.size(), 301u + 3u);
  EXPECT_EQ(big.substr(0, 2), "10");
  EXPECT_EQ(big.substr(big.size() - 3), ".00");
}

// F and E are written without printf; the C library's printf, which rounds
// the exact binary value with ties to even, is the reference here: exact ties
// at every number of decimals, values across the whole double and float
// ranges, subnormals, signed zeros, and fields too narrow for the value.
TEST(Textfmt, FieldsEqualPrintfOverTheRange) {
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.5, 2.5, -2.5, 9.9995, 999.9995, 1e22,
                                1e23, -1e300, 1.7976931348623157e308, 4.9e-324, 2.2e-308,
                                123456789.0, 0.045, 99999.9996};
  // Exact ties: odd multiples of 2^-(d+1) end in a 5 just after d decimals.
  for (int j = 1; j < 400; j += 2)
    for (int k = 1; k <= 12; ++k) values.push_back(std::ldexp(j, -k));
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> mant(-10.0, 10.0);
  std::uniform_int_distribution<int> expo(-320, 308);
  for (int i = 0; i < 4000; ++i) {
    values.push_back(mant(rng) * std::pow(10.0, expo(rng)));
    values.push_back(static_cast<float>(mant(rng) * std::pow(10.0, expo(rng) % 38)));
  }
  const std::vector<std::pair<int, int>> fields = {{8, 3}, {7, 3}, {11, 3}, {13, 4}, {13, 5},
                                                   {5, 1}, {4, 0}, {0, 0},  {12, 10}, {1, 2}};
  char buf[512];
  int checked = 0;
  for (double v : values) {
    if (!std::isfinite(v)) continue;
    for (auto [w, d] : fields) {
      std::snprintf(buf, sizeof buf, "%*.*E", w, d, v);
      ASSERT_EQ(E(v, w, d), buf) << v << " E" << w << "." << d;
      if (std::fabs(v) < 1e120) {
        std::snprintf(buf, sizeof buf, d > 0 ? "%*.*F" : "%#*.*F", w, d, v);
        ASSERT_EQ(F(v, w, d), buf) << v << " F" << w << "." << d;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 80000);
}

// The fields of the diagnostics file's records hold 32-bit values in every
// decade they take, written in integer arithmetic: each one against printf,
// with exact ties of the fields' last digit, the neighbours of ties, values
// that round up to the next power of ten, and fields too narrow for the value.
TEST(Textfmt, FieldsOfFloatValuesEqualPrintf) {
  std::vector<double> values;
  std::mt19937_64 rng(2026);
  std::uniform_real_distribution<double> mant(1.0, 10.0);
  std::uniform_int_distribution<int> expo(-12, 12);
  for (int i = 0; i < 40000; ++i) {
    const float x = static_cast<float>(mant(rng) * std::pow(10.0, expo(rng)));
    values.push_back(i % 2 ? x : -x);
  }
  for (int n = 1000; n < 10000; n += 7) {
    // n + 1/2 at four and five significant digits, times powers of ten.
    for (double scale : {1.0, 10.0, 100.0, 1000.0}) {
      const double tie = (n + 0.5) * scale;
      values.insert(values.end(), {tie, -tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e300)});
    }
  }
  for (int j = 1; j < 2000; j += 2)  // ties in the decimals: odd multiples of 2^-4 .. 2^-8
    for (int k = 4; k <= 8; ++k) {
      const double tie = std::ldexp(j, -k);
      values.insert(values.end(), {tie, std::nextafter(tie, 0.0), std::nextafter(tie, 1e300)});
    }
  for (double up : {9.9995, 99.9996, 0.99999, 9999.5, 999999.5, 0.0009999})
    values.insert(values.end(), {up, -up, static_cast<float>(up)});
  const std::vector<std::pair<int, int>> fields = {{11, 3}, {8, 3}, {7, 3}, {13, 4}, {4, 1}, {9, 0}};
  char buf[512];
  for (double v : values)
    for (auto [w, d] : fields) {
      std::snprintf(buf, sizeof buf, "%*.*E", w, d, v);
      ASSERT_EQ(E(v, w, d), buf) << v << " E" << w << "." << d;
      std::snprintf(buf, sizeof buf, d > 0 ? "%*.*F" : "%#*.*F", w, d, v);
      ASSERT_EQ(F(v, w, d), buf) << v << " F" << w << "." << d;
    }
}

// The appending forms give the fields of the returning forms.
TEST(Textfmt, AppendedFieldsEqualTheFields) {
  const double inf = std::numeric_limits<double>::infinity();
  std::string line = "o";
  put_I(line, -42, 4);
  put_F(line, 0.0625, 9, 3);
  put_E(line, -inf, 11, 3);
  put_E(line, 1.25, 8, 1);
  put_I(line, 1234567, 3);
  EXPECT_EQ(line, "o" + I(-42, 4) + F(0.0625, 9, 3) + E(-inf, 11, 3) + E(1.25, 8, 1) +
                      I(1234567, 3));
  EXPECT_EQ(line, "o -42    0.062       -INF 1.2E+001234567");
}

TEST(Textfmt, LineBuiltFieldByField) {
  std::string line = I(7, 7) + I(3, 5) + F(10.5, 8, 3) + X(1) + E(287.16, 11, 3) + A(" T  ");
  EXPECT_EQ(line, "      7    3  10.500   2.872E+02 T  ");
}

TEST(Textfmt, Trimming) {
  EXPECT_EQ(rtrim("  ab  "), "  ab");
  EXPECT_EQ(trim("  ab c  "), "ab c");
  EXPECT_EQ(rtrim("    "), "");
  EXPECT_EQ(trim(""), "");
}
