// The whole program on a boundary large enough for every parallel path (the passes, their
// subtrees, the interior field): the files it writes are the same bytes at 1 and at 4 threads.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iomanip>
#include <string>

#include "case.hpp"
#include "run_case.hpp"

namespace planebem {
namespace {

std::string without_cpu_line(const std::string& text) {
  std::string out;
  for (const auto& l : test::lines_of(text))
    if (l.rfind("  Total CPU time used =", 0) != 0) out += l + "\n";
  return out;
}

// input.fmm and input.dat for the star of 3000 elements with random conditions and 300 field
// points around its centre.
void write_case(const std::filesystem::path& dir) {
  test::Boundary bd = test::star(3000);
  bd.random_bc(5);
  std::ofstream fmm(dir / "input.fmm");
  fmm << "6 12 12 12 1e-8\n42 0 0 30 0\n";
  std::ofstream dat(dir / "input.dat");
  dat << std::setprecision(17) << "star, 3000 elements, random conditions\n" << bd.n() << " 300\nnodes\n";
  for (int k = 0; k < bd.n(); ++k)
    dat << k + 1 << ' ' << bd.xyn[2 * static_cast<std::size_t>(k)] << ' ' << bd.xyn[2 * static_cast<std::size_t>(k) + 1]
        << '\n';
  dat << "elements\n";
  for (int k = 0; k < bd.n(); ++k) {
    const auto e = static_cast<std::size_t>(k);
    dat << k + 1 << ' ' << bd.lnod[2 * e] << ' ' << bd.lnod[2 * e + 1] << ' ' << static_cast<int>(bd.bc[2 * e]) << ' '
        << bd.bc[2 * e + 1] << '\n';
  }
  dat << "field points\n";
  for (int k = 0; k < 300; ++k) {
    const double r = 0.5 * (k + 0.5) / 300.0, t = 0.37 * k;
    dat << k + 1 << ' ' << r * std::cos(t) << ' ' << r * std::sin(t) << '\n';
  }
}

TEST(ProgramThreads, FilesAreTheSameBytesAtOneAndFourThreads) {
  const auto d1 = test::fresh_dir("t1");
  const auto d4 = test::fresh_dir("t4");
  write_case(d1);
  write_case(d4);
  const test::RunResult one = test::run_in(d1, 1);
  const test::RunResult four = test::run_in(d4, 4);
  ASSERT_EQ(one.status, 0) << one.console;
  ASSERT_EQ(four.status, 0) << four.console;
  EXPECT_NE(one.file("output.dat").find(" Number of leaves"), std::string::npos);
  EXPECT_EQ(without_cpu_line(one.file("output.dat")), without_cpu_line(four.file("output.dat")));
  for (const char* f : {"phi_boundary.plt", "xy.plt", "phi_domain.plt"}) EXPECT_EQ(one.file(f), four.file(f)) << f;
}

}  // namespace
}  // namespace planebem
