// The product and the right-hand side of a run shared out among the processes have, at every
// process's positions, the bits of the one-process product and FORM_RHS, and so do the blocks of
// every leaf a process owns: on boundaries whose ranges cut shared cells and reduction blocks,
// with the kernel ln r and with ln(r/R), and on a tree so small that a process holds a single
// leaf or none. The first non-finite entry of a shared vector is the one-process one.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/comm.hpp"
#include "case.hpp"
#include "fmm/fmm.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"

namespace planebem {
namespace {

using test::Boundary;
using test::Case;
using test::Params;

// The first position whose bits differ, or -1.
std::int64_t first_difference(std::span<const double> a, std::span<const double> b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return static_cast<std::int64_t>(i);
  return a.size() == b.size() ? -1 : static_cast<std::int64_t>(a.size());
}

struct ProductCase {
  std::string name;
  Boundary bd;
  Params pr;
  LogScale scale;
};

// The blocks of process r's leaves in the shared case cs against the one-process case one: the
// same leaf in the same table entry, the same bits.
void expect_own_blocks(const Case& cs, const Case& one, const Ownership& own, std::size_t r, const std::string& where) {
  const LeafTable lref = one.blocks().leaves(), lt = cs.blocks().leaves();
  for (int k = own.leaf_start[r]; k < own.leaf_start[r + 1]; ++k) {
    const int c = own.leaves[static_cast<std::size_t>(k)];
    int entry = 1;
    while (lt.cell(entry) != c) ++entry;
    const std::size_t nb = cs.tree().count(c);
    EXPECT_EQ(first_difference(cs.blocks().block(entry, nb), one.blocks().block(entry, nb)), -1)
        << where << ", block of leaf " << c;
    EXPECT_EQ(lref.cell(entry), c) << where;
  }
}

std::vector<ProductCase> cases() {
  std::vector<ProductCase> v;
  Params fine;
  fine.maxl = 8;
  fine.nexp = fine.nloc = 14;
  Boundary curves = test::two_curves(6000);
  curves.random_bc(5);
  v.push_back({"two curves, 6000", curves, fine, {}});
  Boundary crowd = test::clustered(3000);
  crowd.random_bc(9);
  v.push_back({"clustered circle, 3000", crowd, fine, {}});
  // ln(r/R): the term every row receives sums over all positions.
  Boundary star = test::star(2500);
  star.random_bc(3);
  v.push_back({"star, 2500, ln(r/R)", star, fine, LogScale{3}});
  // Four leaves of one element each: from three processes on, one holds a single leaf.
  Params coarse;
  coarse.maxl = 1;
  coarse.nexp = coarse.nloc = 10;
  Boundary small = test::square(1);
  small.random_bc(4);
  v.push_back({"square of 4 elements", small, coarse, {}});
  return v;
}

TEST(SharedProduct, TheOneProcessBitsAtEveryPosition) {
  const Comm comm = Comm::world();
  const auto r = static_cast<std::size_t>(comm.rank());
  for (const auto& pc : cases()) {
    const auto n = static_cast<std::size_t>(pc.bd.n());
    const std::vector<double> x = test::random_vector(n, 17);
    // The one-process product and blocks, in a workspace of their own.
    const Case one(pc.bd, pc.pr);
    std::vector<double> yref(n);
    FMM_MATVEC_SCALED(one.n(), x, yref, one.pass(), pc.scale);

    const Case cs(pc.bd, pc.pr);
    const Ownership own = OWN_LEAVES(cs.tree(), comm.size());
    const auto lo = static_cast<std::size_t>(own.start[r]), hi = static_cast<std::size_t>(own.start[r + 1]);
    std::vector<double> y(hi - lo, -1.0), xfull(n), yfull(n);
    const ProductPlan plan = PLAN_PRODUCT(comm, own, cs.tree());
    // First of another x: the product compared must not lean on what an earlier one left behind.
    const std::vector<double> other = test::random_vector(n, 99);
    for (const auto* v : {&other, &x})
      DIST_MATVEC(comm, own, plan, std::span<const double>(*v).subspan(lo, hi - lo), y, cs.ws(), xfull, yfull,
                  pc.scale);
    EXPECT_EQ(first_difference(y, std::span<const double>(yref).subspan(lo, hi - lo)), -1)
        << pc.name << ", process " << r << " of " << comm.size();

    expect_own_blocks(cs, one, own, r, pc.name);
  }
}

// The right-hand side formed at each process's positions has FORM_RHS's bits there, y holds A' z
// as FORM_RHS leaves it, the owned open blocks hold A' as FORM_RHS's do, and the types are back.
TEST(SharedProduct, RightHandSideHasTheOneProcessBits) {
  const Comm comm = Comm::world();
  const auto r = static_cast<std::size_t>(comm.rank());
  for (const auto& pc : cases()) {
    const auto n = static_cast<std::size_t>(pc.bd.n());
    const Case one(pc.bd, pc.pr);
    ModelView m1 = one.model();
    m1.scale = pc.scale;
    std::vector<double> bref(n), yref(n);
    FORM_RHS(m1, one.tree(), expansions_of(one.ws()), one.blocks(), bref, yref);

    const Case cs(pc.bd, pc.pr);
    const std::vector<double> types(cs.ws().bc().begin(), cs.ws().bc().end());
    const Ownership own = OWN_LEAVES(cs.tree(), comm.size());
    const auto lo = static_cast<std::size_t>(own.start[r]), hi = static_cast<std::size_t>(own.start[r + 1]);
    const ProductPlan plan = PLAN_PRODUCT(comm, own, cs.tree());
    std::vector<double> b(hi - lo, -1.0), y(hi - lo, -1.0), xfull(n), yfull(n);
    DIST_FORM_RHS(comm, own, plan, cs.ws(), b, y, xfull, yfull, pc.scale);
    const std::string where = pc.name + ", process " + std::to_string(r) + " of " + std::to_string(comm.size());
    EXPECT_EQ(first_difference(b, std::span<const double>(bref).subspan(lo, hi - lo)), -1) << where;
    EXPECT_EQ(first_difference(y, std::span<const double>(yref).subspan(lo, hi - lo)), -1) << where;
    EXPECT_EQ(first_difference(cs.ws().bc(), types), -1) << where << ": the types are not back";
    expect_own_blocks(cs, one, own, r, where);
  }
}

// The first non-finite entry of a shared vector is the first in tree order over all processes,
// named by its element, wherever it lies: on a later process than others', on the first, on none.
TEST(SharedProduct, FirstNonFiniteEntryOverAllProcesses) {
  const Comm comm = Comm::world();
  const auto np = static_cast<std::int64_t>(comm.size());
  const std::int64_t n = 40;
  std::vector<std::int64_t> starts;
  // Uneven ranges, the first of one entry: positions 0, then the rest cut evenly.
  starts.push_back(0);
  for (std::int64_t q = 1; q < np; ++q) starts.push_back(1 + (n - 1) * (q - 1) / (np - 1));
  starts.push_back(n);
  std::vector<int> ielem(static_cast<std::size_t>(n));
  for (std::size_t p = 0; p < ielem.size(); ++p) ielem[p] = static_cast<int>(3 * ((p * 7) % 40) + 5);
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // Bad entries at these positions (the first of them is the answer).
  const std::vector<std::vector<std::int64_t>> layouts = {{}, {39}, {0, 39}, {25, 12, 38}, {1, 2}, {20, 39, 21}};
  const auto rank = static_cast<std::size_t>(comm.rank());
  for (const auto& bad : layouts) {
    std::vector<double> v(static_cast<std::size_t>(n), 1.0);
    for (std::size_t i = 0; i < bad.size(); ++i) v[static_cast<std::size_t>(bad[i])] = i % 2 == 0 ? nan : -inf;
    const auto part = std::span<const double>(v).subspan(static_cast<std::size_t>(starts[rank]),
                                                         static_cast<std::size_t>(starts[rank + 1] - starts[rank]));
    const int expected = bad.empty() ? 0 : ielem[static_cast<std::size_t>(*std::min_element(bad.begin(), bad.end()))];
    EXPECT_EQ(first_nonfinite_shared(comm, starts, part, ielem), expected)
        << bad.size() << " bad entries, process " << rank << " of " << np;
  }
}

// The shares of these cases do cut what the test means them to: a reduction block and a shared
// cell with a near field of its own at more than one process.
TEST(SharedProduct, TheSharesCutBlocksAndCells) {
  const Comm comm = Comm::world();
  if (comm.size() == 1) GTEST_SKIP() << "one process cuts nothing";
  const auto pc = cases()[0];
  const Case cs(pc.bd, pc.pr);
  const Ownership own = OWN_LEAVES(cs.tree(), comm.size());
  bool cuts_block = false;
  for (std::size_t q = 1; q + 1 < own.start.size(); ++q) cuts_block |= own.start[q] % 2048 != 0;
  EXPECT_TRUE(cuts_block);
  int shared = 0;
  for (int c = cs.tree().level_first(2); c <= cell_count(cs.tree()); ++c) shared += own.owner(cs.tree(), c) < 0;
  EXPECT_GT(shared, 0);
  // The small case: a process whose range is one leaf.
  const auto sc = cases()[3];
  const Case small(sc.bd, sc.pr);
  const Ownership o = OWN_LEAVES(small.tree(), comm.size());
  int single = 0;
  for (std::size_t q = 0; q + 1 < o.leaf_start.size(); ++q) single += o.leaf_start[q + 1] - o.leaf_start[q] == 1;
  if (comm.size() >= 3) {
    EXPECT_GE(single, 1) << o.leaves.size() << " leaves";
  }
}

}  // namespace
}  // namespace planebem
