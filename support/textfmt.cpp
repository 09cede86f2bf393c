#include "support/textfmt.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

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

// One F or E field by std::to_chars, which converts the exact binary value
// with the given number of digits, rounding ties to even as printf does,
// without printf's format parsing; the text is then put into the field's
// form ("E+05", a point after a number with no decimals).
void put_real_general(std::string& out, double v, int w, int d, std::chars_format form) {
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

// ---- The same fields for the common case, in integer arithmetic.
//
// A finite double is m 2^q exactly.  The digits of a field are the integer
// nearest to |v| 10^s (s = d for F, d - p for E with 10^p <= |v| < 10^(p+1)),
// ties to even, found exactly as a quotient num / den of 128-bit integers when
// both fit; values for which they do not (very large or very small, or more
// digits than 64 bits hold) take the general path.

using u128 = unsigned __int128;

constexpr int MAX_POW10 = 38;  // 10^38 < 2^127
constexpr std::array<u128, MAX_POW10 + 1> pow10_table() {
  std::array<u128, MAX_POW10 + 1> t{};
  t[0] = 1;
  for (int i = 1; i <= MAX_POW10; ++i) t[i] = t[i - 1] * 10;
  return t;
}
constexpr std::array<u128, MAX_POW10 + 1> POW10 = pow10_table();

int bit_length(u128 x) {
  const auto hi = static_cast<std::uint64_t>(x >> 64), lo = static_cast<std::uint64_t>(x);
  return hi ? 128 - std::countl_zero(hi) : 64 - std::countl_zero(lo);
}

// |v| = m 2^q with m odd (or zero).
void split(double v, std::uint64_t& m, int& q) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const int e = static_cast<int>((bits >> 52) & 0x7ff);
  m = bits & ((std::uint64_t{1} << 52) - 1);
  if (e != 0) m |= std::uint64_t{1} << 52;
  q = (e != 0 ? e : 1) - 1075;
  if (m != 0) {
    const int z = std::countr_zero(m);
    m >>= z;
    q += z;
  }
}

// n = the integer nearest to m 2^q 10^s, ties to even; false when the
// quotient's parts do not fit in 128 bits or n not in 64.
bool scaled_round(std::uint64_t m, int q, int s, std::uint64_t& n) {
  // Most values of the files: m 10^s fits in 64 bits and q is a small negative.
  if (s >= 0 && s <= 19 && q < 0 && q > -64) {
    std::uint64_t num = 0;
    if (!__builtin_mul_overflow(m, static_cast<std::uint64_t>(POW10[s]), &num)) {
      const int shift = -q;
      const std::uint64_t rem = num & ((std::uint64_t{1} << shift) - 1);
      const std::uint64_t half = std::uint64_t{1} << (shift - 1);
      n = num >> shift;
      if (rem > half || (rem == half && (n & 1))) ++n;
      return true;
    }
  }
  if (s > MAX_POW10 || -s > MAX_POW10) return false;
  u128 num = m, den = 1;
  if (s >= 0) {
    if (bit_length(num) + bit_length(POW10[s]) > 127) return false;
    num *= POW10[s];
  } else {
    den = POW10[-s];
  }
  if (q >= 0) {
    if (bit_length(num) + q > 127) return false;
    num <<= q;
  } else {
    if (bit_length(den) - q > 127) return false;
    den <<= -q;
  }
  u128 whole = 0, rem = 0;
  if (s >= 0) {  // den is a power of two
    const int shift = q < 0 ? -q : 0;
    whole = num >> shift;
    rem = num & (den - 1);
  } else {
    whole = num / den;
    rem = num % den;
  }
  // den is 1 or even: rem == den / 2 is an exact tie.
  const u128 half = den >> 1;
  if (den > 1 && (rem > half || (rem == half && (whole & 1)))) ++whole;
  if (whole >> 64) return false;
  n = static_cast<std::uint64_t>(whole);
  return true;
}

// Writes the last `count` decimal digits of n backwards before p (leading
// zeros when n has fewer); returns the new start.
char* digits_before(char* p, std::uint64_t n, int count) {
  for (int i = 0; i < count; ++i, n /= 10) *--p = static_cast<char>('0' + n % 10);
  return p;
}

// The field by integer arithmetic, built backwards from its last character;
// false when v (or the field) is out of its reach.
bool put_real_exact(std::string& out, double v, int w, int d, std::chars_format form) {
  constexpr int ROOM = 128;  // > the widest text (45 characters) and field handled here
  if (d > 17 || w > ROOM - 48) return false;
  std::uint64_t m = 0;
  int q = 0;
  split(v, m, q);
  char buf[ROOM];
  char* const end = buf + ROOM;
  char* p = end;
  std::uint64_t n = 0;
  if (form == std::chars_format::fixed) {
    if (m != 0 && !scaled_round(m, q, d, n)) return false;
    const auto unit = static_cast<std::uint64_t>(POW10[d]);
    p = digits_before(p, n % unit, d);
    *--p = '.';
    n /= unit;
    do {
      *--p = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
  } else {
    int e = 0;
    if (m != 0) {
      // 2^b <= |v| < 2^(b+1), so e is b log10(2) rounded down, or one more.
      const int b = q + 63 - std::countl_zero(m);
      e = (b * 78913) >> 18;
      const auto top = static_cast<std::uint64_t>(POW10[d + 1]);
      if (!scaled_round(m, q, d - e, n)) return false;
      if (n >= top) {
        ++e;
        if (!scaled_round(m, q, d - e, n)) return false;
      }
      if (n >= top) {  // rounded up to the next power of ten
        n /= 10;
        ++e;
      }
    }
    const int ae = e < 0 ? -e : e;
    p = digits_before(p, static_cast<std::uint64_t>(ae), ae >= 100 ? 3 : 2);
    *--p = e < 0 ? '-' : '+';
    *--p = 'E';
    if (d > 0) {
      p = digits_before(p, n, d);
      *--p = '.';
    }
    *--p = static_cast<char>('0' + n / static_cast<std::uint64_t>(POW10[d]));
  }
  if (std::signbit(v)) *--p = '-';
  while (end - p < w) *--p = ' ';
  out.append(p, static_cast<std::size_t>(end - p));
  return true;
}

void put_real(std::string& out, double v, int w, int d, std::chars_format form) {
  if (std::isnan(v)) return put_right(out, "NAN", 3, w);
  if (std::isinf(v)) return v < 0 ? put_right(out, "-INF", 4, w) : put_right(out, "INF", 3, w);
  if (d < 0) d = 6;  // printf's default for a negative precision
  if (!put_real_exact(out, v, w, d, form)) put_real_general(out, v, w, d, form);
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

std::string G9(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

}  // namespace da::textfmt
