// Error measures of the tests, scale-free so that one threshold serves every size.
//
//   rel_diff        |u - v|_2 / |v|_2: how far a result u is from a reference v
//   residual_ratio  LAPACK's normalised residual |b - A x|_1 / (n |A|_1 |x|_1 eps) of a solution of
//                   a dense system; a backward stable solve keeps it below ratio_threshold
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

namespace planebem::test {

// The one threshold of the normalised residuals, as in LAPACK's test suite.
inline constexpr double ratio_threshold = 30.0;

inline double rel_diff(std::span<const double> u, std::span<const double> v) {
  double d = 0.0, nv = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    d += (u[i] - v[i]) * (u[i] - v[i]);
    nv += v[i] * v[i];
  }
  return std::sqrt(d / nv);
}

// a: n x n row-major (entry (i, j) at i n + j); x the computed solution of a x = b.
inline double residual_ratio(std::span<const double> a, std::span<const double> x, std::span<const double> b) {
  const std::size_t n = x.size();
  double anorm = 0.0, xnorm = 0.0, rnorm = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    double col = 0.0;
    for (std::size_t i = 0; i < n; ++i) col += std::fabs(a[i * n + j]);
    anorm = std::max(anorm, col);
    xnorm += std::fabs(x[j]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    double r = b[i];
    for (std::size_t j = 0; j < n; ++j) r -= a[i * n + j] * x[j];
    rnorm += std::fabs(r);
  }
  const double eps = std::numeric_limits<double>::epsilon();
  if (anorm == 0.0 || xnorm == 0.0) return rnorm == 0.0 ? 0.0 : 1.0 / eps;
  return rnorm / (static_cast<double>(n) * anorm * xnorm * eps);
}

}  // namespace planebem::test
