// The hierarchical factorization against a dense matrix built from the closed-form integrals:
// F^-1 A close to the identity at the chosen tolerance on every kind of boundary, the same bits
// at any number of threads, and GMRES converging in a few steps with it.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/dense.hpp"
#include "check.hpp"
#include "dense.hpp"
#include "fmm/fmm.hpp"
#include "gmres/gmres.hpp"
#include "hier_case.hpp"
#include "precond/hier.hpp"
#include "precond/precond.hpp"

using namespace planebem;

namespace {

// The dense matrix in tree order, row-major: entry (p, q) at p n + q.
std::vector<double> tree_matrix(test::HierCase& c) {
  const std::vector<double> a = test::dense::matrix(c.xyn, c.lnod, c.bc, false);
  const std::size_t n = c.ielem.size();
  std::vector<double> at(n * n);
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = 0; q < n; ++q)
      at[p * n + q] = a[static_cast<std::size_t>(c.ielem[p] - 1) * n + static_cast<std::size_t>(c.ielem[q] - 1)];
  return at;
}

// The largest of measure(z, b) for z = F^-1 b over a few b = A x, x random. (b in the range of
// A: with flux prescribed everywhere the constants are A's null space, so F^-1 A - I cannot be
// small there.)
template <class Measure>
double worst_solve(const HierFactor& f, const std::vector<double>& a, std::size_t n, Measure&& measure) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  double worst = 0.0;
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<double> x(n), z(n);
    for (auto& v : x) v = u(gen);
    const std::vector<double> b = test::dense::apply(a, x);
    HIER_SOLVE(f, b, z);
    worst = std::max(worst, measure(z, b));
  }
  return worst;
}

// Largest ||A F^-1 b - b|| / ||b||: what the right-preconditioned solver sees.
double inverse_error(const HierFactor& f, const std::vector<double>& a, std::size_t n) {
  return worst_solve(f, a, n, [&](const std::vector<double>& z, const std::vector<double>& b) {
    return test::rel_diff(test::dense::apply(a, z), b);
  });
}

// Largest normalised residual of F^-1 b in A: below the one threshold when F^-1 is a backward
// stable dense solve with A.
double inverse_ratio(const HierFactor& f, const std::vector<double>& a, std::size_t n) {
  return worst_solve(f, a, n, [&](const std::vector<double>& z, const std::vector<double>& b) {
    return test::residual_ratio(a, z, b);
  });
}

// A small top block, so that these cases go through several levels of elimination.
HierTuning small_top() {
  HierTuning t;
  t.top_max = 64;
  return t;
}

struct Kind {
  std::string shape;
  int n;
  double scale;     // coordinates multiplied by it
  double bound[2];  // bounds of the inverse's error at tolerances 1e-4 and 1e-8
};

}  // namespace

// Per boundary kind, and at sizes far from 1: the inverse is accurate to about the skeleton
// tolerance, better at a tighter one, and the elimination really compressed (a small top).
// The bounds are the errors measured on each case times about 2.5: the errors differ by two
// orders of magnitude between the cases, so one bound for all of them would let a skeleton of
// much lower accuracy through on most (proxy charges weighted 1 / 2 pi rather than by the mean
// element length over 2 pi give up to 75 times the error, and 3.5 times or more at 1e-4 on five
// of the seven cases).
TEST(HierBuild, InverseMatchesDenseMatrix) {
  const std::vector<Kind> kinds = {{"ellipse", 1200, 1.0, {7.3e-6, 5.5e-10}}, {"star", 1500, 1.0, {3.8e-5, 1.7e-9}},
                                   {"circle", 1000, 1.0, {1.4e-4, 8.4e-9}},   {"square", 800, 1.0, {2.8e-6, 2.3e-9}},
                                   {"plate", 1600, 1.0, {1.1e-4, 1.6e-8}},    {"star", 1000, 1e3, {8.1e-5, 5.3e-9}},
                                   {"plate", 1000, 1e-3, {1.2e-3, 1.4e-7}}};
  for (const Kind& k : kinds) {
    test::HierCase c = test::hier_case(k.shape, k.n);
    for (auto& v : c.xyn) v *= k.scale;
    for (auto& v : c.xym) v *= k.scale;
    c.build_tree(16);
    const std::vector<double> a = tree_matrix(c);
    const auto n = static_cast<std::size_t>(c.nelem);
    double prev = 1.0;
    for (int t = 0; t < 2; ++t) {
      const double eps = t == 0 ? 1e-4 : 1e-8;
      HierFactor f;
      const HierStats s = HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{eps}, small_top(), f);
      const double err = inverse_error(f, a, n);
      EXPECT_LT(err, k.bound[t]) << k.shape << " scale " << k.scale << " eps " << eps;
      EXPECT_LT(err, prev) << k.shape << " eps " << eps;
      prev = err;
      EXPECT_GE(s.levels, 2) << k.shape;
      if (t == 0) {
        EXPECT_LT(s.top, c.nelem / 4) << k.shape;
      }
      EXPECT_GT(s.rank_mean, 1.0) << k.shape;
      EXPECT_GT(s.mbytes, 0.0) << k.shape;
      std::printf("%-8s n %5d scale %.0e eps %.0e: err %.2e levels %d rank max %d mean %.1f top %d Mb %.2f\n",
                  k.shape.c_str(), c.nelem, k.scale, eps, err, s.levels, s.rank_max, s.rank_mean, s.top, s.mbytes);
    }
  }
}

