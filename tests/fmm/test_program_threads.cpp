// The whole program on a boundary large enough for every parallel path (the passes, their
// subtrees, the interior field, the hierarchical factorization's levels): the files it writes
// are the same bytes at 1 and at several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <fstream>
#include <iomanip>
#include <string>
#include <vector>

#include "case.hpp"
#include "run_case.hpp"

namespace planebem {
namespace {

using test::without_cpu_line;

// input.fmm (the text `fmm`) and input.dat for the star of n elements with random conditions
// and 300 field points around its centre.
void write_case(const std::filesystem::path& dir, int n, const std::string& fmm) {
  test::Boundary bd = test::star(n);
  bd.random_bc(5);
  std::ofstream(dir / "input.fmm") << fmm;
  std::ofstream dat(dir / "input.dat");
  dat << std::setprecision(17) << "star, " << n << " elements, random conditions\n" << bd.n() << " 300\nnodes\n";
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

// The case run at each thread count of `threads`: every run succeeds and writes the same bytes
// as the first (output.dat but for its CPU time). Returns the first run.
test::RunResult same_bytes_at(int n, const std::string& fmm, std::initializer_list<int> threads) {
  std::vector<test::RunResult> runs;
  for (int t : threads) {
    const auto dir = test::fresh_dir("t" + std::to_string(t));
    write_case(dir, n, fmm);
    runs.push_back(test::run_in(dir, t));
    EXPECT_EQ(runs.back().status, 0) << t << " threads: " << runs.back().console;
  }
  const test::RunResult& first = runs.front();
  for (std::size_t k = 1; k < runs.size(); ++k) {
    const test::RunResult& r = runs[k];
    const std::string what =
        std::to_string(*threads.begin()) + " and " + std::to_string(*(threads.begin() + k)) + " threads";
    EXPECT_TRUE(without_cpu_line(first.file("output.dat")) == without_cpu_line(r.file("output.dat")))
        << "output.dat differs, " << what;
    for (const char* f : {"phi_boundary.plt", "xy.plt", "phi_domain.plt"}) {
      EXPECT_FALSE(first.file(f).empty()) << f;
      EXPECT_TRUE(first.file(f) == r.file(f)) << f << " differs, " << what;
    }
  }
  return first;
}

TEST(ProgramThreads, FilesAreTheSameBytesAtOneAndFourThreads) {
  const test::RunResult one = same_bytes_at(3000, "6 12 12 12 1e-8\n42 0 0 30 0\n", {1, 4});
  EXPECT_NE(one.file("output.dat").find(" Number of leaves"), std::string::npos);
}

// With the hierarchical factorization, at a size where it eliminates levels below a top block
// smaller than the boundary (the default top block holds at most 600 unknowns).
TEST(ProgramThreads, HierarchicalFactorizationSameBytesAtAnyThreadCount) {
  const int n = 6000;
  const test::RunResult one = same_bytes_at(n, "30 12 20 20 1e-10\n42 0 0 30 0\n1 1e-6\n", {1, 3, 4});
  const std::string out = one.file("output.dat");
  const auto at = out.find(" Hierarchical factorization: levels");
  ASSERT_NE(at, std::string::npos) << out;
  int levels = 0, top = 0;
  double rmax = 0, rmean = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + at,
                        " Hierarchical factorization: levels %d, skeleton rank max %lf, mean %lf, top block %d",
                        &levels, &rmax, &rmean, &top),
            4)
      << out.substr(at, 120);
  EXPECT_GE(levels, 2);
  EXPECT_LT(top, n / 4);
}

}  // namespace
}  // namespace planebem
