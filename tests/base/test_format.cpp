#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/format.hpp"

using namespace planebem;

TEST(Format, FixedEditDescriptors) {
  struct Case {
    std::string got, want;
  };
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
  for (double v : {1.0, -0.5, 1.25e-5, -3e20, 0.099999999999999999, 9.99999999999999999e14})
    EXPECT_EQ(free_real(v).size(), 24u) << v;
}

TEST(Format, FreeRealRoundTripsFifteenDigits) {
  for (double v : {0.1234567890123456, 3.14159265358979, -2.718281828459045e-7, 6.02214076e23}) {
    const double back = std::stod(free_real(v).substr(free_real(v).find_first_not_of(' ')));
    EXPECT_LT(std::fabs(back - v), 1e-14 * std::fabs(v)) << free_real(v);
  }
}
