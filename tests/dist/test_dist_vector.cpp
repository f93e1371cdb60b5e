// The reductions of a vector shared out among the processes give the bits of the one-process
// reductions of the whole vector, whatever the cut: parts that cut a block, parts smaller than a
// block and held inside one, empty parts, one process holding everything.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/comm.hpp"
#include "base/vector.hpp"

namespace planebem {
namespace {

// Entries of a fixed seed over many orders of magnitude and both signs, so that the order of
// the additions shows in the last bits.
std::vector<double> entries(std::size_t n, std::uint64_t seed, double scale) {
  std::mt19937_64 g(seed);
  std::vector<double> v(n);
  for (auto& x : v) {
    const double u = static_cast<double>(g() >> 11) * 0x1p-53;
    const int e = static_cast<int>(g() % 40) - 20;
    x = std::ldexp(u - 0.5, e) * scale;
  }
  return v;
}

// The part of every process: its share of n by the weights w (one per process, 0 for an empty
// part), cut at whatever position the weights give.
std::vector<std::int64_t> starts_of(std::int64_t n, const std::vector<std::int64_t>& w) {
  std::int64_t total = 0;
  for (const auto x : w) total += x;
  std::vector<std::int64_t> s{0};
  std::int64_t acc = 0;
  for (const auto x : w) {
    acc += x;
    s.push_back(total == 0 ? n : n * acc / total);
  }
  s.back() = n;
  return s;
}

struct Cut {
  const char* name;
  std::int64_t n;
  std::vector<std::int64_t> weights;  // repeated over the processes
};

TEST(SharedVector, DotAndNormHaveTheOneProcessBits) {
  const Comm comm = Comm::world();
  const int p = comm.size();
  const std::vector<Cut> cuts = {
      {"even", 100000, {1}},
      {"uneven, cuts inside blocks", 70001, {5, 1, 3, 2}},
      {"parts smaller than a block", 3000, {1}},
      {"first process holds everything", 9000, {1, 0}},
      {"empty parts between", 50000, {2, 0, 0, 1}},
      {"shorter than one block", 700, {1, 3}},
      {"several blocks per part, long", 300000, {3, 1}},
  };
  for (const auto& c : cuts) {
    std::vector<std::int64_t> w;
    for (int r = 0; r < p; ++r) w.push_back(c.weights[static_cast<std::size_t>(r) % c.weights.size()]);
    if (std::string(c.name) == "first process holds everything") {
      w.assign(static_cast<std::size_t>(p), 0);
      w[0] = 1;
    }
    const std::vector<std::int64_t> s = starts_of(c.n, w);
    for (const double scale : {1.0, 0x1p-560, 0x1p+540}) {
      const auto x = entries(static_cast<std::size_t>(c.n), 1, scale);
      const auto y = entries(static_cast<std::size_t>(c.n), 2, 1.0);
      const auto r = static_cast<std::size_t>(comm.rank());
      const auto lo = static_cast<std::size_t>(s[r]), m = static_cast<std::size_t>(s[r + 1] - s[r]);
      const vec::Shared sh{comm, s};
      const double d = vec::dot(sh, std::span<const double>(x).subspan(lo, m), std::span<const double>(y).subspan(lo, m));
      const double nx = vec::nrm2(sh, std::span<const double>(x).subspan(lo, m));
      // Bits, not values: == would also pass for a sum off by nothing but its sign of zero.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(d), std::bit_cast<std::uint64_t>(vec::dot(x, y)))
          << c.name << ", scale " << scale << ", " << p << " processes";
      EXPECT_EQ(std::bit_cast<std::uint64_t>(nx), std::bit_cast<std::uint64_t>(vec::nrm2(x)))
          << c.name << ", scale " << scale << ", " << p << " processes";
    }
  }
}

TEST(SharedVector, PartsThatDoNotMatchAreRefused) {
  // Tables that every process finds wrong: one entry too many, and parts that do not start at 0.
  const Comm comm = Comm::world();
  const std::vector<double> x(comm.rank() == 0 ? 10 : 0);
  std::vector<std::int64_t> s(static_cast<std::size_t>(comm.size()) + 2, 10);
  s[0] = 0;
  EXPECT_THROW(vec::nrm2(vec::Shared{comm, s}, x), std::invalid_argument);
  std::vector<std::int64_t> t(static_cast<std::size_t>(comm.size()) + 1, 10);
  EXPECT_THROW(vec::dot(vec::Shared{comm, t}, x, x), std::invalid_argument);
}

}  // namespace
}  // namespace planebem
