// The program with igrad 1: exact harmonic gradients inside a circle, an ellipse and an annulus
// and along their boundaries, their convergence, the same bytes at any thread count, and the
// same files as before when the gradients are not asked for.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "run_case.hpp"

using namespace planebem::test;

namespace {

struct Harmonic {
  std::function<double(double, double)> u;
  std::function<void(double, double, double&, double&)> grad;
};

const Harmonic expcos{[](double x, double y) { return std::exp(x) * std::cos(y); },
                      [](double x, double y, double& gx, double& gy) {
                        gx = std::exp(x) * std::cos(y);
                        gy = -std::exp(x) * std::sin(y);
                      }};
const Harmonic logr{[](double x, double y) { return 0.5 * std::log(x * x + y * y); },
                    [](double x, double y, double& gx, double& gy) {
                      gx = x / (x * x + y * y);
                      gy = y / (x * x + y * y);
                    }};

// A closed chain of n nodes on the curve (a cos t, b sin t), counter-clockwise or not.
std::vector<double> ellipse_nodes(int n, double a, double b, bool ccw) {
  std::vector<double> xy;
  for (int k = 0; k < n; ++k) {
    const double t = 2.0 * std::numbers::pi * k / n * (ccw ? 1.0 : -1.0);
    xy.insert(xy.end(), {a * std::cos(t), b * std::sin(t)});
  }
  return xy;
}

// input.dat for chains of nodes with the exact data of h at the midpoints: the potential
// prescribed on the elements for which `potential(k)` holds (k counted over all elements), the
// flux on the others; the field points xyf.
std::string model_text(const std::vector<std::vector<double>>& chains, const Harmonic& h,
                       const std::function<bool(int)>& potential, const std::vector<double>& xyf) {
  std::ostringstream nodes, elems, pts;
  nodes.precision(17);
  elems.precision(17);
  pts.precision(17);
  int base = 0, k = 0;
  for (const auto& c : chains) {
    const int n = static_cast<int>(c.size() / 2);
    for (int i = 0; i < n; ++i) nodes << base + i + 1 << ' ' << c[2 * i] << ' ' << c[2 * i + 1] << '\n';
    for (int i = 0; i < n; ++i, ++k) {
      const int j = (i + 1) % n;
      const double x1 = c[2 * i], y1 = c[2 * i + 1], x2 = c[2 * j], y2 = c[2 * j + 1];
      const double len = std::hypot(x2 - x1, y2 - y1), xm = 0.5 * (x1 + x2), ym = 0.5 * (y1 + y2);
      double gx = 0, gy = 0;
      h.grad(xm, ym, gx, gy);
      const bool pot = potential(k);
      const double v = pot ? h.u(xm, ym) : (gx * (y2 - y1) - gy * (x2 - x1)) / len;
      elems << k + 1 << ' ' << base + i + 1 << ' ' << base + j + 1 << ' ' << (pot ? 1 : 2) << ' ' << v << '\n';
    }
    base += n;
  }
  const std::size_t nf = xyf.size() / 2;
  for (std::size_t j = 0; j < nf; ++j) pts << j + 1 << ' ' << xyf[2 * j] << ' ' << xyf[2 * j + 1] << '\n';
  std::ostringstream t;
  t << "gradient test\n" << k << ' ' << nf << "\nnodes\n" << nodes.str() << "elements\n" << elems.str()
    << "field points\n" << pts.str();
  return t.str();
}

const std::string fmm_text = "30 8 20 20 1e-10\n42 0 0 30 0\n";

struct Errors {
  double domain = 0.0, boundary = 0.0;
};

// The largest relative error of grad_domain.plt at the points and the largest of
// grad_boundary.plt at the midpoints (xy.plt), against h.
Errors errors_of(const RunResult& r, const Harmonic& h) {
  Errors err;
  for (const std::string& l : lines_of(r.file("grad_domain.plt"))) {
    std::istringstream in(l);
    double x, y, gx, gy, ex, ey;
    in >> x >> y >> gx >> gy;
    h.grad(x, y, ex, ey);
    err.domain = std::max(err.domain, std::hypot(gx - ex, gy - ey) / std::hypot(ex, ey));
  }
  const auto mid = lines_of(r.file("xy.plt"));
  const auto gb = lines_of(r.file("grad_boundary.plt"));
  EXPECT_EQ(mid.size(), gb.size());
  for (std::size_t e = 0; e < gb.size() && e < mid.size(); ++e) {
    std::istringstream in(gb[e]), im(mid[e]);
    int num;
    double gx, gy, x, y, ex, ey;
    in >> num >> gx >> gy;
    im >> x >> y;
    EXPECT_EQ(num, static_cast<int>(e) + 1);
    h.grad(x, y, ex, ey);
    err.boundary = std::max(err.boundary, std::hypot(gx - ex, gy - ey) / std::hypot(ex, ey));
  }
  return err;
}

// Points spread over the ellipse (a r, b r), r <= 1.
std::vector<double> points_in(double a, double b, double r0, double r1, int n) {
  std::vector<double> xy;
  for (int j = 0; j < n; ++j) {
    const double r = r0 + (r1 - r0) * std::sqrt((j + 0.5) / n), t = 2.4 * j;
    xy.insert(xy.end(), {a * r * std::cos(t), b * r * std::sin(t)});
  }
  return xy;
}

}  // namespace

