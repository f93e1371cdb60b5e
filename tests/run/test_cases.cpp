// The program on shipped cases with known harmonic solutions: errors against the exact values,
// second-order convergence under refinement, and agreement with a dense direct solve of the same
// discretisation.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "check.hpp"
#include "dense.hpp"
#include "lapack.hpp"
#include "run_case.hpp"

using namespace planebem::test;

namespace {

// The model of an input.dat written by the shape generator (free format, one record a line).
// exact.dat: comment lines, "nelem nfield", then "e value" per element, "x y u" per point.
struct Exact {
  std::vector<double> boundary, field;
};

Exact read_exact(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  while (in.peek() == '#') std::getline(in, line);
  int nelem = 0, nfield = 0;
  in >> nelem >> nfield;
  Exact x;
  for (int e = 0; e < nelem; ++e) {
    int k;
    double v;
    in >> k >> v;
    x.boundary.push_back(v);
  }
  for (int j = 0; j < nfield; ++j) {
    double px, py, u;
    in >> px >> py >> u;
    x.field.push_back(u);
  }
  return x;
}

std::vector<double> field_solution(const RunResult& r) {
  std::vector<double> v;
  for (const auto& l : lines_of(r.file("phi_domain.plt"))) v.push_back(std::stod(l.substr(19, 18)));
  return v;
}

double rms(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s / static_cast<double>(a.size()));
}

double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s = std::max(s, std::fabs(a[i] - b[i]));
  return s;
}

struct Errors {
  double boundary_rms, field_max;
};

Errors solve_and_compare(const std::filesystem::path& dir, const std::string& tag) {
  const RunResult r = run_case(dir, tag);
  EXPECT_EQ(r.status, 0) << r.console;
  const Exact x = read_exact(dir / "exact.dat");
  const auto b = boundary_solution(r);
  const auto f = field_solution(r);
  EXPECT_EQ(b.size(), x.boundary.size());
  EXPECT_EQ(f.size(), x.field.size());
  if (b.size() != x.boundary.size() || f.size() != x.field.size()) return {1e300, 1e300};
  return {rms(b, x.boundary), max_abs_diff(f, x.field)};
}

}  // namespace

TEST(Cases, ShippedExamplesAgainstTheExactSolution) {
  // Bounds: a few times the errors measured for these meshes (constant elements, potential and
  // flux at the midpoints). The square's corners keep a flux error of order 0.1 on the corner
  // elements whatever the mesh, which the RMS bound allows for.
  struct Case {
    const char* name;
    double boundary_rms, field_max;
  };
  const Case cases[] = {
      {"circle", 2e-4, 2e-4},
      {"ellipse", 2e-3, 1e-3},
      {"annulus", 2e-4, 3e-4},
      {"square", 5e-2, 2e-3},
  };
  for (const auto& c : cases) {
    const Errors e = solve_and_compare(source_root() / "examples" / c.name, c.name);
    EXPECT_LT(e.boundary_rms, c.boundary_rms) << c.name;
    EXPECT_LT(e.field_max, c.field_max) << c.name;
    std::printf("%-8s boundary rms %.3e  field max %.3e\n", c.name, e.boundary_rms, e.field_max);
  }
}

TEST(Cases, ErrorFallsFourfoldWhenTheMeshIsRefinedTwice) {
  const auto dir = source_root() / "tests" / "run" / "cases";
  std::vector<Errors> e;
  for (const char* n : {"circle-160", "circle-320", "circle-640"}) e.push_back(solve_and_compare(dir / n, n));
  for (std::size_t i = 1; i < e.size(); ++i) {
    const double rb = e[i - 1].boundary_rms / e[i].boundary_rms;
    std::printf("refinement %zu: boundary ratio %.2f (rms %.3e -> %.3e)\n", i, rb, e[i - 1].boundary_rms,
                e[i].boundary_rms);
    EXPECT_GT(rb, 3.0);
    EXPECT_LT(rb, 5.0);
  }
}

TEST(Cases, SolutionMatchesADenseDirectSolve) {
  // The same discretisation solved by LU: A x = -A' z. The solver stops at a relative residual of
  // 1e-8, so the two solutions agree to a small multiple of it.
  for (const char* name : {"circle", "annulus"}) {
    const auto dir = source_root() / "examples" / name;
    const Model m = read_model(dir / "input.dat");
    const std::size_t n = m.lnod.size() / 2;
    planebem::test::dense::System sys = planebem::test::dense::program_system(m.xyn, m.lnod, m.bc);
  const std::vector<double>& a = sys.a;
  std::vector<double>& b = sys.b;
    const std::vector<double> rhs = b;
    ASSERT_EQ(la::solve_row_major(a, b), 0);

    // The reference itself: a backward stable solve of the dense system.
    EXPECT_LT(residual_ratio(a, b, rhs), ratio_threshold) << name;

    const RunResult r = run_case(dir, name);
    ASSERT_EQ(r.status, 0);
    const auto x = boundary_solution(r);
    ASSERT_EQ(x.size(), n);
    const double rel = rel_diff(x, b);
    // The residual of the program's solution in the dense system: what the solver's tolerance bounds.
    const double res = rel_diff(planebem::test::dense::apply(a, x), rhs);
    std::printf("%-8s |x_fmm - x_dense| / |x_dense| = %.3e, |A x_fmm - b| / |b| = %.3e\n", name, rel, res);
    EXPECT_LT(res, 1e-7) << name;
    EXPECT_LT(rel, 1e-6) << name;
  }
}

// The shipped examples against their results before the collocation points were formed from
// node differences (tests/run/cases/before-frame, written by that program): every value within
// 1e-10 of the largest of its file. The change moves rounding only; a larger one is a fault.
TEST(Cases, ShippedExamplesWithinRoundingOfTheEarlierArithmetic) {
  const auto before = source_root() / "tests" / "run" / "cases" / "before-frame";
  for (const char* name : {"square", "circle", "ellipse", "annulus"}) {
    const RunResult r = run_case(source_root() / "examples" / name, name);
    ASSERT_EQ(r.status, 0) << name;
    for (const char* file : {"phi_boundary.plt", "phi_domain.plt"}) {
      const auto now = lines_of(r.file(file));
      const auto then = lines_of(read_file(before / name / file));
      ASSERT_EQ(now.size(), then.size()) << name << ' ' << file;
      const auto value = [](const std::string& l) {
        std::istringstream in(l);
        double a = 0, b = 0;
        in >> a >> b;
        return b;
      };
      double scale = 0, worst = 0;
      for (std::size_t i = 0; i < then.size(); ++i) scale = std::max(scale, std::fabs(value(then[i])));
      for (std::size_t i = 0; i < then.size(); ++i) worst = std::max(worst, std::fabs(value(now[i]) - value(then[i])));
      std::printf("%-8s %-17s largest change %.2e of the largest value\n", name, file, worst / scale);
      EXPECT_LE(worst, 1e-10 * scale) << name << ' ' << file;
    }
  }
}
