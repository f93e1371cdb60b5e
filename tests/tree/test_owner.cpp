// The share of the leaves of each process, checked against a brute-force reading of the tree:
// the ranges cover every leaf and every position once, in tree order; the work of a range is
// within one leaf of an even share; a cell's owner holds all of its leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tree/tree.hpp"
#include "tree_run.hpp"

namespace planebem {
namespace {

using test::TreeRun;

// Points clustered near a circle and a few far off it: leaves of very different work.
std::vector<double> clustered(int n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<double> xy;
  for (int i = 0; i < n; ++i) {
    const double u = static_cast<double>(g() >> 11) * 0x1p-53, v = static_cast<double>(g() >> 11) * 0x1p-53;
    const double r = i % 10 == 0 ? 0.45 * v : 0.3 + 0.01 * v;
    xy.push_back(0.5 + r * std::cos(6.283185307179586 * u));
    xy.push_back(0.5 + r * std::sin(6.283185307179586 * u));
  }
  return xy;
}

// Every property of the share, or the first that fails.
std::string check_share(const TreeView& t, const Ownership& o, int nproc) {
  const auto n = static_cast<std::int64_t>(t.ielem.size());
  if (o.nproc() != nproc || o.leaf_start.size() != o.start.size()) return "table sizes";
  // Leaves in tree order, their positions one after another from 0 to nelem.
  std::int64_t next = 0;
  int nleaf = 0;
  for (int l = 2; l <= t.nlev; ++l)
    for (int c = t.level_first(l); c < t.level_end(l); ++c) nleaf += is_leaf(t, c, l) ? 1 : 0;
  if (static_cast<int>(o.leaves.size()) != nleaf) return "not every leaf is listed";
  for (const int c : o.leaves) {
    if (static_cast<std::int64_t>(t.first_position(c)) != next) return "leaves out of tree order";
    next += static_cast<std::int64_t>(t.count(c));
  }
  if (next != n) return "leaves do not cover the positions";
  // Contiguous ranges from leaf 0 to the last, positions from 0 to nelem.
  if (o.leaf_start.front() != 0 || o.leaf_start.back() != nleaf || o.start.front() != 0 || o.start.back() != n)
    return "ranges do not span the tree";
  std::int64_t total = 0, wmax = 0;
  for (const auto w : o.work) total += w, wmax = std::max(wmax, w);
  for (int r = 0; r < nproc; ++r) {
    const auto ru = static_cast<std::size_t>(r);
    if (o.leaf_start[ru] > o.leaf_start[ru + 1] || o.start[ru] > o.start[ru + 1]) return "ranges out of order";
    const bool empty = o.leaf_start[ru] == o.leaf_start[ru + 1];
    if (empty != (o.start[ru] == o.start[ru + 1])) return "leaf and position ranges disagree";
    if (!empty && o.start[ru] != static_cast<std::int64_t>(t.first_position(o.leaves[static_cast<std::size_t>(o.leaf_start[ru])])))
      return "a range does not start at its first leaf";
    std::int64_t w = 0;
    for (int k = o.leaf_start[ru]; k < o.leaf_start[ru + 1]; ++k) w += o.work[static_cast<std::size_t>(k)];
    if (w * nproc >= total + wmax * nproc) return "range " + std::to_string(r) + " holds too much work";
  }
  // Owners of positions and of cells, by brute force.
  for (std::int64_t q = 0; q < n; ++q) {
    const int r = o.owner_of_position(q);
    if (r < 0 || r >= nproc || q < o.start[static_cast<std::size_t>(r)] || q >= o.start[static_cast<std::size_t>(r) + 1])
      return "owner of position " + std::to_string(q);
  }
  for (int c = 1; c <= cell_count(t); ++c) {
    const auto f = static_cast<std::int64_t>(t.first_position(c)), e = f + static_cast<std::int64_t>(t.count(c));
    const int r0 = o.owner_of_position(f), r1 = o.owner_of_position(e - 1);
    if (o.owner(t, c) != (r0 == r1 ? r0 : -1)) return "owner of cell " + std::to_string(c);
  }
  return {};
}

// The tree's view with ielem of nelem entries, as the workspace hands it out.
TreeView view_of(const TreeRun& tr) {
  TreeView t = tr.view();
  t.ielem = t.ielem.first(static_cast<std::size_t>(tr.nelem));
  return t;
}

struct ShareCase {
  const char* name;
  std::vector<double> xy;
  int maxl;
};

TEST(Ownership, RangesCoverTheLeavesOnceAndBalanceTheWork) {
  std::vector<ShareCase> cases;
  cases.push_back({"clustered 5000", clustered(5000, 7), 12});
  cases.push_back({"clustered 800, big leaves", clustered(800, 3), 60});
  cases.push_back({"four points", {0.1, 0.1, 0.9, 0.1, 0.1, 0.9, 0.9, 0.9}, 1});
  for (const auto& sc : cases) {
    TreeRun tr(sc.xy, {0, 1, 0, 1}, {sc.maxl, 12, 200000, 200000, 0, false});
    tr.build();
    const TreeView t = view_of(tr);
    for (const int nproc : {1, 2, 3, 4, 7, 64, 1000}) {
      const Ownership o = OWN_LEAVES(t, nproc);
      EXPECT_EQ(check_share(t, o, nproc), "") << sc.name << ", " << nproc << " processes";
      // Each process computes the share alone: the same tree gives the same ranges.
      EXPECT_EQ(OWN_LEAVES(t, nproc).start, o.start);
    }
  }
}

TEST(Ownership, OneProcessOwnsEverything) {
  TreeRun tr(clustered(3000, 11), {0, 1, 0, 1}, {10, 12, 200000, 200000, 0, false});
  tr.build();
  const TreeView t = view_of(tr);
  const Ownership o = OWN_LEAVES(t, 1);
  for (int c = 1; c <= cell_count(t); ++c) EXPECT_EQ(o.owner(t, c), 0) << "cell " << c;
}

// As many processes as leaves, each leaf of equal work: every process holds exactly one leaf,
// and every cell above the leaves is shared. More processes than leaves leave the extra ones
// with empty ranges, and the ranges still cover the tree.
TEST(Ownership, ARankMayHoldASingleLeafOrNone) {
  // One point at the centre of each cell of level 2: 16 leaves of one element, whose work
  // differs only by their number of neighbours (4, 6 or 9).
  std::vector<double> xy;
  for (int iy = 0; iy < 4; ++iy)
    for (int ix = 0; ix < 4; ++ix) xy.insert(xy.end(), {(ix + 0.5) / 4, (iy + 0.5) / 4});
  TreeRun tr(xy, {0, 1, 0, 1}, {1, 12, 200000, 200000, 0, false});
  tr.build();
  const TreeView t = view_of(tr);
  const Ownership o16 = OWN_LEAVES(t, 16);
  ASSERT_EQ(o16.leaves.size(), 16u);
  ASSERT_EQ(check_share(t, o16, 16), "");
  int single = 0;
  for (int r = 0; r < 16; ++r) single += o16.leaf_start[static_cast<std::size_t>(r) + 1] - o16.leaf_start[static_cast<std::size_t>(r)] == 1;
  EXPECT_GE(single, 8) << "a share of 16 leaves of similar work among 16 processes";
  EXPECT_EQ(o16.owner(t, 1), -1);
  const Ownership o40 = OWN_LEAVES(t, 40);
  EXPECT_EQ(check_share(t, o40, 40), "");
  EXPECT_EQ(o40.start.back(), 16);
  EXPECT_THROW(OWN_LEAVES(t, 0), std::invalid_argument);
}

}  // namespace
}  // namespace planebem