// e^x cos y on a circle and an ellipse, the potential prescribed on the upper half and the flux
// below; ln r on an annulus, the potential outside and the flux inside. At points 0.1 and more
// from the boundary the gradient is close and falls like N^-2; along the boundary it is close
// too (its error is largest where the type changes).
TEST(ProgramGradients, HarmonicGradientsConvergeAtSecondOrder) {
  struct Row {
    const char* name;
    double a, b, inner;  // half-axes; inner radius of the annulus (0: none)
    const Harmonic* h;
  };
  const Row rows[] = {{"circle", 1.0, 1.0, 0.0, &expcos}, {"ellipse", 1.2, 0.6, 0.0, &expcos},
                      {"annulus", 1.0, 1.0, 0.4, &logr}};
  for (const Row& row : rows) {
    Errors err[2];
    for (int i = 0; i < 2; ++i) {
      const int n = 300 << i;
      std::vector<std::vector<double>> chains = {ellipse_nodes(n, row.a, row.b, true)};
      if (row.inner > 0) chains.push_back(ellipse_nodes(n / 2, row.inner, row.inner, false));
      // 0.1 and more inside the outer boundary (and outside the inner one).
      const double rmax = 1.0 - 0.1 / std::min(row.a, row.b);
      const std::vector<double> xyf = row.inner > 0 ? points_in(1.0, 1.0, row.inner + 0.1, 0.9, 60)
                                                    : points_in(row.a, row.b, 0.0, rmax, 60);
      const auto potential = [&](int k) {
        return row.inner > 0 ? k < n : k < n / 2;  // upper half (t < pi), or the outer chain
      };
      const RunResult r = run_text(fmm_text + "0 0 1\n", model_text(chains, *row.h, potential, xyf),
                                   std::string("grad-") + row.name + std::to_string(i), 2);
      ASSERT_EQ(r.status, 0) << row.name << '\n' << r.console;
      ASSERT_EQ(lines_of(r.file("grad_domain.plt")).size(), xyf.size() / 2);
      err[i] = errors_of(r, *row.h);
    }
    EXPECT_LT(err[0].domain, 1e-3) << row.name;
    EXPECT_LT(err[1].domain, 0.3 * err[0].domain) << row.name;
    EXPECT_LT(err[1].boundary, 0.05) << row.name;
    EXPECT_LT(err[1].boundary, err[0].boundary) << row.name;
  }
}

