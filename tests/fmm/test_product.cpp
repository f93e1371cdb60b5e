// The fast multipole product against the dense reference matrix, its identities and its
// failure, on boundaries of different character.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <vector>

#include "case.hpp"
#include "dense.hpp"
#include "base/error.hpp"
#include "fmm/fmm.hpp"
#include "fmm/passes.hpp"
#include "base/format.hpp"
#include "precond/precond.hpp"
#include "tree/tree.hpp"

namespace planebem {
namespace {

using test::Boundary;
using test::Case;
using test::Params;

struct Geometry {
  const char* name;
  std::function<Boundary()> make;
  int maxl;
};

const std::vector<Geometry>& geometries() {
  static const std::vector<Geometry> g = {
      {"circle", [] { return test::circle(1200); }, 20},
      {"star", [] { return test::star(1500); }, 16},
      {"square", [] { return test::square(300); }, 20},
      {"two_curves", [] { return test::two_curves(1400); }, 12},
      {"clustered", [] { return test::clustered(1500); }, 20},
  };
  return g;
}

Boundary with_random_bc(const Geometry& g, std::uint32_t seed) {
  Boundary b = g.make();
  b.random_bc(seed);
  return b;
}

class Product : public ::testing::TestWithParam<int> {
 protected:
  const Geometry& geom() const { return geometries()[static_cast<std::size_t>(GetParam())]; }
};

// ||y_fmm - A x|| / ||A x|| for nexp = nloc = 5, 10, 20, 30, 40: falls geometrically and is below
// 1e-7 at 30 terms.
TEST_P(Product, ErrorFallsWithTheNumberOfTerms) {
  const Boundary bd = with_random_bc(geom(), 7);
  const std::vector<double> a = test::dense::matrix(bd.xyn, bd.lnod, bd.bc, false);
  const std::vector<double> xe = test::random_vector(static_cast<std::size_t>(bd.n()), 21);
  const std::vector<double> ye = test::dense::apply(a, xe);

  std::map<int, double> err;
  for (int p : {5, 10, 20, 30, 40}) {
    Params pr;
    pr.maxl = geom().maxl;
    pr.levmx = 12;
    pr.nexp = pr.nloc = p;
    const Case cs(bd, pr);
    err[p] = test::rel_diff(cs.to_elem(cs.product(cs.to_tree(xe))), ye);
    if (p == 5)
      std::cout << "[ table ] " << geom().name << " n=" << bd.n() << " nlev=" << cs.counts().nlev
                << " leaves=" << cs.counts().nleaf;
  }
  for (const auto& [p, e] : err) std::cout << "  " << p << ": " << fmt_e(e, 10, 2);
  std::cout << '\n';

  EXPECT_LT(err[30], 1e-7);
  EXPECT_LT(err[10], 0.1 * err[5]);
  EXPECT_LT(err[20], 1e-2 * err[10]);
  EXPECT_LT(err[40], 1e-9);
}

// Every leaf block written by a product equals the dense diagonal block of the leaf.
TEST_P(Product, LeafBlocksAreTheDenseDiagonalBlocks) {
  const Boundary bd = with_random_bc(geom(), 8);
  const std::vector<double> a = test::dense::matrix(bd.xyn, bd.lnod, bd.bc, false);
  Params pr;
  pr.maxl = geom().maxl;
  pr.nexp = pr.nloc = 6;
  const Case cs(bd, pr);
  const BlockView b = cs.blocks();
  const TreeView t = cs.tree();
  for (double& v : b.blk) v = std::nan("");
  cs.product(test::random_vector(static_cast<std::size_t>(cs.n()), 2));

  const auto n = static_cast<std::size_t>(bd.n());
  std::size_t covered = 0;
  const LeafTable leaves = b.leaves();
  for (int k = 1; k <= leaves.count(); ++k) {
    const int c = leaves.cell(k);
    const std::size_t nb = t.count(c);
    const std::span<const int> el = t.elements(c);
    const std::span<const double> blk = b.block(k, nb);
    for (std::size_t i = 0; i < nb; ++i)
      for (std::size_t j = 0; j < nb; ++j)
        ASSERT_NEAR(blk[i * nb + j], a[at1(el[j]) * n + at1(el[i])], 1e-14) << "leaf " << k;
    covered += nb;
  }
  EXPECT_EQ(covered, n);
}

// The leaf blocks through a solve's sequence of calls: FORM_RHS leaves A' (types exchanged) in
// the open blocks; the first product rewrites them with A; the first BLOCK_SOLVE replaces them
// by LU factors with L U = P A_leaf (unit lower L, upper U, P from the row interchanges), to
// within rounding: the normalised factorisation error below the one threshold.
TEST_P(Product, FactorisedBlocksAreTheLuFactorsOfTheDiagonalBlocks) {
  const Boundary bd = with_random_bc(geom(), 13);
  const std::vector<double> a = test::dense::matrix(bd.xyn, bd.lnod, bd.bc, false);
  const std::vector<double> ax = test::dense::matrix(bd.xyn, bd.lnod, bd.bc, true);
  Params pr;
  pr.maxl = geom().maxl;
  pr.nexp = pr.nloc = 6;
  const Case cs(bd, pr);
  const BlockView b = cs.blocks();
  const LeafTable leaves = b.leaves();
  const TreeView t = cs.tree();
  const auto n = static_cast<std::size_t>(bd.n());
  // Entry (j, i) of leaf c's block in the dense matrix d: target el[j], source el[i].
  const auto dense_entry = [&](const std::vector<double>& d, int c, std::size_t j, std::size_t i) {
    const std::span<const int> el = t.elements(c);
    return d[at1(el[j]) * n + at1(el[i])];
  };

  std::vector<double> rhs(n), y(n);
  FORM_RHS(cs.model(), t, cs.expansions(), b, rhs, y);
  for (int k = 1; k <= leaves.count(); ++k) {
    const int c = leaves.cell(k);
    const std::size_t nb = t.count(c);
    const std::span<const double> blk = b.block(k, nb);
    for (std::size_t i = 0; i < nb; ++i)
      for (std::size_t j = 0; j < nb; ++j) ASSERT_NEAR(blk[i * nb + j], dense_entry(ax, c, j, i), 1e-14) << k;
  }

  cs.product(test::random_vector(n, 4));
  std::vector<double> z(n);
  BLOCK_SOLVE(cs.n(), test::random_vector(n, 5), z, cs.pass(), b.blk, b.iblk);

  double worst = 0.0;
  for (int k = 1; k <= leaves.count(); ++k) {
    ASSERT_EQ(leaves.status(k), LeafTable::factorised) << k;
    const int c = leaves.cell(k);
    const std::size_t nb = t.count(c);
    const std::span<const double> lu = b.block(k, nb);
    const std::span<const int> piv = leaves.pivots().subspan(t.first_position(c), nb);
    // P A_leaf: the rows of A_leaf interchanged in order, row r with row piv(r).
    std::vector<double> pa(nb * nb);
    for (std::size_t i = 0; i < nb; ++i)
      for (std::size_t j = 0; j < nb; ++j) pa[i * nb + j] = dense_entry(a, c, j, i);
    for (std::size_t r = 0; r < nb; ++r) {
      ASSERT_GE(piv[r], static_cast<int>(r) + 1);
      ASSERT_LE(piv[r], static_cast<int>(nb));
      for (std::size_t i = 0; i < nb; ++i) std::swap(pa[i * nb + r], pa[i * nb + at1(piv[r])]);
    }
    std::vector<double> prod(nb * nb);
    for (std::size_t i = 0; i < nb; ++i)
      for (std::size_t j = 0; j < nb; ++j) {
        double v = 0.0;  // (L U)(j, i) = sum over m <= min(j, i) of L(j, m) U(m, i), L(j, j) = 1
        for (std::size_t m = 0; m <= std::min(i, j); ++m) v += (m == j ? 1.0 : lu[m * nb + j]) * lu[i * nb + m];
        prod[i * nb + j] = v;
      }
    worst = std::max(worst, test::factor_ratio(test::col_major(pa, nb, nb, nb), test::col_major(prod, nb, nb, nb)));
  }
  EXPECT_LT(worst, test::ratio_threshold);
}

// Double layer on a closed counter-clockwise contour: every row of the f entries sums to zero.
TEST_P(Product, DoubleLayerRowsSumToZero) {
  Boundary bd = geom().make();
  bd.uniform_bc(2.0, 0.0);
  Params pr;
  pr.maxl = geom().maxl;
  pr.nexp = pr.nloc = 30;
  const Case cs(bd, pr);
  const std::vector<double> ones(static_cast<std::size_t>(bd.n()), 1.0);
  const std::vector<double> y = cs.product(ones);
  double worst = 0.0;
  for (double v : y) worst = std::max(worst, std::fabs(v));
  EXPECT_LT(worst, 1e-9);
}

// FORM_RHS gives -A' z with the types exchanged, and leaves the types as they were (an
// unknown code leaves as 2).
TEST_P(Product, RightHandSideIsMinusExchangedProduct) {
  Boundary bd = with_random_bc(geom(), 9);
  bd.bc[2 * 17] = 3.0;
  const std::vector<double> ap = test::dense::matrix(bd.xyn, bd.lnod, bd.bc, true);
  std::vector<double> z(static_cast<std::size_t>(bd.n()));
  for (std::size_t e = 0; e < z.size(); ++e) z[e] = bd.bc[2 * e + 1];
  std::vector<double> ref = test::dense::apply(ap, z);
  for (double& v : ref) v = -v;

  Params pr;
  pr.maxl = geom().maxl;
  pr.nexp = pr.nloc = 30;
  const Case cs(bd, pr);
  std::vector<double> b(z.size()), y(z.size());
  FORM_RHS(cs.model(), cs.tree(), cs.expansions(), cs.blocks(), b, y);
  EXPECT_LT(test::rel_diff(cs.to_elem(b), ref), 1e-9);
  for (std::size_t q = 0; q < y.size(); ++q) ASSERT_EQ(y[q], -b[q]);

  const std::span<const double> bc = cs.model().bc;
  for (std::size_t e = 0; e < z.size(); ++e) {
    const double want = e == 17 ? 2.0 : bd.bc[2 * e];
    ASSERT_EQ(bc[2 * e], want) << "element " << e + 1;
    ASSERT_EQ(bc[2 * e + 1], bd.bc[2 * e + 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Geometries, Product, ::testing::Range(0, 5), [](const auto& info) {
  return std::string(geometries()[static_cast<std::size_t>(info.param)].name);
});

TEST(ProductIdentities, LinearAndZeroForZero) {
  Boundary bd = test::star(900);
  bd.random_bc(4);
  Params pr;
  pr.maxl = 10;
  pr.nexp = pr.nloc = 15;
  const Case cs(bd, pr);
  const auto n = static_cast<std::size_t>(bd.n());
  const std::vector<double> x1 = test::random_vector(n, 1), x2 = test::random_vector(n, 2);
  std::vector<double> x12(n);
  for (std::size_t i = 0; i < n; ++i) x12[i] = 2.0 * x1[i] - 3.0 * x2[i];
  const std::vector<double> y1 = cs.product(x1), y2 = cs.product(x2), y12 = cs.product(x12);
  std::vector<double> comb(n);
  for (std::size_t i = 0; i < n; ++i) comb[i] = 2.0 * y1[i] - 3.0 * y2[i];
  EXPECT_LT(test::rel_diff(y12, comb), 1e-13);

  const std::vector<double> y0 = cs.product(std::vector<double>(n, 0.0));
  for (double v : y0) ASSERT_EQ(v, 0.0);
}

TEST(ProductIdentities, NoLevelTwoGivesZero) {
  Boundary bd = test::circle(40);
  bd.random_bc(4);
  for (int levmx : {0, 1}) {
    Params pr;
    pr.levmx = levmx;
    const Case cs(bd, pr);
    ASSERT_LT(cs.tree().nlev, 2);
    std::vector<double> y(40, 5.0);
    FMM_MATVEC(40, test::random_vector(40, 3), y, cs.pass());
    for (double v : y) ASSERT_EQ(v, 0.0);
    for (std::size_t i = 0; i < 21 * static_cast<std::size_t>(cs.counts().ncell); ++i)
      ASSERT_EQ(cs.ws().cloc()[i], cplx(0.0));
  }
}

// Two leaf entries exchanged: the first leaf met out of place is reported, with its number, the
// leaf count, the entry found and the cell met.
TEST(ProductIdentities, LeafOrderCheckFiresOnASwappedTable) {
  Boundary bd = test::star(600);
  bd.random_bc(4);
  Params pr;
  pr.maxl = 10;
  const Case cs(bd, pr);
  const LeafTable leaves = cs.blocks().leaves();
  const int nleaf = leaves.count();
  ASSERT_GE(nleaf, 8);
  const int c3 = leaves.cell(3), c7 = leaves.cell(7);
  leaves.set(3, c7, leaves.block_start(3), leaves.status(3));
  leaves.set(7, c3, leaves.block_start(7), leaves.status(7));
  try {
    cs.product(test::random_vector(600, 3));
    FAIL() << "no error";
  } catch (const RunError& e) {
    EXPECT_EQ(e.message(), "  icell error");
    EXPECT_EQ(e.status(), 1);
    EXPECT_EQ(e.report(), FreeLine().integer(3).integer(nleaf).integer(c7).integer(c3).text("check").str());
  }
}

// Bit-for-bit the same product, blocks, right-hand side and field with 1 and with 4 threads,
// on a boundary large enough for the passes and the field to run in parallel and for the
// passes to share out subtrees.
TEST(ProductIdentities, IndependentOfTheThreadCount) {
  Boundary bd = test::two_curves(2400);
  bd.random_bc(12);
  Params pr;
  pr.maxl = 6;
  pr.nexp = pr.nloc = 12;
  pr.nfield = 300;
  const auto n = static_cast<std::size_t>(bd.n());
  const std::vector<double> x = test::random_vector(n, 6);
  const std::vector<double> xyf = test::random_vector(600, 8);

  struct Run {
    std::vector<double> y, blk, b, phif;
  };
  const auto run = [&](int threads) {
    omp_set_num_threads(threads);
    const Case cs(bd, pr);
    Run r;
    std::vector<double> scratch(n);
    r.b.resize(n);
    FORM_RHS(cs.model(), cs.tree(), cs.expansions(), cs.blocks(), r.b, scratch);
    r.y = cs.product(x);
    const LeafTable leaves = cs.blocks().leaves();
    const int last = leaves.count();
    const std::span<const double> last_block = cs.blocks().block(last, cs.tree().count(leaves.cell(last)));
    const double* first = cs.blocks().blk.data();
    r.blk.assign(first, last_block.data() + last_block.size());
    r.phif.resize(300);
    std::ostringstream plt;
    DOMAIN_FIELD(300, xyf, r.phif, cs.model(), x, plt, Frame{});
    return r;
  };
  const int saved = omp_get_max_threads();
  const Run r1 = run(1);
  const Run r4 = run(4);
  omp_set_num_threads(saved);
  const auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  EXPECT_TRUE(same(r1.y, r4.y));
  EXPECT_TRUE(same(r1.blk, r4.blk));
  EXPECT_TRUE(same(r1.b, r4.b));
  EXPECT_TRUE(same(r1.phif, r4.phif));

  // Large enough for the threads and for the subtrees below the split level, and still the
  // product of the dense matrix.
  const Case cs(bd, pr);
  EXPECT_TRUE(threads_worth(cs.tree()));
  EXPECT_LE(split_level(cs.tree()), cs.tree().nlev - 2);
  const std::vector<double> a = test::dense::matrix(bd.xyn, bd.lnod, bd.bc, false);
  EXPECT_LT(test::rel_diff(cs.to_elem(r1.y), test::dense::apply(a, cs.to_elem(x))), 1e-6);
}

}  // namespace
}  // namespace planebem
