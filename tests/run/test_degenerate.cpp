// The program at the degenerate scale: with the potential prescribed on an outer boundary of
// logarithmic capacity 1 (or nearly), the fluxes come out as accurate as at capacity 0.5 with
// either preconditioner and the report says why; with holes too; and the same bytes at 1 and 4
// threads. (Outside the margin nothing changes: tests/fmm/test_program_bytes.cpp.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "dense.hpp"
#include "lapack.hpp"
#include "run_case.hpp"

using namespace planebem::test;

namespace {

// u = e^x cos y and its gradient.
double u_of(double x, double y) { return std::exp(x) * std::cos(y); }
double dudn(double x, double y, double nx, double ny) {
  return std::exp(x) * (std::cos(y) * nx - std::sin(y) * ny);
}

std::string text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// A model of closed chains with u's values at the midpoints and its exact unknowns.
struct Problem {
  std::vector<double> xy;
  std::vector<int> kind;
  std::vector<double> value, exact, field;
  std::vector<int> lnod;

  // m nodes of (x(t), y(t)), t = 2 pi k / m, joined in order; the potential prescribed where
  // `potential` is true.
  template <class Curve>
  void chain(int m, Curve&& at, bool potential) {
    const int first = static_cast<int>(xy.size() / 2);
    for (int k = 0; k < m; ++k) {
      double x, y;
      at(2.0 * std::numbers::pi * k / m, x, y);
      xy.insert(xy.end(), {x, y});
    }
    for (int k = 0; k < m; ++k) {
      const int a = first + k, b = first + (k + 1) % m;
      lnod.insert(lnod.end(), {a + 1, b + 1});
      const double xa = xy[2 * a], ya = xy[2 * a + 1], xb = xy[2 * b], yb = xy[2 * b + 1];
      const double len = std::hypot(xb - xa, yb - ya);
      const double xm = 0.5 * (xa + xb), ym = 0.5 * (ya + yb);
      const double q = dudn(xm, ym, (yb - ya) / len, (xa - xb) / len), u = u_of(xm, ym);
      kind.push_back(potential ? 1 : 2);
      value.push_back(potential ? u : q);
      exact.push_back(potential ? q : u);
    }
  }

