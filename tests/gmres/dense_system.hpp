// Small dense test systems for the solver: a non-symmetric, well-conditioned matrix with a known
// solution, the product and a block-diagonal preconditioner as counting callbacks, and LAPACK's
// solution as the independent reference.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "check.hpp"
#include "gmres/gmres_internal.hpp"
#include "lapack.hpp"
#include "base/vector.hpp"

namespace planebem::test {

struct DenseSystem {
  int n = 0;
  std::vector<double> a;      // n x n, column-major
  std::vector<double> xstar;  // the solution b was made from
  std::vector<double> b;      // a xstar
  int nb = 3;                 // size of the preconditioner's diagonal blocks
  std::vector<double> m;      // LU factors of the diagonal blocks of a, block after block
  std::vector<int> piv;       // their pivots, by position
  int nmatvec = 0;            // product calls
  int nprecsolve = 0;         // preconditioner calls
  bool identity_precond = false;  // precsolve copies instead of solving with the blocks

  double at(int i, int j) const { return a[static_cast<std::size_t>(j) * n + i]; }

  // y = A x
  void apply(std::span<const double> x, std::span<double> y) const {
    for (int i = 0; i < n; ++i) y[i] = 0.0;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) y[i] += at(i, j) * x[j];
  }

  // z = M^-1 r, M the diagonal blocks of A.
  void block_solve(std::span<const double> r, std::span<double> z) const {
    for (int i = 0; i < n; ++i) z[i] = r[i];
    if (identity_precond) return;
    for (int p = 0; p < n; p += nb) {
      const int k = std::min(nb, n - p);
      la::dgetrs(k, std::span<const double>(m).subspan(static_cast<std::size_t>(p) * nb, k * k),
                 std::span<const int>(piv).subspan(p, k), z.subspan(p, k));
    }
  }

  Matvec matvec() {
    return [this](int, std::span<const double> x, std::span<double> y, const PassThrough&) {
      ++nmatvec;
      apply(x, y);
    };
  }
  PrecSolve precsolve() {
    return [this](int, std::span<const double> r, std::span<double> z, const PassThrough&, std::span<double>,
                  std::span<int>) {
      ++nprecsolve;
      block_solve(r, z);
    };
  }
};

// A = diag(2 + i/n) + off-diagonal entries uniform in [-spread, spread] / sqrt(n) (fixed seed).
inline DenseSystem make_system(int n, unsigned seed = 7, double spread = 0.7) {
  DenseSystem s;
  s.n = n;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  s.a.assign(static_cast<std::size_t>(n) * n, 0.0);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < n; ++i)
      s.a[static_cast<std::size_t>(j) * n + i] = i == j ? 2.0 + double(i) / n : spread * u(gen) / std::sqrt(n);
  s.xstar.resize(n);
  for (auto& v : s.xstar) v = 1.0 + u(gen);
  s.b.resize(n);
  s.apply(s.xstar, s.b);
  // Diagonal blocks stored contiguously, block p starting at p * nb (room for nb x nb each).
  s.m.assign(static_cast<std::size_t>(n) * s.nb, 0.0);
  s.piv.assign(n, 0);
  for (int p = 0; p < n; p += s.nb) {
    const int k = std::min(s.nb, n - p);
    auto blk = std::span<double>(s.m).subspan(static_cast<std::size_t>(p) * s.nb, k * k);
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < k; ++i) blk[j * k + i] = s.at(p + i, p + j);
    la::dgetrf(k, blk, std::span<int>(s.piv).subspan(p, k));
  }
  return s;
}

// LAPACK's solution of A x = b.
inline std::vector<double> lapack_solution(const DenseSystem& s) {
  std::vector<double> lu = s.a, x = s.b;
  std::vector<int> ipiv(s.n);
  la::dgetrf(s.n, lu, ipiv);
  la::dgetrs(s.n, lu, ipiv, x);
  return x;
}

// Random positive weights in [0.5, 2].
inline std::vector<double> weights(int n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.5, 2.0);
  std::vector<double> w(n);
  for (auto& v : w) v = u(gen);
  return w;
}

}  // namespace planebem::test
