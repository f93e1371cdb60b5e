// Quadtree construction on small hand-worked inputs: the partition step, exact tables, the
// boundary cases of the division and leaf rules, the summary lines and the capacity errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "tree/tree.hpp"
#include "tree_run.hpp"

using namespace planebem;
using planebem::test::TreeRun;

namespace {

const Square sq8{0.0, 8.0, 0.0, 8.0};

TreeParams params(int maxl, int levmx, int ncellmx = 1000, int nleafmx = 1000, int nwksz = 100000) {
  return {maxl, levmx, ncellmx, nleafmx, nwksz};
}

std::vector<int> head(const std::vector<int>& a, std::size_t n) { return {a.begin(), a.begin() + static_cast<long>(n)}; }

// Eight midpoints in [0, 8]^2: element 7 lies on both split lines of the root, element 3 on both
// split lines of its level-1 cell, and three of the four quarters of the root hold one element.
const std::vector<double> eight = {1, 1, 7, 1, 2, 6, 3, 3, 1, 3, 6, 7, 4, 4, 3, 1};

std::string summary(int nlev, int nleaf, int ncell) {
  return "  Number of tree levels              =" + fmt_i(nlev, 12) + "\n" +
         "  Number of leaves                   =" + fmt_i(nleaf, 12) + "\n" +
         "  Number of cells                    =" + fmt_i(ncell, 12) + "\n\n";
}

}  // namespace

TEST(Partition, MovesTheLowerPartToTheFrontInScanOrder) {
  // Midpoints: x = 0.7, 0.2, 0.5, 0.9, 0.1 and y = 5 - x for elements 1..5.
  const std::vector<double> xym = {0.7, 4.3, 0.2, 4.8, 0.5, 4.5, 0.9, 4.1, 0.1, 4.9};
  struct Case {
    std::vector<int> in;
    std::size_t from, len;
    int coord;
    double s;
    std::vector<int> out;
    int front;
  };
  const std::vector<Case> cases = {
      // Element 3 lies on the split value and goes to the front; the back keeps the order the
      // exchanges leave (1 is moved twice).
      {{1, 2, 3, 4, 5}, 0, 5, 0, 0.5, {2, 3, 5, 4, 1}, 3},
      {{1, 2, 3, 4, 5}, 0, 5, 1, 4.5, {1, 3, 4, 2, 5}, 3},
      {{1, 2, 3, 4, 5}, 0, 5, 0, 1.0, {1, 2, 3, 4, 5}, 5},
      {{1, 2, 3, 4, 5}, 0, 5, 0, 0.0, {1, 2, 3, 4, 5}, 0},
      // A sub-range: the entries outside it stay put.
      {{4, 1, 5, 3, 2}, 1, 3, 0, 0.5, {4, 5, 3, 1, 2}, 2},
      {{4, 1, 5, 3, 2}, 2, 0, 0, 0.5, {4, 1, 5, 3, 2}, 0},
  };
  for (const auto& k : cases) {
    std::vector<int> ielem = k.in;
    const int nf = PARTITION(std::span<int>(ielem).subspan(k.from, k.len), xym, k.coord, k.s);
    EXPECT_EQ(nf, k.front) << "coord " << k.coord << " s " << k.s;
    EXPECT_EQ(ielem, k.out) << "coord " << k.coord << " s " << k.s;
  }
}

TEST(BuildTree, HandWorkedTreeOfEightElements) {
  TreeRun t(eight, sq8, params(2, 3));
  const TreeCounts c = t.build();
  EXPECT_EQ(c.nlev, 2);
  EXPECT_EQ(c.nleaf, 7);
  EXPECT_EQ(c.ncell, 12);
  EXPECT_EQ(head(t.ielem, 8), (std::vector<int>{1, 8, 5, 7, 4, 2, 3, 6}));
  EXPECT_EQ(head(t.icode, 12), (std::vector<int>{0, 0, 1, 2, 3, 0, 1, 4, 5, 3, 8, 14}));
  EXPECT_EQ(head(t.ifirst, 12), (std::vector<int>{1, 1, 6, 7, 8, 1, 2, 3, 4, 6, 7, 8}));
  EXPECT_EQ(head(t.ncnt, 12), (std::vector<int>{8, 5, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1}));
  EXPECT_EQ(head(t.iparent, 12), (std::vector<int>{1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 4, 5}));
  EXPECT_EQ(head(t.ilev, 5), (std::vector<int>{1, 2, 6, 13, 13}));
  EXPECT_EQ(head(t.iblk, 22), (std::vector<int>{7, 6, 1, 1, 7, 2, 1, 8, 3, 1, 9, 4, 1, 10, 8, 1, 11, 9, 1,
                                                12, 10, 1}));
  EXPECT_EQ(t.check(), "");
  EXPECT_EQ(t.file.str(), summary(2, 7, 12));
  EXPECT_EQ(t.console.str(), t.file.str());
}

