// The solver as a whole on small dense systems: convergence to LAPACK's solution in every
// preconditioning side, weighting mode and tolerance mode, and the status codes.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include "solve_call.hpp"

using namespace planebem;
using namespace planebem::test;

namespace {

// |b - A x| / |b|
double true_residual(const DenseSystem& s, std::span<const double> x) {
  std::vector<double> ax(s.n);
  s.apply(x, ax);
  return rel_diff(ax, s.b);
}

}  // namespace

// Every preconditioning side x weighting mode x orthogonalisation x tolerance mode converges to
// LAPACK's solution; restarts are needed for the truncated and mode-3 cases.
TEST(GmresSolve, ConvergesToLapackSolutionInEveryMode) {
  const int n = 30;
  DenseSystem ref = make_system(n);
  const auto xl = lapack_solution(ref);
  for (int iprec : {-1, 0, 1})
    for (int iscale : {0, 1, 2, 3})
      for (int korth : {0, 3})
        for (int ITOL : {0, iprec < 0 ? 2 : 1, 3}) {
          DenseSystem s = make_system(n);
          Settings c;
          c.ITOL = ITOL;
          c.tol = ITOL == 3 ? 1e-9 : 1e-10;
          c.nkry = 12;
          c.korth = korth;
          c.iscale = iscale;
          c.iprec = iprec;
          c.maxrst = 40;
          const Outcome o = solve(s, c);
          const std::string what = "iprec " + std::to_string(iprec) + " iscale " + std::to_string(iscale) +
                                   " korth " + std::to_string(korth) + " ITOL " + std::to_string(ITOL);
          ASSERT_EQ(o.istat, 0) << what;
          EXPECT_GT(o.ITER, 0) << what;
          EXPECT_LE(o.errest, c.tol) << what;
          EXPECT_LT(rel_diff(o.x, xl), 1e-7) << what;
          EXPECT_EQ(o.igw[6], s.nprecsolve) << what;
          // Mode 1 measures the plain residual rebuilt from the basis: it must be the true one.
          if (ITOL == 1 && iscale < 2) {
            EXPECT_NEAR(o.errest, true_residual(s, o.x), 1e-3 * o.errest) << what;
          }
        }
}

// The exact-solution mode stops on the true relative error of the solution it returns.
TEST(GmresSolve, ExactSolutionModeMeasuresTheTrueError) {
  const int n = 30;
  for (int iscale : {0, 1})
    for (int iprec : {0, 1})
      for (int nkry : {30, 5}) {
        DenseSystem s = make_system(n);
        Settings c;
        c.xtrue = s.xstar;
        c.ITOL = 11;
        c.tol = 1e-8;
        c.nkry = nkry;
        c.iscale = iscale;
        c.iprec = iprec;
        c.maxrst = 50;
        const Outcome o = solve(s, c);
        ASSERT_EQ(o.istat, 0);
        const auto w = iscale == 1 ? weights(n, 13) : std::vector<double>(n, 1.0);
        std::vector<double> wx(n), wt(n);
        for (int i = 0; i < n; ++i) {
          wx[i] = w[i] * o.x[i];
          wt[i] = w[i] * s.xstar[i];
        }
        const double err = rel_diff(wx, wt);
        EXPECT_LE(err, c.tol);
        EXPECT_NEAR(o.errest, err, 1e-6 * err) << "iscale " << iscale << " iprec " << iprec << " nkry " << nkry;
      }
}

