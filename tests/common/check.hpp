// Error measures of the tests, scale-free so that one threshold serves every size.
//
//   rel_diff        |u - v|_2 / |v|_2: how far a result u is from a reference v
//   residual_ratio  LAPACK's normalised residual |B - A X|_1 / (n |A|_1 |X|_1 eps) of a solution
//                   X of a dense system (the largest over the columns of X); a backward stable
//                   solve keeps it below ratio_threshold
//   factor_ratio    LAPACK's normalised factorisation error |A - F|_1 / (n |A|_1 eps), F the
//                   product of the computed factors (L U of P A, Q R of A P, Q^T Q of I); a
//                   backward stable factorisation keeps it below ratio_threshold
//
// The matrices are read through a MatrixRef (row-major, or column-major with a leading
// dimension), n is A's number of columns and eps the machine epsilon.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace planebem::test {

// The one threshold of the normalised ratios, as in LAPACK's test suite.
inline constexpr double ratio_threshold = 30.0;

inline double rel_diff(std::span<const double> u, std::span<const double> v) {
  double d = 0.0, nv = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    d += (u[i] - v[i]) * (u[i] - v[i]);
    nv += v[i] * v[i];
  }
  return std::sqrt(d / nv);
}

// An m x n matrix whose entry (i, j) sits at i rs + j cs.
struct MatrixRef {
  std::span<const double> v;
  std::size_t m, n, rs, cs;
  double operator()(std::size_t i, std::size_t j) const { return v[i * rs + j * cs]; }
};

inline MatrixRef row_major(std::span<const double> v, std::size_t m, std::size_t n) { return {v, m, n, n, 1}; }
inline MatrixRef col_major(std::span<const double> v, std::size_t m, std::size_t n, std::size_t ld) {
  return {v, m, n, 1, ld};
}

// Largest column sum of magnitudes.
inline double norm1(const MatrixRef& a) {
  double r = 0.0;
  for (std::size_t j = 0; j < a.n; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.m; ++i) s += std::fabs(a(i, j));
    r = std::max(r, s);
  }
  return r;
}

// num / (n |A|_1 den eps); a zero denominator gives 0 for a zero numerator and 1/eps otherwise,
// so that a nonzero error of a zero reference never passes.
inline double normalised(double num, double n, double anorm, double den) {
  const double eps = std::numeric_limits<double>::epsilon();
  if (anorm == 0.0 || den == 0.0) return num == 0.0 ? 0.0 : 1.0 / eps;
  return num / (n * anorm * den * eps);
}

// A: m x n; X: n x k; B: m x k.
inline double residual_ratio(const MatrixRef& a, const MatrixRef& x, const MatrixRef& b) {
  const double anorm = norm1(a);
  double worst = 0.0;
  for (std::size_t c = 0; c < x.n; ++c) {
    double rnorm = 0.0, xnorm = 0.0;
    for (std::size_t j = 0; j < a.n; ++j) xnorm += std::fabs(x(j, c));
    for (std::size_t i = 0; i < a.m; ++i) {
      double r = b(i, c);
      for (std::size_t j = 0; j < a.n; ++j) r -= a(i, j) * x(j, c);
      rnorm += std::fabs(r);
    }
    worst = std::max(worst, normalised(rnorm, static_cast<double>(a.n), anorm, xnorm));
  }
  return worst;
}

// a: n x n row-major (entry (i, j) at i n + j); x the computed solution of a x = b.
inline double residual_ratio(std::span<const double> a, std::span<const double> x, std::span<const double> b) {
  const std::size_t n = x.size();
  return residual_ratio(row_major(a, n, n), col_major(x, n, 1, n), col_major(b, n, 1, n));
}

// A and F both m x n.
inline double factor_ratio(const MatrixRef& a, const MatrixRef& f) {
  double dnorm = 0.0;
  for (std::size_t j = 0; j < a.n; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.m; ++i) s += std::fabs(a(i, j) - f(i, j));
    dnorm = std::max(dnorm, s);
  }
  return normalised(dnorm, static_cast<double>(a.n), norm1(a), 1.0);
}

}  // namespace planebem::test
