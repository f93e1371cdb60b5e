// Where the model lies: a model moved by an exactly representable shift is the same model, and
// its boundary results keep the accuracy of the discretisation far from the origin.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "run_case.hpp"

using namespace planebem::test;

namespace {

// An ellipse of semi-axes 2 and 0.5 whose nodes are rounded to a grid of 2^-30, so that a shift by
// a multiple of the grid up to 2^21 moves it exactly; u = x^2 - y^2 about its centre, the
// potential prescribed on the elements k (0-based) with k mod 3 = 0 or x_m > y_m, the flux
// elsewhere. The boundary values and their exact unknowns come from the unmoved nodes, so a
// moved case differs from the unmoved one in its coordinates only. Field points on a grid inside.
struct Polygon {
  std::vector<double> xy, value, exact, field;
  std::vector<int> kind;
};

Polygon polygon(int n) {
  const double grid = std::ldexp(1.0, -30);
  Polygon p;
  for (int k = 0; k < n; ++k) {
    const double t = 2.0 * M_PI * k / n;
    p.xy.push_back(std::nearbyint(2.0 * std::cos(t) / grid) * grid);
    p.xy.push_back(std::nearbyint(0.5 * std::sin(t) / grid) * grid);
  }
  for (int k = 0; k < n; ++k) {
    const int b = (k + 1) % n;
    const double xa = p.xy[2 * k], ya = p.xy[2 * k + 1], xb = p.xy[2 * b], yb = p.xy[2 * b + 1];
    const double xm = 0.5 * (xa + xb), ym = 0.5 * (ya + yb), len = std::hypot(xb - xa, yb - ya);
    const double nx = (yb - ya) / len, ny = (xa - xb) / len;
    const double u = xm * xm - ym * ym, q = 2 * xm * nx - 2 * ym * ny;
    const bool potential = k % 3 == 0 || xm > ym;
    p.kind.push_back(potential ? 1 : 2);
    p.value.push_back(potential ? u : q);
    p.exact.push_back(potential ? q : u);
  }
  for (int i = -4; i <= 4; ++i)
    for (int j = -1; j <= 1; ++j) p.field.insert(p.field.end(), {i * 0.375, j * 0.125});
  return p;
}

std::string exact_text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string input_dat(const Polygon& p, double dx, double dy) {
  const int n = static_cast<int>(p.kind.size());
  std::ostringstream s;
  s << "Ellipse on a grid of 2^-30, u = x^2 - y^2\n" << n << ' ' << p.field.size() / 2 << "\nnodes\n";
  for (int k = 0; k < n; ++k)
    s << k + 1 << ' ' << exact_text(p.xy[2 * k] + dx) << ' ' << exact_text(p.xy[2 * k + 1] + dy) << '\n';
  s << "elements\n";
  for (int k = 0; k < n; ++k)
    s << k + 1 << ' ' << k + 1 << ' ' << (k + 1) % n + 1 << ' ' << p.kind[k] << ' ' << exact_text(p.value[k]) << '\n';
  s << "field points\n";
  for (std::size_t j = 0; j < p.field.size() / 2; ++j)
    s << j + 1 << ' ' << exact_text(p.field[2 * j] + dx) << ' ' << exact_text(p.field[2 * j + 1] + dy) << '\n';
  return s.str();
}

std::string input_fmm(int iprec, const char* tol, bool gradients = false) {
  std::string s = "30 15 30 30 " + std::string(tol) +
                  "    maxl levmx nexp nloc tol\n42 0 0 30 0    maxia ncellmx nleafmx nkrylov nwksz\n";
  if (iprec == 1) s += gradients ? "1 1e-8 1    iprec peps igrad\n" : "1 1e-8    iprec peps\n";
  if (iprec == 0 && gradients) s += "0 0 1    iprec peps igrad\n";
  return s;
}

// Largest error of the solved unknowns relative to the largest exact unknown.
double boundary_error(const RunResult& r, const Polygon& p) {
  const std::vector<double> x = boundary_solution(r);
  if (x.size() != p.exact.size()) return 1e300;
  double e = 0, scale = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    e = std::max(e, std::fabs(x[k] - p.exact[k]));
    scale = std::max(scale, std::fabs(p.exact[k]));
  }
  return e / scale;
}

