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
// A vector may also be shared out among the processes of a communicator (Shared): each holds a
// contiguous part, and dot and nrm2 of the whole are formed in the one order above, so that they
// give the same bits at any number of processes as on one. A block cut by the boundary of two
// parts is summed by the process holding its first entry, after the others have sent it their
// entries of the block; the block results are gathered and added in block order on every
// process. These two allocate the buffers of the exchange (a block's entries, one result per
// block) and are collective.
//
// Every routine requires x and y of the same length (y may be longer for copy and axpy; only the
// first x.size() entries are touched).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/comm.hpp"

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

// A vector of starts.back() entries of which process r of comm holds the entries starts[r] ..
// starts[r + 1] - 1 (0-based; starts has comm.size() + 1 entries, non-decreasing from 0).
struct Shared {
  const Comm& comm;
  std::span<const std::int64_t> starts;
};

// x . y and |x| of the whole vectors, of which x and y are this process's parts: the same bits
// on every process, and the same as dot and nrm2 of the whole vectors on one.
double dot(const Shared& s, std::span<const double> x, std::span<const double> y);
double nrm2(const Shared& s, std::span<const double> x);

}  // namespace planebem::vec
