// Gradient of the solution: the exact element derivatives against differences of the potential
// and against a quadrature, harmonic gradients, the tree's gradient against the direct sum, the
// boundary gradient, threads and the plot lines.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "case.hpp"
#include "harmonic.hpp"
#include "fmm/fmm.hpp"

namespace planebem {
namespace {

using test::Boundary;
using test::disc_points;
using test::Harmonic;
using test::harmonic_data;

const Harmonic saddle{"x^2 - y^2", [](double x, double y) { return x * x - y * y; },
                      [](double x, double y, double& gx, double& gy) {
                        gx = 2.0 * x;
                        gy = -2.0 * y;
                      }};
const Harmonic expcos{"exp(x) cos(y)", [](double x, double y) { return std::exp(x) * std::cos(y); },
                      [](double x, double y, double& gx, double& gy) {
                        gx = std::exp(x) * std::cos(y);
                        gy = -std::exp(x) * std::sin(y);
                      }};

std::vector<double> potentials(const test::Case& cs, const std::vector<double>& xyf, const std::vector<double>& sol) {
  const int nf = static_cast<int>(xyf.size() / 2);
  std::vector<double> phi(static_cast<std::size_t>(nf));
  std::ostringstream sink;
  DOMAIN_FIELD(nf, xyf, phi, cs.model(), sol, sink, Frame{});
  return phi;
}

double max_abs(const std::vector<double>& v) {
  double m = 0.0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

// The derivatives of the closed forms against central differences of the potential's closed
// forms, inside, outside and near elements of two curves with random data of both types.
TEST(GradientDirect, IsTheDerivativeOfThePotential) {
  Boundary bd = test::two_curves(60);
  bd.random_bc(3);
  const std::vector<double> sol = test::random_vector(60, 4);
  std::vector<double> xyf = test::random_vector(80, 9);
  for (double& v : xyf) v *= 2.5;
  xyf.insert(xyf.end(), {-1.4, 0.999, 1.3, 0.4, 30.0, -20.0});
  test::Params p;
  const test::Case cs(bd, p);
  const int nf = static_cast<int>(xyf.size() / 2);
  std::vector<double> grad(xyf.size());
  const FieldStatus st = GRADIENT_DIRECT(nf, xyf, grad, cs.model(), sol);
  EXPECT_EQ(st.on_boundary, 0);
  EXPECT_EQ(st.nonfinite, 0);
  const double h = 1e-5;
  for (int c = 0; c < 2; ++c) {
    std::vector<double> plus = xyf, minus = xyf;
    for (std::size_t j = 0; j < static_cast<std::size_t>(nf); ++j) {
      plus[2 * j + static_cast<std::size_t>(c)] += h;
      minus[2 * j + static_cast<std::size_t>(c)] -= h;
    }
    const std::vector<double> up = potentials(cs, plus, sol), um = potentials(cs, minus, sol);
    for (std::size_t j = 0; j < static_cast<std::size_t>(nf); ++j) {
      const double fd = (up[j] - um[j]) / (2.0 * h);
      EXPECT_NEAR(grad[2 * j + static_cast<std::size_t>(c)], fd, 1e-6 * (1.0 + std::fabs(fd))) << "point " << j;
    }
  }
}

// One element against Gauss-Legendre quadrature of the kernel's gradient, on many panels, at
// points off the element's line, beyond its end, near its middle and far away.
TEST(GradientDirect, OneElementAgainstQuadrature) {
  // The element and its reverse (the workspace holds as many nodes as elements), the reverse
  // carrying nothing.
  Boundary bd{"one", {0.2, -0.1, 1.1, 0.5}, {1, 2, 2, 1}, {}};
  const double x1 = 0.2, y1 = -0.1, x2 = 1.1, y2 = 0.5;
  const double len = std::hypot(x2 - x1, y2 - y1);
  const double tx = (x2 - x1) / len, ty = (y2 - y1) / len, nx = ty, ny = -tx;
  const std::vector<double> xyf = {0.3, 0.9, 2.0, 1.1, 0.65 - 1e-3 * nx, 0.2 - 1e-3 * ny, -50.0, 80.0, 0.0, 0.0};
  const double gl[4] = {-0.8611363115940526, -0.3399810435848563, 0.3399810435848563, 0.8611363115940526};
  const double gw[4] = {0.3478548451374538, 0.6521451548625461, 0.6521451548625461, 0.3478548451374538};
  for (const double type : {1.0, 2.0}) {
    bd.bc = {type, 0.0, 1.0, 0.0};
    const test::Case cs(bd, test::Params{});
    const std::vector<double> sol = {1.0, 0.0};  // unit flux (type 1) or unit potential (type 2)
    std::vector<double> grad(xyf.size());
    GRADIENT_DIRECT(5, xyf, grad, cs.model(), sol);
    for (std::size_t j = 0; j < 5; ++j) {
      const double px = xyf[2 * j], py = xyf[2 * j + 1];
      double qx = 0, qy = 0;
      const int panels = 20000;
      for (int k = 0; k < panels; ++k)
        for (int i = 0; i < 4; ++i) {
          const double s = len * (k + 0.5 + 0.5 * gl[i]) / panels, w = 0.5 * gw[i] * len / panels;
          const double dx = x1 + s * tx - px, dy = y1 + s * ty - py, r2 = dx * dx + dy * dy;
          if (type == 1.0) {
            // grad of (1/2 pi) ln(1/r) with respect to P: (Q - P) / r^2.
            qx += w * dx / r2;
            qy += w * dy / r2;
          } else {
            // grad of (1/2 pi) (Q - P).n / r^2.
            const double hn = dx * nx + dy * ny;
            qx += w * (-nx / r2 + 2.0 * hn * dx / (r2 * r2));
            qy += w * (-ny / r2 + 2.0 * hn * dy / (r2 * r2));
          }
        }
      qx /= twopi;
      qy /= twopi;
      const double scale = std::hypot(qx, qy);
      EXPECT_NEAR(grad[2 * j], qx, 1e-9 * scale) << "type " << type << " point " << j;
      EXPECT_NEAR(grad[2 * j + 1], qy, 1e-9 * scale) << "type " << type << " point " << j;
    }
  }
}

// Exact harmonic gradients at points 0.1 and more inside a circle and an ellipse: small, and
// falling like the square of the element size.
TEST(GradientDirect, HarmonicGradientsConvergeAtSecondOrder) {
  struct Row {
    const Harmonic* h;
    bool ellipse;
  };
  for (const Row& r : {Row{&expcos, false}, Row{&saddle, true}, Row{&expcos, true}}) {
    double err[2] = {0, 0};
    int i = 0;
    for (int n : {200, 400}) {
      Boundary bd{"curve", {}, {}, {}};
      bd.add_chain(test::polar_chain(
          n, 0.3, -0.2,
          [&](double th) { return r.ellipse ? 1.0 / std::sqrt(std::pow(std::cos(th), 2) + std::pow(2.0 * std::sin(th), 2)) : 1.0; },
          test::uniform_param));
      const std::vector<double> sol = harmonic_data(bd, *r.h);
      const test::Case cs(bd, test::Params{});
      // Inside the ellipse's minor half-axis 0.5, at least 0.1 from the boundary.
      const std::vector<double> xyf = disc_points(40, 0.3, -0.2, 0.4);
      std::vector<double> grad(xyf.size());
      GRADIENT_DIRECT(40, xyf, grad, cs.model(), sol);
      for (std::size_t j = 0; j < 40; ++j) {
        double gx = 0, gy = 0;
        r.h->grad(xyf[2 * j], xyf[2 * j + 1], gx, gy);
        err[i] = std::max(err[i], std::hypot(grad[2 * j] - gx, grad[2 * j + 1] - gy) / std::hypot(gx, gy));
      }
      ++i;
    }
    EXPECT_LT(err[0], 2e-3) << r.h->name << (r.ellipse ? " ellipse" : " circle");
    EXPECT_LT(err[1], 0.3 * err[0]) << r.h->name << (r.ellipse ? " ellipse" : " circle");
  }
}

// ln r on an annulus (outer chain counter-clockwise, inner clockwise): u = ln r about the centre,
// the potential prescribed outside and the flux inside.
TEST(GradientDirect, LogOnAnAnnulus) {
  const double cx = 0.1, cy = 0.05;
  const Harmonic logr{"ln r", [=](double x, double y) { return 0.5 * std::log((x - cx) * (x - cx) + (y - cy) * (y - cy)); },
                      [=](double x, double y, double& gx, double& gy) {
                        const double r2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
                        gx = (x - cx) / r2;
                        gy = (y - cy) / r2;
                      }};
  double err[2] = {0, 0};
  int i = 0;
  for (int n : {160, 320}) {
    Boundary bd{"annulus", {}, {}, {}};
    bd.add_chain(test::polar_chain(n, cx, cy, [](double) { return 1.0; }, test::uniform_param));
    std::vector<double> inner = test::polar_chain(n / 2, cx, cy, [](double) { return 0.4; }, test::uniform_param);
    std::vector<double> rev;
    for (std::size_t k = inner.size() / 2; k-- > 0;) rev.insert(rev.end(), {inner[2 * k], inner[2 * k + 1]});
    bd.add_chain(rev);
    std::vector<double> sol = harmonic_data(bd, logr);
    for (std::size_t e = 0; e < sol.size(); ++e) {
      const double type = e < static_cast<std::size_t>(n) ? 1.0 : 2.0;
      if (bd.bc[2 * e] != type) {
        std::swap(bd.bc[2 * e + 1], sol[e]);
        bd.bc[2 * e] = type;
      }
    }
    const test::Case cs(bd, test::Params{});
    std::vector<double> xyf;
    for (int j = 0; j < 30; ++j) {
      const double r = 0.5 + 0.4 * j / 29.0, th = 2.4 * j;
      xyf.insert(xyf.end(), {cx + r * std::cos(th), cy + r * std::sin(th)});
    }
    std::vector<double> grad(xyf.size());
    GRADIENT_DIRECT(30, xyf, grad, cs.model(), sol);
    for (std::size_t j = 0; j < 30; ++j) {
      double gx = 0, gy = 0;
      logr.grad(xyf[2 * j], xyf[2 * j + 1], gx, gy);
      err[i] = std::max(err[i], std::hypot(grad[2 * j] - gx, grad[2 * j + 1] - gy) / std::hypot(gx, gy));
    }
    ++i;
  }
  EXPECT_LT(err[0], 5e-3);
  EXPECT_LT(err[1], 0.3 * err[0]);
}

// The tree's gradient against the direct sum: points inside and outside the curves, near them,
// in empty parts of the tree and outside its square, on a uniform and a clustered boundary. The
// largest difference, relative to the largest gradient, falls with the order of the expansions
// as the product's error does.
TEST(GradientField, EqualsTheDirectSum) {
  struct Row {
    Boundary bd;
    int maxl;
  };
  const std::vector<Row> rows = {{test::two_curves(3000), 20}, {test::clustered(2000), 10}, {test::star(1500), 30}};
  for (const Row& r : rows) {
    Boundary bd = r.bd;
    bd.random_bc(11);
    const std::vector<double> sol = test::random_vector(static_cast<std::size_t>(bd.n()), 12);
    std::vector<double> xyf = test::random_vector(1200, 13);
    for (double& v : xyf) v *= 2.6;
    xyf.insert(xyf.end(), {40.0, -3.0, 0.0, 0.0, -1.4, 0.95, 1.3, 0.4});
    const int nf = static_cast<int>(xyf.size() / 2);
    std::vector<double> ref(xyf.size()), fast(xyf.size());
    std::map<int, double> err;
    for (int p : {10, 20, 30}) {
      test::Params prm;
      prm.maxl = r.maxl;
      prm.nexp = prm.nloc = p;
      const test::Case cs(bd, prm);
      ASSERT_GE(cs.counts().nlev, 3) << bd.name;
      if (p == 10) GRADIENT_DIRECT(nf, xyf, ref, cs.model(), sol);
      const FieldStatus st = GRADIENT_FIELD(nf, xyf, fast, cs.model(), cs.tree(), cs.expansions(), sol);
      EXPECT_EQ(st.on_boundary, 0) << bd.name;
      EXPECT_EQ(st.nonfinite, 0) << bd.name;
      double worst = 0.0;
      for (std::size_t j = 0; j < static_cast<std::size_t>(nf); ++j)
        worst = std::max(worst, std::hypot(fast[2 * j] - ref[2 * j], fast[2 * j + 1] - ref[2 * j + 1]));
      err[p] = worst / max_abs(ref);
      // The types are as read afterwards.
      for (std::size_t e = 0; e < static_cast<std::size_t>(bd.n()); ++e)
        ASSERT_EQ(cs.model().bc[2 * e], bd.bc[2 * e]);
    }
    std::cout << "[ table ] " << bd.name;
    for (const auto& [p, e] : err) std::cout << "  " << p << ": " << e;
    std::cout << '\n';
    EXPECT_LT(err[20], 0.05 * err[10]) << bd.name;
    EXPECT_LT(err[30], 0.05 * err[20]) << bd.name;
    EXPECT_LT(err[30], 1e-8) << bd.name;
  }
}

// 1 and 4 threads give the same bits, for both gradients at the points and along the boundary.
TEST(GradientField, SameBitsAtAnyThreadCount) {
  Boundary bd = test::two_curves(6000);
  bd.random_bc(21);
  const std::vector<double> sol = test::random_vector(6000, 22);
  std::vector<double> xyf = test::random_vector(4000, 23);
  for (double& v : xyf) v *= 2.6;
  const test::Case cs(bd, test::Params{});
  std::vector<double> runs[2][3];
  const int threads[2] = {1, 4};
  const int saved = omp_get_max_threads();
  for (int i = 0; i < 2; ++i) {
    omp_set_num_threads(threads[i]);
    runs[i][0].resize(xyf.size());
    runs[i][1].resize(xyf.size());
    runs[i][2].resize(2 * 6000);
    GRADIENT_FIELD(2000, xyf, runs[i][0], cs.model(), cs.tree(), cs.expansions(), sol);
    GRADIENT_DIRECT(2000, xyf, runs[i][1], cs.model(), sol);
    BOUNDARY_GRADIENT(cs.model(), sol, runs[i][2]);
  }
  omp_set_num_threads(saved);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(runs[0][k], runs[1][k]) << k;
}

// Points on an element or a node are named, not computed into silence; a non-finite solution is
// named as such; both the first such point, by both routines.
TEST(GradientField, NamesPointsOnTheBoundaryAndNonFiniteValues) {
  Boundary bd = test::circle(3000);
  std::vector<double> sol = harmonic_data(bd, saddle);
  const test::Case cs(bd, test::Params{});
  const double mx = 0.5 * (bd.xyn[20] + bd.xyn[22]), my = 0.5 * (bd.xyn[21] + bd.xyn[23]);
  const std::vector<double> xyf = {0.3, -0.2, 0.5, 0.1, mx, my, bd.xyn[40], bd.xyn[41], 0.2, 0.2};
  std::vector<double> grad(xyf.size());
  for (bool fast : {false, true}) {
    FieldStatus st = fast ? GRADIENT_FIELD(5, xyf, grad, cs.model(), cs.tree(), cs.expansions(), sol)
                          : GRADIENT_DIRECT(5, xyf, grad, cs.model(), sol);
    EXPECT_EQ(st.on_boundary, 3) << fast;
    EXPECT_EQ(st.nonfinite, 0) << fast;
    std::vector<double> bad = sol;
    bad[1500] = std::nan("");
    st = fast ? GRADIENT_FIELD(5, xyf, grad, cs.model(), cs.tree(), cs.expansions(), bad)
              : GRADIENT_DIRECT(5, xyf, grad, cs.model(), bad);
    EXPECT_EQ(st.on_boundary, 3) << fast;
    EXPECT_EQ(st.nonfinite, 1) << fast;
  }
}

// Along smooth chains of one type the boundary gradient converges at second order (a circle
// with uniform spacing and the flux prescribed, an ellipse with non-uniform spacing and the
// potential prescribed); a linear function is exact on a square,
// corners and changes of type included, which only one-sided stencils there give.
TEST(BoundaryGradient, SecondOrderOnSmoothChainsAndExactForLinearFunctions) {
  for (const bool ellipse : {false, true}) {
    double err[2] = {0, 0};
    int i = 0;
    for (int n : {100, 200}) {
      Boundary bd{"curve", {}, {}, {}};
      bd.add_chain(test::polar_chain(
          n, 0.3, -0.2, [&](double th) { return ellipse ? 1.0 / std::sqrt(std::pow(std::cos(th), 2) + std::pow(2.0 * std::sin(th), 2)) : 1.0; },
          [&](double s) { return ellipse ? s + 0.05 * std::sin(2.0 * std::numbers::pi * s) : s; }));
      const std::vector<double> sol = harmonic_data(bd, expcos, ellipse ? 1.0 : 2.0);
      const test::Case cs(bd, test::Params{});
      std::vector<double> grad(2 * static_cast<std::size_t>(n));
      BOUNDARY_GRADIENT(cs.model(), sol, grad);
      const ModelView m = cs.model();
      for (std::size_t e = 0; e < static_cast<std::size_t>(n); ++e) {
        double gx = 0, gy = 0;
        expcos.grad(m.xym[2 * e], m.xym[2 * e + 1], gx, gy);
        err[i] = std::max(err[i], std::hypot(grad[2 * e] - gx, grad[2 * e + 1] - gy));
      }
      ++i;
    }
    EXPECT_LT(err[0], ellipse ? 0.2 : 0.02) << ellipse;
    EXPECT_LT(err[1], 0.3 * err[0]) << ellipse;
  }
  const Harmonic linear{"2x + 3y", [](double x, double y) { return 2.0 * x + 3.0 * y; },
                        [](double, double, double& gx, double& gy) {
                          gx = 2.0;
                          gy = 3.0;
                        }};
  Boundary sq = test::square(5);
  const std::vector<double> sol = harmonic_data(sq, linear);
  const test::Case cs(sq, test::Params{});
  std::vector<double> grad(2 * static_cast<std::size_t>(sq.n()));
  BOUNDARY_GRADIENT(cs.model(), sol, grad);
  for (std::size_t e = 0; e < static_cast<std::size_t>(sq.n()); ++e) {
    EXPECT_NEAR(grad[2 * e], 2.0, 1e-12) << e;
    EXPECT_NEAR(grad[2 * e + 1], 3.0, 1e-12) << e;
  }
}

TEST(Gradient, PlotFileLines) {
  std::ostringstream dom, bnd;
  const std::vector<double> xyf = {0.25, -1.5, 3.0, 4.0};
  const std::vector<double> grad = {1.0, -2.5e-3, 0.0, 1e120};
  write_gradient_lines(2, xyf, grad, dom, Frame{1.0, 2.0});
  EXPECT_EQ(dom.str(),
            "     0.12500000E+01    0.50000000E+00    0.10000000E+01   -0.25000000E-02\n"
            "     0.40000000E+01    0.60000000E+01    0.00000000E+00    0.10000000+121\n");
  write_boundary_gradient_lines(2, grad, bnd);
  std::istringstream in(bnd.str());
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.substr(0, 13), "            1");
  std::istringstream fields(line);
  int e = 0;
  double gx = 0, gy = 0;
  fields >> e >> gx >> gy;
  EXPECT_EQ(e, 1);
  EXPECT_EQ(gx, 1.0);
  EXPECT_EQ(gy, -2.5e-3);
}

}  // namespace
}  // namespace planebem
