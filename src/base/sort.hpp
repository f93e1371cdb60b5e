// Sorting of 64-bit keys on all threads.
//
//   sort_keys(a)  a in increasing order
//
// The result is the sorted sequence itself (equal keys cannot be told apart), so it is the same
// at any thread count and the same as std::sort's. Sequences shorter than `sort_parallel_min`
// are sorted by std::sort on the calling thread; longer ones by a sample sort: splitters from a
// regular sample cut the keys into ranges, the keys are moved to their ranges in fixed chunks,
// and the ranges are sorted on the threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace planebem {

inline constexpr std::size_t sort_parallel_min = 32768;

void sort_keys(std::span<std::uint64_t> a);

}  // namespace planebem
