// Text fields laid out with Fortran-style edit descriptors, so that every
// output line in the code reads field by field:
//
//     out << A("rms ") << I(n, 5) << F(x, 9, 3) << X(2) << E(y, 11, 3) << '\n';
//
// I(v, w): integer right-aligned in w columns (w = 0: as many as it needs).
// F(v, w, d): fixed point, d decimals, right-aligned in w columns.
// E(v, w, d): exponent form d.ddddE+xx (one leading digit), right-aligned in w.
// A(s): the text as it stands; A(s, w): right-aligned in w columns, cut to its
// first w characters when longer.  X(n): n blanks.
// A value too wide for its field is written in full: the field grows.
// F and E round to the nearest by the value's exact binary expansion; an exact
// tie goes to the even digit (0.125 in F5.2 is " 0.12", 0.375 is " 0.38"), as
// Fortran's default rounding writes them.  F with no decimals keeps its point
// ("2.").  Non-finite values read "NAN", "INF" and "-INF" in both.
#pragma once

#include <string>
#include <string_view>

namespace da::textfmt {

std::string I(long long v, int w = 0);
std::string F(double v, int w, int d);
std::string E(double v, int w, int d);
std::string A(std::string_view s);
// The same I, F and E fields appended to out: long lines written in a loop
// are built without a string per field.
void put_I(std::string& out, long long v, int w = 0);
void put_F(std::string& out, double v, int w, int d);
void put_E(std::string& out, double v, int w, int d);
std::string A(std::string_view s, int w);
std::string X(int n);
// L(v, w): a logical as "T" or "F", right-aligned in w columns.
std::string L(bool v, int w = 1);
// A value as messages quote it: 9 significant digits, no field (C's %.9g).
std::string G9(double v);

// The text without trailing blanks.
std::string_view rtrim(std::string_view s);
// The text without leading and trailing blanks.
std::string_view trim(std::string_view s);

}  // namespace da::textfmt
