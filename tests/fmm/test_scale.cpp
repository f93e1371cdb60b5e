// The product does not depend on the unit of length: the same model written at 1e-12, 1 and
// 1e12 keeps its error against the dense matrix at every order, a deep tree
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

// ||y_fmm - y|| / ||y|| for y = A x of one model and one pair of orders.
double product_error(const Boundary& bd, const Params& pr, const std::vector<double>& x, const std::vector<double>& y,
                     bool* finite = nullptr) {
  const Case cs(bd, pr);
  const std::vector<double> yf = cs.to_elem(cs.product(cs.to_tree(x)));
  if (finite) *finite = all_finite(yf);
  return test::rel_diff(yf, y);
}

double product_error(const Reference& r, const Params& pr, bool* finite = nullptr) {
  return product_error(r.bd, pr, r.xe, r.ye, finite);
}

// The relative error a product of this order reaches on these models at scale 1, with margin.
double order_bound(int p) {
  const std::map<int, double> b = {{10, 1e-5}, {20, 1e-9}, {30, 1e-12}, {60, 1e-13}};
  return b.at(p);
}

// x of the model at scale s for which A x is the same vector at every scale: the potential
// columns (type 2) are scale-free, and a flux column (type 1) of an element of length L at scale
// 1 holds -s (int_G at scale 1 - L ln s / 2 pi). So the flux values of the vector at scale 1 are
// made of zero net flux, sum L x = 0, which cancels the ln s (zero_flux), and divided by s
// (at_scale).
std::vector<double> zero_flux(const Boundary& bd, std::vector<double> x1) {
  double lx = 0.0, ll = 0.0;
  std::vector<double> len(x1.size());
  for (std::size_t e = 0; e < x1.size(); ++e) {
    if (bd.bc[2 * e] != 1.0) continue;
    const auto a = static_cast<std::size_t>(bd.lnod[2 * e] - 1), b = static_cast<std::size_t>(bd.lnod[2 * e + 1] - 1);
    len[e] = std::hypot(bd.xyn[2 * b] - bd.xyn[2 * a], bd.xyn[2 * b + 1] - bd.xyn[2 * a + 1]);
    lx += len[e] * x1[e];
    ll += len[e] * len[e];
  }
  for (std::size_t e = 0; e < x1.size(); ++e) x1[e] -= lx / ll * len[e];
  return x1;
}

std::vector<double> at_scale(const Boundary& bd, std::vector<double> x1, double s) {
  for (std::size_t e = 0; e < x1.size(); ++e)
    if (bd.bc[2 * e] == 1.0) x1[e] /= s;
  return x1;
}

// At 1e-12, 1 and 1e12, on a star with mixed conditions:
// (a) the relative product error for a random vector stays below the order's bound at every
//     scale, and below 4 times its value at scale 1 (from above only: at 1e12 the ln s part of
//     the flux columns, the same in every row, swells the product and the relative error falls);
// (b) for a vector whose product is the same at every scale, the error is the same too: to four
//     digits where the truncation sets it (orders 10 and 20), where a factor of 1.5 either way
//     fails, so that a scale at which the product came out worse, or better (a tree that stops
//     dividing at some size, say, with less far field to truncate), fails. Near the rounding
//     floor (orders 30 and 60) the large logarithms of the scaled models leave a few 1e-14 more,
//     and the error is bounded from above only.
TEST(Scale, ProductErrorIsTheSameAtEveryUnitOfLength) {
  Boundary base = test::star(800);
  base.random_bc(5);
  const std::vector<double> scales = {1e-12, 1.0, 1e12};
  const std::vector<double> x1 = zero_flux(base, test::random_vector(static_cast<std::size_t>(base.n()), 13));
  std::vector<Reference> refs;
  std::vector<std::vector<double>> xs, ys;
  for (double s : scales) {
    refs.push_back(reference(scaled(base, s), 9));
    xs.push_back(at_scale(base, x1, s));
    ys.push_back(test::dense::apply(test::dense::matrix(refs.back().bd.xyn, base.lnod, base.bc, false), xs.back()));
  }
  // The premise of (b), on the dense matrices: the same product at every scale.
  for (std::size_t k = 0; k < scales.size(); ++k) EXPECT_LT(test::rel_diff(ys[k], ys[1]), 1e-13) << scales[k];

  std::printf("[ table ] star n=800, relative product error by order (rows) and scale (columns), for a random\n"
              "          vector and for one whose product is the same at every scale\n");
  for (int p : {10, 20, 30, 60}) {
    Params pr;
    pr.maxl = 10;
    pr.levmx = 10;
    pr.nexp = pr.nloc = p;
    std::vector<double> err(scales.size()), same(scales.size());
    for (std::size_t k = 0; k < scales.size(); ++k) {
      bool finite = false, finite_same = false;
      err[k] = product_error(refs[k], pr, &finite);
      same[k] = product_error(refs[k].bd, pr, xs[k], ys[k], &finite_same);
      EXPECT_TRUE(finite && finite_same) << "order " << p << " scale " << scales[k];
    }
    std::printf("  order %2d:  1e-12 %.3e   1 %.3e   1e12 %.3e   same product: %.3e %.3e %.3e\n", p, err[0], err[1],
                err[2], same[0], same[1], same[2]);
    for (std::size_t k = 0; k < scales.size(); ++k) {
      EXPECT_LT(err[k], order_bound(p)) << "order " << p << " scale " << scales[k];
      EXPECT_LT(err[k], 4.0 * err[1] + 3e-14) << "order " << p << " scale " << scales[k];
      if (p <= 20) {
        EXPECT_LT(same[k], 1.5 * same[1]) << "order " << p << " scale " << scales[k];
        EXPECT_GT(same[k], same[1] / 1.5) << "order " << p << " scale " << scales[k];
      } else {
        EXPECT_LT(same[k], 2.0 * same[1] + 6e-14) << "order " << p << " scale " << scales[k];
      }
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
