/*
 * Checks the list-directed readers. read_int and read_real take the first item of a text, which
 * ends at a comma, blank or slash, and succeed only if the whole item is a number that fits the
 * target. read_real accepts E, D and Q exponent letters or a bare signed exponent. first_item
 * returns that item, or an empty text when the input is blank.
 */
#include "support/freeform.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace da::freeform;

TEST(Freeform, Integers) {
  struct {
    const char* text;
    std::optional<int> want;
  } cases[] = {
      {"12, 3", 12},        {"  -7", -7},       {"+5", 5},           {"12 3", 12},
      {"42/", 42},          {"2147483647", 2147483647},              {"-2147483648", INT32_MIN},
      {"2147483648", {}},   {"99999999999", {}}, {"1.5", {}},        {"1e3", {}},
      {"abc", {}},          {"", {}},           {"   ", {}},         {"-", {}},
      {"12abc", {}},
  };
  for (const auto& c : cases) {
    // -999 marks the target as untouched, so the check below can show that a failed read leaves it
    // as it was.
    std::int32_t v = -999;
    bool ok = read_int(c.text, v);
    EXPECT_EQ(ok, c.want.has_value()) << '"' << c.text << '"';
    if (ok && c.want) {
      EXPECT_EQ(v, *c.want) << c.text;
    }
    if (!ok) {
      EXPECT_EQ(v, -999) << "value changed by a failed read: " << c.text;
    }
  }
}

TEST(Freeform, RealsInEveryFortranForm) {
  struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"1", 1.0},           {"1.", 1.0},          {".5", 0.5},         {"-1.5e3", -1500.0},
      {"1.5D-3", 0.0015},   {"1.5d+3", 1500.0},   {"2.5E2, 7", 250.0}, {"1.5+3", 1500.0},
      {"1.5-3", 0.0015},    {"  +0.25 x", 0.25},  {"3q2", 300.0},      {"1e", {}},
      {"e5", {}},           {".", {}},            {"abc", {}},         {"1.5x", {}},
      {"1e400", {}},        {"", {}},             {"1.2.3", {}},       {"--1", {}},
  };
  for (const auto& c : cases) {
    double v = -999;
    bool ok = read_real(c.text, v);
    EXPECT_EQ(ok, c.want.has_value()) << '"' << c.text << '"';
    if (ok && c.want) {
      EXPECT_DOUBLE_EQ(v, *c.want) << c.text;
    }
  }
  // The float overload checks range against 32-bit reals, and it must round 28.999 to the same
  // float as the literal.
  float f = 0;
  EXPECT_TRUE(read_real("3.4e38", f));
  EXPECT_FALSE(read_real("1e39", f));  // beyond 32-bit reals
  EXPECT_TRUE(read_real("28.999", f));
  EXPECT_EQ(f, 28.999f);
}

TEST(Freeform, FirstItem) {
  EXPECT_EQ(first_item("12, 3"), "12");
  EXPECT_EQ(first_item("  ab cd"), "ab");
  EXPECT_EQ(first_item("x/y"), "x");
  EXPECT_EQ(first_item("   "), "");
}
