// The solver's vector operations. The reductions keep one order of additions for a given length
// (within a block, eight interleaved running sums; then the blocks in order):
// block results are computed in parallel into a small array on the stack, a round of
// `round_blocks` blocks at a time, and added to the running total in block order by the calling
// thread, so the rounds change nothing but the number of parallel regions.
#include "base/vector.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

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

namespace {

// The blocks of a shared vector, as this process sees them: it holds entries [lo, hi) and owns
// the blocks whose first entry it holds, b0 .. b1 - 1; the last of them may run past hi into the
// parts of the processes that follow, `tail` entries in all. Its own first entries, lo .. head_end
// - 1, belong to a block that starts before lo (none when lo is a block start), owned by process
// `head_owner`.
struct Layout {
  std::int64_t n = 0, lo = 0, hi = 0;
  std::int64_t b0 = 0, b1 = 0;
  std::int64_t head_end = 0;
  int head_owner = -1;
  std::int64_t tail = 0;
};

std::int64_t blocks_before(std::int64_t q) {
  constexpr auto nb = static_cast<std::int64_t>(reduction_block);
  return (q + nb - 1) / nb;
}

// The process holding entry q < n: the last one whose part starts at or before q and is not empty.
int holder(std::span<const std::int64_t> starts, std::int64_t q) {
  const auto it = std::upper_bound(starts.begin(), starts.end() - 1, q);
  return static_cast<int>(it - starts.begin()) - 1;
}

Layout layout_of(const Shared& s, std::size_t mine) {
  const auto p = static_cast<std::size_t>(s.comm.size());
  const auto r = static_cast<std::size_t>(s.comm.rank());
  if (s.starts.size() != p + 1 || s.starts[0] != 0 || s.starts[r + 1] - s.starts[r] != static_cast<std::int64_t>(mine))
    throw std::invalid_argument("vec::Shared: the parts do not match the communicator or this process's vector");
  constexpr auto nb = static_cast<std::int64_t>(reduction_block);
  Layout L;
  L.n = s.starts[p];
  L.lo = s.starts[r];
  L.hi = s.starts[r + 1];
  L.b0 = blocks_before(L.lo);
  L.b1 = std::max(L.b0, blocks_before(L.hi));
  L.head_end = std::min(L.hi, L.b0 * nb);
  if (L.head_end > L.lo) L.head_owner = holder(s.starts, (L.lo / nb) * nb);
  if (L.b1 > L.b0) L.tail = std::min(L.n, L.b1 * nb) - L.hi;
  return L;
}

// The entries of this process's last block that others hold, in order: from each process after
// this one whose part starts inside the block, its head.
void receive_tail(const Shared& s, const Layout& L, std::span<double> tail, int per_entry) {
  std::int64_t at = 0;
  for (int q = s.comm.rank() + 1; at < L.tail; ++q) {
    const auto qu = static_cast<std::size_t>(q);
    const std::int64_t m = std::min(s.starts[qu + 1], L.hi + L.tail) - s.starts[qu];
    if (m <= 0) continue;
    s.comm.recv(tail.subspan(static_cast<std::size_t>(at * per_entry), static_cast<std::size_t>(m * per_entry)), q);
    at += m;
  }
}

// The results of every block, in block order, on every process: each process's results of its
// own blocks (`width` doubles per block), gathered.
std::vector<double> gather_blocks(const Shared& s, std::span<const double> mine, int width) {
  const auto p = static_cast<std::size_t>(s.comm.size());
  std::vector<int> counts(p);
  for (std::size_t q = 0; q < p; ++q) {
    const std::int64_t b0 = blocks_before(s.starts[q]);
    const std::int64_t b1 = std::max(b0, blocks_before(s.starts[q + 1]));
    counts[q] = static_cast<int>((b1 - b0) * width);
  }
  std::vector<double> all(static_cast<std::size_t>(blocks_before(s.starts[p]) * width));
  s.comm.all_gather_v(mine, all, counts);
  return all;
}

}  // namespace

