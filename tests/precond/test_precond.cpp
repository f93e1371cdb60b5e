// The leaf block preconditioner: blocks from the closed-form element integrals, factorisation
// once, solves after, the failures, and its use as the solver's preconditioner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <omp.h>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "check.hpp"
#include "dense.hpp"
#include "gmres/gmres.hpp"
#include "lapack.hpp"
#include "precond/precond.hpp"
#include "tree/tree.hpp"

using namespace planebem;

namespace {

constexpr double twopi = 6.283185307179586;

// A straight element from p1 to p2 with its boundary-condition type (1 potential prescribed,
// 2 flux prescribed).
struct Element {
  double x1, y1, x2, y2;
  int type;
};

// Matrix entry A(o, J) from the closed-form integrals over J seen from the midpoint of o.
double entry(const Element& o, const Element& J, bool self) {
  const test::dense::Frame f = test::dense::frame_at_midpoint({o.x1, o.y1, o.x2, o.y2}, {J.x1, J.y1, J.x2, J.y2});
  if (J.type == 1) return -test::dense::int_G_of(f);
  return self ? 0.5 : test::dense::int_F_of(f);
}

// A workspace holding only what BLOCK_SOLVE reads: leaves in the given cells, each covering
// consecutive tree positions, with their blocks one after the other.
struct LeafRig {
  std::vector<int> cells, sizes;
  Workspace ws;
  WorkspaceView v;
  PassThrough pt;

  static Workspace make(int nelem, int nleaf, int nwksz, int ncellmx) {
    std::vector<std::int64_t> ia(42);
    std::int64_t m = 1;
    const int niwksz = nelem + 3 * nleaf + 1;
    SET_ARRAYS(m, 42, ia, LayoutCounts{nelem, 0, 0, ncellmx, 3, 20, 1, nwksz, niwksz, 0});
    Workspace w(ia, m);
    WorkspaceView wv = w.view();
    wv.nelem() = nelem;
    wv.ncellmx() = ncellmx;
    wv.levmx() = 3;
    wv.nwksz() = nwksz;
    wv.niwksz() = niwksz;
    return w;
  }
  static int total(const std::vector<int>& s, bool squares) {
    int t = 0;
    for (int k : s) t += squares ? k * k : k;
    return t;
  }

  LeafRig(std::vector<int> cells_, std::vector<int> sizes_)
      : cells(std::move(cells_)), sizes(std::move(sizes_)),
        ws(make(total(sizes, false), static_cast<int>(cells.size()), total(sizes, true),
                std::max(16, *std::max_element(cells.begin(), cells.end())))),
        v(ws.view()),
        pt{1, v.ia(), {}, v.am(), 0} {
    leaves().set_count(static_cast<int>(cells.size()));
    int pos = 1, start = 1;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      v.ifirst()[cells[k] - 1] = pos;
      v.ncnt()[cells[k] - 1] = sizes[k];
      leaves().set(leaf(k), cells[k], start, LeafTable::open);
      pos += sizes[k];
      start += sizes[k] * sizes[k];
    }
  }
  int n() const { return total(sizes, false); }
  LeafTable leaves() const { return LeafTable{v.iblk()}; }
  // Table number of the rig's k-th leaf (k from 0).
  static int leaf(std::size_t k) { return static_cast<int>(k) + 1; }
  std::span<double> block(std::size_t k) const {
    return v.blk().subspan(static_cast<std::size_t>(leaves().block_start(leaf(k)) - 1),
                           static_cast<std::size_t>(sizes[k] * sizes[k]));
  }
  // Fills leaf k's block from its elements and the closed forms (entry (j, i): row j, column i).
  void fill(std::size_t k, const std::vector<Element>& e) const {
    const auto b = block(k);
    const std::size_t nb = e.size();
    for (std::size_t i = 0; i < nb; ++i)
      for (std::size_t j = 0; j < nb; ++j) b[i * nb + j] = entry(e[j], e[i], i == j);
  }
  std::vector<double> apply(std::span<const double> r) const {
    std::vector<double> z(static_cast<std::size_t>(n()), -1.0);
    BLOCK_SOLVE(n(), r, z, pt, v.blk(), v.iblk());
    return z;
  }
};

