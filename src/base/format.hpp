// Formatting of every line the program writes.
//
// Fixed edit descriptors (a value too wide for its field fills the field with asterisks):
//   fmt_i(v, w)      Iw    integer right-aligned in w columns
//   fmt_x(n)         nX    n blanks
//   fmt_f(v, w, d)   Fw.d  real with d decimals right-aligned in w columns
//   fmt_d(v, w, d)   Dw.d  [-]0.dddD+ee right-aligned in w columns; beyond an exponent of +-99
//                          the letter gives way to a third exponent digit: [-]0.ddd+eee
//   fmt_e(v, w, d)   Ew.d  the same with the letter E
// Free-format lines (FreeLine): one leading blank, then the items in order: text exactly as
// given, integers right-aligned in 12 columns, reals with 15 significant digits in general
// notation (fixed form for 0.1 <= |v| < 1e15 and for 0, otherwise 0.ddd...E+eee with three
// exponent digits), each real in a field of 24 characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace planebem {

std::string fmt_i(std::int64_t v, int w);
std::string fmt_x(int n);
std::string fmt_f(double v, int w, int d);
std::string fmt_d(double v, int w, int d);
std::string fmt_e(double v, int w, int d);
// Exponent form with an arbitrary letter ('D' or 'E'); used by fmt_d and fmt_e.
std::string fmt_exp(double v, int w, int d, char letter);

// The real item of a free-format line (24 characters).
std::string free_real(double v);
// free_real(v) and fmt_i(v, w) appended to `out`, for lines built in place.
void append_free_real(std::string& out, double v);
void append_fmt_i(std::string& out, std::int64_t v, int w);

// Builder of one free-format line: FreeLine().text(" Total =").real(t).str().
class FreeLine {
 public:
  FreeLine& text(std::string_view t) {
    s_ += t;
    return *this;
  }
  FreeLine& integer(std::int64_t v) {
    append_fmt_i(s_, v, 12);
    return *this;
  }
  FreeLine& real(double v) {
    append_free_real(s_, v);
    return *this;
  }
  // The line; a write with no items is an empty line.
  const std::string& str() const { return s_.size() == 1 ? empty_ : s_; }
  operator const std::string&() const { return str(); }  // NOLINT: a line is used as its text

 private:
  std::string s_ = " ";
  inline static const std::string empty_;
};

}  // namespace planebem