double dot(const Shared& s, std::span<const double> x, std::span<const double> y) {
  const Layout L = layout_of(s, x.size());
  constexpr auto nb = static_cast<std::int64_t>(reduction_block);
  // A head goes to its block's owner as its x entries, then its y entries.
  const auto nhead = static_cast<std::size_t>(L.head_end - L.lo);
  if (nhead > 0) {
    std::vector<double> head(2 * nhead);
    std::copy_n(x.begin(), nhead, head.begin());
    std::copy_n(y.begin(), nhead, head.begin() + static_cast<std::ptrdiff_t>(nhead));
    s.comm.send(head, L.head_owner);
  }
  const auto nown = static_cast<std::size_t>(L.b1 - L.b0);
  std::vector<double> part(nown);
  if (nown > 0) {
    // The whole blocks this process holds, then the last one assembled.
    const std::size_t whole = L.tail > 0 ? nown - 1 : nown;
    const auto off = static_cast<std::size_t>(L.b0 * nb - L.lo);
    const bool threads = x.size() >= parallel_min;
#pragma omp parallel for schedule(static) if (threads)
    for (std::size_t j = 0; j < whole; ++j) {
      const std::size_t i0 = off + j * reduction_block;
      part[j] = block_dot(x.data() + i0, y.data() + i0, std::min(reduction_block, x.size() - i0));
    }
    if (L.tail > 0) {
      const std::size_t i0 = off + whole * reduction_block, own = x.size() - i0;
      const auto m = own + static_cast<std::size_t>(L.tail);
      std::vector<double> rest(2 * static_cast<std::size_t>(L.tail));
      receive_tail(s, L, rest, 2);
      // The tail arrives head by head, each as x then y: sorted into one x and one y block.
      std::vector<double> bx(m), by(m);
      std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(i0), own, bx.begin());
      std::copy_n(y.begin() + static_cast<std::ptrdiff_t>(i0), own, by.begin());
      std::size_t at = 0, k = own;
      for (int q = s.comm.rank() + 1; k < m; ++q) {
        const auto qu = static_cast<std::size_t>(q);
        const std::int64_t hm = std::min(s.starts[qu + 1], L.hi + L.tail) - s.starts[qu];
        if (hm <= 0) continue;
        const auto h = static_cast<std::size_t>(hm);
        std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(at), h, bx.begin() + static_cast<std::ptrdiff_t>(k));
        std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(at + h), h, by.begin() + static_cast<std::ptrdiff_t>(k));
        at += 2 * h;
        k += h;
      }
      part[whole] = block_dot(bx.data(), by.data(), m);
    }
  }
  const std::vector<double> all = gather_blocks(s, part, 1);
  double total = 0.0;
  for (const double b : all) total += b;
  return total;
}

double nrm2(const Shared& s, std::span<const double> x) {
  const Layout L = layout_of(s, x.size());
  constexpr auto nb = static_cast<std::int64_t>(reduction_block);
  const auto nhead = static_cast<std::size_t>(L.head_end - L.lo);
  if (nhead > 0) s.comm.send(x.first(nhead), L.head_owner);
  const auto nown = static_cast<std::size_t>(L.b1 - L.b0);
  std::vector<ScaledSquares> sq(nown);
  if (nown > 0) {
    const std::size_t whole = L.tail > 0 ? nown - 1 : nown;
    const auto off = static_cast<std::size_t>(L.b0 * nb - L.lo);
    const bool threads = x.size() >= parallel_min;
#pragma omp parallel for schedule(static) if (threads)
    for (std::size_t j = 0; j < whole; ++j) {
      const std::size_t i0 = off + j * reduction_block;
      sq[j] = block_squares(x.data() + i0, std::min(reduction_block, x.size() - i0));
    }
    if (L.tail > 0) {
      const std::size_t i0 = off + whole * reduction_block, own = x.size() - i0;
      std::vector<double> bx(own + static_cast<std::size_t>(L.tail));
      std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(i0), own, bx.begin());
      receive_tail(s, L, std::span<double>(bx).subspan(own), 1);
      sq[whole] = block_squares(bx.data(), bx.size());
    }
  }
  // A block's result travels as its scale (a small integer, exact as a double) and its sum.
  std::vector<double> part(2 * nown);
  for (std::size_t j = 0; j < nown; ++j) {
    part[2 * j] = sq[j].e;
    part[2 * j + 1] = sq[j].ssq;
  }
  const std::vector<double> all = gather_blocks(s, part, 2);
  ScaledSquares total;
  for (std::size_t j = 0; j < all.size(); j += 2) add_squares(total, {static_cast<int>(all[j]), all[j + 1]});
  return std::ldexp(std::sqrt(total.ssq), total.e);
}

}  // namespace planebem::vec
