/*
 * Pins the number formatting to exact bytes, since widths, blanks and rounding are all part of the
 * result. Literal tables cover the fixed-width descriptors and the free-format lines, and a parse
 * back through std::stod bounds the digits lost. The last test builds the free-format real a
 * second way, from printf output, and compares it with free_real over edge values, decimal ties
 * and random bit patterns from a fixed seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/format.hpp"

using namespace planebem;

TEST(Format, FixedEditDescriptors) {
  struct Case {
    std::string got, want;
  };
  // A number too wide for its field becomes all stars, as 12345 does in width 4. Before that fmt_f
  // gives up the leading zero (0.5 in width 2 is ".5"), and a negative that rounds to zero loses
  // its sign. In fmt_d and fmt_e the mantissa starts with "0.", so 9.9996 carries to 0.100D+02,
  // and a three-digit exponent pushes out the letter: 1.5e-120 ends in -119.
  const Case cases[] = {
      {fmt_i(42, 5), "   42"},
      {fmt_i(-42, 3), "-42"},
      {fmt_i(12345, 4), "****"},
      {fmt_i(10000, 4), "****"},
      {fmt_i(9999, 4), "9999"},
      {fmt_x(3), "   "},
      {fmt_f(0.05332, 12, 1), "         0.1"},
      {fmt_f(1.0, 12, 1), "         1.0"},
      {fmt_f(123456789012.0, 12, 1), "************"},
      {fmt_f(1234567890.0, 12, 1), "1234567890.0"},
      {fmt_f(-0.04, 6, 1), "   0.0"},
      {fmt_f(-1.25, 6, 2), " -1.25"},
      {fmt_f(0.5, 3, 1), "0.5"},
      {fmt_f(0.5, 2, 1), ".5"},
      {fmt_d(1.0, 16, 7), "   0.1000000D+01"},
      {fmt_d(-0.000123456789, 16, 7), "  -0.1234568D-03"},
      {fmt_d(0.0, 16, 7), "   0.0000000D+00"},
      {fmt_d(1e-6, 12, 3), "   0.100D-05"},
      {fmt_d(9.9996, 12, 3), "   0.100D+02"},
      {fmt_d(1.5e-120, 16, 7), "   0.1500000-119"},
      {fmt_d(2.5e200, 16, 7), "   0.2500000+201"},
      {fmt_d(-1.0, 5, 3), "*****"},
      {fmt_e(-12.5, 18, 8), "   -0.12500000E+02"},
      {fmt_e(3.0, 18, 8), "    0.30000000E+01"},
      {fmt_e(1e-300, 18, 8), "    0.10000000-299"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, FreeFormatLines) {
  EXPECT_EQ(FreeLine().str(), "");
  // The line opens with a blank of its own, which adds to the one in the text, and the integer is
  // right-justified in 12 columns.
  EXPECT_EQ(FreeLine().text(" Error indicator from GMRES:").integer(0).str(),
            "  Error indicator from GMRES:           0");
  EXPECT_EQ(FreeLine().text(" ncellmx error").str(), "  ncellmx error");
  // Fixed form keeps 15 significant digits.
  EXPECT_EQ(free_real(1.0), "    1.00000000000000    ");
  EXPECT_EQ(free_real(-0.5), "  -0.500000000000000    ");
  EXPECT_EQ(free_real(0.0), "   0.000000000000000    ");
  EXPECT_EQ(free_real(123456.789), "    123456.789000000    ");
  // Outside 0.1 .. 1e15 the exponent form with three exponent digits.
  EXPECT_EQ(free_real(1.25e-5), "  0.125000000000000E-004");
  EXPECT_EQ(free_real(-3e20), " -0.300000000000000E+021");
  // The last two literals round to the doubles 0.1 and 1e15, the edges of the fixed form: the
  // first is inside it, the second outside.
  for (double v : {1.0, -0.5, 1.25e-5, -3e20, 0.099999999999999999, 9.99999999999999999e14})
    EXPECT_EQ(free_real(v).size(), 24u) << v;
}

TEST(Format, FreeRealRoundTripsFifteenDigits) {
  for (double v : {0.1234567890123456, 3.14159265358979, -2.718281828459045e-7, 6.02214076e23}) {
    const double back = std::stod(free_real(v).substr(free_real(v).find_first_not_of(' ')));
    // Rounding to 15 significant digits costs at most 5e-15 relative, so the bound leaves a factor
    // of two.
    EXPECT_LT(std::fabs(back - v), 1e-14 * std::fabs(v)) << free_real(v);
  }
}

namespace {

// The real item of a free-format line as printf writes it: %.14e for the digits and the exponent,
// %.*f for the fixed form. The formatter must give the same bytes for every double.
std::string printf_free_real(double v) {
  const auto right = [](const std::string& s, std::size_t w) {
    return s.size() > w ? std::string(w, '*') : std::string(w - s.size(), ' ') + s;
  };
  if (std::isnan(v)) return right("NaN", 24);
  if (std::isinf(v)) return right(v < 0 ? "-Infinity" : "Infinity", 24);
  const double a = std::fabs(v);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.14e", a);
  const std::string sci(buf);
  // Read from the rounded text, so a carry into the next power of ten is already counted.
  const int e10 = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (a == 0.0 || (a >= 0.1 && a < 1e15)) {
    const int intdigits = a == 0.0 || e10 < 0 ? 0 : e10 + 1;
    // 999999999999999.5 is below 1e15 but rounds to 1.00000000000000e+15, so intdigits is 16 and
    // it drops to the exponent form. 123456.789 has 6 integer digits and gets 9 decimals.
    if (intdigits <= 15) {
      // Takes v, not a, so negative zero keeps its minus sign.
      std::snprintf(buf, sizeof buf, "%.*f", 15 - intdigits, v);
      return right(buf, 20) + "    ";
    }
  }
  std::string digits;
  for (char c : sci.substr(0, sci.find('e')))
    if (c != '.') digits += c;
  // The mantissa is written 0.ddd instead of d.dd, which raises the exponent by one: 1.25e-5 gives
  // E-004.
  std::snprintf(buf, sizeof buf, "E%c%03d", e10 + 1 < 0 ? '-' : '+', std::abs(e10 + 1));
  return right(std::string(v < 0 ? "-0." : "0.") + digits + buf, 24);
}

}  // namespace

TEST(Format, FreeRealIsPrintfsBytes) {
  std::vector<double> values = {0.0, -0.0, 0.1, -0.1, 1e15, -1e15, 1.0, 9.999999999999995e14,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                std::numeric_limits<double>::denorm_min(), 5e-324, 2.2250738585072009e-308,
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(), 1e15 + 5, 1e15 + 15, 9007199254740993.0};
  // The edges of the fixed form and every power of ten, with their neighbours.
  for (int k = -320; k <= 308; ++k) {
    const double p = std::pow(10.0, k);
    for (double x : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e308), 0.99999999999999995 * p,
                     9.9999999999999995 * p, 5.0000000000000005 * p})
      values.insert(values.end(), {x, -x});
  }
  // Decimal ties at the last printed digit (an integer part and a short binary fraction), and
  // random bit patterns across the whole range.
  std::mt19937_64 gen(20);
  for (int i = 0; i < 20000; ++i) {
    // Whole numbers of up to 53 bits; the fraction added next is a multiple of 1/4096 or coarser,
    // so its decimals end exactly, as .125 does halfway between .12 and .13.
    const double whole = std::floor(std::ldexp(static_cast<double>(gen() >> 11), -static_cast<int>(gen() % 53)));
    values.push_back(whole + std::ldexp(static_cast<double>(gen() % 4096), -static_cast<int>(gen() % 13)));
  }
  // The fixed form's whole range, digits of every kind.
  std::uniform_real_distribution<double> decade(-1.0, 15.0);
  for (int i = 0; i < 100000; ++i) values.push_back((gen() % 2 ? 1 : -1) * std::pow(10.0, decade(gen)));
  for (int i = 0; i < 200000; ++i) {
    const std::uint64_t bits = gen();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
  }
  // ASSERT stops at the first mismatch, and hexfloat shows that double exactly.
  for (double v : values) ASSERT_EQ(free_real(v), printf_free_real(v)) << std::hexfloat << v;
}
