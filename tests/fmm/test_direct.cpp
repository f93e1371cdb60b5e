// Near-field integration of one cell pair against known values and the dense reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "case.hpp"
#include "dense.hpp"
#include "fmm/fmm.hpp"

namespace planebem {
namespace {

// A small model: element 1 runs from (-1, 0) to (1, 0) (length 2, normal (0, -1)); elements
// 2.. are tiny elements whose midpoints are the target points.
struct Pair {
  std::vector<double> xyn, xym, vnorm, bc;
  std::vector<int> lnod;

  explicit Pair(const std::vector<std::array<double, 2>>& targets, double type) {
    add({-1.0, 0.0}, {1.0, 0.0}, type);
    for (const auto& p : targets) add({p[0] - 1e-3, p[1]}, {p[0] + 1e-3, p[1]}, 2.0);
  }
  void add(std::array<double, 2> a, std::array<double, 2> b, double type) {
    const int k = static_cast<int>(xyn.size() / 2) + 1;
    xyn.insert(xyn.end(), {a[0], a[1], b[0], b[1]});
    lnod.insert(lnod.end(), {k, k + 1});
    xym.insert(xym.end(), {(a[0] + b[0]) * 0.5, (a[1] + b[1]) * 0.5});
    const double len = std::hypot(b[0] - a[0], b[1] - a[1]);
    vnorm.insert(vnorm.end(), {(b[1] - a[1]) / len, (a[0] - b[0]) / len});
    bc.insert(bc.end(), {type, 0.0});
  }
  ModelView model() {
    return {static_cast<int>(lnod.size() / 2), xym, xyn, lnod, vnorm, bc};
  }
};

TEST(Direct, ClosedFormsAtKnownPoints) {
  // Targets: the element's own midpoint, a point on its line outside it, a point on the normal's
  // side (below) and one on the other side (above).
  Pair pr({{3.0, 0.0}, {0.5, -0.7}, {0.5, 0.7}}, 1.0);
  const std::vector<int> targets = {1, 2, 3, 4};
  const std::vector<int> sources = {1};
  const std::vector<double> xs = {1.0};

  std::vector<double> g(4, 0.0);
  DIRECT(targets, sources, pr.model(), g, xs, 1, 2, {}, 1);
  pr.bc[0] = 2.0;
  std::vector<double> f(4, 0.0);
  DIRECT(targets, sources, pr.model(), f, xs, 1, 2, {}, 1);

  // Self term, L = 2: g = L (1 - ln(L/2)) / 2 pi = 1/pi, f = 1/2.
  EXPECT_NEAR(-g[0], 1.0 / std::numbers::pi, 1e-15);
  EXPECT_EQ(f[0], 0.5);
  // On the line outside the element: theta = 0, g = (s1 ln r1 - s2 ln r2 + L) / 2 pi with
  // s1 = -4, s2 = -2 seen from (3, 0), hence r1 = 4, r2 = 2.
  EXPECT_NEAR(-g[1], (-4.0 * std::log(4.0) + 2.0 * std::log(2.0) + 2.0) / (2.0 * std::numbers::pi), 1e-15);
  EXPECT_EQ(f[1], 0.0);
  // Off the line: both against the independent integrals; the side the normal points to
  // (y < 0) sees f >= 0, the other side f <= 0.
  const test::dense::Segment s{-1.0, 0.0, 1.0, 0.0};
  for (int j : {2, 3}) {
    const double px = pr.xym[2 * static_cast<std::size_t>(j)], py = pr.xym[2 * static_cast<std::size_t>(j) + 1];
    EXPECT_NEAR(-g[static_cast<std::size_t>(j)], test::dense::int_G(px, py, s), 1e-15);
    EXPECT_NEAR(f[static_cast<std::size_t>(j)], test::dense::int_F(px, py, s), 1e-15);
  }
  EXPECT_GT(f[2], 0.1);
  EXPECT_LT(f[3], -0.1);
}

// Block behaviour by (c1, c2, status, source type): written only for a self pair with status 1
// and a source of type 1 or 2; y is updated whenever the type is 1 or 2.
struct BlockCase {
  int c1, c2, status;
  double type;
  bool y_changes, block_written;
};

class DirectBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(DirectBlock, WritesOnlyWhatItShould) {
  const BlockCase c = GetParam();
  Pair pr({{0.5, -0.7}}, c.type);
  // Source list = target list, as for a self pair.
  const std::vector<int> list = {1, 2};
  const std::vector<double> xs = {1.5, 0.0};
  std::vector<double> y = {0.25, 0.25};
  std::vector<double> block(4, -7.0);
  pr.bc[2] = c.type;  // element 2 has the same type
  DIRECT(list, list, pr.model(), y, xs, c.c1, c.c2, block, c.status);