TEST(BuildTree, OneElementGivesRootQuarterAndLeaf) {
  TreeRun t({5.0, 1.5}, sq8, params(1, 4));
  const TreeCounts c = t.build();
  EXPECT_EQ(c.ncell, 3);
  EXPECT_EQ(c.nlev, 2);
  EXPECT_EQ(c.nleaf, 1);
  // (5, 1.5): right of x = 4, lower; then left of x = 6, lower of y = 2.
  EXPECT_EQ(head(t.icode, 3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(head(t.iparent, 3), (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(head(t.iblk, 4), (std::vector<int>{1, 3, 1, 1}));
  EXPECT_EQ(t.check(), "");
  EXPECT_EQ(t.console.str(), summary(2, 1, 3));
}

TEST(BuildTree, NothingIsDividedWithoutLevelsOrElements) {
  struct Case {
    std::vector<double> xy;
    int levmx;
  };
  const std::vector<Case> cases = {{eight, 0}, {eight, -1}, {{}, 5}, {{}, 0}};
  for (const auto& k : cases) {
    TreeRun t(k.xy, sq8, params(2, k.levmx));
    const TreeCounts c = t.build();
    EXPECT_EQ(c.nlev, 1) << "levmx " << k.levmx;
    EXPECT_EQ(c.nleaf, 0) << "levmx " << k.levmx;
    EXPECT_EQ(c.ncell, 1) << "levmx " << k.levmx;
    EXPECT_EQ(LeafTable{t.iblk}.count(), 0);
    for (int i = 0; i < t.nelem; ++i) EXPECT_EQ(t.ielem[static_cast<std::size_t>(i)], i + 1);
    EXPECT_EQ(t.check(), "") << "levmx " << k.levmx;
    EXPECT_EQ(t.file.str(), summary(1, 0, 1));
  }
}

TEST(BuildTree, LevmxOneDividesOnlyTheRoot) {
  TreeRun t(eight, sq8, params(2, 1));
  const TreeCounts c = t.build();
  EXPECT_EQ(c.nlev, 1);
  EXPECT_EQ(c.nleaf, 0);
  EXPECT_EQ(c.ncell, 5);  // the root and its four non-empty quarters
  EXPECT_EQ(head(t.ilev, 3), (std::vector<int>{1, 2, 6}));
  EXPECT_EQ(head(t.ncnt, 5), (std::vector<int>{8, 5, 1, 1, 1}));
  EXPECT_EQ(LeafTable{t.iblk}.count(), 0);
  EXPECT_EQ(t.check(), "");

  // Two quarters empty: they take no number.
  TreeRun u({1, 1, 7, 7, 6, 5}, sq8, params(2, 1));
  EXPECT_EQ(u.build().ncell, 3);
  EXPECT_EQ(head(u.icode, 3), (std::vector<int>{0, 0, 3}));
  EXPECT_EQ(u.check(), "");
}

TEST(BuildTree, EmptyQuartersTakeNoNumber) {
  // Four midpoints in the upper-right quarter [4, 8]^2: the quarter is cell 2 (code 3); of its
  // own quarters three are occupied, numbered from 3 on; the lower-left one holds elements 1 and
  // 3 and is divided once more into two of its four quarters.
  TreeRun t({5, 5, 7, 5, 5.5, 5.5, 5, 7}, sq8, params(1, 3));
  const TreeCounts c = t.build();
  EXPECT_EQ(c.ncell, 7);
  EXPECT_EQ(c.nleaf, 4);
  EXPECT_EQ(head(t.icode, 7), (std::vector<int>{0, 3, 10, 11, 14, 36, 45}));
  EXPECT_EQ(head(t.ncnt, 7), (std::vector<int>{4, 4, 2, 1, 1, 1, 1}));
  EXPECT_EQ(head(t.iparent, 7), (std::vector<int>{1, 1, 2, 2, 2, 3, 3}));
  EXPECT_EQ(head(t.ielem, 4), (std::vector<int>{1, 3, 2, 4}));
  EXPECT_EQ(head(t.ilev, 5), (std::vector<int>{1, 2, 3, 6, 8}));
  EXPECT_EQ(head(t.iblk, 13), (std::vector<int>{4, 4, 1, 1, 5, 2, 1, 6, 3, 1, 7, 4, 1}));
  EXPECT_EQ(t.check(), "");
}

TEST(BuildTree, MidpointOnASplitLineGoesLowerAndLeft) {
  // Root split lines x = 4, y = 4; level-1 lines at 2 and 6; level-2 lines at 1, 3, 5, 7.
  struct Case {
    double x, y;
    std::vector<int> codes;  // of the root, the level-1 cell and the level-2 leaf
  };
  const std::vector<Case> cases = {
      {4, 4, {0, 0, 5}},      // on both root lines, inside the level-1 cell
      {4, 6, {0, 2, 9}},      // on x = 4, on y = 6
      {2, 2, {0, 0, 0}},      // on both level-1 lines
      {6, 3, {0, 1, 6}},      // on x = 6
      {8, 8, {0, 3, 15}},     // on the upper and right sides of the square
      {0, 0, {0, 0, 0}},      // on the lower and left sides
  };
  for (const auto& k : cases) {
    TreeRun t({k.x, k.y}, sq8, params(1, 3));
    t.build();
    EXPECT_EQ(head(t.icode, 3), k.codes) << "(" << k.x << ", " << k.y << ")";
    EXPECT_EQ(t.check(), "");
  }
}

TEST(BuildTree, MaxlAndMaxlPlusOneOnLevelTwo) {
  // n midpoints inside [0, 2]^2, the lower-left cell of level 2 (cell 3).
  const auto cluster = [](int n) {
    std::vector<double> xy;
    for (int i = 0; i < n; ++i) {
      xy.push_back(0.2 + 0.3 * (i % 5));
      xy.push_back(0.3 + 0.4 * (i / 5));
    }
    return xy;
  };
  struct Case {
    int n, maxl, levmx;
    bool divided;
  };
  const std::vector<Case> cases = {
      {4, 4, 5, false}, {5, 4, 5, true}, {5, 4, 2, false},  // on level levmx a crowded leaf
      {7, 7, 3, false}, {8, 7, 3, true},
  };
  for (const auto& k : cases) {
    TreeRun t(cluster(k.n), sq8, params(k.maxl, k.levmx));
    const TreeCounts c = t.build();
    EXPECT_EQ(t.ncnt[2], k.n);
    EXPECT_EQ(c.ncell > 3, k.divided) << "n " << k.n << " maxl " << k.maxl;
    const LeafTable leaves{t.iblk};
    EXPECT_EQ(leaves.count() == 1 && leaves.cell(1) == 3, !k.divided) << "n " << k.n << " maxl " << k.maxl;
    if (!k.divided) {
      EXPECT_EQ(leaves.block_start(1), 1);
    }
    EXPECT_EQ(t.check(), "") << "n " << k.n << " maxl " << k.maxl;
  }
}

TEST(BuildTree, CoincidentMidpointsCrowdALeafOnLevelLevmx) {
  const std::vector<double> xy(2 * 10, 3.3);  // ten elements at (3.3, 3.3)
  for (const int levmx : {2, 5, level_max}) {
    TreeRun t(xy, sq8, params(2, levmx, 100, 10, 100));
    const TreeCounts c = t.build();
    EXPECT_EQ(c.nlev, levmx);
    EXPECT_EQ(c.ncell, levmx + 1);
    EXPECT_EQ(c.nleaf, 1);
    EXPECT_EQ(t.ncnt[static_cast<std::size_t>(levmx)], 10);
    EXPECT_EQ(head(t.iblk, 4), (std::vector<int>{1, levmx + 1, 1, 1}));
    EXPECT_EQ(t.check(), "") << "levmx " << levmx;
  }
  // Its block of 10 x 10 counts toward nwksz.
  TreeRun t(xy, sq8, params(2, 5, 100, 10, 99));
  EXPECT_THROW(t.build(), RunError);
}

TEST(BuildTree, CapacityErrorsEndTheRunBeforeAnySummary) {
  // The eight-element tree needs 12 cells, 7 leaves and 10 reals of blocks.
  struct Case {
    int ncellmx, nleafmx, nwksz;
    std::string message;  // empty: the tree is built
  };
  const std::vector<Case> cases = {
      {12, 7, 10, ""},
      {11, 7, 10, "  ncellmx error"},
      {4, 7, 10, "  ncellmx error"},
      {12, 6, 10, "  nleafmx error"},
      {12, 0, 10, "  nleafmx error"},
      {12, 7, 9, "  nwksz error"},
      {12, 7, 0, "  nwksz error"},
      {11, 6, 9, "  ncellmx error"},  // cell 12 fails before its leaf entry is considered
  };
  for (const auto& k : cases) {
    TreeRun t(eight, sq8, params(2, 3, k.ncellmx, k.nleafmx, k.nwksz));
    if (k.message.empty()) {
      t.build();
      EXPECT_EQ(t.check(), "");
      EXPECT_EQ(t.file.str(), summary(2, 7, 12));
      continue;
    }
    try {
      t.build();
      ADD_FAILURE() << "no error for " << k.message;
    } catch (const RunError& e) {
      EXPECT_EQ(e.message(), k.message);
      EXPECT_EQ(e.report(), "");
      EXPECT_EQ(e.status(), exit_failed);
      // The whole tree is counted before giving up, whichever capacity ran out first.
      EXPECT_EQ(e.hint(), " To hold this tree, input.fmm record 2 needs ncellmx >= 12, nleafmx >= 7 and nwksz >= 10");
    }
    EXPECT_EQ(t.file.str(), "") << k.message;
    EXPECT_EQ(t.console.str(), "") << k.message;
    EXPECT_EQ(t.guards(false), "") << k.message;
  }

  // The block-size test comes after the leaf entry is stored: leaf 7 (cell 12) is in the table.
  TreeRun t(eight, sq8, params(2, 3, 12, 7, 9));
  EXPECT_THROW(t.build(), RunError);
  EXPECT_EQ(head(t.iblk, 22), (std::vector<int>{test::guard, 6, 1, 1, 7, 2, 1, 8, 3, 1, 9, 4, 1, 10, 8, 1,
                                                11, 9, 1, 12, 10, 1}));
}

// The deepest level is the last whose cell codes fit 32 bits; one more is refused before
// anything is written.
TEST(BuildTree, RefusesLevelsBeyondTheDeepest) {
  TreeRun t(eight, sq8, params(2, level_max + 1));
  EXPECT_THROW(t.build(), std::invalid_argument);
  EXPECT_EQ(t.file.str(), "");
  EXPECT_EQ(t.guards(false), "");
}

TEST(BuildTree, RefusesArraysShorterThanTheirCapacities) {
  TreeRun t(eight, sq8, params(2, 3));
  TreeArrays a = t.arrays();
  a.ilev = a.ilev.first(4);  // levmx + 2 = 5 entries needed
  EXPECT_THROW(BUILD_TREE(t.nelem, t.xym, t.sq, t.p, a, t.rep), std::invalid_argument);
  a = t.arrays();
  a.iblk = a.iblk.first(3 * 1000);
  EXPECT_THROW(BUILD_TREE(t.nelem, t.xym, t.sq, t.p, a, t.rep), std::invalid_argument);
  EXPECT_EQ(t.file.str(), "");
}

TEST(BuildTree, LeavesWithoutBlocks) {
  // The eight-element tree for a run that keeps no leaf blocks: nwksz is not read, every leaf is
  // unused with block start 0, and the capacity hint names only the two tables.
  struct Case {
    int ncellmx, nleafmx, nwksz;
    std::string message;  // empty: the tree is built
  };
  const std::vector<Case> cases = {
      {12, 7, 0, ""}, {12, 7, 9, ""}, {11, 7, 0, "  ncellmx error"}, {12, 6, 1000, "  nleafmx error"},
  };
  for (const auto& k : cases) {
    TreeParams p = params(2, 3, k.ncellmx, k.nleafmx, k.nwksz);
    p.blocks = false;
    TreeRun t(eight, sq8, p);
    if (k.message.empty()) {
      t.build();
      EXPECT_EQ(t.check(), "");
      EXPECT_EQ(t.file.str(), summary(2, 7, 12));
      EXPECT_EQ(head(t.iblk, 7), (std::vector<int>{7, 6, 0, LeafTable::unused, 7, 0, LeafTable::unused}));
      continue;
    }
    try {
      t.build();
      ADD_FAILURE() << "no error for " << k.message;
    } catch (const RunError& e) {
      EXPECT_EQ(e.message(), k.message);
      EXPECT_EQ(e.hint(), " To hold this tree, input.fmm record 2 needs ncellmx >= 12 and nleafmx >= 7");
    }
    EXPECT_EQ(t.guards(false), "") << k.message;
  }
}

TEST(BuildTree, BlockStartsBeyond32Bits) {
  // Two leaves of 46341 coincident midpoints each (46341^2 > 2^31 - 1): the second block starts
  // past 2^31, and the store must hold both.
  const std::int64_t nb = 46341;
  std::vector<double> xy;
  for (const double at : {1.5, 6.5})
    for (std::int64_t i = 0; i < nb; ++i) xy.insert(xy.end(), {at, at});
  struct Case {
    std::int64_t nwksz;
    bool fits;
  };
  for (const Case k : {Case{2 * nb * nb, true}, Case{2 * nb * nb - 1, false}}) {
    TreeParams p = params(2, 3, 100, 10, 0);
    p.nwksz = k.nwksz;
    TreeRun t(xy, sq8, p);
    if (!k.fits) {
      try {
        t.build();
        ADD_FAILURE() << "no error for nwksz = " << k.nwksz;
      } catch (const RunError& e) {
        EXPECT_EQ(e.message(), "  nwksz error");
        EXPECT_EQ(e.hint(), " To hold this tree, input.fmm record 2 needs ncellmx >= 7, nleafmx >= 2 and nwksz >= 4294976562");
      }
      continue;
    }
    const TreeCounts c = t.build();
    ASSERT_EQ(c.nleaf, 2);
    const LeafTable leaves{t.iblk};
    EXPECT_EQ(leaves.block_start(1), 1);
    EXPECT_EQ(leaves.block_start(2), 2147488282);
    EXPECT_EQ(leaves.status(2), LeafTable::open);
    EXPECT_EQ(t.check(), "");
  }
}

TEST(LeafTable, BlockStartsAcrossThe32BitWords) {
  // A start below 2^31 is stored plainly; any start up to 2^60 - 1 comes back exactly, with its
  // status, and a change of status keeps the start.
  std::vector<int> iblk(1 + 3 * 2, -1);
  const LeafTable t{iblk};
  t.set_count(2);
  const std::int64_t starts[] = {0, 1, 2147483647, 2147483648, 2147483649, 4294967296, 4294967297,
                                 (std::int64_t{1} << 59) + 3, (std::int64_t{1} << 60) - 1};
  for (const std::int64_t s : starts)
    for (const int st : {LeafTable::open, LeafTable::factorised, LeafTable::unused}) {
      t.set(2, 41, s, st);
      EXPECT_EQ(t.cell(2), 41);
      EXPECT_EQ(t.block_start(2), s) << s;
      EXPECT_EQ(t.status(2), st) << s;
      for (int w = 4; w <= 6; ++w) EXPECT_GE(iblk[static_cast<std::size_t>(w)], 0) << s;
      if (s < 2147483648) {
        EXPECT_EQ((std::vector<int>(iblk.begin() + 4, iblk.end())), (std::vector<int>{41, static_cast<int>(s), st}));
      }
      t.set_status(2, LeafTable::factorised);
      EXPECT_EQ(t.block_start(2), s) << s;
      EXPECT_EQ(t.status(2), LeafTable::factorised) << s;
    }
  EXPECT_EQ(iblk[0], 2);
  EXPECT_EQ(iblk[1], -1);  // leaf 1 untouched
}