void expect_dluax(const LeafRig& rig, std::span<const double> r, int code) {
  try {
    rig.apply(r);
    ADD_FAILURE() << "no error for code " << code;
  } catch (const RunError& e) {
    const std::string c = std::to_string(code);
    EXPECT_EQ(e.message(), "  dluax error, icon =" + std::string(12 - c.size(), ' ') + c);
    EXPECT_EQ(e.report(), "");
    EXPECT_EQ(e.status(), 1);
  }
}

}  // namespace

// One-element leaves: z = 2 r for a flux element, z = -2 pi r / (L (1 - ln(L/2))) for a
// potential element.
TEST(BlockSolve, OneElementLeaves) {
  for (double L : {0.3, 2.0, 5.0}) {
    LeafRig rig({5, 8}, {1, 1});
    rig.fill(0, {{0.0, 0.0, 0.7, 0.0, 2}});
    rig.fill(1, {{1.0, 1.0, 1.0, 1.0 + L, 1}});
    const std::vector<double> r = {1.5, -0.4};
    const auto z = rig.apply(r);
    EXPECT_EQ(z[0], 3.0);
    const double expect = -twopi * r[1] / (L * (1.0 - std::log(L / 2.0)));
    EXPECT_NEAR(z[1], expect, 1e-14 * std::fabs(expect)) << "L " << L;
  }
}

// Collinear flux elements see each other under a zero angle: the block is identity / 2.
TEST(BlockSolve, CollinearFluxLeafIsHalfIdentity) {
  const std::vector<Element> line = {
      {0.0, 0.25, 0.1, 0.25, 2}, {0.1, 0.25, 0.35, 0.25, 2}, {0.5, 0.25, 0.6, 0.25, 2}, {0.6, 0.25, 1.0, 0.25, 2}};
  const std::vector<Element> column = {{-1.0, 0.0, -1.0, 0.2, 2}, {-1.0, 0.2, -1.0, 0.3, 2}, {-1.0, 0.7, -1.0, 0.3, 2}};
  LeafRig rig({6, 7}, {4, 3});
  rig.fill(0, line);
  rig.fill(1, column);
  for (std::size_t k = 0; k < 2; ++k)
    for (int i = 0; i < rig.sizes[k]; ++i)
      for (int j = 0; j < rig.sizes[k]; ++j) EXPECT_EQ(rig.block(k)[i * rig.sizes[k] + j], i == j ? 0.5 : 0.0);
  const std::vector<double> r = {1.0, -2.0, 0.25, 3.5, 7.0, -0.125, 1e-3};
  const auto z = rig.apply(r);
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(z[i], 2.0 * r[i]);
}

// The first call factorises every block (status factorised) and solves; a second call only
// solves: the same z, the factors untouched. The pivots sit after the table by tree position.
TEST(BlockSolve, FactoriseOnceThenSolve) {
  LeafRig rig({3, 9, 12}, {3, 1, 2});
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (std::size_t k = 0; k < 3; ++k)
    for (double& a : rig.block(k)) a = u(gen);
  std::vector<std::vector<double>> a0;
  for (std::size_t k = 0; k < 3; ++k) a0.emplace_back(rig.block(k).begin(), rig.block(k).end());
  const std::vector<double> r = {0.3, -1.2, 2.0, 0.7, -0.5, 1.1};
  const std::vector<double> r0 = r;

  const auto z1 = rig.apply(r);
  EXPECT_EQ(r, r0);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(rig.leaves().status(LeafRig::leaf(k)), LeafTable::factorised);
  // A z = r on every leaf, against the blocks as they were (column-major, entry (j, i) at
  // i nb + j): a backward stable solve.
  int p = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const int nb = rig.sizes[k];
    const auto m = static_cast<std::size_t>(nb);
    const std::span<const double> zk = std::span<const double>(z1).subspan(static_cast<std::size_t>(p), m);
    const std::span<const double> rk = std::span<const double>(r).subspan(static_cast<std::size_t>(p), m);
    EXPECT_LT(test::residual_ratio(test::col_major(a0[k], m, m, m), test::col_major(zk, m, 1, m),
                                   test::col_major(rk, m, 1, m)),
              test::ratio_threshold)
        << "leaf " << k;
    // The stored factors and pivots are an LU with partial pivoting: LAPACK's solve with them
    // gives the same z to rounding.
    std::vector<double> zz(r.begin() + p, r.begin() + p + nb);
    const auto piv = rig.leaves().pivots().subspan(static_cast<std::size_t>(p), static_cast<std::size_t>(nb));
    EXPECT_EQ(test::la::dgetrs(nb, rig.block(k), piv, zz), 0);
    for (int i = 0; i < nb; ++i) EXPECT_NEAR(zz[i], z1[p + i], 1e-14 * std::fabs(z1[p + i]));
    p += nb;
  }

  std::vector<double> factors(rig.v.blk().begin(), rig.v.blk().end());
  const auto z2 = rig.apply(r);
  EXPECT_EQ(z2, z1);
  EXPECT_EQ(std::vector<double>(rig.v.blk().begin(), rig.v.blk().end()), factors);
}