// Without igrad 1 (no record 3, two fields, igrad 0) every file is the same bytes and no
// gradient file is made; with it the other result files are the same bytes and output.dat and
// the console gain only the echo line. The gradient files are the same at 1 and 4 threads.
TEST(ProgramGradients, AskedForOnlyAndTheSameAtAnyThreadCount) {
  const std::vector<double> xyf = points_in(1.2, 0.6, 0.0, 0.9, 40);
  const std::string dat = model_text({ellipse_nodes(2400, 1.2, 0.6, true)}, expcos, [](int k) { return k % 3 == 0; }, xyf);
  const char* results[] = {"phi_boundary.plt", "xy.plt", "phi_domain.plt"};
  const RunResult plain = run_text(fmm_text, dat, "grad-plain", 2);
  ASSERT_EQ(plain.status, 0) << plain.console;
  for (const char* tail : {"0 0\n", "0 0 0  iprec peps igrad\n"}) {
    const RunResult r = run_text(fmm_text + tail, dat, "grad-zero", 2);
    EXPECT_EQ(without_cpu_line(r.file("output.dat")), without_cpu_line(plain.file("output.dat"))) << tail;
    EXPECT_EQ(without_cpu_line(r.console), without_cpu_line(plain.console)) << tail;
    for (const char* f : results) EXPECT_EQ(r.file(f), plain.file(f)) << tail << f;
    EXPECT_FALSE(r.has("grad_domain.plt")) << tail;
    EXPECT_FALSE(r.has("grad_boundary.plt")) << tail;
  }
  EXPECT_FALSE(plain.has("grad_domain.plt"));

  RunResult g[2];
  for (int i = 0; i < 2; ++i) {
    const std::filesystem::path dir = fresh_dir(std::string("grad-threads") + std::to_string(i));
    std::ofstream(dir / "input.fmm") << fmm_text << "0 0 1\n";
    std::ofstream(dir / "input.dat") << dat;
    g[i] = run_in(dir, i == 0 ? 1 : 4);
    ASSERT_EQ(g[i].status, 0) << g[i].console;
  }
  for (const char* f : results) EXPECT_EQ(g[0].file(f), plain.file(f)) << f;
  std::vector<std::string> out = lines_of(without_cpu_line(plain.file("output.dat")));
  const auto echo = std::find(out.begin(), out.end(), "  Tolerance for convergence          =   0.100D-09");
  ASSERT_NE(echo, out.end());
  out.insert(echo + 1, "  Gradients written (igrad)          =           1");
  EXPECT_EQ(lines_of(without_cpu_line(g[0].file("output.dat"))), out);
  for (const char* f : {"grad_domain.plt", "grad_boundary.plt"}) {
    EXPECT_EQ(g[0].file(f), g[1].file(f)) << f;
    EXPECT_FALSE(g[0].file(f).empty()) << f;
  }
  EXPECT_EQ(lines_of(g[0].file("grad_boundary.plt")).size(), 2400u);
  EXPECT_EQ(lines_of(g[0].file("grad_domain.plt"))[0].size(), 73u);
}

// A field point on the boundary is named once (by the potential) and fails the run; the
// gradient files are written all the same.
TEST(ProgramGradients, PointOnTheBoundaryIsNamedOnce) {
  std::vector<double> xyf = {0.1, 0.1, 1.0, 0.0};
  const RunResult r = run_text(fmm_text + "0 0 1\n", model_text({ellipse_nodes(64, 1.0, 1.0, true)}, expcos,
                                                                 [](int) { return true; }, xyf),
                               "grad-on");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.console.find(" Field point           2 lies on the boundary: its potential is not defined"),
            std::string::npos)
      << r.console;
  EXPECT_EQ(r.console.find(" gradient is not defined"), std::string::npos) << r.console;
  EXPECT_EQ(lines_of(r.file("grad_domain.plt")).size(), 2u);
}

// At the degenerate scale (the potential prescribed on the unit circle) the run solves with
// ln(r/8); the kernel's constant changes the potential's representation and not its gradient.
TEST(ProgramGradients, TheDegenerateScaleLeavesTheGradient) {
  const std::vector<double> xyf = points_in(1.0, 1.0, 0.0, 0.9, 60);
  const RunResult r = run_text(fmm_text + "0 0 1\n", model_text({ellipse_nodes(800, 1.0, 1.0, true)}, expcos,
                                                                 [](int) { return true; }, xyf),
                               "grad-degenerate", 2);
  ASSERT_EQ(r.status, 0) << r.console;
  ASSERT_NE(r.console.find("solved with ln(r/8) in place of ln r"), std::string::npos) << r.console;
  const Errors err = errors_of(r, expcos);
  EXPECT_LT(err.domain, 1e-4);
  EXPECT_LT(err.boundary, 1e-3);
}
