// The kernel ln(r/R), R = 2^e: solving with it is solving the model scaled by 1/R (exactly, for a
// power of two), where every single-layer column is 1/R of the kernel's and every flux R times
// the model's. So the product, the leaf blocks, MATRIX_BLOCK, POINT_BLOCK, the right-hand side
// and the interior field with the kernel are checked against the dense closed-form matrix of the
// scaled model, which knows nothing of the kernel. The logarithmic capacity of polygons against
// known values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "case.hpp"
#include "dense.hpp"
#include "fmm/fmm.hpp"

namespace planebem {
namespace {

using test::Boundary;
using test::Case;

// The model scaled by 2^-e.
Boundary scaled_down(Boundary b, int e) {
  for (double& v : b.xyn) v = std::ldexp(v, -e);
  return b;
}

// Row-major A of the scaled model with the single-layer columns multiplied by R: the matrix of
// the kernel ln(r/R) on the model itself.
std::vector<double> kernel_matrix(const Boundary& bd, int e) {
  const Boundary s = scaled_down(bd, e);
  std::vector<double> a = test::dense::matrix(s.xyn, s.lnod, s.bc, false);
  const auto n = static_cast<std::size_t>(bd.n());
  for (std::size_t o = 0; o < n; ++o)
    for (std::size_t j = 0; j < n; ++j)
      if (bd.bc[2 * j] == 1.0) a[o * n + j] = std::ldexp(a[o * n + j], e);
  return a;
}

// A circle of radius 1 (capacity 1, the degenerate scale of ln r) with random types and values.
Boundary degenerate_circle(int n) {
  Boundary bd = test::circle(n, 1.0);
  bd.random_bc(3);
  return bd;
}

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double a : v) m = std::max(m, std::fabs(a));
  return m;
}

// The product through the solver's callback, and the leaf blocks it writes, for R = 8 and 1/4.
TEST(LogScale, ProductAndLeafBlocksAreThoseOfTheScaledModel) {
  const Boundary bd = degenerate_circle(1200);
  const auto n = static_cast<std::size_t>(bd.n());
  const std::vector<double> x = test::random_vector(n, 4);
  test::Params pr;
  pr.nexp = pr.nloc = 30;
  for (const int e : {3, -2}) {
    const std::vector<double> a = kernel_matrix(bd, e);
    const Case cs(bd, pr);
    std::vector<double> y(n);
    FMM_MATVEC_SCALED(cs.n(), cs.to_tree(x), y, cs.pass(), LogScale{e});
    const double err = test::rel_diff(cs.to_elem(y), test::dense::apply(a, x));
    std::printf("e %2d: product error %.2e\n", e, err);
    EXPECT_LT(err, 1e-12) << "e " << e;

    // Every open leaf block holds the kernel's entries, A(target, source) in tree order.
    const LeafTable leaves = cs.blocks().leaves();
    double worst = 0.0;
    for (int k = 1; k <= leaves.count(); ++k) {
      const int c = leaves.cell(k);
      const std::span<const int> el = cs.tree().elements(c);
      const std::size_t nb = el.size();
      const std::span<const double> blk = cs.blocks().block(k, nb);
      for (std::size_t i = 0; i < nb; ++i)
        for (std::size_t j = 0; j < nb; ++j) {
          const double ref = a[static_cast<std::size_t>(el[j] - 1) * n + static_cast<std::size_t>(el[i] - 1)];
          worst = std::max(worst, std::fabs(blk[i * nb + j] - ref));
        }
    }
    EXPECT_LT(worst, 1e-14 * max_abs(a)) << "e " << e;
  }
}

// MATRIX_BLOCK at collocation points and POINT_BLOCK at other points, with the model's kernel.
TEST(LogScale, MatrixAndPointBlocksAreThoseOfTheScaledModel) {
  const Boundary bd = degenerate_circle(300);
  const auto n = static_cast<std::size_t>(bd.n());
  const int e = 3;
  const std::vector<double> a = kernel_matrix(bd, e);
  const Case cs(bd, test::Params{});
  ModelView m = cs.model();
  m.scale = LogScale{e};
  std::vector<int> all(n);
  for (std::size_t j = 0; j < n; ++j) all[j] = static_cast<int>(j) + 1;
  std::vector<double> blk(n * n);
  MATRIX_BLOCK(all, all, m, blk, static_cast<int>(n));
  double worst = 0.0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(blk[j * n + i] - a[i * n + j]));
  EXPECT_LT(worst, 1e-14 * max_abs(a));

  // Points on a circle of radius 1.5 and at the centre: the scaled model's integrals times R
  // for the single layer.
  std::vector<double> xy = {0.3, -0.2};
  for (int k = 0; k < 20; ++k) xy.insert(xy.end(), {0.3 + 1.5 * std::cos(0.3 * k), -0.2 + 1.5 * std::sin(0.3 * k)});
  const std::size_t np = xy.size() / 2;
  std::vector<double> pts(np * n);
  POINT_BLOCK(xy, all, m, pts, static_cast<int>(np));
  const Boundary s = scaled_down(bd, e);
  worst = 0.0;
  double big = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const test::dense::Segment seg = test::dense::segment(s.xyn, s.lnod, j);
    for (std::size_t i = 0; i < np; ++i) {
      const double px = std::ldexp(xy[2 * i], -e), py = std::ldexp(xy[2 * i + 1], -e);
      const double ref = bd.bc[2 * j] == 1.0 ? -std::ldexp(test::dense::int_G(px, py, seg), e)
                                              : test::dense::int_F(px, py, seg);
      worst = std::max(worst, std::fabs(pts[j * np + i] - ref));
      big = std::max(big, std::fabs(ref));
    }
  }
  EXPECT_LT(worst, 1e-13 * big);
}

