#include "support/textfmt.h"

#include <gtest/gtest.h>

#include <string>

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
