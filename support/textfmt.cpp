#include "support/textfmt.h"

#include <charconv>
#include <cmath>

namespace da::textfmt {

namespace {
std::string pad_left(std::string s, int w) {
  if (static_cast<int>(s.size()) < w) s.insert(0, static_cast<std::size_t>(w) - s.size(), ' ');
  return s;
}

// Appends text right-aligned in w columns (in full when it is wider).
void put_right(std::string& out, const char* text, std::size_t n, int w) {
  if (static_cast<int>(n) < w) out.append(static_cast<std::size_t>(w) - n, ' ');
  out.append(text, n);
}

// One F or E field.  std::to_chars converts the exact binary value with the
// given number of digits, rounding ties to even as printf does, without
// printf's format parsing; the text is then put into the field's form
// ("E+05", "NAN", a point after a number with no decimals).
void put_real(std::string& out, double v, int w, int d, std::chars_format form) {
  if (std::isnan(v)) return put_right(out, "NAN", 3, w);
  if (std::isinf(v)) return v < 0 ? put_right(out, "-INF", 4, w) : put_right(out, "INF", 3, w);
  if (d < 0) d = 6;  // printf's default for a negative precision
  // Enough for any double in fixed form (309 integer digits) and its decimals.
  const std::size_t room = 330 + static_cast<std::size_t>(d);
  char small[400];
  std::string large;
  char* buf = small;
  if (room > sizeof small) {
    large.resize(room);
    buf = large.data();
  }
  const std::to_chars_result r = std::to_chars(buf, buf + room, v, form, d);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (form == std::chars_format::scientific) {
    for (std::size_t i = 0; i < n; ++i)
      if (buf[i] == 'e') buf[i] = 'E';
  } else if (d == 0) {
    buf[n++] = '.';
  }
  put_right(out, buf, n, w);
}

}  // namespace

void put_I(std::string& out, long long v, int w) {
  char buf[24];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  put_right(out, buf, static_cast<std::size_t>(r.ptr - buf), w);
}

void put_F(std::string& out, double v, int w, int d) {
  put_real(out, v, w, d, std::chars_format::fixed);
}

void put_E(std::string& out, double v, int w, int d) {
  put_real(out, v, w, d, std::chars_format::scientific);
}

std::string I(long long v, int w) {
  std::string s;
  put_I(s, v, w);
  return s;
}

std::string F(double v, int w, int d) {
  std::string s;
  put_F(s, v, w, d);
  return s;
}

std::string E(double v, int w, int d) {
  std::string s;
  put_E(s, v, w, d);
  return s;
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