// A boundary graded into its corners crowds hundreds of elements into a leaf of the deepest
// level: such a leaf is divided further for the elimination (forced here from 64 elements on).
// GMRES with it converges as fast as with the crowded leaves taken whole, to a solution as
// accurate, and the levels below the tree are counted. (The worst residual of F^-1 A x over
// random x is no measure here: x gives the fluxes of elements a million times smaller than the
// largest the same weight as theirs.)
TEST(HierBuild, CrowdedLeavesDividedForTheElimination) {
  test::HierCase c = test::hier_case("corners", 4000);
  c.build_tree(16);
  int crowded = 0;
  for (int cell = c.ilev[static_cast<std::size_t>(c.nlev)]; cell < c.ilev[static_cast<std::size_t>(c.nlev) + 1]; ++cell)
    crowded = std::max(crowded, c.ncnt[static_cast<std::size_t>(cell - 1)]);
  ASSERT_GT(crowded, 300) << "the corner leaves are not crowded";
  const std::vector<double> a = tree_matrix(c);
  const int n = c.nelem;
  const auto nz = static_cast<std::size_t>(n);
  std::vector<double> xe(nz);
  for (std::size_t i = 0; i < nz; ++i) xe[i] = std::cos(0.01 * static_cast<double>(i));
  const std::vector<double> b = test::dense::apply(a, xe);
  const Matvec mv = [&](int, std::span<const double> x, std::span<double> y, const PassThrough&) {
    const std::vector<double> ax = test::dense::apply(a, x);
    std::copy(ax.begin(), ax.end(), y.begin());
  };
  for (double eps : {1e-4, 1e-6}) {
    int iters[2] = {0, 0};
    double err[2] = {0, 0};
    for (int divided = 0; divided < 2; ++divided) {
      HierTuning tune = small_top();
      if (divided) tune.leaf_max = 64;
      HierFactor f;
      const HierStats s = HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{eps}, tune, f);
      if (divided) {
        EXPECT_GT(s.levels, c.nlev - 1) << eps;
      } else {
        EXPECT_LE(s.levels, c.nlev - 1) << eps;
      }
      const PrecSolve hier = [&](int, std::span<const double> r, std::span<double> z, const PassThrough&,
                                 std::span<double>, std::span<int>) { HIER_SOLVE(f, r, z); };
      const int nkry = 30;
      std::vector<double> x(nz, 0.0), rgw(nz * (nkry + 6) + static_cast<std::size_t>((nkry + 1) * (nkry + 3)) + 10);
      std::vector<int> igw = {nkry, nkry, 0, 1, 20, 0, 0};
      double tol = 1e-12, errest = 0;
      int istat = -9;
      GMRES_SOLVE(n, b, x, PassThrough{}, mv, hier, 0, tol, 0, iters[divided], errest, istat, {}, {}, {}, rgw,
                  static_cast<std::int64_t>(rgw.size()), igw, 20, {}, {});
      ASSERT_EQ(istat, 0) << eps << " divided " << divided;
      err[divided] = test::rel_diff(x, xe);
    }
    std::printf("corners n %d, largest leaf %d, peps %.0e: whole %d iterations, error %.2e; divided %d, %.2e\n", n,
                crowded, eps, iters[0], err[0], iters[1], err[1]);
    EXPECT_LE(iters[1], iters[0] + 1) << eps;
    EXPECT_LT(err[1], 4.0 * err[0]) << eps;
  }
  // The divided leaves' steps at 1 and 4 threads.
  std::vector<double> r(nz), z[2];
  for (std::size_t i = 0; i < nz; ++i) r[i] = std::cos(0.7 * static_cast<double>(i));
  const int saved = omp_get_max_threads();
  for (int k = 0; k < 2; ++k) {
    omp_set_num_threads(k == 0 ? 1 : 4);
    HierTuning divided = small_top();
    divided.leaf_max = 64;
    HierFactor f;
    HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{1e-6}, divided, f);
    z[k].assign(nz, 0.0);
    HIER_SOLVE(f, r, z[k]);
  }
  omp_set_num_threads(saved);
  for (std::size_t i = 0; i < nz; ++i) ASSERT_EQ(z[0][i], z[1][i]) << "position " << i;
}

