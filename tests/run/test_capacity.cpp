// A tree that outgrows a capacity of input.fmm record 2: the run stops with the capacity's
// line, and the error stream names the values that hold the whole tree; with those values the
// same run completes and its tree is exactly that size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "run_case.hpp"

using namespace planebem::test;

namespace {

std::string annulus_dat() { return read_file(source_root() / "examples" / "annulus" / "input.dat"); }

std::string fmm(const std::string& record2) { return "5 8 12 12 1e-08\n" + record2 + "\n"; }

TEST(Capacity, ErrorNamesTheRecordTwoValuesThatHoldTheTree) {
  struct Row {
    const char* record2;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"42 20 0 30 0", " ncellmx error"},
      {"42 0 10 30 0", " nleafmx error"},
      {"42 0 0 30 100", " nwksz error"},
  };
  std::string hint;
  for (const Row& r : rows) {
    const RunResult res = run_text(fmm(r.record2), annulus_dat(), r.record2);
    EXPECT_EQ(res.status, 1) << r.line;
    const std::vector<std::string> con = lines_of(res.console);
    ASSERT_FALSE(con.empty());
    EXPECT_EQ(con.back(), std::string(" ") + r.line);
    const std::vector<std::string> err = lines_of(read_file(res.dir / "stderr.txt"));
    ASSERT_EQ(err.size(), 1u) << r.line;
    EXPECT_EQ(err[0].rfind(" To hold this tree, input.fmm record 2 needs ncellmx >= ", 0), 0u) << err[0];
    // The needs are the tree's, whichever capacity ran out first.
    if (hint.empty()) hint = err[0];
    EXPECT_EQ(err[0], hint);
  }

  // "... needs ncellmx >= C, nleafmx >= L and nwksz >= W": exactly these values hold the tree.
  long long c = 0, l = 0, w = 0;
  ASSERT_EQ(std::sscanf(hint.c_str(), " To hold this tree, input.fmm record 2 needs ncellmx >= %lld, nleafmx >= %lld and nwksz >= %lld",
                        &c, &l, &w),
            3)
      << hint;
  const std::string exact = "42 " + std::to_string(c) + " " + std::to_string(l) + " 30 " + std::to_string(w);
  const RunResult ok = run_text(fmm(exact), annulus_dat(), "exact");
  EXPECT_EQ(ok.status, 0) << ok.console;
  EXPECT_NE(ok.console.find(" Number of leaves                   =" + std::string(12 - std::to_string(l).size(), ' ') +
                            std::to_string(l)),
            std::string::npos)
      << ok.console;
  EXPECT_NE(ok.console.find(" Number of cells                    =" + std::string(12 - std::to_string(c).size(), ' ') +
                            std::to_string(c)),
            std::string::npos)
      << ok.console;
  EXPECT_TRUE(read_file(ok.dir / "stderr.txt").empty());
  // One cell fewer is not enough.
  const std::string short_cells = "42 " + std::to_string(c - 1) + " " + std::to_string(l) + " 30 " + std::to_string(w);
  EXPECT_EQ(run_text(fmm(short_cells), annulus_dat(), "short").status, 1);
}

