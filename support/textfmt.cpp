#include "support/textfmt.h"

#include <cmath>
#include <cstdio>

namespace da::textfmt {

namespace {
std::string pad_left(std::string s, int w) {
  if (static_cast<int>(s.size()) < w) s.insert(0, static_cast<std::size_t>(w) - s.size(), ' ');
  return s;
}

// One printf conversion, at any length.  A NaN's sign bit means nothing (x86
// sets it on 0/0), so it is dropped: every NaN reads "NAN".
std::string printf_field(const char* fmt, double v, int w, int d) {
  if (std::isnan(v)) v = std::fabs(v);
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, fmt, w, d, v);
  if (n < static_cast<int>(sizeof buf)) return buf;
  std::string s(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(s.data(), s.size(), fmt, w, d, v);
  s.pop_back();
  return s;
}

}  // namespace

std::string I(long long v, int w) { return pad_left(std::to_string(v), w); }

// "%F" rather than "%f" so that infinities and NaNs read as in E fields; with
// no decimals the point is still written ("2."), as an F field has it.
std::string F(double v, int w, int d) { return printf_field(d > 0 ? "%*.*F" : "%#*.*F", v, w, d); }

std::string E(double v, int w, int d) { return printf_field("%*.*E", v, w, d); }

std::string A(std::string_view s) { return std::string(s); }

std::string A(std::string_view s, int w) {
  if (static_cast<int>(s.size()) >= w) return std::string(s.substr(0, static_cast<std::size_t>(w)));
  return pad_left(std::string(s), w);
}

std::string X(int n) { return std::string(static_cast<std::size_t>(n > 0 ? n : 0), ' '); }

std::string L(bool v, int w) { return pad_left(v ? "T" : "F", w); }

std::string_view rtrim(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

std::string_view trim(std::string_view s) {
  s = rtrim(s);
  std::size_t b = 0;
  while (b < s.size() && s[b] == ' ') ++b;
  return s.substr(b);
}

}  // namespace da::textfmt