// The same bits at 1 and 4 threads, for the factorization and its application; at 4 threads
// also with every loop that a large case shares among the threads (the positions' buckets, the
// element lengths, the moves of the steps) shared here too.
TEST(HierBuild, ThreadCountIndependent) {
  test::HierCase c = test::hier_case("plate", 1600);
  c.build_tree(16);
  const auto n = static_cast<std::size_t>(c.nelem);
  std::vector<double> r(n);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (auto& v : r) v = u(gen);
  std::vector<double> z[3];
  const int saved = omp_get_max_threads();
  for (int k = 0; k < 3; ++k) {
    omp_set_num_threads(k == 0 ? 1 : 4);
    HierTuning tune = small_top();
    if (k == 2) {
      tune.parallel_positions = 1;
      tune.parallel_keep = 1;
    }
    HierFactor f;
    HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{1e-4}, tune, f);
    z[k].assign(n, 0.0);
    HIER_SOLVE(f, r, z[k]);
  }
  omp_set_num_threads(saved);
  for (int k = 1; k < 3; ++k)
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(z[0][i], z[k][i]) << "run " << k << ", position " << i;
}

// GMRES with the factorization as its preconditioner reaches 1e-10 in a few steps where the
// leaf blocks need many, and the answer matches a dense solve.
TEST(HierBuild, PreconditionsGmres) {
  test::HierCase c = test::hier_case("ellipse", 2000);
  c.build_tree(16);
  const std::vector<double> a = tree_matrix(c);
  const int n = c.nelem;
  const auto nz = static_cast<std::size_t>(n);
  std::vector<double> xe(nz);
  for (std::size_t i = 0; i < nz; ++i) xe[i] = std::cos(0.01 * static_cast<double>(i));
  const std::vector<double> b = test::dense::apply(a, xe);

  HierFactor f;
  HIER_BUILD(c.model(), c.tree(), HierParams{1e-4}, f);
  // The leaf blocks, exactly: each leaf's diagonal block solved densely.
  const int nleaf = c.iblk[0];
  const PrecSolve leaf = [&](int, std::span<const double> r, std::span<double> z, const PassThrough&,
                             std::span<double>, std::span<int>) {
    for (int k = 1; k <= nleaf; ++k) {
      const int cell = c.iblk[static_cast<std::size_t>(3 * k - 2)];
      const int lo = c.ifirst[static_cast<std::size_t>(cell - 1)] - 1, nb = c.ncnt[static_cast<std::size_t>(cell - 1)];
      std::vector<double> blk(static_cast<std::size_t>(nb * nb)), rhs(r.begin() + lo, r.begin() + lo + nb);
      for (int j = 0; j < nb; ++j)
        for (int i = 0; i < nb; ++i)
          blk[static_cast<std::size_t>(j * nb + i)] = a[static_cast<std::size_t>(lo + i) * nz + static_cast<std::size_t>(lo + j)];
      std::vector<int> piv(static_cast<std::size_t>(nb));
      dense::getrf(nb, nb, blk, nb, piv);
      dense::getrs(nb, 1, blk, nb, piv, rhs, nb);
      std::copy(rhs.begin(), rhs.end(), z.begin() + lo);
    }
  };
  const PrecSolve hier = [&](int, std::span<const double> r, std::span<double> z, const PassThrough&,
                             std::span<double>, std::span<int>) { HIER_SOLVE(f, r, z); };
  const Matvec mv = [&](int, std::span<const double> x, std::span<double> y, const PassThrough&) {
    const std::vector<double> ax = test::dense::apply(a, x);
    std::copy(ax.begin(), ax.end(), y.begin());
  };
  int iters[2] = {0, 0};
  for (int which = 0; which < 2; ++which) {
    const int nkry = 30;
    std::vector<double> x(nz, 0.0), rgw(nz * (nkry + 6) + static_cast<std::size_t>((nkry + 1) * (nkry + 3)) + 10);
    std::vector<int> igw = {nkry, nkry, 0, 1, 20, 0, 0};
    double tol = 1e-10, errest = 0;
    int iter = 0, istat = -9;
    GMRES_SOLVE(n, b, x, PassThrough{}, mv, which == 0 ? hier : leaf, 0, tol, 0, iter, errest, istat, {}, {}, {},
                rgw, static_cast<int>(rgw.size()), igw, 20, {}, {});
    iters[which] = iter;
    if (which == 0) {
      ASSERT_EQ(istat, 0);
      EXPECT_LT(test::rel_diff(x, xe), 1e-7);
    }
  }
  std::printf("iterations to 1e-10: hierarchical %d, leaf blocks %d\n", iters[0], iters[1]);
  EXPECT_LE(iters[0], 6);
  EXPECT_GT(iters[1], 4 * iters[0]);
}