// The unit square graded into its corners: m elements on each half side, the smallest h0 at
// the corner; u = exp(x) cos(y), potential prescribed on the upper half, flux on the lower. The
// exact unknown of every element (the other of u and du/dn at its midpoint) goes to `exact`.
std::string graded_square_dat(int m, double h0, std::vector<double>& exact) {
  const auto length = [&](double r) {
    double sum = 0.0, h = h0;
    for (int k = 0; k < m; ++k, h *= r) sum += h;
    return sum;
  };
  double lo = 1.0, hi = 2.0;
  for (int it = 0; it < 200; ++it) ((length(0.5 * (lo + hi)) > 0.5) ? hi : lo) = 0.5 * (lo + hi);
  std::vector<double> t(1, 0.0);
  double h = h0;
  for (int k = 0; k < m; ++k, h *= lo) t.push_back(t.back() + h);
  std::vector<double> side;
  for (int k = 0; k < m; ++k) side.push_back(0.5 * t[static_cast<std::size_t>(k)] / t.back());
  for (int k = m; k > 0; --k) side.push_back(1.0 - 0.5 * t[static_cast<std::size_t>(k)] / t.back());
  std::vector<double> xy;
  for (const double v : side) xy.insert(xy.end(), {v, 0.0});
  for (const double v : side) xy.insert(xy.end(), {1.0, v});
  for (const double v : side) xy.insert(xy.end(), {1.0 - v, 1.0});
  for (const double v : side) xy.insert(xy.end(), {0.0, 1.0 - v});
  const std::size_t n = xy.size() / 2;
  std::ostringstream d;
  d.precision(17);
  d << "Unit square graded into its corners, u = exp(x) cos(y)\n" << n << " 0\nnodes\n";
  for (std::size_t i = 0; i < n; ++i) d << i + 1 << ' ' << xy[2 * i] << ' ' << xy[2 * i + 1] << '\n';
  d << "elements\n";
  exact.clear();
  for (std::size_t e = 0; e < n; ++e) {
    const std::size_t a = e, b = (e + 1) % n;
    const double xm = 0.5 * (xy[2 * a] + xy[2 * b]), ym = 0.5 * (xy[2 * a + 1] + xy[2 * b + 1]);
    const double len = std::hypot(xy[2 * b] - xy[2 * a], xy[2 * b + 1] - xy[2 * a + 1]);
    const double nx = (xy[2 * b + 1] - xy[2 * a + 1]) / len, ny = (xy[2 * a] - xy[2 * b]) / len;
    const double u = std::exp(xm) * std::cos(ym);
    const double q = std::exp(xm) * (std::cos(ym) * nx - std::sin(ym) * ny);
    const bool potential = ym > 0.5;
    d << e + 1 << ' ' << a + 1 << ' ' << b + 1 << (potential ? " 1 " : " 2 ") << (potential ? u : q) << '\n';
    exact.push_back(potential ? q : u);
  }
  return d.str();
}

}  // namespace

// A square graded into its corners crowds hundreds of elements into each corner leaf of level
// 15: the default block store cannot hold their blocks, so the leaf-block preconditioner stops
// with the capacity error, while the hierarchical factorization, which needs no leaf blocks,
// solves it (to the accuracy of the discretisation).
TEST(Capacity, GradedSquareNeedsNoLeafBlocksWithTheHierarchicalFactorization) {
  std::vector<double> exact;
  const std::string dat = graded_square_dat(1000, 1e-9, exact);
  const std::string fmm = "30 15 20 20 1e-11\n42 0 0 30 0\n";
  const RunResult leaf = run_text(fmm, dat, "leaf");
  EXPECT_EQ(leaf.status, 1);
  const auto con = lines_of(leaf.console);
  ASSERT_FALSE(con.empty());
  EXPECT_EQ(con.back(), "  nwksz error");
  long long c = 0, l = 0, w = 0;
  const std::string hint = read_file(leaf.dir / "stderr.txt");
  ASSERT_EQ(std::sscanf(hint.c_str(), " To hold this tree, input.fmm record 2 needs ncellmx >= %lld, nleafmx >= %lld and nwksz >= %lld",
                        &c, &l, &w),
            3)
      << hint;
  EXPECT_GT(w, 30LL * 30 * (4 * 8000 / 30 / 2));

  const RunResult hier = run_text(fmm + "1 1e-6\n", dat, "hier");
  ASSERT_EQ(hier.status, 0) << hier.console;
  EXPECT_EQ(read_file(hier.dir / "stderr.txt"), "");
  const std::vector<double> x = boundary_solution(hier);
  ASSERT_EQ(x.size(), exact.size());
  double d2 = 0, s2 = 0;
  for (std::size_t e = 0; e < x.size(); ++e) {
    d2 += (x[e] - exact[e]) * (x[e] - exact[e]);
    s2 += exact[e] * exact[e];
  }
  std::printf("graded square, 8000 elements: relative boundary error %.2e\n", std::sqrt(d2 / s2));
  EXPECT_LT(std::sqrt(d2 / s2), 1e-2);
}