TEST(BlockSolve, NoLeavesLeavesZoutAlone) {
  for (int nleaf : {0, -1}) {
    LeafRig rig({4}, {2});
    rig.leaves().set_count(nleaf);
    EXPECT_EQ(rig.apply(std::vector<double>{1.0, 2.0}), (std::vector<double>{-1.0, -1.0}));
  }
}

TEST(BlockSolve, BadStatusWordEndsTheRun) {
  LeafRig rig({4, 5}, {1, 1});
  rig.block(0)[0] = 0.5;
  rig.block(1)[0] = 0.5;
  rig.leaves().set_status(2, 3);  // neither open nor factorised
  expect_dluax(rig, std::vector<double>{1.0, 1.0}, 30000);
}

// A block whose status says factorised while its pivots are not a pivot sequence (row k's pivot
// outside k .. nb) ends the run with code 30001 before anything is solved with it; a valid
// sequence planted the same way is used.
TEST(BlockSolve, FactorisedBlockWithBadPivotsEndsTheRun) {
  struct Case { std::vector<int> piv; int code; };
  for (const Case& c : {Case{{0, 2, 3}, 30001}, Case{{4, 2, 3}, 30001}, Case{{2, 1, 3}, 30001},
                        Case{{1, 3, -7}, 30001}, Case{{3, 2, 3}, 0}}) {
    SCOPED_TRACE(testing::Message() << c.piv[0] << " " << c.piv[1] << " " << c.piv[2]);
    LeafRig rig({4, 5}, {1, 3});
    rig.block(0)[0] = 0.5;
    // The second leaf holds factors L = I, U = diag(2, 4, 8), planted as factorised.
    const auto b = rig.block(1);
    std::fill(b.begin(), b.end(), 0.0);
    b[0] = 2.0, b[4] = 4.0, b[8] = 8.0;
    rig.v.iblk()[6] = 2;
    // Its pivots sit at iblk(3 nleaf + 1 + p) for its first position p = 2.
    std::copy(c.piv.begin(), c.piv.end(), rig.v.iblk().begin() + 3 * 2 + 1 + 1);
    const std::vector<double> r = {1.0, 1.0, 2.0, 3.0};
    if (c.code != 0) {
      expect_dluax(rig, r, c.code);
      continue;
    }
    // Pivots (3, 2, 3): rows 1 and 3 exchanged: z = U^-1 (3, 2, 1).
    EXPECT_EQ(rig.apply(r), (std::vector<double>{2.0, 1.5, 0.5, 0.125}));
  }
}

// An exactly singular block ends the run with DGETRF's info: the first zero pivot's column.
TEST(BlockSolve, SingularBlockEndsTheRun) {
  {
    LeafRig rig({4, 5}, {1, 2});
    rig.block(0)[0] = 0.5;
    const std::vector<double> a = {1.0, 2.0, 2.0, 4.0};
    std::copy(a.begin(), a.end(), rig.block(1).begin());
    expect_dluax(rig, std::vector<double>{1.0, 1.0, 1.0}, 2);
  }
  {
    LeafRig rig({4}, {1});
    rig.block(0)[0] = 0.0;
    expect_dluax(rig, std::vector<double>{1.0}, 1);
  }
}