// The entries are the product's own near-field numbers (DIRECT's leaf block, bit for bit) and
// agree with the independent closed forms; POINT_BLOCK at the collocation points gives the same
// numbers off the diagonal (on its own element a point sees no principal value).
TEST(HierBuild, MatrixBlockMatchesNearFieldAndDenseMatrix) {
  test::HierCase c = test::hier_case("ellipse", 300);
  for (int e = 0; e < c.nelem; e += 3) c.bc[2 * static_cast<std::size_t>(e)] = 1.0;  // mixed types all round
  c.bc[2 * 7] = 0.0;  // an element of no type: a zero column
  const ModelView m = c.model();
  const auto n = static_cast<std::size_t>(c.nelem);
  std::vector<int> rows, cols;
  for (int e = 1; e <= c.nelem; e += 2) rows.push_back(e);
  for (int e = 1; e <= c.nelem; ++e) cols.push_back(e);
  std::vector<double> blk(rows.size() * cols.size(), -7.0);
  MATRIX_BLOCK(rows, cols, m, blk, static_cast<int>(rows.size()));

  const std::vector<double> a = test::dense::matrix(c.xyn, c.lnod, c.bc, false);
  for (std::size_t j = 0; j < cols.size(); ++j)
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double ref = a[static_cast<std::size_t>(rows[i] - 1) * n + static_cast<std::size_t>(cols[j] - 1)];
      ASSERT_NEAR(blk[j * rows.size() + i], ref, 1e-13) << "row " << rows[i] << " column " << cols[j];
    }

  std::vector<double> near(cols.size() * cols.size(), 0.0), y(cols.size(), 0.0), x(cols.size(), 0.0);
  DIRECT(cols, cols, m, y, x, 1, 1, near, 1);
  std::vector<double> mine(cols.size() * cols.size());
  MATRIX_BLOCK(cols, cols, m, mine, static_cast<int>(cols.size()));
  for (std::size_t k = 0; k < mine.size(); ++k)
    ASSERT_EQ(mine[k], near[k]) << "entry " << k;

  std::vector<double> xy;
  for (int e : rows) {
    xy.push_back(c.xym[2 * static_cast<std::size_t>(e - 1)]);
    xy.push_back(c.xym[2 * static_cast<std::size_t>(e - 1) + 1]);
  }
  // Seen from plain points (here the rounded midpoints), the same integrals without a free term.
  std::vector<double> pts(rows.size() * cols.size());
  POINT_BLOCK(xy, cols, m, pts, static_cast<int>(rows.size()));
  for (std::size_t j = 0; j < cols.size(); ++j) {
    const auto je = static_cast<std::size_t>(cols[j] - 1);
    const test::dense::Segment s = test::dense::segment(c.xyn, c.lnod, je);
    const double type = c.bc[2 * je];
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (rows[i] == cols[j]) continue;
      const double px = xy[2 * i], py = xy[2 * i + 1];
      const double ref = type == 1.0 ? -test::dense::int_G(px, py, s)
                         : type == 2.0 ? test::dense::int_F(px, py, s)
                                       : 0.0;
      ASSERT_NEAR(pts[j * rows.size() + i], ref, 1e-13) << "row " << rows[i] << " column " << cols[j];
    }
  }
}

