// GMRES with the leaf blocks on a system shared out among the processes takes the steps of the
// one-process solve: the same iterations, the same error estimate and, at every process's
// positions, the bits of its solution. A singular leaf block on one process ends the solve on
// every process with the one-process line.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "base/comm.hpp"
#include "base/error.hpp"
#include "case.hpp"
#include "fmm/fmm.hpp"
#include "gmres/gmres.hpp"
#include "precond/precond.hpp"
#include "tree/tree.hpp"

namespace planebem {
namespace {

using test::Case;
using test::Params;

struct Solved {
  std::vector<double> x;
  int iter = 0, istat = -9;
  double errest = 0;
};

// GMRES as the program sets it up (right preconditioning, 30 steps a cycle, tolerance mode 0).
Solved solve(int n, std::span<const double> b, const Case& cs, const Matvec& matvec, const PrecSolve& prec,
             const vec::Shared* share) {
  Solved s;
  s.x.assign(b.size(), 0.0);
  const int nkry = 30;
  std::vector<double> rgw(static_cast<std::size_t>(
      std::max<std::int64_t>(1, std::int64_t{n} * (nkry + 6) + std::int64_t{nkry} * (nkry + 4) + 1)));
  std::vector<int> igw = {nkry, nkry, 0, 1, 10, 0, 0};
  double tol = 1e-10;
  const GmresReport out;
  GMRES_SOLVE(n, b, s.x, cs.pass(), matvec, prec, 0, tol, 0, s.iter, s.errest, s.istat, out, {}, {}, rgw,
              static_cast<std::int64_t>(rgw.size()), igw, static_cast<int>(igw.size()), cs.ws().blk(), cs.ws().iblk(),
              {}, share);
  return s;
}

TEST(SharedSolve, LeafBlocksTakeTheOneProcessSteps) {
  const Comm comm = Comm::world();
  const auto r = static_cast<std::size_t>(comm.rank());
  test::Boundary bd = test::two_curves(3000);
  bd.random_bc(21);
  Params pr;
  pr.maxl = 10;
  pr.nexp = pr.nloc = 14;
  const auto n = static_cast<std::size_t>(bd.n());
  const std::vector<double> b = test::random_vector(n, 4);

  const Case one(bd, pr);
  const Solved ref = solve(one.n(), b, one, FMM_MATVEC, BLOCK_SOLVE, nullptr);
  ASSERT_EQ(ref.istat, 0);
  ASSERT_GT(ref.iter, 3) << "a solve of a few steps would show little";

  const Case cs(bd, pr);
  const Ownership own = OWN_LEAVES(cs.tree(), comm.size());
  const auto lo = static_cast<std::size_t>(own.start[r]), m = static_cast<std::size_t>(own.start[r + 1]) - lo;
  const ProductPlan plan = PLAN_PRODUCT(comm, own, cs.tree());
  std::vector<double> xfull(n), yfull(n);
  const Matvec matvec = [&](int, std::span<const double> x, std::span<double> y, const PassThrough&) {
    DIST_MATVEC(comm, own, plan, x, y, cs.ws(), xfull, yfull);
  };
  const PrecSolve prec = [&](int, std::span<const double> rin, std::span<double> z, const PassThrough& pt,
                             std::span<double> pw, std::span<int> piw) {
    BLOCK_SOLVE_SHARED(comm, own.start, rin, z, pt, pw, piw);
  };
  const vec::Shared share{comm, own.start};
  const Solved s = solve(static_cast<int>(m), std::span<const double>(b).subspan(lo, m), cs, matvec, prec, &share);
  EXPECT_EQ(s.istat, ref.istat);
  EXPECT_EQ(s.iter, ref.iter);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(s.errest), std::bit_cast<std::uint64_t>(ref.errest));
  std::size_t differ = 0;
  for (std::size_t i = 0; i < m; ++i)
    differ += std::bit_cast<std::uint64_t>(s.x[i]) != std::bit_cast<std::uint64_t>(ref.x[lo + i]);
  EXPECT_EQ(differ, 0u) << "process " << r << " of " << comm.size();
}

// A leaf's block made exactly singular (one leaf of the last process with leaves, zero columns):
// every process ends with the one-process line, none waits for another.
TEST(SharedSolve, ASingularBlockOnOneProcessEndsEveryProcess) {
  const Comm comm = Comm::world();
  const auto r = static_cast<std::size_t>(comm.rank());
  test::Boundary bd = test::circle(1500);
  bd.random_bc(2);
  Params pr;
  pr.maxl = 10;
  const auto n = static_cast<std::size_t>(bd.n());
  const std::vector<double> x = test::random_vector(n, 8);
  // The blocks of the product, the first column of the last leaf's zeroed.
  const auto damaged = [&](const Case& cs) {
    std::vector<double> y(n);
    FMM_MATVEC(cs.n(), x, y, cs.pass());
    const Ownership own = OWN_LEAVES(cs.tree(), comm.size());
    const int last = own.leaves[own.leaves.size() - 1];
    const LeafTable lt = cs.blocks().leaves();
    int k = 1;
    while (lt.cell(k) != last) ++k;
    const std::size_t nb = cs.tree().count(last);
    for (double& v : cs.blocks().block(k, nb).subspan(0, nb)) v = 0.0;
    return own;
  };
  const Case one(bd, pr);
  damaged(one);
  std::vector<double> zall(n);
  std::string expected;
  try {
    BLOCK_SOLVE(one.n(), x, zall, one.pass(), one.ws().blk(), one.ws().iblk());
  } catch (const RunError& e) {
    expected = e.message();
  }
  ASSERT_NE(expected, "");

  const Case cs(bd, pr);
  const Ownership own = damaged(cs);

  const auto lo = static_cast<std::size_t>(own.start[r]), m = static_cast<std::size_t>(own.start[r + 1]) - lo;
  std::vector<double> z(m);
  std::string line;
  try {
    BLOCK_SOLVE_SHARED(comm, own.start, std::span<const double>(x).subspan(lo, m), z, cs.pass(), cs.ws().blk(),
                       cs.ws().iblk());
  } catch (const RunError& e) {
    line = e.message();
  }
  EXPECT_EQ(line, expected) << "process " << r;
}

}  // namespace
}  // namespace planebem
