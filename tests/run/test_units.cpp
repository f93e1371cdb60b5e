// Complete runs of one model written in different units of length: each run's boundary solution
// agrees with a dense direct solve of the same scaled system. The logarithmic kernel makes the
// discrete system itself depend on the scale (the single layer gains a multiple of ln s), so
// each scale is compared with its own dense solve; the circle of radius 0.5 s is singular for
// the single layer at s = 2, far from the scales tried. And a run whose field has a point on the
// boundary names the point, writes its files and fails.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "dense.hpp"
#include "lapack.hpp"
#include "run_case.hpp"

using namespace planebem::test;

namespace {

// The shipped circle: 400 elements, potential on the upper half and flux below, 308 points.
Model read_circle() { return read_model(source_root() / "examples" / "circle" / "input.dat"); }

std::string input_dat(const Model& m) {
  std::ostringstream o;
  o.precision(17);
  const std::size_t n = m.lnod.size() / 2, nf = m.xyf.size() / 2;
  o << m.title << '\n' << n << ' ' << nf << '\n' << "nodes\n";
  for (std::size_t i = 0; i < n; ++i) o << i + 1 << ' ' << m.xyn[2 * i] << ' ' << m.xyn[2 * i + 1] << '\n';
  o << "elements\n";
  for (std::size_t e = 0; e < n; ++e)
    o << e + 1 << ' ' << m.lnod[2 * e] << ' ' << m.lnod[2 * e + 1] << ' ' << m.bc[2 * e] << ' ' << m.bc[2 * e + 1]
      << '\n';
  o << "field points\n";
  for (std::size_t j = 0; j < nf; ++j) o << j + 1 << ' ' << m.xyf[2 * j] << ' ' << m.xyf[2 * j + 1] << '\n';
  return o.str();
}

// x = A^-1 (-A' z) by LU.
std::vector<double> dense_solve(const Model& m) {
  planebem::test::dense::System sys = planebem::test::dense::program_system(m.xyn, m.lnod, m.bc);
  const std::vector<double>& a = sys.a;
  std::vector<double>& b = sys.b;
  EXPECT_EQ(la::solve_row_major(a, b), 0);
  return b;
}

TEST(Units, CompleteRunsAgreeWithADenseSolveAtEveryUnit) {
  const Model base = read_circle();
  for (const int order : {10, 30, 60}) {
    for (const double s : {1e-12, 1.0, 1e12}) {
      Model m = base;
      for (double& v : m.xyn) v *= s;
      for (double& v : m.xyf) v *= s;
      const std::string fmm = "30 3 " + std::to_string(order) + " " + std::to_string(order) +
                              " 1e-10\n42 0 0 30 0\n";
      const std::string tag = "p" + std::to_string(order) + "_s" + std::to_string(static_cast<int>(std::log10(s)));
      const RunResult r = run_text(fmm, input_dat(m), tag);
      EXPECT_EQ(r.status, 0) << "order " << order << " scale " << s << "\n" << r.console;
      const std::vector<double> x = boundary_solution(r);
      const std::vector<double> xd = dense_solve(m);
      ASSERT_EQ(x.size(), xd.size()) << "order " << order << " scale " << s;
      const double rel = rel_diff(x, xd);
      std::printf("[ table ] circle n=400 order %2d scale %.0e: |x - x_dense| / |x_dense| = %.3e\n", order, s, rel);
      // The product at order 10 is good to about 1e-6, at 30 and 60 to rounding; the solver
      // stops at a relative residual of 1e-10, and the system's conditioning multiplies both.
      EXPECT_LT(rel, order == 10 ? 5e-5 : 1e-8) << "order " << order << " scale " << s;
    }
  }
}

TEST(Units, FieldPointOnTheBoundaryIsNamedAndFailsTheRun) {
  Model m = read_circle();
  const std::size_t nf = m.xyf.size() / 2;
  // Point 17 on node 40, point 200 on the midpoint of element 100.
  m.xyf[2 * 16] = m.xyn[2 * 39];
  m.xyf[2 * 16 + 1] = m.xyn[2 * 39 + 1];
  m.xyf[2 * 199] = 0.5 * (m.xyn[2 * 99] + m.xyn[2 * 100]);
  m.xyf[2 * 199 + 1] = 0.5 * (m.xyn[2 * 99 + 1] + m.xyn[2 * 100 + 1]);
  const RunResult r = run_text("30 3 20 20 1e-08\n42 0 0 30 0\n", input_dat(m), "onboundary");
  EXPECT_EQ(r.status, 1) << r.console;
  EXPECT_NE(r.console.find(" Field point          17 lies on the boundary: its potential is not defined\n"),
            std::string::npos)
      << r.console;
  EXPECT_EQ(r.console.find("Non-finite"), std::string::npos) << r.console;
  EXPECT_EQ(lines_of(r.file("phi_domain.plt")).size(), nf);
  EXPECT_EQ(lines_of(r.file("phi_boundary.plt")).size(), m.lnod.size() / 2);
}

}  // namespace
