/*
 * Reads one number from the first item of a text. first_item isolates the item, and then parse_int
 * or parse_real must accept the whole of it. read_int and read_real simply chain the two steps.
 * parse_real rewrites a Fortran-form real into text that strtod accepts: every exponent letter,
 * and a bare signed exponent, becomes 'e', and any text left over is refused. On failure the
 * output value is left unchanged.
 */
#include "support/freeform.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace da::freeform {

namespace {
bool is_sep(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r'; }
}  // namespace

std::string_view first_item(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
  std::size_t e = b;
  while (e < text.size() && !is_sep(text[e]) && text[e] != '/') ++e;
  return text.substr(b, e - b);
}

bool parse_int(std::string_view t, std::int32_t& value) {
  if (t.empty()) return false;
  std::size_t i = 0;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return false;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    v = v * 10 + (t[i] - '0');
    // No valid magnitude exceeds 2^31, the value of -2147483648. Stopping there also keeps v from
    // overflowing on long strings of digits.
    if (v > 2147483648LL) return false;
  }
  if (neg) v = -v;
  // "2147483648" gets through the loop but fails here, while "-2147483648" fits.
  if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min())
    return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

bool parse_real(std::string_view t, double& value) {
  // sign? digits [. digits] [exponent]; exponent: (e|d|q)[sign]digits or sign digits
  std::string s;
  std::size_t i = 0, n = t.size();
  if (i < n && (t[i] == '+' || t[i] == '-')) s += t[i++];
  std::size_t mant_digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(t[i]))) s += t[i++], ++mant_digits;
  if (i < n && t[i] == '.') {
    s += t[i++];
    while (i < n && std::isdigit(static_cast<unsigned char>(t[i]))) s += t[i++], ++mant_digits;
  }
  // A bare "." or "+" is refused, while ".5" and "5." are accepted.
  if (mant_digits == 0) return false;
  if (i < n) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(t[i])));
    if (c == 'e' || c == 'd' || c == 'q') {
      ++i;
    } else if (c != '+' && c != '-') {
      return false;
    }
    s += 'e';
    if (i < n && (t[i] == '+' || t[i] == '-')) s += t[i++];
    std::size_t exp_digits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(t[i]))) s += t[i++], ++exp_digits;
    // "1.5e" and "1.5e3x" are both refused here.
    if (exp_digits == 0 || i != n) return false;
  }
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  // Overflow to infinity is refused, while an underflow, which also sets ERANGE, keeps the small
  // result.
  if (errno == ERANGE && std::isinf(v)) return false;
  value = v;
  return true;
}

bool read_int(std::string_view text, std::int32_t& value) { return parse_int(first_item(text), value); }

bool read_real(std::string_view text, double& value) { return parse_real(first_item(text), value); }

bool read_real(std::string_view text, float& value) {
  double d;
  if (!read_real(text, d)) return false;
  // A value such as 1e39 fits a double but not a float, so it is refused rather than becoming
  // infinity.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return false;
  value = static_cast<float>(d);
  return true;
}

}  // namespace da::freeform
