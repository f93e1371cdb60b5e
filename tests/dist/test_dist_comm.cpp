// The communication layer on its own: every collective delivers what the processes gave, in rank
// order, and the sum in rank order has the bits of the serial sum of the parts.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <numeric>
#include <vector>

#include "base/comm.hpp"

namespace planebem {
namespace {

// Process r's values: r + 1 of them, r + 0.25 j (exact).
std::vector<double> part_of(int r) {
  std::vector<double> v(static_cast<std::size_t>(r) + 1);
  for (std::size_t j = 0; j < v.size(); ++j) v[j] = r + 0.25 * static_cast<double>(j);
  return v;
}

TEST(Comm, CollectivesDeliverInRankOrder) {
  const Comm comm = Comm::world();
  const int p = comm.size(), me = comm.rank();

  std::vector<double> b = {me == p - 1 ? 7.5 : 0.0, me == p - 1 ? -1.0 : 0.0};
  comm.broadcast(b, p - 1);
  EXPECT_EQ(b, (std::vector<double>{7.5, -1.0}));

  std::vector<int> counts;
  std::vector<double> expected;
  for (int r = 0; r < p; ++r) {
    const auto v = part_of(r);
    counts.push_back(static_cast<int>(v.size()));
    expected.insert(expected.end(), v.begin(), v.end());
  }
  std::vector<double> all(expected.size());
  comm.all_gather_v(part_of(me), all, counts);
  EXPECT_EQ(all, expected);
  // Integers: process r gives r + 1 values 1000 r + j.
  std::vector<int> icounts, iexpected, imine;
  for (int r = 0; r < p; ++r) {
    icounts.push_back(r + 1);
    for (int j = 0; j <= r; ++j) iexpected.push_back(1000 * r + j);
  }
  for (int j = 0; j <= me; ++j) imine.push_back(1000 * me + j);
  std::vector<int> iall(iexpected.size());
  comm.all_gather_v(imine, iall, icounts);
  EXPECT_EQ(iall, iexpected);

  // Process r sends q + 1 values 100 r + q to process q.
  std::vector<double> out;
  std::vector<int> nout, nin;
  for (int q = 0; q < p; ++q) {
    out.insert(out.end(), static_cast<std::size_t>(q) + 1, 100.0 * me + q);
    nout.push_back(q + 1);
  }
  std::vector<int> told(static_cast<std::size_t>(p));
  comm.all_to_all(nout, told);
  nin.assign(static_cast<std::size_t>(p), me + 1);
  EXPECT_EQ(told, nin);
  std::vector<double> in(static_cast<std::size_t>(p) * static_cast<std::size_t>(me + 1));
  comm.all_to_all_v(out, nout, in, nin);
  for (int r = 0; r < p; ++r)
    for (int j = 0; j <= me; ++j)
      EXPECT_EQ(in[static_cast<std::size_t>(r * (me + 1) + j)], 100.0 * r + me) << "from " << r;

  EXPECT_EQ(comm.max(me == 0 ? 3 : -me), 3);
}

TEST(Comm, SumInRankOrderHasTheSerialBits) {
  const Comm comm = Comm::world();
  // Parts of very different sizes, whose sum depends on the order of the additions.
  const auto part = [](int r) { return r % 2 == 0 ? 1e16 * (r + 1) : 1.0 + 0x1p-30 * r; };
  double serial = 0.0;
  for (int r = 0; r < comm.size(); ++r) serial += part(r);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(comm.sum_in_rank_order(part(comm.rank()))), std::bit_cast<std::uint64_t>(serial));
}

}  // namespace
}  // namespace planebem
