// The parallel key sort: the same sequence as std::sort, at any thread count, on key sets that
// defeat a sample sort's splitters (duplicates, one value, sorted and reversed input, runs that
// all fall in one range) and at the lengths around its switch to the threads.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/sort.hpp"

using namespace planebem;

namespace {

struct KeySet {
  std::string name;
  std::function<std::uint64_t(std::size_t i, std::mt19937_64& gen)> key;
};

const KeySet key_sets[] = {
    {"random", [](std::size_t, std::mt19937_64& g) { return g(); }},
    {"few values", [](std::size_t, std::mt19937_64& g) { return g() % 5; }},
    {"one value", [](std::size_t, std::mt19937_64&) { return std::uint64_t{42}; }},
    {"increasing", [](std::size_t i, std::mt19937_64&) { return std::uint64_t{i}; }},
    {"decreasing", [](std::size_t i, std::mt19937_64&) { return ~std::uint64_t{i}; }},
    // Buckets and positions as the factorization packs them: most keys in one bucket.
    {"crowded bucket",
     [](std::size_t i, std::mt19937_64& g) {
       const std::uint64_t bucket = g() % 8 == 0 ? g() % (std::uint64_t{1} << 30) : 12345;
       return (bucket << 32) + i;
     }},
    {"extremes", [](std::size_t i, std::mt19937_64& g) { return i % 3 == 0 ? ~std::uint64_t{0} : g() % 3; }},
};

const std::size_t lengths[] = {0, 1, 2, 1000, sort_parallel_min - 1, sort_parallel_min, sort_parallel_min + 1, 300007};

TEST(SortKeys, SameAsStdSortAtAnyThreadCount) {
  const int saved = omp_get_max_threads();
  for (const KeySet& ks : key_sets)
    for (const std::size_t n : lengths) {
      std::mt19937_64 gen(n + 17);
      std::vector<std::uint64_t> keys(n);
      for (std::size_t i = 0; i < n; ++i) keys[i] = ks.key(i, gen);
      std::vector<std::uint64_t> expect = keys;
      std::sort(expect.begin(), expect.end());
      for (const int threads : {1, 3, 4}) {
        omp_set_num_threads(threads);
        std::vector<std::uint64_t> got = keys;
        sort_keys(got);
        ASSERT_EQ(got, expect) << ks.name << ", " << n << " keys, " << threads << " threads";
      }
    }
  omp_set_num_threads(saved);
}

}  // namespace