// Many leaves are solved by several threads: the same bits as on one thread, and a failure is
// reported for the first failing leaf in table order, whichever thread meets it.
TEST(BlockSolve, ManyLeavesIndependentOfTheThreadCount) {
  const int nleaf = 150;
  std::vector<int> cells(nleaf), sizes(nleaf);
  for (int k = 0; k < nleaf; ++k) cells[k] = 5 + k, sizes[k] = 1 + k % 7;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const auto make_rig = [&] {
    auto rig = std::make_unique<LeafRig>(cells, sizes);
    std::mt19937 g(7);
    for (std::size_t k = 0; k < cells.size(); ++k) {
      const auto b = rig->block(k);
      const std::size_t nb = static_cast<std::size_t>(sizes[k]);
      for (std::size_t i = 0; i < nb * nb; ++i) b[i] = u(g);
      for (std::size_t i = 0; i < nb; ++i) b[i * nb + i] += 4.0;
    }
    return rig;
  };
  std::vector<double> r(static_cast<std::size_t>(LeafRig::total(sizes, false)));
  for (double& v : r) v = u(gen);
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  const auto serial = make_rig();
  const auto z1 = serial->apply(r);
  omp_set_num_threads(std::max(4, threads));
  const auto parallel = make_rig();
  const auto z4 = parallel->apply(r);
  EXPECT_EQ(z1, z4);
  // Two singular blocks, DGETRF info 2 for the later one and 1 for the earlier one: the earlier
  // one in the table is the one reported.
  const auto bad = make_rig();
  const std::vector<double> rank_one = {1.0, 2.0, 2.0, 4.0};
  std::copy(rank_one.begin(), rank_one.end(), bad->block(120).begin());
  std::fill(bad->block(40).begin(), bad->block(40).end(), 0.0);
  expect_dluax(*bad, r, 1);
  EXPECT_EQ(bad->leaves().status(LeafRig::leaf(40)), LeafTable::open);  // the failing block stays open
  omp_set_num_threads(threads);
}

// As the solver's right preconditioner on a system whose leaf blocks dominate: the first call
// factorises, the solve reaches LAPACK's solution in fewer steps than without it.
TEST(BlockSolve, PreconditionsGmres) {
  LeafRig rig({5, 6, 11}, {4, 3, 5});
  const int n = rig.n();
  std::mt19937 gen(23);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(n * n);
  std::vector<int> leaf_of(n);
  for (int p = 0, k = 0; k < 3; p += rig.sizes[k], ++k)
    for (int i = 0; i < rig.sizes[k]; ++i) leaf_of[p + i] = k;
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      a[j * n + i] = (i == j ? 3.0 : 0.0) + (leaf_of[i] == leaf_of[j] ? u(gen) : 0.05 * u(gen));
  for (int p = 0, k = 0; k < 3; p += rig.sizes[k], ++k) {
    const int nb = rig.sizes[k];
    for (int j = 0; j < nb; ++j)
      for (int i = 0; i < nb; ++i) rig.block(k)[j * nb + i] = a[(p + j) * n + p + i];
  }
  const Matvec mv = [&](int, std::span<const double> x, std::span<double> y, const PassThrough&) {
    for (int i = 0; i < n; ++i) {
      y[i] = 0.0;
      for (int j = 0; j < n; ++j) y[i] += a[j * n + i] * x[j];
    }
  };
  std::vector<double> b(n);
  for (auto& v : b) v = u(gen);
  std::vector<double> lu = a, xl = b;
  std::vector<int> ipiv(n);
  test::la::dgetrf(n, lu, ipiv);
  test::la::dgetrs(n, lu, ipiv, xl);

  int iters[2] = {0, 0};
  for (int iprec : {1, 0}) {
    std::vector<double> x(n, 0.0), rgw(static_cast<std::size_t>(n * (n + 6) + n * (n + 3) + 1));
    std::vector<int> igw = {n, n, 0, iprec, 10, 0, 0};
    double tol = 1e-12, errest = 0;
    int ITER = 0, istat = -9;
    GMRES_SOLVE(n, b, x, rig.pt, mv, BLOCK_SOLVE, 0, tol, 0, ITER, errest, istat, {}, {}, {}, rgw,
                static_cast<int>(rgw.size()), igw, 20, rig.v.blk(), rig.v.iblk());
    ASSERT_EQ(istat, 0);
    EXPECT_LT(test::rel_diff(x, xl), 1e-10);
    iters[iprec] = ITER;
  }
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(rig.leaves().status(LeafRig::leaf(k)), LeafTable::factorised);
  EXPECT_LT(iters[1], iters[0]);
}