  std::string input_dat() const {
    const std::size_t n = kind.size();
    std::ostringstream s;
    s << "u = e^x cos y\n" << n << ' ' << field.size() / 2 << "\nnodes\n";
    for (std::size_t k = 0; k < n; ++k) s << k + 1 << ' ' << text(xy[2 * k]) << ' ' << text(xy[2 * k + 1]) << '\n';
    s << "elements\n";
    for (std::size_t k = 0; k < n; ++k)
      s << k + 1 << ' ' << lnod[2 * k] << ' ' << lnod[2 * k + 1] << ' ' << kind[k] << ' ' << text(value[k]) << '\n';
    s << "field points\n";
    for (std::size_t j = 0; j < field.size() / 2; ++j)
      s << j + 1 << ' ' << text(field[2 * j]) << ' ' << text(field[2 * j + 1]) << '\n';
    return s.str();
  }
};

// Ellipse of semi-axes 1.6 c and 0.4 c (capacity c), the potential prescribed all round, and
// field points inside.
Problem ellipse(int n, double c, int nfield = 20) {
  Problem p;
  p.chain(n, [&](double t, double& x, double& y) { x = 1.6 * c * std::cos(t), y = 0.4 * c * std::sin(t); }, true);
  for (int j = 0; j < nfield; ++j) {
    const double r = 0.8 * (j + 0.5) / nfield, t = 2.4 * j;
    p.field.insert(p.field.end(), {1.6 * c * r * std::cos(t), 0.4 * c * r * std::sin(t)});
  }
  return p;
}

// A square plate of side s (capacity 0.5902 s) with three round holes, the potential prescribed
// on its edge and the flux on the holes, about n elements.
Problem plate(int n, double s) {
  Problem p;
  const int side = n / 6;
  p.chain(4 * side,
          [&](double t, double& x, double& y) {
            // t runs over [0, 2 pi): four sides of `side` elements, counter-clockwise.
            const double u = 4.0 * t / (2.0 * std::numbers::pi);
            const int k = static_cast<int>(u);
            const double f = u - k;
            const double xs[5] = {0, s, s, 0, 0}, ys[5] = {0, 0, s, s, 0};
            x = xs[k] + f * (xs[k + 1] - xs[k]);
            y = ys[k] + f * (ys[k + 1] - ys[k]);
          },
          true);
  const double holes[3][3] = {{0.3, 0.3, 0.12}, {0.7, 0.35, 0.1}, {0.5, 0.72, 0.15}};
  for (const auto& h : holes)
    p.chain(side * 2 / 3,
            [&](double t, double& x, double& y) { x = s * (h[0] + h[2] * std::cos(-t)), y = s * (h[1] + h[2] * std::sin(-t)); },
            false);
  p.field = {0.5 * s, 0.5 * s, 0.2 * s, 0.7 * s, 0.85 * s, 0.85 * s};
  return p;
}

// The logarithmic capacity of the polygon of the first m elements of p (one closed chain) in
// the program's discretisation, from the dense closed-form single layer and LAPACK: the size at
// which the discrete system with the potential prescribed on it is singular.
double discrete_capacity(const Problem& p, int m) {
  const auto mu = static_cast<std::size_t>(m), w = mu + 1;
  const auto seg = [&](std::size_t e) { return dense::segment(p.xy, p.lnod, e); };
  std::vector<double> a(w * w, 0.0), b(w, 0.0);
  for (std::size_t i = 0; i < mu; ++i) {
    for (std::size_t j = 0; j < mu; ++j) a[i * w + j] = dense::int_G_of(dense::frame_at_midpoint(seg(i), seg(j)));
    a[i * w + mu] = -1.0;
    const dense::Segment e = seg(i);
    a[mu * w + i] = std::hypot(e.x2 - e.x1, e.y2 - e.y1);
  }
  b[mu] = 1.0;
  if (la::solve_row_major(a, b) != 0) return 0.0;
  return std::exp(-2.0 * std::numbers::pi * b[mu]);
}

std::string input_fmm(int iprec) {
  std::string s = "30 8 25 25 1e-12    maxl levmx nexp nloc tol\n42 0 0 30 0    maxia ncellmx nleafmx nkrylov nwksz\n";
  if (iprec == 1) s += "1 1e-8    iprec peps\n";
  return s;
}

// ||x - exact|| / ||exact|| over the boundary unknowns.
double boundary_error(const RunResult& r, const Problem& p) {
  const std::vector<double> x = boundary_solution(r);
  if (x.size() != p.exact.size()) return 1e300;
  double e = 0, s = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    e += (x[k] - p.exact[k]) * (x[k] - p.exact[k]);
    s += p.exact[k] * p.exact[k];
  }
  return std::sqrt(e / s);
}

// The capacity in the report line of the degenerate scale, or 0 when there is no such line.
double reported_capacity(const std::string& console) {
  const std::string head = " Potential prescribed on an outer boundary of logarithmic capacity";
  for (const auto& l : lines_of(console))
    if (l.rfind(head, 0) == 0) {
      if (l.find("(within 10 % of 1, the degenerate scale): solved with ln(r/8) in place of ln r") == std::string::npos)
        return -1.0;
      return std::stod(l.substr(head.size(), 9));
    }
  return 0.0;
}

}  // namespace

