#include "base/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <cstdio>
#include <cstdlib>

namespace planebem {

namespace {

std::string stars(int w) { return std::string(static_cast<std::size_t>(w > 0 ? w : 0), '*'); }

// s right-aligned in the w characters at f (asterisks when it is wider).
void right_into(char* f, std::size_t w, std::string_view s) {
  if (s.size() > w) {
    std::memset(f, '*', w);
    return;
  }
  std::memset(f, ' ', w - s.size());
  std::memcpy(f + (w - s.size()), s.data(), s.size());
}

std::string right(const std::string& s, int w) {
  if (static_cast<int>(s.size()) > w) return stars(w);
  return std::string(static_cast<std::size_t>(w) - s.size(), ' ') + s;
}

// Mantissa digits and exponent of v = 0.d1d2...dd x 10^e, rounded to d digits (v finite, != 0).
void split_decimal(double v, int d, std::string& digits, int& e) {
  // %.*e gives d1.d2...dd e+-x with correct rounding; shift the point one place left.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*e", d - 1, std::fabs(v));
  const std::string s(buf);
  const auto epos = s.find('e');
  digits.clear();
  for (std::size_t i = 0; i < epos; ++i)
    if (s[i] != '.') digits += s[i];
  e = std::atoi(s.c_str() + epos + 1) + 1;
}

}  // namespace

std::string fmt_i(std::int64_t v, int w) { return right(std::to_string(v), w); }

std::string fmt_x(int n) { return std::string(static_cast<std::size_t>(n > 0 ? n : 0), ' '); }

std::string fmt_f(double v, int w, int d) {
  if (!std::isfinite(v)) return right(std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity"), w);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", d, v);
  std::string s(buf);
  // A value that rounds to zero is written without a minus sign.
  bool all_zero = true;
  for (char c : s)
    if (c >= '1' && c <= '9') all_zero = false;
  if (all_zero && s[0] == '-') s.erase(0, 1);
  // The optional leading zero is dropped when the field is one too narrow for it.
  if (static_cast<int>(s.size()) == w + 1) {
    const auto p = s.find("0.");
    if (p == 0 || (p == 1 && s[0] == '-')) s.erase(p, 1);
  }
  return right(s, w);
}

std::string fmt_exp(double v, int w, int d, char letter) {
  if (!std::isfinite(v)) return right(std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity"), w);
  std::string digits;
  int e = 0;
  if (v == 0.0) {
    digits.assign(static_cast<std::size_t>(d), '0');
  } else {
    split_decimal(v, d, digits, e);
  }
  std::string s = std::signbit(v) && v != 0.0 ? "-0." : "0.";
  s += digits;
  const int ae = std::abs(e);
  char ebuf[16];
  if (ae <= 99) {
    std::snprintf(ebuf, sizeof ebuf, "%c%c%02d", letter, e < 0 ? '-' : '+', ae);
  } else if (ae <= 999) {
    std::snprintf(ebuf, sizeof ebuf, "%c%03d", e < 0 ? '-' : '+', ae);
  } else {
    return stars(w);
  }
  s += ebuf;
  return right(s, w);
}

std::string fmt_d(double v, int w, int d) { return fmt_exp(v, w, d, 'D'); }
std::string fmt_e(double v, int w, int d) { return fmt_exp(v, w, d, 'E'); }

void append_fmt_i(std::string& out, std::int64_t v, int w) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (w <= 0) return;
  const auto wu = static_cast<std::size_t>(w);
  if (s.size() > wu || wu > 64) {
    out += right(std::string(s), w);
    return;
  }
  char field[64];
  right_into(field, wu, s);
  out.append(field, wu);
}

void append_free_real(std::string& out, double v) {
  // to_chars with a precision writes what printf's %.*e and %.*f write in the C locale, correctly
  // rounded, without printf's set-up.
  constexpr int sig = 15;
  const double a = std::fabs(v);
  char field[24];  // the item, appended at the end
  if (!std::isfinite(v)) {
    right_into(field, 24, std::isnan(v) ? "NaN" : (v < 0 ? "-Infinity" : "Infinity"));
    out.append(field, 24);
    return;
  }
  char buf[64];
  // a to 15 significant digits, d.dddddddddddddde[+-]xx.
  const char* end = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, sig - 1).ptr;
  const char* epos = std::find(static_cast<const char*>(buf), end, 'e');
  int e10 = 0;
  std::from_chars(epos + (epos[1] == '+' ? 2 : 1), end, e10);
  if (a == 0.0 || (a >= 0.1 && a < 1e15)) {
    // Fixed form with 15 significant digits; decide the decimals from the rounded value so that
    // 9.99999999999999999 (rounding up to 10) keeps 15 digits.
    const int intdigits = a == 0.0 || e10 < 0 ? 0 : e10 + 1;
    if (intdigits <= sig) {
      // %.*f with sig - intdigits decimals rounds at the same digit as the exponent form above
      // (when that rounding carried into a new leading digit, at the next one, which the carry
      // has made a zero), so its digits are those 15 digits with the point moved.
      char fixed[24];
      std::size_t k = 0;
      if (std::signbit(v)) fixed[k++] = '-';
      if (a == 0.0) {
        for (const char c : std::string_view("0.000000000000000")) fixed[k++] = c;
      } else {
        const char* d = buf;  // d.dddddddddddddd: the digits at 0 and 2 .. 15
        const auto digit = [&](int i) { return d[i == 0 ? 0 : i + 1]; };
        if (intdigits == 0) {
          fixed[k++] = '0';
          fixed[k++] = '.';
        }
        for (int i = 0; i < sig; ++i) {
          if (i == intdigits && intdigits > 0) fixed[k++] = '.';
          fixed[k++] = digit(i);
        }
      }
      right_into(field, 20, std::string_view(fixed, k));
      std::memset(field + 20, ' ', 4);
      out.append(field, 24);
      return;
    }
  }
  // Exponent form with three exponent digits: [-]0.ddddddddddddddd E[+-]eee.
  const int e = e10 + 1;
  char text[48];
  std::size_t n = 0;
  for (const char c : std::string_view(v < 0 ? "-0." : "0.")) text[n++] = c;
  for (const char* c = buf; c != epos; ++c)
    if (*c != '.') text[n++] = *c;
  text[n++] = 'E';
  text[n++] = e < 0 ? '-' : '+';
  const int ae = std::abs(e);
  text[n++] = static_cast<char>('0' + ae / 100);
  text[n++] = static_cast<char>('0' + ae / 10 % 10);
  text[n++] = static_cast<char>('0' + ae % 10);
  right_into(field, 24, std::string_view(text, n));
  out.append(field, 24);
}

std::string free_real(double v) {
  std::string s;
  append_free_real(s, v);
  return s;
}

}  // namespace planebem