// A zero column (an element of no type) makes a block exactly singular: one error line, no crash.
TEST(HierBuild, SingularBlockIsRefused) {
  for (int top_max : {64, 100000}) {
    test::HierCase c = test::hier_case("ellipse", 600);
    c.bc[2 * 100] = 0.0;
    c.build_tree(16);
    HierFactor f;
    HierTuning tune;
    tune.top_max = top_max;
    try {
      HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{1e-4}, tune, f);
      ADD_FAILURE() << "no error, top_max " << top_max;
    } catch (const RunError& e) {
      EXPECT_EQ(e.message().rfind("  hier error, singular", 0), 0u) << e.message();
      EXPECT_EQ(e.status(), 1);
    }
  }
}

// Below the top block's size nothing is eliminated: the factorization is a dense LU and its
// solve is backward stable. A tolerance <= 0 takes the default 1e-4 (the same bits).
TEST(HierBuild, SmallCasesAndDefaultTolerance) {
  for (int n : {3, 40}) {
    test::HierCase c = test::hier_case("star", n);
    c.build_tree(16);
    const std::vector<double> a = tree_matrix(c);
    HierFactor f;
    const HierStats s = HIER_BUILD(c.model(), c.tree(), HierParams{1e-4}, f);
    EXPECT_EQ(s.levels, 0) << n;
    EXPECT_EQ(s.top, n);
    EXPECT_LT(inverse_ratio(f, a, static_cast<std::size_t>(n)), test::ratio_threshold) << n;
  }
  test::HierCase c = test::hier_case("ellipse", 1200);
  c.build_tree(16);
  const auto n = static_cast<std::size_t>(c.nelem);
  std::vector<double> r(n), z[2];
  for (std::size_t i = 0; i < n; ++i) r[i] = std::sin(0.3 * static_cast<double>(i));
  const double peps[2] = {1e-4, 0.0};
  for (int k = 0; k < 2; ++k) {
    HierFactor f;
    HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{peps[k]}, small_top(), f);
    z[k].assign(n, 0.0);
    HIER_SOLVE(f, r, z[k]);
  }
  EXPECT_EQ(z[0], z[1]);
}

// Storage beyond what the factorization may claim ends the build with the one memory line, both
// while the levels are eliminated and when the top block is about to be claimed.
TEST(HierBuild, MemoryLimitGivesOneLine) {
  test::HierCase c = test::hier_case("ellipse", 1200);
  c.build_tree(16);
  for (const auto& [top_max, limit] : std::vector<std::pair<int, double>>{{64, 1e4}, {100000, 1e6}}) {
    HierTuning tune;
    tune.top_max = top_max;
    tune.max_bytes = limit;
    HierFactor f;
    try {
      HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{1e-4}, tune, f);
      ADD_FAILURE() << "no error, top_max " << top_max;
    } catch (const RunError& e) {
      EXPECT_EQ(e.message(), "  hier error, not enough memory for the factorization");
      EXPECT_EQ(e.status(), 1);
    }
    EXPECT_FALSE(f.data) << "a failed build holds nothing";
  }
}

// A build whose levels stop compressing ends with one line as soon as a level of large cells
// keeps nearly all its positions with many still active; the same tuning lets a compressing
// build through, whose levels 3 and 2 have cells as large and as many positions active but keep 58 %.
// (A tolerance far below the rounding keeps every skeleton full.)
TEST(HierBuild, StalledCompressionEndsWithOneLine) {
  test::HierCase c = test::hier_case("star", 4000);
  c.build_tree(16);
  HierTuning tune = small_top();
  tune.stall_size = 20;
  tune.stall_top = 300;
  {
    HierFactor f;
    try {
      HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{1e-300}, tune, f);
      ADD_FAILURE() << "no error";
    } catch (const RunError& e) {
      EXPECT_EQ(e.message().rfind("  hier error, the compression stopped at level ", 0), 0u) << e.message();
      EXPECT_NE(e.message().find("kept 100 % of their unknowns"), std::string::npos) << e.message();
      EXPECT_EQ(e.message().find('\n'), std::string::npos);
      EXPECT_EQ(e.status(), 1);
    }
    EXPECT_FALSE(f.data) << "a failed build holds nothing";
  }
  HierFactor f;
  const HierStats s = HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{1e-4}, tune, f);
  EXPECT_LT(s.top, c.nelem / 4);
}