  EXPECT_EQ(y[0] != 0.25, c.y_changes);
  if (c.block_written) {
    // Entry (j, i) at i nt + j is A(target j, source i) of the dense reference.
    const std::vector<double> a = test::dense::matrix(pr.xyn, pr.lnod, pr.bc, false);
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j) EXPECT_NEAR(block[i * 2 + j], a[j * 2 + i], 1e-15) << j << "," << i;
  } else {
    for (double v : block) EXPECT_EQ(v, -7.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectBlock,
                         ::testing::Values(BlockCase{3, 3, 1, 1.0, true, true},   // open self block
                                           BlockCase{3, 3, 1, 2.0, true, true},
                                           BlockCase{3, 3, 2, 2.0, true, false},  // factorised: kept
                                           BlockCase{3, 4, 1, 1.0, true, false},  // other cell pair
                                           BlockCase{3, 3, 1, 3.0, false, false}  // unknown type
                                           ));

// A run of targets longer than one gathered chunk, in an order unrelated to the element
// numbers: the block is the dense matrix on the list, and y gains the dense product.
TEST(Direct, LongRunsEqualTheDenseBlock) {
  test::Boundary bd = test::star(700);
  bd.random_bc(3);
  const test::Case cs(bd, test::Params{});
  const auto n = static_cast<std::size_t>(bd.n());
  std::vector<int> list(n);
  for (std::size_t j = 0; j < n; ++j) list[j] = static_cast<int>((j * 263) % n) + 1;
  const std::vector<double> xs = test::random_vector(n, 4);
  std::vector<double> y(n, 0.5), block(n * n, -7.0);
  DIRECT(list, list, cs.model(), y, xs, 5, 5, block, 1);

  const std::vector<double> a = test::dense::matrix(bd.xyn, bd.lnod, bd.bc, false);
  const auto at = [&](std::size_t j, std::size_t i) {
    return a[static_cast<std::size_t>(list[j] - 1) * n + static_cast<std::size_t>(list[i] - 1)];
  };
  double worst_block = 0.0, worst_y = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    double want = 0.5, scale = 0.5;
    for (std::size_t i = 0; i < n; ++i) {
      worst_block = std::max(worst_block, std::fabs(block[i * n + j] - at(j, i)));
      want += at(j, i) * xs[i];
      scale += std::fabs(at(j, i) * xs[i]);
    }
    worst_y = std::max(worst_y, std::fabs(y[j] - want) / scale);
  }
  EXPECT_LT(worst_block, 1e-14);
  EXPECT_LT(worst_y, 1e-14);
}

TEST(Direct, EmptyListsDoNothing) {
  Pair pr({{0.5, -0.7}}, 1.0);
  const std::vector<int> list = {1, 2};
  std::vector<double> y = {0.25, 0.25};
  std::vector<double> block(4, -7.0);
  DIRECT(list, {}, pr.model(), y, {}, 1, 1, block, 1);
  EXPECT_EQ(y[0], 0.25);
  EXPECT_EQ(block[0], -7.0);
  const std::vector<double> xs = {1.0, 1.0};
  DIRECT({}, list, pr.model(), std::span<double>{}, xs, 1, 2, {}, 1);
}

}  // namespace
}  // namespace planebem
