/*
 * Checks the surface analysis helpers. date_from_text turns yyyymmddhh text into hour, month, day
 * and year words. write_sfcanl and read_sfcanl carry an analysis through a big-endian record file,
 * and add_sfcanl with div_sfcanl_n forms a mean. The reader stops with status 2 on a word that is
 * not finite or on a short data record. The stops are observed through testkit::capture, which
 * returns the exit status and the error text.
 */
#include "sigbuild/surface.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "support/recio.h"
#include "tests/testkit.h"

namespace {

namespace surface = da::surface;

TEST(Surface, DateFromText) {
  struct tcase {
    const char* text;
    surface::date_words want;
  };
  // Trailing blanks are accepted, while text that is empty, all blanks, or one digit short or long
  // gives all zeros.
  for (const tcase& c : {tcase{"2001041506", {6, 4, 15, 2001}}, tcase{"2001041506  ", {6, 4, 15, 2001}},
                         tcase{"", {0, 0, 0, 0}}, tcase{"200104150", {0, 0, 0, 0}},
                         tcase{"          ", {0, 0, 0, 0}}, tcase{"20010415061", {0, 0, 0, 0}},
                         // Fortran I fields: blanks inside a field are ignored.
                         tcase{"2001 41506", {6, 4, 15, 2001}}})
    EXPECT_EQ(surface::date_from_text(c.text), c.want) << '"' << c.text << '"';
}

// A character that is neither a digit nor a blank ends the program with status 2 instead of giving
// zeros.
TEST(Surface, DateThatDoesNotReadEndsWithStatus2) {
  auto o = testkit::capture([] { surface::date_from_text("2001x41506"); });
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "prog: date \"2001x41506\" does not read as yyyymmddhh\n");
}

TEST(Surface, WriteReadAddDivide) {
  testkit::tmpdir dir;
  surface::surface_analysis a, b;
  for (int i = 1; i <= surface::SFC_WORDS; ++i) {
    // i % 1000 changes from word to word and stays exact in float, so a shifted or swapped word
    // fails the comparison.
    a.w(i) = static_cast<float>(i % 1000);
    b.w(i) = 3.0f;
  }
  surface::write_sfcanl(dir.file("s"), a, 6.0f, "1999123118");
  surface::surface_analysis r;
  float fhour = -1;
  surface::date_words idate{};
  surface::read_sfcanl(dir.file("s"), r, fhour, idate);
  EXPECT_EQ(fhour, 6.0f);
  // The date words come back hour first: "1999123118" gives 18, 12, 31, 1999.
  EXPECT_EQ(idate, (surface::date_words{18, 12, 31, 1999}));
  for (int i : {1, 2, 999, 1000, surface::SFC_WORDS}) EXPECT_EQ(r.w(i), a.w(i));

  // add_sfcanl sums word by word and div_sfcanl_n divides by the count, so word 7 gives (7 + 3) /
  // 2 = 5.
  const auto m = surface::div_sfcanl_n(surface::add_sfcanl(r, b), 2);
  for (int i : {1, 7, surface::SFC_WORDS}) EXPECT_EQ(m.w(i), (a.w(i) + 3.0f) / 2.0f);

  // The file is big-endian: the forecast hour 6.0 is 40 C0 00 00 after the
  // 4-byte length of the 20-byte header record.
  const std::string bytes = testkit::read_file(dir.file("s"));
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\0\0\0\x14\x40\xC0\0\0", 8));
}

// A word that is not finite would reach the mean: the reader stops at the
// first one, naming the file and the word (counted from 1).
TEST(Surface, WordsThatAreNotFiniteAreRefused) {
  testkit::tmpdir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct tcase {
    std::vector<std::pair<int, float>> words;
    std::string what;  // "" when the file is accepted
  };
  // 938496 words at 4 bytes each make the 3753984-byte data record. In the second case word 700000
  // comes before the last word in the file, so it is the one named. The third case shows that the
  // largest finite floats of either sign pass.
  const tcase cases[] = {
      {{{1, nan}}, "record 2, word 1 of 938496, is nan, not a finite number"},
      {{{surface::SFC_WORDS, -inf}, {700000, inf}}, "record 2, word 700000 of 938496, is inf, not a finite number"},
      {{{2, std::numeric_limits<float>::max()}, {3, -std::numeric_limits<float>::max()}}, ""},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    surface::surface_analysis a;
    for (const auto& [i, x] : c.words) a.w(i) = x;
    surface::write_sfcanl(dir.file("s"), a, 0.0f, "");
    surface::surface_analysis r;
    float fhour;
    surface::date_words idate;
    auto o = testkit::capture([&] { surface::read_sfcanl(dir.file("s"), r, fhour, idate); });
    if (c.what.empty()) {
      // No exit status means the reader returned instead of stopping.
      EXPECT_EQ(o.status, std::nullopt) << o.err;
      EXPECT_EQ(r.w(2), std::numeric_limits<float>::max());
      continue;
    }
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "prog: " + dir.file("s") + ": " + c.what + "\n");
  }
}

TEST(Surface, ShortDataRecordIsAnIoError) {
  testkit::tmpdir dir;
  {
    // Writes a header record of five zero words, then a data record of two floats: 8 bytes where
    // the reader expects 3753984.
    da::recio::writer w(dir.file("s"), da::recio::byte_order::big);
    w.begin_record(20);
    for (int i = 0; i < 5; ++i) w.put_i32(0);
    w.end_record();
    w.begin_record(8);
    w.put_f32(1.0f);
    w.put_f32(2.0f);
    w.end_record();
    w.close();
  }
  surface::surface_analysis r;
  float fhour;
  surface::date_words idate;
  auto o = testkit::capture([&] { surface::read_sfcanl(dir.file("s"), r, fhour, idate); });
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find(dir.file("s") + ": surface analysis record has 8 bytes, expected 3753984"),
            std::string::npos)
      << o.err;
}

}  // namespace