TEST(GmresSolve, InvalidSettingsReturnMinusTwoAndTouchNothing) {
  struct Case {
    int ITOL, iprec, nkry, korth, iscale;
  };
  const Case cases[] = {
      {1, -1, 0, 0, 0},  {2, 0, 0, 0, 0},  {2, 1, 0, 0, 0},  {4, 0, 0, 0, 0},   {-1, 0, 0, 0, 0},
      {10, 0, 0, 0, 0},  {0, 0, -3, 0, 0}, {0, 0, 5, -1, 0}, {0, 0, 0, 0, 4},   {0, 0, 0, 0, -1},
  };
  const Case short_xtrue{11, 0, 0, 0, 0};
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(short_xtrue);
  for (const Case& k : all) {
    DenseSystem s = make_system(8);
    Settings c;
    c.ITOL = k.ITOL;
    c.iprec = k.iprec;
    c.nkry = k.nkry;
    c.korth = k.korth;
    c.iscale = k.iscale;
    c.tol = 0.0;  // not defaulted on this return
    c.x0.assign(8, 0.25);
    const Outcome o = solve(s, c);
    EXPECT_EQ(o.istat, -2) << "ITOL " << k.ITOL << " iprec " << k.iprec;
    EXPECT_EQ(o.errest, 0.0);
    EXPECT_EQ(o.tol, 0.0);
    EXPECT_EQ(o.ITER, -77);
    EXPECT_EQ(o.x, std::vector<double>(8, 0.25));
    EXPECT_EQ(o.igw[5], -5);
    EXPECT_EQ(o.igw[6], -5);
    EXPECT_EQ(s.nmatvec + s.nprecsolve, 0);
  }
  // No unknowns, or fewer than the seven control words: refused the same way.
  DenseSystem s = make_system(8);
  for (int n : {0, 8}) {
    std::vector<int> igw = n == 0 ? std::vector<int>{0, 0, 0, 0, 0, -5, -5} : std::vector<int>{0, 0, 0, 0, 0, -5};
    std::vector<double> x(8, 0.25), rgw(1000);
    double tol = 1e-3, errest = 0;
    int ITER = -77, istat = 0;
    GMRES_SOLVE(n, s.b, x, PassThrough{}, s.matvec(), s.precsolve(), 0, tol, 0, ITER, errest, istat, {}, {}, {}, rgw,
                1000, igw, static_cast<int>(igw.size()), {}, {});
    EXPECT_EQ(istat, -2) << "n " << n;
    EXPECT_EQ(errest, 1e-3);
    EXPECT_EQ(ITER, -77);
    EXPECT_EQ(igw[5], -5);
    EXPECT_EQ(s.nmatvec, 0);
  }
}

TEST(GmresSolve, WorkArrayLengthCheck) {
  const int n = 20;
  // nkry = 50 > n is reduced to n, and the length is that of nkry = n.
  const long need = n * n + 6 * n + n * n + 3 * n + 1;
  {
    DenseSystem s = make_system(n);
    Settings c;
    c.nkry = 50;
    c.tol = 0.0;
    c.nrgw = need - 1;
    c.x0.assign(n, 0.5);
    const Outcome o = solve(s, c);
    EXPECT_EQ(o.istat, -1);
    EXPECT_EQ(o.igw[5], need);
    EXPECT_EQ(o.tol, 500 * D1MACH(3));  // the default is applied before the check
    EXPECT_NEAR(o.tol, 5.55e-14, 1e-28);
    EXPECT_EQ(o.errest, o.tol);
    EXPECT_EQ(o.ITER, 0);
    EXPECT_EQ(o.x, std::vector<double>(n, 0.5));
    EXPECT_EQ(s.nmatvec + s.nprecsolve, 0);
  }
  {
    DenseSystem s = make_system(n);
    Settings c;
    c.nkry = 50;
    c.tol = 0.0;
    c.nrgw = need;
    const Outcome o = solve(s, c);
    EXPECT_EQ(o.istat, 0);
    EXPECT_EQ(o.igw[5], need);
    EXPECT_EQ(o.tol, 500 * D1MACH(3));
    EXPECT_LE(o.errest, o.tol);
    // Words 1 to 5 keep the caller's values.
    EXPECT_EQ(o.igw[0], 50);
    EXPECT_EQ(o.igw[4], 0);
  }
}

// Restart limits: -1 runs one cycle, k runs k + 1 cycles, below -1 runs none.
TEST(GmresSolve, ExhaustedRestartLimitReturnsOne) {
  const int n = 30;
  struct Case {
    int maxrst, cycles;
  };
  for (const Case k : {Case{-1, 1}, Case{2, 3}, Case{-2, 0}, Case{-7, 0}}) {
    DenseSystem s = make_system(n);
    Settings c;
    c.nkry = 3;
    c.maxrst = k.maxrst;
    c.iprec = 0;
    c.x0.assign(n, 0.0);
    const Outcome o = solve(s, c);
    EXPECT_EQ(o.istat, 1) << "maxrst " << k.maxrst;
    EXPECT_EQ(o.ITER, 3 * k.cycles);
    EXPECT_EQ(s.nmatvec, 1 + 3 * k.cycles);
    if (k.cycles == 0) {
      EXPECT_EQ(o.x, std::vector<double>(n, 0.0));
      EXPECT_DOUBLE_EQ(o.rgw[0], vec::nrm2(s.b));  // the initial residual
      EXPECT_DOUBLE_EQ(o.errest, 1.0);
    } else {
      EXPECT_LT(o.errest, 1.0);  // reduced, but not to the tolerance
      EXPECT_GT(o.errest, c.tol);
      EXPECT_NEAR(true_residual(s, o.x), o.errest, 1e-9);
    }
  }
}

