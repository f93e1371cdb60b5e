// The solver's vector operations. The reductions keep one order of additions for a given length
// (within a block, eight interleaved running sums; then the blocks in order):
// block results are computed in parallel into a small array on the stack, a round of
// `round_blocks` blocks at a time, and added to the running total in block order by the calling
// thread, so the rounds change nothing but the number of parallel regions.
#include "base/vector.hpp"

#include <algorithm>
#include <cmath>

namespace planebem::vec {

namespace {

// Block results held on the stack at a time: vectors of up to 8.4 million entries take one
// parallel region per reduction, since every region ends in a barrier that costs far more than
// the additions when the machine is busy.
constexpr std::size_t round_blocks = 4096;

// A sum of squares ssq * 4^e (so its square root is sqrt(ssq) 2^e): the scale e is 0 unless the
// block's data are so large or so small that their plain squares would overflow or lose digits
// to underflow.
struct ScaledSquares {
  int e = 0;
  double ssq = 0.0;
};

// Plain sums of squares in this range lost nothing to underflow (each of at most reduction_block
// terms that underflow is off by less than 2^-1074) and leave room to add up to 2^30 blocks.
constexpr double ssq_low = 0x1p-1000;
constexpr double ssq_high = 0x1p+990;

// Sum of f(i), i = 0 .. m-1, in `lanes` running sums: lane j adds the terms i = j mod lanes in
// index order, and the lanes are added pairwise in a fixed order. Eight short sums instead of one
// long one keep the rounding error of a block near that of a sum of m/8 terms (and let the
// compiler use vector registers); the order is still fixed by m alone.
constexpr std::size_t lanes = 8;

template <class F>
double lane_sum(std::size_t m, F f) {
  double acc[lanes] = {};
  std::size_t i = 0;
  for (; i + lanes <= m; i += lanes)
    for (std::size_t j = 0; j < lanes; ++j) acc[j] += f(i + j);
  for (std::size_t j = 0; i < m; ++i, ++j) acc[j] += f(i);
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

double block_dot(const double* x, const double* y, std::size_t m) {
  return lane_sum(m, [&](std::size_t i) { return x[i] * y[i]; });
}

ScaledSquares block_squares(const double* x, std::size_t m) {
  const double ssq = lane_sum(m, [&](std::size_t i) { return x[i] * x[i]; });
  if (ssq >= ssq_low && ssq <= ssq_high) return {0, ssq};
  if (std::isnan(ssq)) return {0, ssq};
  double amax = 0.0;
  for (std::size_t i = 0; i < m; ++i) amax = std::max(amax, std::fabs(x[i]));
  if (amax == 0.0) return {0, 0.0};
  if (std::isinf(amax)) return {0, amax};
  // Scaled by a power of two (exact), the largest entry lies in [1/2, 1).
  int e = 0;
  std::frexp(amax, &e);
  const double s = lane_sum(m, [&](std::size_t i) {
    const double t = std::ldexp(x[i], -e);
    return t * t;
  });
  return {e, s};
}

// total = total + b, both as sums of squares with their scales.
void add_squares(ScaledSquares& total, const ScaledSquares& b) {
  if (b.ssq == 0.0) return;
  if (total.ssq == 0.0) {
    total = b;
  } else if (b.e > total.e) {
    total.ssq = std::ldexp(total.ssq, 2 * (total.e - b.e)) + b.ssq;
    total.e = b.e;
  } else {
    total.ssq += std::ldexp(b.ssq, 2 * (b.e - total.e));
  }
}

std::size_t block_count(std::size_t n) { return (n + reduction_block - 1) / reduction_block; }

}  // namespace

void copy(std::span<const double> x, std::span<double> y) {
  const std::size_t n = x.size();
  const double* xp = x.data();
  double* yp = y.data();
#pragma omp parallel for schedule(static) if (n >= parallel_min)
  for (std::size_t i = 0; i < n; ++i) yp[i] = xp[i];
}

void scal(double a, std::span<double> x) {
  const std::size_t n = x.size();
  double* xp = x.data();
#pragma omp parallel for schedule(static) if (n >= parallel_min)
  for (std::size_t i = 0; i < n; ++i) xp[i] *= a;
}

void axpy(double a, std::span<const double> x, std::span<double> y) {
  if (a == 0.0) return;
  const std::size_t n = x.size();
  const double* xp = x.data();
  double* yp = y.data();
#pragma omp parallel for schedule(static) if (n >= parallel_min)
  for (std::size_t i = 0; i < n; ++i) yp[i] += a * xp[i];
}

double dot(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size(), nb = block_count(n);
  const double* xp = x.data();
  const double* yp = y.data();
  double part[round_blocks];
  double total = 0.0;
  for (std::size_t b0 = 0; b0 < nb; b0 += round_blocks) {
    const std::size_t m = std::min(round_blocks, nb - b0);
#pragma omp parallel for schedule(static) if (n >= parallel_min)
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i0 = (b0 + j) * reduction_block;
      part[j] = block_dot(xp + i0, yp + i0, std::min(reduction_block, n - i0));
    }
    for (std::size_t j = 0; j < m; ++j) total += part[j];
  }
  return total;
}

double nrm2(std::span<const double> x) {
  const std::size_t n = x.size(), nb = block_count(n);
  const double* xp = x.data();
  ScaledSquares part[round_blocks];
  ScaledSquares total;
  for (std::size_t b0 = 0; b0 < nb; b0 += round_blocks) {
    const std::size_t m = std::min(round_blocks, nb - b0);
#pragma omp parallel for schedule(static) if (n >= parallel_min)
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t i0 = (b0 + j) * reduction_block;
      part[j] = block_squares(xp + i0, std::min(reduction_block, n - i0));
    }
    for (std::size_t j = 0; j < m; ++j) add_squares(total, part[j]);
  }
  return std::ldexp(std::sqrt(total.ssq), total.e);
}

}  // namespace planebem::vec
