// The dense kernels of the preconditioners against the LAPACK the benchmark is linked with (the
// system's; select another for a run with LD_LIBRARY_PATH, e.g. the reference LAPACK and BLAS
// folders).
//
//   bench_dense [blocks]   (default 4000 blocks per size)
//
// Three tables, times per block in microseconds unless stated:
// - serial: getrf and getrs (one right-hand side) of nb x nb blocks, nb = 10 .. 60, on one thread;
// - concurrent: the same blocks factorised and solved inside one OpenMP loop over the blocks on
//   every thread (OMP_NUM_THREADS sets them), as the leaf-block preconditioner calls them: the
//   time of the whole sweep divided by the block count;
// - large: one n x n LU (n = 500 .. 2000) by getrf, getrf_parallel and LAPACK's dgetrf, in ms.
// Each figure is the best of five repetitions. The blocks are random with a dominant diagonal.
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/dense.hpp"

extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t trans_len);
}

namespace {

using namespace planebem;

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

std::vector<double> blocks_of(int nb, int count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(sz(nb) * sz(nb) * sz(count));
  for (double& v : a) v = u(gen);
  for (int b = 0; b < count; ++b)
    for (int i = 0; i < nb; ++i) a[sz(b) * sz(nb) * sz(nb) + sz(i) * sz(nb + 1)] += nb;
  return a;
}

template <class F>
double best_of(int reps, F&& f) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const double t = f();
    best = std::min(best, t);
  }
  return best;
}

// One sweep over the blocks: factorise (own or LAPACK), then solve, on `threads` threads.
struct Sweep {
  int nb, count;
  std::vector<double> a0, a, rhs0, rhs;
  std::vector<int> ipiv;
  Sweep(int nb_, int count_)
      : nb(nb_), count(count_), a0(blocks_of(nb_, count_, 7u + sz(nb_))), a(a0.size()),
        rhs0(sz(nb_) * sz(count_), 1.0), rhs(rhs0.size()), ipiv(sz(nb_) * sz(count_)) {}
  void reset() {
    std::copy(a0.begin(), a0.end(), a.begin());
    std::copy(rhs0.begin(), rhs0.end(), rhs.begin());
  }
  double factor(bool own, int threads) {
    reset();
    const double t0 = omp_get_wtime();
#pragma omp parallel for schedule(dynamic, 8) num_threads(threads)
    for (int b = 0; b < count; ++b) {
      double* ab = a.data() + sz(b) * sz(nb) * sz(nb);
      int* pb = ipiv.data() + sz(b) * sz(nb);
      if (own) {
        dense::getrf(nb, nb, {ab, sz(nb) * sz(nb)}, nb, {pb, sz(nb)});
      } else {
        int info = 0;
        dgetrf_(&nb, &nb, ab, &nb, pb, &info);
      }
    }
    return omp_get_wtime() - t0;
  }
  double solve(bool own, int threads) {
    std::copy(rhs0.begin(), rhs0.end(), rhs.begin());
    const double t0 = omp_get_wtime();
#pragma omp parallel for schedule(dynamic, 8) num_threads(threads)
    for (int b = 0; b < count; ++b) {
      const double* ab = a.data() + sz(b) * sz(nb) * sz(nb);
      const int* pb = ipiv.data() + sz(b) * sz(nb);
      double* x = rhs.data() + sz(b) * sz(nb);
      if (own) {
        dense::getrs(nb, 1, {ab, sz(nb) * sz(nb)}, nb, {pb, sz(nb)}, {x, sz(nb)}, nb);
      } else {
        int info = 0;
        const int one = 1;
        dgetrs_("N", &nb, &one, ab, &nb, pb, x, &nb, &info, 1);
      }
    }
    return omp_get_wtime() - t0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int threads = omp_get_max_threads();
  const int reps = 5;
  std::printf("blocks per size %d, threads %d\n\n", count, threads);
  std::printf("serial (one thread), us per block\n");
  std::printf("%4s %12s %12s %12s %12s\n", "nb", "getrf", "dgetrf", "getrs", "dgetrs");
  for (int nb = 10; nb <= 60; nb += 10) {
    Sweep s(nb, count);
    const double f_own = best_of(reps, [&] { return s.factor(true, 1); });
    const double r_own = best_of(reps, [&] { return s.solve(true, 1); });
    const double f_lap = best_of(reps, [&] { return s.factor(false, 1); });
    const double r_lap = best_of(reps, [&] { return s.solve(false, 1); });
    const double us = 1e6 / count;
    std::printf("%4d %12.3f %12.3f %12.3f %12.3f\n", nb, f_own * us, f_lap * us, r_own * us, r_lap * us);
  }
  std::printf("\nconcurrent (%d threads in one loop over the blocks), us per block\n", threads);
  std::printf("%4s %12s %12s %12s %12s\n", "nb", "getrf", "dgetrf", "getrs", "dgetrs");
  for (int nb = 10; nb <= 60; nb += 10) {
    Sweep s(nb, count);
    const double f_own = best_of(reps, [&] { return s.factor(true, threads); });
    const double r_own = best_of(reps, [&] { return s.solve(true, threads); });
    const double f_lap = best_of(reps, [&] { return s.factor(false, threads); });
    const double r_lap = best_of(reps, [&] { return s.solve(false, threads); });
    const double us = 1e6 / count;
    std::printf("%4d %12.3f %12.3f %12.3f %12.3f\n", nb, f_own * us, f_lap * us, r_own * us, r_lap * us);
  }
  std::printf("\nlarge (one n x n LU), ms\n");
  std::printf("%5s %12s %15s %12s\n", "n", "getrf", "getrf_parallel", "dgetrf");
  for (const int n : {500, 1000, 2000}) {
    const std::vector<double> a0 = blocks_of(n, 1, 99u);
    std::vector<double> a(a0.size());
    std::vector<int> ipiv(sz(n));
    const auto timed = [&](int which) {
      return best_of(3, [&] {
        std::copy(a0.begin(), a0.end(), a.begin());
        const double t0 = omp_get_wtime();
        if (which == 0) dense::getrf(n, n, a, n, ipiv);
        if (which == 1) dense::getrf_parallel(n, a, n, ipiv);
        if (which == 2) {
          int info = 0;
          dgetrf_(&n, &n, a.data(), &n, ipiv.data(), &info);
        }
        return omp_get_wtime() - t0;
      });
    };
    std::printf("%5d %12.2f %15.2f %12.2f\n", n, 1e3 * timed(0), 1e3 * timed(1), 1e3 * timed(2));
  }
  return 0;
}
