#include "support/textfmt.h"

#include <cmath>
#include <cstdio>

namespace da::textfmt {

namespace {
std::string pad_left(std::string s, int w) {
  if (static_cast<int>(s.size()) < w) s.insert(0, static_cast<std::size_t>(w) - s.size(), ' ');
  return s;
}
}  // namespace

std::string I(long long v, int w) { return pad_left(std::to_string(v), w); }

std::string F(double v, int w, int d) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%*.*f", w, d, v);
  return buf;
}

std::string E(double v, int w, int d) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%*.*E", w, d, v);
  return buf;
}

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
