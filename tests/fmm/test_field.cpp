// Interior potential: a known harmonic function, the dense reference sum and the plot file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "case.hpp"
#include "dense.hpp"
#include "harmonic.hpp"
#include "fmm/fmm.hpp"

namespace planebem {
namespace {

using test::Boundary;

// u = x^2 - y^2 + 2x + 0.5 y, harmonic in the whole plane.
double u_exact(double x, double y) { return x * x - y * y + 2.0 * x + 0.5 * y; }
const test::Harmonic quadratic{"x^2 - y^2 + 2x + 0.5 y", u_exact, [](double x, double y, double& gx, double& gy) {
                                 gx = 2.0 * x + 2.0;
                                 gy = -2.0 * y + 0.5;
                               }};

// Interior points of the circle of radius 1 about (0.3, -0.2), at most 0.7 from its centre.
std::vector<double> interior_points(int nf) { return test::disc_points(nf, 0.3, -0.2, 0.7); }

TEST(DomainField, ReproducesAHarmonicFunction) {
  const int nf = 50;
  const std::vector<double> xyf = interior_points(nf);
  double err[2] = {0, 0};
  int i = 0;
  for (int n : {300, 600}) {
    Boundary bd = test::circle(n);
    const std::vector<double> sol = test::harmonic_data(bd, quadratic);
    test::Params p;
    p.nfield = nf;
    const test::Case cs(bd, p);
    std::vector<double> phif(nf, 9.0);
    std::ostringstream plt;
    DOMAIN_FIELD(nf, xyf, phif, cs.model(), sol, plt, Frame{});
    for (std::size_t j = 0; j < static_cast<std::size_t>(nf); ++j)
      err[i] = std::max(err[i], std::fabs(phif[j] - u_exact(xyf[2 * j], xyf[2 * j + 1])));
    ++i;
  }
  EXPECT_LT(err[0], 1e-3);
  EXPECT_LT(err[1], 0.3 * err[0]);  // second order in the element size
}

TEST(DomainField, EqualsTheDenseSum) {
  Boundary bd = test::two_curves(700);
  bd.random_bc(3);
  const std::vector<double> sol = test::random_vector(700, 4);
  // Points inside, outside and on the extension of element lines.
  std::vector<double> xyf = test::random_vector(400, 9);
  for (double& v : xyf) v *= 2.5;
  test::Params p;
  p.nfield = 200;
  const test::Case cs(bd, p);
  std::vector<double> phif(200);
  std::ostringstream plt;
  DOMAIN_FIELD(200, xyf, phif, cs.model(), sol, plt, Frame{});
  const std::vector<double> ref = test::dense::field(xyf, bd.xyn, bd.lnod, bd.bc, sol);
  for (std::size_t j = 0; j < 200; ++j) EXPECT_NEAR(phif[j], ref[j], 1e-13 * (1.0 + std::fabs(ref[j])));
}

TEST(DomainField, PlotFileLines) {
  Boundary bd = test::circle(64);
  const std::vector<double> sol = test::harmonic_data(bd, quadratic);
  test::Params p;
  p.nfield = 3;
  const test::Case cs(bd, p);
  const std::vector<double> xyf = {0.3, -0.2, -1.25e-3, 0.1, 0.5, 0.4};
  std::vector<double> phif(3);
  std::ostringstream plt;
  DOMAIN_FIELD(3, xyf, phif, cs.model(), sol, plt, Frame{});
  std::istringstream in(plt.str());
  std::string line;
  int j = 0;
  while (std::getline(in, line)) {
    ASSERT_LT(j, 3);
    ASSERT_EQ(line.size(), 37u) << line;
    EXPECT_EQ(line[0], ' ');
    EXPECT_NEAR(std::strtod(line.substr(1, 18).c_str(), nullptr), xyf[2 * static_cast<std::size_t>(j)], 5e-8 * std::fabs(xyf[2 * static_cast<std::size_t>(j)]));
    EXPECT_NEAR(std::strtod(line.substr(19).c_str(), nullptr), phif[static_cast<std::size_t>(j)],
                5e-8 * std::fabs(phif[static_cast<std::size_t>(j)]));
    ++j;
  }
  EXPECT_EQ(j, 3);
  const std::string text = plt.str();
  EXPECT_EQ(text.substr(0, 19), "     0.30000000E+00");
  EXPECT_EQ(text.substr(38, 19), "    -0.12500000E-02");
}

// A point on a node or on an element has no value by the formula and is named; points near an
// element, or on the line of an element beyond its ends, are not. A non-finite value elsewhere
// is named as such. Both are the first such point, 1-based.
TEST(DomainField, NamesPointsOnTheBoundaryAndNonFiniteValues) {
  struct Row {
    const char* what;
    double offset;  // the whole model and its points moved by (offset, offset)
    std::vector<double> xyf;
    bool nan_in_solution;
    int on_boundary, nonfinite;
  };
  Boundary bd = test::circle(64);
  const std::vector<double> sol = test::harmonic_data(bd, quadratic);
  const auto node = [&](int k) { return std::vector<double>{bd.xyn[2 * k], bd.xyn[2 * k + 1]}; };
  const auto mid = [&](int k, double inward) {
    const double x = 0.5 * (bd.xyn[2 * k] + bd.xyn[2 * k + 2]), y = 0.5 * (bd.xyn[2 * k + 1] + bd.xyn[2 * k + 3]);
    return std::vector<double>{x + inward * (0.3 - x), y + inward * (-0.2 - y)};
  };
  const auto cat = [](std::initializer_list<std::vector<double>> parts) {
    std::vector<double> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  // The line of element 0 (nodes 0 and 1) beyond node 1, outside the circle.
  const std::vector<double> beyond = {2.0 * bd.xyn[2] - bd.xyn[0], 2.0 * bd.xyn[3] - bd.xyn[1]};
  const std::vector<double> inside = {0.3, -0.2};
  const std::vector<Row> rows = {
      {"node", 0.0, cat({inside, node(5), mid(10, 0.0)}), false, 2, 0},
      {"element", 0.0, cat({inside, inside, mid(10, 0.0), node(5)}), false, 3, 0},
      {"near and beyond", 0.0, cat({inside, mid(20, 1e-9), beyond}), false, 0, 0},
      {"non-finite", 0.0, cat({inside, mid(20, 0.1), node(7)}), true, 3, 1},
      {"far from the origin", 1e6, cat({inside, mid(12, 0.0)}), false, 2, 0},
  };
  for (const Row& r : rows) {
    Boundary b = bd;
    std::vector<double> xyf = r.xyf;
    for (double& v : b.xyn) v += r.offset;
    for (double& v : xyf) v += r.offset;
    const int nf = static_cast<int>(xyf.size() / 2);
    test::Params p;
    p.nfield = nf;
    const test::Case cs(b, p);
    std::vector<double> s = sol;
    if (r.nan_in_solution) s[3] = std::nan("");
    std::vector<double> phif(static_cast<std::size_t>(nf));
    std::ostringstream plt;
    const FieldStatus st = DOMAIN_FIELD(nf, xyf, phif, cs.model(), s, plt, Frame{});
    EXPECT_EQ(st.on_boundary, r.on_boundary) << r.what;
    EXPECT_EQ(st.nonfinite, r.nonfinite) << r.what;
    const std::string text = plt.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), nf) << r.what;
  }
}

TEST(DomainField, NoPointsWritesNothingAndNoElementsGivesZero) {
  Boundary bd = test::circle(16);
  bd.random_bc(1);
  const test::Case cs(bd, test::Params{});
  std::ostringstream plt;
  std::vector<double> phif;
  DOMAIN_FIELD(0, {}, phif, cs.model(), test::random_vector(16, 1), plt, Frame{});
  EXPECT_TRUE(plt.str().empty());

  const ModelView none{};
  const std::vector<double> xyf = {1.0, 2.0, -3.0, 4.0};
  std::vector<double> phi2 = {7.0, 7.0};
  DOMAIN_FIELD(2, xyf, phi2, none, {}, plt, Frame{});
  EXPECT_EQ(phi2[0], 0.0);
  EXPECT_EQ(phi2[1], 0.0);
  EXPECT_EQ(plt.str(), "     0.10000000E+01    0.00000000E+00\n    -0.30000000E+01    0.00000000E+00\n");
}

}  // namespace
}  // namespace planebem
