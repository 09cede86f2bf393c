// Surface analysis files of the spectral model (land and sea surface state),
// as far as sigbuild needs them: read one, add two, divide by a member count,
// write one.
//
// File layout: big-endian records in the shared record framing.
//   record 1 (20 bytes): forecast hour (32-bit real), then the date as four
//            32-bit integers: hour, month, day, year;
//   record 2 (3,753,984 bytes): the SFC_WORDS 32-bit reals of the analysis.
// The content of record 2 is opaque here: it is only added and divided word by
// word.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/farray.h"

namespace da::surface {

constexpr int SFC_WORDS = 938496;

// One surface analysis, held and copied as one block.
struct surface_analysis {
  farray<float, 1> w{SFC_WORDS};
};

// Date words in file order: hour, month, day, year.
using date_words = std::array<int, 4>;

// The date of a "yyyymmddhh" text: all zero unless the text, trailing blanks
// removed, is exactly 10 characters; 10 characters that do not read as four
// and three two-digit numbers end the run (status 2).
date_words date_from_text(std::string_view chardate);

// Reads a surface analysis file into rec; fhour and idate take its header.
void read_sfcanl(const std::string& file, surface_analysis& rec, float& fhour, date_words& idate);
// a + b, word by word.
surface_analysis add_sfcanl(const surface_analysis& a, const surface_analysis& b);
// a / n, word by word.
surface_analysis div_sfcanl_n(const surface_analysis& a, int n);

// The members' words summed in 64-bit reals, kept beside the 32-bit sum of
// add_sfcanl: that sum overflows where the members' words near the 32-bit
// limit, this one never does.
struct surface_sum {
  farray<double, 1> w{SFC_WORDS};
};
// s += a, word by word.
void add_to_sum(surface_sum& s, const surface_analysis& a);
// The words of mean (the 32-bit sum divided by n) that are not finite, where
// that sum overflowed, become the 64-bit sum divided by n: finite, since no
// mean exceeds its largest member.  Every other word stays as it is.
void mend_overflowed_words(surface_analysis& mean, const surface_sum& sum, int n);
// Writes rec with the given forecast hour and the date of chardate.
void write_sfcanl(const std::string& file, const surface_analysis& rec, float fhour,
                  std::string_view chardate);

}  // namespace da::surface
