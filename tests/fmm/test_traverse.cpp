// The lookup of near and far cells against a scan of the whole level, and the coverage of
// every element pair by the product's interaction lists and near cells.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include "case.hpp"
#include "tree/tree.hpp"

namespace planebem {
namespace {

enum Kind { far = 1, near = 2, divided = 3 };  // divided: neighbours, both cells divided

// A tree over random points of clustered blobs, built by BUILD_TREE in owned arrays.
struct RandomTree {
  std::vector<double> xym;
  std::vector<int> ielem, icode, ilev, ifirst, ncnt, iparent, iblk;
  // Assigned last in the constructor, once BUILD_TREE has filled the arrays and returned the
  // number of levels.
  TreeView t;

  RandomTree(int n, int maxl, int levmx, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<std::array<double, 3>> blobs;
    // Each blob is a centre in the unit square and a spread of 0.3 u^3 + 0.001. The cube favours
    // tight blobs (u = 0.5 gives 0.0385), so the tree gets an uneven depth.
    for (int b = 0; b < 5; ++b) blobs.push_back({u(gen), u(gen), 0.3 * std::pow(u(gen), 3) + 1e-3});
    for (int i = 0; i < n; ++i) {
      const auto& b = blobs[gen() % blobs.size()];
      xym.push_back(b[0] + b[2] * g(gen));
      xym.push_back(b[1] + b[2] * g(gen));
    }
    double x0 = xym[0], x1 = xym[0], y0 = xym[1], y1 = xym[1];
    for (std::size_t i = 0; i < xym.size(); i += 2) {
      x0 = std::min(x0, xym[i]);
      x1 = std::max(x1, xym[i]);
      y0 = std::min(y0, xym[i + 1]);
      y1 = std::max(y1, xym[i + 1]);
    }
    // Half the side of the root square, 5 % more than half the larger extent, so that no point
    // lies on its border: extents 2 and 1 give h = 1.05 and a side of 2.1.
    const double h = 0.525 * std::max(x1 - x0, y1 - y0);
    const Square sq{(x0 + x1) / 2 - h, (x0 + x1) / 2 + h, (y0 + y1) / 2 - h, (y0 + y1) / 2 + h};
    const int ncellmx = 4 * n + 100;
    ielem.resize(static_cast<std::size_t>(n));
    for (auto* v : {&icode, &ifirst, &ncnt, &iparent}) v->resize(static_cast<std::size_t>(ncellmx));
    // Level l ends where level l + 1 starts, so ilev is read up to index nlev + 1; levmx + 2
    // entries hold that even when nlev = levmx.
    ilev.resize(static_cast<std::size_t>(levmx) + 2);
    iblk.resize(3 * static_cast<std::size_t>(ncellmx) + 1);
    std::ostringstream sink;
    Report rep(sink, sink);
    const TreeCounts c = BUILD_TREE(n, xym, sq, TreeParams{maxl, levmx, ncellmx, ncellmx, 1 << 30},
                                    TreeArrays{ielem, icode, ilev, ifirst, ncnt, iparent, iblk}, rep);
    t = TreeView{ielem, icode, ilev, ifirst, ncnt, iparent, c.nlev, maxl, sq};
  }
};

// The classification by a scan over every cell of the level, as the product would make it.
std::vector<std::pair<int, int>> scan(const TreeView& t, int l, int c1) {
  std::vector<std::pair<int, int>> out;
  // Level l is a grid of v by v cells, and a code is iy * v + ix: on level 3, code 29 is ix = 5,
  // iy = 3. Cell numbers count from 1, hence the c - 1 in the indexing.
  const int v = 1 << l;
  const int ix1 = t.icode[static_cast<std::size_t>(c1 - 1)] % v, iy1 = t.icode[static_cast<std::size_t>(c1 - 1)] / v;
  // On the deepest level a cell counts as a leaf however many elements it holds, since no level
  // below could take over its pairs.
  const auto leaf = [&](int c) { return t.ncnt[static_cast<std::size_t>(c - 1)] <= t.maxl || l == t.nlev; };
  for (int c2 = t.ilev[static_cast<std::size_t>(l)]; c2 < t.ilev[static_cast<std::size_t>(l) + 1]; ++c2) {
    const int ix2 = t.icode[static_cast<std::size_t>(c2 - 1)] % v, iy2 = t.icode[static_cast<std::size_t>(c2 - 1)] / v;
    // Cells whose parents are not neighbours were already dealt with on a coarser level. In one
    // direction, 2 and 6 have parents 1 and 3 and are skipped; 2 and 5 have parents 1 and 2 and
    // are far.
    if (std::abs(ix1 / 2 - ix2 / 2) > 1 || std::abs(iy1 / 2 - iy2 / 2) > 1) continue;
    if (std::abs(ix1 - ix2) > 1 || std::abs(iy1 - iy2) > 1)
      out.emplace_back(c2, far);
    else
      out.emplace_back(c2, leaf(c1) || leaf(c2) ? near : divided);
  }
  return out;
}

struct TreeCase {
  int n, maxl, levmx;
};

class Lookup : public ::testing::TestWithParam<TreeCase> {};

TEST_P(Lookup, SameCellsInTheSameOrderAsTheScan) {
  const TreeCase tc = GetParam();
  for (std::uint32_t seed = 1; seed <= 4; ++seed) {
    const RandomTree rt(tc.n, tc.maxl, tc.levmx, seed);
    const TreeView& t = rt.t;
    // With fewer levels the loop below would compare little or nothing.
    ASSERT_GE(t.nlev, 3);
    long pairs = 0;
    // Level 1 is a 2 by 2 grid where all cells touch, so far pairs first appear on level 2.
    for (int l = 2; l <= t.nlev; ++l)
      for (int c1 = t.ilev[static_cast<std::size_t>(l)]; c1 < t.ilev[static_cast<std::size_t>(l) + 1]; ++c1) {
        const Interactions in = interactions_of(t, l, c1);
        std::vector<std::pair<int, bool>> cand;
        for_each_candidate(t, l, c1, [&](int c2, bool nb) { cand.emplace_back(c2, nb); });
        const auto all = scan(t, l, c1);
        std::vector<int> want_far, want_near;
        std::vector<std::pair<int, bool>> want_cand;
        for (const auto& [c2, kind] : all) {
          if (kind == far) want_far.push_back(c2);
          if (kind == near) want_near.push_back(c2);
          // Divided pairs are candidates flagged as neighbours but belong to neither list; their
          // children are compared one level down.
          want_cand.emplace_back(c2, kind != far);
        }
        // Only the first nfar and nnear entries are compared.
        const std::vector<int> got_far(in.far.begin(), in.far.begin() + in.nfar);
        const std::vector<int> got_near(in.near.begin(), in.near.begin() + in.nnear);
        ASSERT_EQ(cand, want_cand) << "seed " << seed << " level " << l << " cell " << c1;
        ASSERT_EQ(got_far, want_far) << "seed " << seed << " level " << l << " cell " << c1;
        ASSERT_EQ(got_near, want_near) << "seed " << seed << " level " << l << " cell " << c1;
        pairs += in.nfar + in.nnear;
      }
    EXPECT_GT(pairs, 0);
  }
}

// The last case allows few levels for its 2000 points, so crowded cells can remain on the deepest
// level and be leaves only through l == t.nlev.
INSTANTIATE_TEST_SUITE_P(Trees, Lookup,
                         ::testing::Values(TreeCase{3000, 4, 9}, TreeCase{3000, 30, 12}, TreeCase{500, 1, 15},
                                           TreeCase{2000, 10, 4}));

// Counting from the pair records: every (target, source) pair of elements is met exactly once,
// by one direct pair or by one far pair of an ancestor cell of the target.
TEST(Coverage, EveryElementPairExactlyOnce) {
  for (const auto& bd : {test::clustered(900), test::two_curves(800), test::square(150)}) {
    for (int maxl : {3, 25}) {
      test::Boundary b = bd;
      b.random_bc(1);
      test::Params p;
      p.maxl = maxl;
      p.levmx = 9;
      const test::Case cs(b, p);
      const TreeView t = cs.tree();
      const auto n = static_cast<std::size_t>(cs.n());
      // Row is the target and column the source, both as positions in the tree's ordering, not as
      // element numbers.
      std::vector<int> count(n * n, 0);
      const auto add = [&](int c1, int c2) {
        // A cell's elements are consecutive from the 1-based ifirst: ifirst = 11 and ncnt = 3
        // cover rows 10 to 12.
        const auto q1 = static_cast<std::size_t>(t.ifirst[static_cast<std::size_t>(c1 - 1)] - 1);
        const auto q2 = static_cast<std::size_t>(t.ifirst[static_cast<std::size_t>(c2 - 1)] - 1);
        for (std::size_t i = 0; i < static_cast<std::size_t>(t.ncnt[static_cast<std::size_t>(c1 - 1)]); ++i)
          for (std::size_t j = 0; j < static_cast<std::size_t>(t.ncnt[static_cast<std::size_t>(c2 - 1)]); ++j)
            ++count[(q1 + i) * n + q2 + j];
      };
      // Counts stay at one because a pair is passed down only while both cells are neighbours and
      // divided; once listed as far or near, it has no descendants that meet again.
      for (int l = 2; l <= t.nlev; ++l)
        for (int c1 = t.level_first(l); c1 < t.level_end(l); ++c1) {
          const Interactions in = interactions_of(t, l, c1);
          for (int i = 0; i < in.nfar; ++i) add(c1, in.far[static_cast<std::size_t>(i)]);
          for (int i = 0; i < in.nnear; ++i) add(c1, in.near[static_cast<std::size_t>(i)]);
        }
      // A count of 0 is a missed pair, 2 or more a repeated one.
      for (std::size_t i = 0; i < n * n; ++i)
        ASSERT_EQ(count[i], 1) << b.name << " maxl " << maxl << " pair " << i / n + 1 << "," << i % n + 1;
    }
  }
}

}  // namespace
}  // namespace planebem
