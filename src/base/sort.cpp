#include "base/sort.hpp"

#include <omp.h>

#include <algorithm>
#include <vector>

namespace planebem {

namespace {

// Ranges the keys are cut into, sample keys per range, and chunks of the input that count and
// move their keys independently (fixed, so the work of a thread does not depend on the count).
constexpr std::size_t nrange = 512;
constexpr std::size_t oversample = 8;
constexpr std::size_t nchunk = 128;

}  // namespace

void sort_keys(std::span<std::uint64_t> a) {
  const std::size_t n = a.size();
  if (n < sort_parallel_min) {
    std::sort(a.begin(), a.end());
    return;
  }
  // Splitters: every oversample-th key of a regular sample, sorted. Range r takes the keys in
  // [split[r - 1], split[r]) (split[-1] = 0, split[nrange - 1] = infinity): equal splitters leave
  // empty ranges, never a key in two.
  std::vector<std::uint64_t> sample(nrange * oversample);
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = a[i * (n / sample.size())];
  std::sort(sample.begin(), sample.end());
  std::vector<std::uint64_t> split(nrange - 1);
  for (std::size_t r = 0; r + 1 < nrange; ++r) split[r] = sample[(r + 1) * oversample];
  const auto range_of = [&split](std::uint64_t x) {
    return static_cast<std::size_t>(std::upper_bound(split.begin(), split.end(), x) - split.begin());
  };

  // count[c * nrange + r]: keys of chunk c in range r, then where chunk c puts them.
  std::vector<std::size_t> count(nchunk * nrange, 0);
  std::vector<std::uint64_t> out(n);
  std::vector<std::size_t> start(nrange + 1, 0);
  const auto chunk_lo = [n](std::size_t c) { return c * n / nchunk; };
#pragma omp parallel
  {
#pragma omp for schedule(static)
    for (std::size_t c = 0; c < nchunk; ++c) {
      std::size_t* cnt = count.data() + c * nrange;
      for (std::size_t i = chunk_lo(c); i < chunk_lo(c + 1); ++i) ++cnt[range_of(a[i])];
    }
#pragma omp single
    {
      std::size_t at = 0;
      for (std::size_t r = 0; r < nrange; ++r) {
        start[r] = at;
        for (std::size_t c = 0; c < nchunk; ++c) {
          const std::size_t k = count[c * nrange + r];
          count[c * nrange + r] = at;
          at += k;
        }
      }
      start[nrange] = at;
    }
#pragma omp for schedule(static)
    for (std::size_t c = 0; c < nchunk; ++c) {
      std::size_t* at = count.data() + c * nrange;
      for (std::size_t i = chunk_lo(c); i < chunk_lo(c + 1); ++i) out[at[range_of(a[i])]++] = a[i];
    }
#pragma omp for schedule(dynamic, 1)
    for (std::size_t r = 0; r < nrange; ++r) {
      std::sort(out.begin() + static_cast<std::ptrdiff_t>(start[r]), out.begin() + static_cast<std::ptrdiff_t>(start[r + 1]));
      std::copy(out.begin() + static_cast<std::ptrdiff_t>(start[r]), out.begin() + static_cast<std::ptrdiff_t>(start[r + 1]),
                a.begin() + static_cast<std::ptrdiff_t>(start[r]));
    }
  }
}

}  // namespace planebem
