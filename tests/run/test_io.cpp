// The program's text input and output on a case large enough for every parallel path of the
// reader (several pieces per section) and of the writers (several shares per file): the result
// files are the same bytes at one and at four threads, and for two texts of the same numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "run_case.hpp"

using namespace planebem::test;

namespace {

// A number as %.17g writes it (plain) or in another form of the same double: a D or d exponent,
// a leading '+', trailing zeros.
std::string number(double v, bool plain, std::mt19937& gen) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  std::string s = b;
  if (plain) return s;
  const auto e = s.find('e');
  if (e != std::string::npos && gen() % 2) s[e] = gen() % 2 ? 'D' : 'd';
  if (s.find('.') != std::string::npos && e == std::string::npos && gen() % 3 == 0) s += "000";
  if (v > 0 && gen() % 3 == 0) s = "+" + s;
  return s;
}

// input.dat of an ellipse of n elements (u = x y on the upper half, its flux on the lower) and
// 100 field points; `plain`: one record per line, blanks between values; otherwise separators
// of every kind, CR LF, words after records, records over two lines and blank lines among them.
std::string ellipse_dat(int n, bool plain) {
  std::mt19937 gen(11);
  std::string t = "ellipse, u = x y\n" + std::to_string(n) + " 100\nnodes\n";
  const auto sep = [&] {
    if (plain) return std::string(" ");
    const char* s[] = {" ", "\t", ",", " , ", "   "};
    return std::string(s[gen() % 5]);
  };
  const auto end = [&] {
    if (plain) return std::string("\n");
    const unsigned k = gen() % 50;
    return std::string(k == 0 ? "  words after the record\n" : k == 1 ? "\r\n" : k == 2 ? "\n\n" : "\n");
  };
  const auto record = [&](const std::vector<std::string>& v) {
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k > 0) t += !plain && gen() % 97 == 0 ? "\n" : sep();
      t += v[k];
    }
    t += end();
  };
  std::vector<double> x(static_cast<std::size_t>(n)), y(x.size());
  for (int i = 0; i < n; ++i) {
    const double a = 6.283185307179586 * i / n;
    x[static_cast<std::size_t>(i)] = 2 * std::cos(a);
    y[static_cast<std::size_t>(i)] = std::sin(a);
    record({std::to_string(i + 1), number(x[static_cast<std::size_t>(i)], plain, gen),
            number(y[static_cast<std::size_t>(i)], plain, gen)});
  }
  t += "elements\n";
  for (int e = 0; e < n; ++e) {
    const auto a = static_cast<std::size_t>(e), b = static_cast<std::size_t>((e + 1) % n);
    const double xm = 0.5 * (x[a] + x[b]), ym = 0.5 * (y[a] + y[b]);
    const double len = std::hypot(x[b] - x[a], y[b] - y[a]);
    const double nx = (y[b] - y[a]) / len, ny = (x[a] - x[b]) / len;
    const bool pot = ym >= 0;
    record({std::to_string(e + 1), std::to_string(e + 1), std::to_string((e + 1) % n + 1), pot ? "1" : "2",
            number(pot ? xm * ym : ym * nx + xm * ny, plain, gen)});
  }
  t += "field points\n";
  for (int j = 0; j < 100; ++j)
    record({std::to_string(j + 1), number(-1.5 + 0.03 * j, plain, gen), number(0.2 * std::sin(j), plain, gen)});
  return t;
}

}  // namespace

TEST(ProgramIo, LargeFilesSameBytesAtAnyThreadCountAndForAnyFormOfTheNumbers) {
  const int n = 30000;
  const std::string fmm = "30 15 20 20 1e-10\n42 0 0 30 0\n1 1d-7\n";
  const RunResult one = run_text(fmm, ellipse_dat(n, true), "plain1", 1);
  const RunResult four = run_text(fmm, ellipse_dat(n, true), "plain4", 4);
  const RunResult other = run_text(fmm, ellipse_dat(n, false), "other4", 4);
  ASSERT_EQ(one.status, 0) << one.console;
  ASSERT_EQ(four.status, 0) << four.console;
  ASSERT_EQ(other.status, 0) << other.console;
  EXPECT_EQ(lines_of(one.file("phi_boundary.plt")).size(), static_cast<std::size_t>(n));
  EXPECT_EQ(lines_of(one.file("phi_domain.plt")).size(), 100u);
  const std::string out = without_cpu_line(one.file("output.dat"));
  EXPECT_EQ(out, without_cpu_line(four.file("output.dat")));
  EXPECT_EQ(out, without_cpu_line(other.file("output.dat")));
  for (const char* f : {"phi_boundary.plt", "xy.plt", "phi_domain.plt"}) {
    EXPECT_EQ(one.file(f), four.file(f)) << f;
    EXPECT_EQ(one.file(f), other.file(f)) << f;
  }
}
