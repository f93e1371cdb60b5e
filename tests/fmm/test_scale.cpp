// The product does not depend on the unit of length: the same model written at 1e-12, 1 and
// 1e12 keeps the same relative error against the dense matrix at every order, a deep tree
// around a tiny feature stays finite and accurate at high order, and unequal orders of the
// moments and the local expansions are each used where they belong.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <numbers>
#include <map>
#include <vector>

#include "case.hpp"
#include "dense.hpp"
#include "fmm/fmm.hpp"

namespace planebem {
namespace {

using test::Boundary;
using test::Case;
using test::Params;

Boundary scaled(Boundary b, double s) {
  for (double& v : b.xyn) v *= s;
  return b;
}

bool all_finite(const std::vector<double>& v) {
  for (double a : v)
    if (!std::isfinite(a)) return false;
  return true;
}

// A model with a random vector and its dense product A x.
struct Reference {
  Boundary bd;
  std::vector<double> xe, ye;
};

Reference reference(const Boundary& bd, std::uint32_t seed) {
  Reference r{bd, test::random_vector(static_cast<std::size_t>(bd.n()), seed), {}};
  r.ye = test::dense::apply(test::dense::matrix(bd.xyn, bd.lnod, bd.bc, false), r.xe);
  return r;
}

// ||y_fmm - A x|| / ||A x|| of one model and one pair of orders.
double product_error(const Reference& r, const Params& pr, bool* finite = nullptr) {
  const Case cs(r.bd, pr);
  const std::vector<double> y = cs.to_elem(cs.product(cs.to_tree(r.xe)));
  if (finite) *finite = all_finite(y);
  return test::rel_diff(y, r.ye);
}

// The relative error a product of this order reaches on these models at scale 1, with margin.
double order_bound(int p) {
  const std::map<int, double> b = {{10, 1e-5}, {20, 1e-9}, {30, 1e-12}, {60, 1e-13}};
  return b.at(p);
}

TEST(Scale, ProductErrorIsTheSameAtEveryUnitOfLength) {
  Boundary base = test::star(800);
  base.random_bc(5);
  std::printf("[ table ] star n=800, relative product error by order (rows) and scale (columns)\n");
  for (int p : {10, 20, 30, 60}) {
    Params pr;
    pr.maxl = 10;
    pr.levmx = 10;
    pr.nexp = pr.nloc = p;
    std::map<double, double> err;
    for (double s : {1e-12, 1.0, 1e12}) {
      bool finite = false;
      err[s] = product_error(reference(scaled(base, s), 9), pr, &finite);
      EXPECT_TRUE(finite) << "order " << p << " scale " << s;
    }
    std::printf("  order %2d:  1e-12 %.3e   1 %.3e   1e12 %.3e\n", p, err[1e-12], err[1.0], err[1e12]);
    for (const auto& [s, e] : err) {
      EXPECT_LT(e, order_bound(p)) << "order " << p << " scale " << s;
      // Within rounding of the error at scale 1 (the entries themselves change with the scale
      // through the logarithm, so the figures are close, not equal; near the rounding floor the
      // large logarithms of the big model leave a few 1e-14).
      EXPECT_LT(e, 4.0 * err[1.0] + 3e-14) << "order " << p << " scale " << s;
    }
  }
}

// A unit circle whose nodes crowd geometrically towards theta = pi, down to a spacing of 1e-9:
// the tree goes to level 15 there.
Boundary tiny_feature(int nuniform) {
  std::vector<double> th;
  const double pi = std::numbers::pi;
  const double h = 2.0 * pi / nuniform;
  for (double d = 1e-9; d < h; d *= 1.25) th.push_back(d);
  std::vector<double> angles;
  for (int k = 0; k < nuniform; ++k) {
    const double t = k * h;
    if (std::fabs(t - pi) > h) angles.push_back(t);
  }
  for (auto it = th.rbegin(); it != th.rend(); ++it) angles.push_back(pi - *it);
  angles.push_back(pi);
  for (double d : th) angles.push_back(pi + d);
  std::sort(angles.begin(), angles.end());
  std::vector<double> pts;
  for (double t : angles) pts.insert(pts.end(), {std::cos(t), std::sin(t)});
  Boundary b{"tiny_feature", {}, {}, {}};
  b.add_chain(pts);
  return b;
}

TEST(Scale, FifteenLevelTreeAtOrderSixtyIsFiniteAndAccurate) {
  Boundary bd = tiny_feature(600);
  bd.random_bc(3);
  Params pr;
  pr.maxl = 4;
  pr.levmx = 15;
  pr.nexp = pr.nloc = 60;
  {
    const Case cs(bd, pr);
    ASSERT_EQ(cs.counts().nlev, 15);
  }
  bool finite = false;
  const double e = product_error(reference(bd, 4), pr, &finite);
  std::printf("[ table ] tiny feature n=%d, 15 levels, order 60: relative product error %.3e\n", bd.n(), e);
  EXPECT_TRUE(finite);
  EXPECT_LT(e, 1e-12);
}

// nexp and nloc differ: each is the order of its own expansion, against the dense matrix in both
// directions. The bounds sit between the errors of the two directions where they differ
// (moments of 20 and local expansions of 14 do better than the reverse), so that reading one
// order for the other fails as well as mixing up the column lengths does.
TEST(Scale, UnequalOrdersMatchTheDenseMatrix) {
  Boundary bd = test::star(3000);
  bd.random_bc(17);
  const Reference ref = reference(bd, 23);
  struct Orders {
    int nexp, nloc;
    double bound;
  };
  for (const Orders o : {Orders{20, 14, 1.5e-8}, Orders{14, 20, 4e-8}, Orders{30, 8, 3e-6}, Orders{8, 30, 8e-6}}) {
    Params pr;
    pr.maxl = 20;
    pr.levmx = 12;
    pr.nexp = o.nexp;
    pr.nloc = o.nloc;
    const double e = product_error(ref, pr);
    std::printf("[ table ] star n=3000 nexp=%d nloc=%d: relative product error %.3e\n", o.nexp, o.nloc, e);
    EXPECT_LT(e, o.bound) << o.nexp << " " << o.nloc;
  }
}

}  // namespace
}  // namespace planebem