// A cycle that makes no progress returns 2 and leaves x as it was: a cyclic shift, whose Krylov
// vectors from e_1 are e_2, e_3, ..., so no combination of fewer than n of them reduces the
// residual; and the zero matrix, whose Hessenberg matrix has an exactly zero diagonal.
TEST(GmresSolve, StalledCycleReturnsTwo) {
  const int n = 8;
  for (bool shift : {true, false}) {
    DenseSystem s;
    s.n = n;
    s.a.assign(n * n, 0.0);
    if (shift)
      for (int i = 0; i < n; ++i) s.a[static_cast<std::size_t>(i) * n + (i + 1) % n] = 1.0;
    s.b.assign(n, 0.0);
    s.b[0] = 1.0;
    s.identity_precond = true;
    Settings c;
    c.nkry = 4;
    c.iprec = 1;
    const Outcome o = solve(s, c);
    EXPECT_EQ(o.istat, 2);
    EXPECT_EQ(o.ITER, shift ? 4 : 1);
    EXPECT_EQ(o.x, std::vector<double>(n, 0.0));
    EXPECT_EQ(o.rgw[0], 1.0);  // rho equal to r0norm
    EXPECT_EQ(o.errest, 1.0);
  }
}

// An initial guess that meets the test: no step, x unchanged, one product, no preconditioner call.
TEST(GmresSolve, InitialGuessAlreadyConverged) {
  DenseSystem s = make_system(30);
  std::ostringstream file, console;
  Report rep(file, console);
  Settings c;
  c.iprec = 1;
  c.x0 = s.xstar;
  c.out = {3, &rep};
  const Outcome o = solve(s, c);
  EXPECT_EQ(o.istat, 0);
  EXPECT_EQ(o.ITER, 0);
  EXPECT_EQ(o.x, s.xstar);
  EXPECT_EQ(s.nmatvec, 1);
  EXPECT_EQ(s.nprecsolve, 0);
  EXPECT_EQ(o.igw[6], 0);
  EXPECT_NEAR(o.rgw[0], o.errest * vec::nrm2(s.b), 1e-30);  // r0norm
  EXPECT_LE(o.errest, c.tol);
  // The header and one line with ITER = 0.
  const std::string text = file.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(text.substr(text.find('\n', text.find('\n') + 1) + 1, 5), "    0");
  EXPECT_EQ(console.str(), text);
}

// A solve that converges in step k of its first cycle: k + 1 products; with right
// preconditioning k + 1 preconditioner calls (one per step, one for the correction), with left
// preconditioning k + 2 (the right-hand side, the first residual, one per step).
TEST(GmresSolve, CallbackCountsOfASingleCycle) {
  struct Case {
    int iprec, extra;
  };
  for (const Case k : {Case{1, 1}, Case{-1, 2}, Case{0, 0}}) {
    DenseSystem s = make_system(30);
    Settings c;
    c.iprec = k.iprec;
    c.nkry = 30;
    c.ITOL = k.iprec < 0 ? 2 : 0;
    const Outcome o = solve(s, c);
    ASSERT_EQ(o.istat, 0);
    ASSERT_LT(o.ITER, 30);
    EXPECT_EQ(s.nmatvec, o.ITER + 1) << "iprec " << k.iprec;
    EXPECT_EQ(s.nprecsolve, k.iprec == 0 ? 0 : o.ITER + k.extra) << "iprec " << k.iprec;
    EXPECT_EQ(o.igw[6], s.nprecsolve);
  }
}