// Capacities 1, 0.999 and 1.001 against 0.5 at 1024 elements, with the leaf blocks and with the
// hierarchical factorization. (Before, the same runs gave an error of 0.70 at capacity 1 and 70
// times capacity 0.5's at 0.999 and 1.001, with status 0 and nothing said.)
TEST(DegenerateScale, EllipseAsAccurateAsAtCapacityOneHalf) {
  const int n = 1024;
  for (const int iprec : {0, 1}) {
    const Problem half = ellipse(n, 0.5);
    const RunResult r0 = run_text(input_fmm(iprec), half.input_dat(), "half");
    ASSERT_EQ(r0.status, 0) << r0.console;
    EXPECT_EQ(reported_capacity(r0.console), 0.0) << r0.console;
    const double e0 = boundary_error(r0, half);
    for (const double c : {1.0, 0.999, 1.001}) {
      const Problem p = ellipse(n, c);
      const RunResult r = run_text(input_fmm(iprec), p.input_dat(), "c" + text(c));
      ASSERT_EQ(r.status, 0) << r.console;
      const double e = boundary_error(r, p);
      std::printf("iprec %d capacity %-5g: boundary error %.2e (capacity 0.5: %.2e)\n", iprec, c, e, e0);
      EXPECT_LT(e, 3.0 * e0) << "iprec " << iprec << ", capacity " << c;
      EXPECT_NEAR(reported_capacity(r.console), c, 2e-4) << r.console;
      // The line is part of the report in output.dat too.
      EXPECT_NE(r.file("output.dat").find(" (within 10 % of 1, the degenerate scale)"), std::string::npos);
    }
  }
}

// Holes do not change the degenerate scale: it is the outer edge's capacity that matters. The
// plate is sized to the capacity 1 of its discretised edge (within 1e-3 of 0.5902 s, the
// square's), where the earlier program did not converge with the leaf blocks and converged to
// fluxes wrong by a factor of 1e9 with the hierarchical factorization.
TEST(DegenerateScale, PlateWithHolesAsAccurateAsAtCapacityOneHalf) {
  const double s0 = 1.0 / 0.5901702995;
  const double s1 = s0 / discrete_capacity(plate(1500, s0), 4 * (1500 / 6));
  EXPECT_NEAR(s1 / s0, 1.0, 1e-3);
  const Problem half = plate(1500, 0.5 * s1), one = plate(1500, s1);
  for (const int iprec : {0, 1}) {
    const RunResult r0 = run_text(input_fmm(iprec), half.input_dat(), "half");
    const RunResult r1 = run_text(input_fmm(iprec), one.input_dat(), "one");
    ASSERT_EQ(r0.status, 0) << r0.console;
    ASSERT_EQ(r1.status, 0) << r1.console;
    const double e0 = boundary_error(r0, half), e1 = boundary_error(r1, one);
    std::printf("iprec %d plate: boundary error %.2e at capacity 1, %.2e at 0.5\n", iprec, e1, e0);
    EXPECT_LT(e1, 3.0 * e0) << "iprec " << iprec;
    EXPECT_EQ(reported_capacity(r0.console), 0.0);
    // The estimate of the square with its corners on 256 nodes.
    EXPECT_NEAR(reported_capacity(r1.console), 1.0, 1e-3) << r1.console;
  }
}

// The rank-one term and the field's constant are summed in a fixed order: every file the same
// bytes at 1 and at 4 threads, on a model large enough for every parallel path.
TEST(DegenerateScale, SameBytesAtOneAndFourThreads) {
  Problem p = ellipse(2400, 1.0, 120);
  for (const int iprec : {0, 1}) {
    const RunResult one = run_text(input_fmm(iprec), p.input_dat(), "t1", 1);
    const RunResult four = run_text(input_fmm(iprec), p.input_dat(), "t4", 4);
    ASSERT_EQ(one.status, 0) << one.console;
    ASSERT_EQ(four.status, 0) << four.console;
    EXPECT_GT(reported_capacity(one.console), 0.0) << one.console;
    EXPECT_EQ(without_cpu_line(one.file("output.dat")), without_cpu_line(four.file("output.dat"))) << iprec;
    for (const char* f : {"phi_boundary.plt", "phi_domain.plt"}) EXPECT_EQ(one.file(f), four.file(f)) << f;
  }
}