// The columns of a .plt file, line by line.
std::vector<std::vector<double>> columns(const std::string& text) {
  std::vector<std::vector<double>> rows;
  for (const auto& l : lines_of(text)) {
    std::istringstream in(l);
    std::vector<double> row;
    for (double v; in >> v;) row.push_back(v);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

// Moved by 2^10 or 2^20 (in x, in y, in both, with either preconditioner), the polygon gives the
// boundary solution, the interior potentials and both gradients of the unmoved one to the last
// bit, while every file shows the moved coordinates.
TEST(Frame, ModelMovedOnItsGridGivesTheSameResultBytes) {
  const Polygon p = polygon(2000);
  struct Move {
    double dx, dy;
    int iprec;
  };
  const Move moves[] = {{1024, 1024, 0}, {1048576, 0, 0}, {-1048576, 1048576, 1}, {0, -1024, 1}};
  for (const int iprec : {0, 1}) {
    const RunResult still =
        run_text(input_fmm(iprec, "1e-8", true), input_dat(p, 0, 0), "still" + std::to_string(iprec));
    ASSERT_EQ(still.status, 0) << still.console;
    const auto xy0 = columns(still.file("xy.plt"));
    const auto dom0 = columns(still.file("phi_domain.plt"));
    for (const Move& m : moves) {
      if (m.iprec != iprec) continue;
      const std::string what = "moved by (" + exact_text(m.dx) + ", " + exact_text(m.dy) + "), iprec " +
                               std::to_string(iprec);
      const RunResult moved = run_text(input_fmm(iprec, "1e-8", true), input_dat(p, m.dx, m.dy), "moved");
      ASSERT_EQ(moved.status, 0) << what << "\n" << moved.console;
      EXPECT_EQ(moved.file("phi_boundary.plt"), still.file("phi_boundary.plt")) << what;
      const auto xy1 = columns(moved.file("xy.plt"));
      const auto dom1 = columns(moved.file("phi_domain.plt"));
      ASSERT_EQ(xy1.size(), xy0.size()) << what;
      ASSERT_EQ(dom1.size(), dom0.size()) << what;
      // The midpoints and field points as the user gave them, to the digits printed (15 in xy.plt,
      // 8 in phi_domain.plt).
      for (std::size_t e = 0; e < xy0.size(); ++e) {
        EXPECT_NEAR(xy1[e][0], xy0[e][0] + m.dx, 1e-14 * (std::fabs(m.dx) + 2)) << what << ", element " << e + 1;
        EXPECT_NEAR(xy1[e][1], xy0[e][1] + m.dy, 1e-14 * (std::fabs(m.dy) + 2)) << what << ", element " << e + 1;
      }
      for (std::size_t j = 0; j < dom0.size(); ++j) {
        EXPECT_NEAR(dom1[j][0], dom0[j][0] + m.dx, 1e-7 * (std::fabs(m.dx) + 2)) << what << ", point " << j + 1;
        EXPECT_EQ(dom1[j][1], dom0[j][1]) << what << ", point " << j + 1;
      }
      EXPECT_EQ(moved.file("grad_boundary.plt"), still.file("grad_boundary.plt")) << what;
      const auto grad0 = columns(still.file("grad_domain.plt"));
      const auto grad1 = columns(moved.file("grad_domain.plt"));
      ASSERT_EQ(grad1.size(), dom0.size()) << what;
      ASSERT_EQ(grad0.size(), dom0.size()) << what;
      for (std::size_t j = 0; j < grad0.size(); ++j) {
        ASSERT_EQ(grad0[j].size(), 4u) << what;
        EXPECT_NEAR(grad1[j][1], grad0[j][1] + m.dy, 1e-7 * (std::fabs(m.dy) + 2)) << what << ", point " << j + 1;
        EXPECT_EQ(grad1[j][2], grad0[j][2]) << what << ", point " << j + 1;
        EXPECT_EQ(grad1[j][3], grad0[j][3]) << what << ", point " << j + 1;
      }
    }
  }
}

// A million units from the origin the boundary error is the discretisation's: it falls fourfold
// as the mesh is refined twice. (With the collocation points rounded in absolute coordinates the
// same runs gave 1.6e-4, 6.6e-4 and 2.6e-3: growing, and over 60 times the bound at 4000.)
TEST(Frame, BoundaryErrorFarFromTheOriginFallsWithRefinement) {
  std::vector<double> err;
  for (const int n : {2000, 4000, 8000}) {
    const Polygon p = polygon(n);
    const RunResult r = run_text(input_fmm(1, "1e-12"), input_dat(p, 1048576, -1048576), "n" + std::to_string(n));
    ASSERT_EQ(r.status, 0) << r.console;
    err.push_back(boundary_error(r, p));
    std::printf("N %5d: boundary error %.3e\n", n, err.back());
  }
  EXPECT_LT(err[1], 2e-5);
  for (std::size_t i = 1; i < err.size(); ++i) {
    EXPECT_GT(err[i - 1] / err[i], 3.0) << "refinement " << i;
    EXPECT_LT(err[i - 1] / err[i], 5.0) << "refinement " << i;
  }
}