// b = e_1 and A = 2 I: the first new vector vanishes exactly (hnext = 0), so the first step
// solves the system exactly, in every tolerance mode. With a wrong exact solution the test is
// never met: the next cycle starts from a zero residual and stalls, keeping the exact x.
TEST(GmresSolve, InvariantKrylovSpaceIsSolvedInOneStep) {
  const int n = 4;
  for (int ITOL : {0, 1, 3, 11, -11}) {
    DenseSystem s;
    s.n = n;
    s.a.assign(n * n, 0.0);
    for (int i = 0; i < n; ++i) s.a[static_cast<std::size_t>(i) * n + i] = 2.0;
    s.b = {1.0, 0.0, 0.0, 0.0};
    Settings c;
    c.xtrue = ITOL == -11 ? std::vector<double>{1.0, 0.0, 0.0, 0.0} : std::vector<double>{0.5, 0.0, 0.0, 0.0};
    c.ITOL = ITOL < 0 ? 11 : ITOL;
    c.nkry = 3;
    const Outcome o = solve(s, c);
    EXPECT_EQ(o.istat, ITOL == -11 ? 2 : 0) << "ITOL " << ITOL;
    EXPECT_EQ(o.ITER, 1);
    EXPECT_EQ(o.x, (std::vector<double>{0.5, 0.0, 0.0, 0.0})) << "ITOL " << ITOL;
    if (ITOL != -11) {
      EXPECT_EQ(o.errest, 0.0);
      EXPECT_EQ(o.rgw[0], 0.0);
    }
  }
}

// A long nonsymmetric tridiagonal system (4 on the diagonal, -1.5 below, -0.5 above; Jacobi as
// right preconditioner), long enough for the vector kernels to run in parallel: the solution is
// the same bits on 1 and 4 threads, and it is the exact one, in the full, truncated and
// exact-solution modes.
TEST(GmresSolve, LongSystemSameBitsAtOneAndFourThreads) {
  const int n = 100000;
  const auto nn = static_cast<std::size_t>(n);
  std::vector<double> xstar(nn), b(nn);
  for (std::size_t i = 0; i < nn; ++i) xstar[i] = std::sin(0.001 * static_cast<double>(i)) + 0.5;
  const auto apply = [n](std::span<const double> x, std::span<double> y) {
    for (int i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i);
      y[k] = 4.0 * x[k] - (i > 0 ? 1.5 * x[k - 1] : 0.0) - (i + 1 < n ? 0.5 * x[k + 1] : 0.0);
    }
  };
  apply(xstar, b);
  const Matvec mv = [&](int, std::span<const double> x, std::span<double> y, const PassThrough&) { apply(x, y); };
  const PrecSolve jacobi = [](int m, std::span<const double> r, std::span<double> z, const PassThrough&,
                              std::span<double>, std::span<int>) {
    for (int i = 0; i < m; ++i) z[static_cast<std::size_t>(i)] = 0.25 * r[static_cast<std::size_t>(i)];
  };
  struct Case {
    int korth, ITOL;
  };
  const int saved = omp_get_max_threads();
  for (const Case c : {Case{10, 0}, Case{3, 1}, Case{10, 11}}) {
    std::vector<double> x1;
    int iter1 = 0;
    for (int threads : {1, 4}) {
      omp_set_num_threads(threads);
      std::vector<double> x(nn, 0.0), rgw(static_cast<std::size_t>(gmres_work_length(n, 10)));
      std::vector<int> igw{10, c.korth, 0, 1, 50, 0, 0};
      double tol = 1e-10, errest = 0.0;
      int ITER = 0, istat = -77;
      GMRES_SOLVE(n, b, x, PassThrough{}, mv, jacobi, c.ITOL, tol, 0, ITER, errest, istat, {}, {}, {}, rgw,
                  static_cast<int>(rgw.size()), igw, 7, {}, {}, xstar);
      const std::string what = "korth " + std::to_string(c.korth) + " ITOL " + std::to_string(c.ITOL);
      ASSERT_EQ(istat, gmres_status::converged) << what;
      EXPECT_LT(rel_diff(x, xstar), 1e-8) << what;
      if (threads == 1) {
        x1 = x;
        iter1 = ITER;
      } else {
        EXPECT_EQ(ITER, iter1) << what;
        EXPECT_TRUE(x == x1) << what << ": the solution differs between 1 and 4 threads";
      }
    }
  }
  omp_set_num_threads(saved);
}