// b = -A' z with the kernel: the scaled model's right-hand side once its prescribed fluxes are
// R times the model's; the interior potential: the scaled model's from the solution with its
// fluxes R times (known and solved).
TEST(LogScale, RightHandSideAndFieldAreThoseOfTheScaledModel) {
  const Boundary bd = degenerate_circle(1500);
  const auto n = static_cast<std::size_t>(bd.n());
  const int e = 3;
  Boundary s = scaled_down(bd, e);
  for (std::size_t j = 0; j < n; ++j)
    if (bd.bc[2 * j] == 2.0) s.bc[2 * j + 1] = std::ldexp(bd.bc[2 * j + 1], e);
  const test::dense::System ref = test::dense::program_system(s.xyn, s.lnod, s.bc);

  const int nf = 40;
  test::Params pr;
  pr.nfield = nf;
  const Case cs(bd, pr);
  ModelView m = cs.model();
  m.scale = LogScale{e};
  std::vector<double> b(n), scratch(n);
  FORM_RHS(m, cs.tree(), cs.expansions(), cs.blocks(), b, scratch);
  const double err_b = test::rel_diff(cs.to_elem(b), ref.b);
  EXPECT_LT(err_b, 1e-10);

  const std::vector<double> sol = test::random_vector(n, 9);
  std::vector<double> sol_s = sol, xyf, xyf_s;
  for (std::size_t j = 0; j < n; ++j)
    if (bd.bc[2 * j] == 1.0) sol_s[j] = std::ldexp(sol[j], e);
  for (int k = 0; k < nf; ++k) {
    const double r = 0.9 * (k + 0.5) / nf, t = 2.4 * k;
    xyf.insert(xyf.end(), {0.3 + r * std::cos(t), -0.2 + r * std::sin(t)});
    xyf_s.insert(xyf_s.end(), {std::ldexp(xyf[xyf.size() - 2], -e), std::ldexp(xyf.back(), -e)});
  }
  std::vector<double> phif(static_cast<std::size_t>(nf));
  std::ostringstream plt;
  const FieldStatus st = DOMAIN_FIELD(nf, xyf, phif, m, sol, plt, Frame{});
  EXPECT_EQ(st.on_boundary, 0);
  EXPECT_EQ(st.nonfinite, 0);
  const std::vector<double> phi_ref = test::dense::field(xyf_s, s.xyn, s.lnod, s.bc, sol_s);
  const double err_f = test::rel_diff(phif, phi_ref);
  std::printf("right-hand side error %.2e, field error %.2e\n", err_b, err_f);
  EXPECT_LT(err_f, 1e-12);
}

// Capacities known in closed form: a circle of radius rho has rho, an ellipse (a + b) / 2, a
// square of side s 0.5901702995 s (Gamma(1/4)^2 / (4 pi^(3/2))). Constant elements on 256 sides
// give them to better than 1e-4 (the square, with its corners, to 5e-4); where the polygon lies does not
// matter. Fewer than three nodes or a side of zero length give no estimate.
TEST(PolygonCapacity, KnownCapacities) {
  const double pi = std::numbers::pi;
  const auto ellipse = [&](int n, double a, double b, double cx, double cy) {
    std::vector<double> xy;
    for (int k = 0; k < n; ++k) xy.insert(xy.end(), {cx + a * std::cos(2 * pi * k / n), cy + b * std::sin(2 * pi * k / n)});
    return xy;
  };
  const auto square = [](int m, double side) {
    std::vector<double> xy;
    for (int k = 0; k < m; ++k) xy.insert(xy.end(), {side * k / m, 0.0});
    for (int k = 0; k < m; ++k) xy.insert(xy.end(), {side, side * k / m});
    for (int k = 0; k < m; ++k) xy.insert(xy.end(), {side - side * k / m, side});
    for (int k = 0; k < m; ++k) xy.insert(xy.end(), {0.0, side - side * k / m});
    return xy;
  };
  struct Row {
    const char* what;
    std::vector<double> xy;
    double capacity, tol;
  };
  const std::vector<Row> rows = {
      {"circle, radius 1", ellipse(256, 1.0, 1.0, 0.0, 0.0), 1.0, 1e-4},
      {"circle, radius 0.01, far off", ellipse(256, 0.01, 0.01, 1e3, -2e3), 0.01, 1e-4},
      {"ellipse 1.6 x 0.4", ellipse(256, 1.6, 0.4, 0.0, 0.0), 1.0, 1e-4},
      {"ellipse 1.6 x 0.4, clockwise", [&] {
         std::vector<double> xy = ellipse(256, 1.6, 0.4, 0.0, 0.0), r;
         for (std::size_t k = xy.size() / 2; k-- > 0;) r.insert(r.end(), {xy[2 * k], xy[2 * k + 1]});
         return r;
       }(), 1.0, 1e-4},
      {"square, side 1.6944", square(64, 1.0 / 0.5901702995), 1.0, 5e-4},
      {"square, side 3", square(64, 3.0), 3.0 * 0.5901702995, 5e-4},
  };
  for (const Row& r : rows) {
    const double c = POLYGON_CAPACITY(r.xy);
    std::printf("%-30s capacity %.6f (exact %.6f)\n", r.what, c, r.capacity);
    EXPECT_NEAR(c / r.capacity, 1.0, r.tol) << r.what;
  }
  EXPECT_EQ(POLYGON_CAPACITY(std::vector<double>{0, 0, 1, 0}), 0.0);
  EXPECT_EQ(POLYGON_CAPACITY(std::vector<double>{0, 0, 1, 0, 1, 0, 0, 1}), 0.0);
}

}  // namespace
}  // namespace planebem
