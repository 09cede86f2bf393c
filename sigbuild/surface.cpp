/*
 * Reads, combines and writes surface analysis files. Each file is a big-endian record file with a
 * 20-byte header (forecast hour, then four date words) followed by one record of SFC_WORDS 32-bit
 * reals. Member means come from add_sfcanl or add_to_sum and then div_sfcanl_n.
 * mend_overflowed_words then repairs any mean word that overflowed by recomputing it from the
 * surface_sum kept alongside.
 */
#include "sigbuild/surface.h"

#include <cstdint>

#include "support/ferror.h"
#include "support/freeform.h"
#include "support/inf_and_nan.h"
#include "support/recio.h"
#include "support/textfmt.h"

namespace da::surface {

namespace {

// One 32-bit real forecast hour plus four 32-bit integer date words.
constexpr std::int64_t HEADER_BYTES = 20;
constexpr std::int64_t DATA_BYTES = 4LL * SFC_WORDS;

// One Fortran I edit field: blanks are ignored and an all-blank field is 0.
bool read_i_field(std::string_view f, int& v) {
  std::string s;
  for (char c : f)
    if (c != ' ') s.push_back(c);
  v = 0;
  return s.empty() || freeform::parse_int(s, v);
}

}  // namespace

date_words date_from_text(std::string_view chardate) {
  const std::string_view d = textfmt::rtrim(chardate);
  // A date of any other length after trimming gives all-zero date words without an error, so
  // write_sfcanl then writes a zero date.
  if (d.size() != 10) return {0, 0, 0, 0};
  int year = 0, month = 0, day = 0, hour = 0;
  if (!read_i_field(d.substr(0, 4), year) || !read_i_field(d.substr(4, 2), month) ||
      !read_i_field(d.substr(6, 2), day) || !read_i_field(d.substr(8, 2), hour))
    ferror::fexit("date \"" + std::string(d) + "\" does not read as yyyymmddhh", ferror::IO_STATUS);
  // The words are ordered hour, month, day, year, as the header stores them.
  return {hour, month, day, year};
}

void read_sfcanl(const std::string& file, surface_analysis& rec, float& fhour, date_words& idate) {
  recio::reader r(file, recio::byte_order::big);
  // Record sizes are checked before reading, so a truncated or foreign file fails with a named
  // record rather than a misread.
  r.require_record("header record");
  if (r.record_bytes() != HEADER_BYTES)
    r.fail("header record has " + std::to_string(r.record_bytes()) + " bytes, expected " +
           std::to_string(HEADER_BYTES));
  fhour = r.get_f32();
  for (int& w : idate) w = r.get_i32();
  r.require_record("surface analysis record");
  if (r.record_bytes() != DATA_BYTES)
    r.fail("surface analysis record has " + std::to_string(r.record_bytes()) +
           " bytes, expected " + std::to_string(DATA_BYTES));
  r.get(rec.w.data(), rec.w.size());
  // A word that is not finite would pass into the mean: one test per word,
  // the word named only once one has failed.
  bool bad = false;
  for (const float x : rec.w) bad |= inf_and_nan::not_finite(x);
  // The second pass runs only when some word failed, and it reports the first bad word, counted
  // from 1.
  if (bad)
    for (int i = 1; i <= SFC_WORDS; ++i)
      if (inf_and_nan::not_finite(rec.w(i)))
        r.fail("record 2, word " + std::to_string(i) + " of " + std::to_string(SFC_WORDS) + ", is " +
               textfmt::G9(rec.w(i)) + ", not a finite number");
}

surface_analysis add_sfcanl(const surface_analysis& a, const surface_analysis& b) {
  surface_analysis s;
  for (int i = 1; i <= SFC_WORDS; ++i) s.w(i) = a.w(i) + b.w(i);
  return s;
}

// Dividing each word separately rounds per word; a word that is already inf or NaN stays
// non-finite.
surface_analysis div_sfcanl_n(const surface_analysis& a, int n) {
  surface_analysis s;
  for (int i = 1; i <= SFC_WORDS; ++i) s.w(i) = a.w(i) / static_cast<float>(n);
  return s;
}

void add_to_sum(surface_sum& s, const surface_analysis& a) {
  for (int i = 1; i <= SFC_WORDS; ++i) s.w(i) += a.w(i);
}

// Only non-finite words are replaced, and every finite mean word keeps the value div_sfcanl_n gave
// it.
void mend_overflowed_words(surface_analysis& mean, const surface_sum& sum, int n) {
  for (int i = 1; i <= SFC_WORDS; ++i)
    if (inf_and_nan::not_finite(mean.w(i))) mean.w(i) = static_cast<float>(sum.w(i) / n);
}

void write_sfcanl(const std::string& file, const surface_analysis& rec, float fhour,
                  std::string_view chardate) {
  // The date words are derived from the text here, not taken from any input file's header.
  const date_words idate = date_from_text(chardate);
  recio::writer w(file, recio::byte_order::big);
  w.begin_record(HEADER_BYTES);
  w.put_f32(fhour);
  for (int v : idate) w.put_i32(v);
  w.end_record();
  w.begin_record(DATA_BYTES);
  w.put(rec.w.data(), rec.w.size());
  w.end_record();
  w.close();
}

}  // namespace da::surface
