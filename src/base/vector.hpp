// The solver's vector operations: copies, scaling, axpy, dot products and Euclidean norms on
// contiguous vectors of doubles, as OpenMP loops of the project's own.
//
//   copy(x, y)      y = x
//   scal(a, x)      x = a x
//   axpy(a, x, y)   y = y + a x (y unchanged when a is exactly 0, as the level-1 BLAS do)
//   dot(x, y)       x . y
//   nrm2(x)         |x|, without overflow or underflow at any scale of the data
//
// The results are the same bits at any thread count and whatever BLAS the program is linked
// with. The element-wise operations are exact per entry, so only the reductions need care: dot and
// nrm2 cut the vector into blocks of `reduction_block` entries (the partition depends on the
// length only), sum each block in eight interleaved running sums, each in index order, added
// pairwise in a fixed order, and add the block results serially in block order. Vectors shorter
// than `parallel_min` run on the calling thread; longer ones in parallel loops over the blocks.
// No routine allocates.
//
// Every routine requires x and y of the same length (y may be longer for copy and axpy; only the
// first x.size() entries are touched).
#pragma once

#include <cstddef>
#include <span>

namespace planebem::vec {

// Entries per reduction block: a constant, so the order of additions depends on the length only.
inline constexpr std::size_t reduction_block = 2048;
// Shortest vector whose operations run in parallel (shorter ones stay on one thread).
inline constexpr std::size_t parallel_min = 32768;

void copy(std::span<const double> x, std::span<double> y);
void scal(double a, std::span<double> x);
void axpy(double a, std::span<const double> x, std::span<double> y);
double dot(std::span<const double> x, std::span<const double> y);
double nrm2(std::span<const double> x);

}  // namespace planebem::vec
