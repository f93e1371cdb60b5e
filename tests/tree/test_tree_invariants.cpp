// Every invariant of the tree on structured and random inputs (fixed seeds), and the checker's
// own power to fail on a damaged tree.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "tree/tree.hpp"
#include "tree_check.hpp"
#include "tree_run.hpp"

using namespace planebem;
using planebem::test::TreeRun;

namespace {

// Uniform on [0, 1) from 53 random bits, the same on every platform.
double u01(std::mt19937_64& g) { return static_cast<double>(g() >> 11) * 0x1p-53; }

// The square around the points, enlarged by 1 % on each side as the model input does.
Square around(const std::vector<double>& xy) {
  // The extremes start from the first point, so xy must hold at least one pair.
  double x0 = xy[0], x1 = xy[0], y0 = xy[1], y1 = xy[1];
  for (std::size_t i = 0; i < xy.size(); i += 2) {
    x0 = std::min(x0, xy[i]), x1 = std::max(x1, xy[i]);
    y0 = std::min(y0, xy[i + 1]), y1 = std::max(y1, xy[i + 1]);
  }
  // Half the side of the square, from the larger extent. The added 1e-3 keeps the side positive
  // when all points coincide: fifty points at (0.5, 0.5) give h = 0.001 and the square [0.499,
  // 0.501]^2.
  const double h = 0.51 * std::max(x1 - x0, y1 - y0) + 1e-3;
  const double xc = 0.5 * (x0 + x1), yc = 0.5 * (y0 + y1);
  return {xc - h, xc + h, yc - h, yc + h};
}

std::vector<double> uniform(int n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<double> xy;
  for (int i = 0; i < 2 * n; ++i) xy.push_back(-3.0 + 5.0 * u01(g));
  return xy;
}

// A few tight clusters of very different sizes.
std::vector<double> clustered(int n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  const double cx[] = {0.1, 0.8, 0.35, 0.9}, cy[] = {0.2, 0.85, 0.6, 0.1}, r[] = {1e-2, 1e-4, 0.1, 1e-6};
  std::vector<double> xy;
  for (int i = 0; i < n; ++i) {
    // One draw for the cluster, then one each for x and y in separate statements, so the order of
    // the draws, and with it the input, is fixed by the seed.
    const std::size_t c = g() % 4;
    xy.push_back(cx[c] + r[c] * (u01(g) - 0.5));
    xy.push_back(cy[c] + r[c] * (u01(g) - 0.5));
  }
  return xy;
}

// Points on a grid of step 1/8 in the square [0, 16]^2: every split line of levels 1 to 7 is a
// grid line, so many midpoints lie exactly on the lines of their cells.
std::vector<double> on_lines(int n, std::uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<double> xy;
  // The remainder runs from 0 to 128, so both 0 and 16, the sides of the square, can occur.
  // Eighths are exact in binary, so a point on a split line compares equal to it.
  for (int i = 0; i < 2 * n; ++i) xy.push_back(static_cast<double>(g() % 129) / 8.0);
  return xy;
}

// Midpoints of a closed curve with a cusp-like pinch, as a boundary would give them.
std::vector<double> curve(int n) {
  std::vector<double> xy;
  for (int i = 0; i < n; ++i) {
    const double t = 6.283185307179586 * (i + 0.5) / n;
    const double rr = 1.0 + 0.6 * std::cos(5 * t);
    xy.push_back(rr * std::cos(t));
    xy.push_back(0.5 * rr * std::sin(t));
  }
  return xy;
}

struct Input {
  std::string name;
  std::vector<double> xy;
  Square sq;
};

std::vector<Input> inputs() {
  std::vector<Input> in;
  const auto add = [&](std::string name, std::vector<double> xy) {
    // Computed before xy is moved into the entry, because the vector no longer holds the points
    // afterwards.
    const Square sq = around(xy);
    in.push_back({std::move(name), std::move(xy), sq});
  };
  add("uniform 3000", uniform(3000, 11));
  add("uniform 17", uniform(17, 12));
  add("clustered 3000", clustered(3000, 13));
  add("curve 2000", curve(2000));
  add("two points", {0.25, 0.75, 0.75, 0.25});
  add("coincident 50", std::vector<double>(100, 0.5));
  // These two bypass add: around would enlarge the square, and its split lines would then miss the
  // grid lines.
  in.push_back({"grid lines 3000", on_lines(3000, 14), {0, 16, 0, 16}});
  in.push_back({"grid lines 40", on_lines(40, 15), {0, 16, 0, 16}});
  return in;
}

// The tables of BUILD_TREE by its rule alone, on one thread and level by level: the cells of a
// level in order, each divided by three partitions, its non-empty quarters numbered in order.
struct ReferenceTree {
  // Cell j is at index j - 1, and the values of ifirst, iparent and ilev count from 1. ilev[l] is
  // the first cell of level l; the entry after the last level is one past its last cell.
  std::vector<int> ielem, icode, ifirst, ncnt, iparent, ilev;
};

ReferenceTree reference_tree(const std::vector<double>& xy, const Square& sq, int maxl, int levmx) {
  ReferenceTree r;
  const int n = static_cast<int>(xy.size() / 2);
  for (int i = 1; i <= n; ++i) r.ielem.push_back(i);
  r.icode = {0};
  r.ifirst = {1};
  r.ncnt = {n};
  r.iparent = {1};
  r.ilev = {1, 2};
  for (int l = 0; l < levmx; ++l) {
    // Both bounds are read before the loop, so cells appended while it runs belong to the next
    // level and wait for the next pass.
    const int first = r.ilev[static_cast<std::size_t>(l)], end = r.ilev[static_cast<std::size_t>(l) + 1];
    for (int j = first; j < end; ++j) {
      const auto ju = static_cast<std::size_t>(j - 1);
      const int cnt = r.ncnt[ju];
      // Empty quarters are not numbered, so a count of 0 occurs only for the root of an input
      // without points.
      if (cnt == 0 || is_leaf(cnt, l, maxl, levmx)) continue;
      // The code is row * 2^l + column. On level 2, code 14 gives v = 4, column 2 and row 3.
      const int v = 1 << l, ix = r.icode[ju] % v, iy = r.icode[ju] / v;
      // The middle of the cell in x. In [0, 8] on level 1, column 1 gives 1.5 * 4 + 0 = 6. Another
      // order of the operations could round differently and send a midpoint close to the line to
      // the other side.
      const double xs = (ix + 0.5) * ((sq.xmax - sq.xmin) / v) + sq.xmin;
      const double ys = (iy + 0.5) * ((sq.ymax - sq.ymin) / v) + sq.ymin;
      const auto cell = std::span<int>(r.ielem).subspan(static_cast<std::size_t>(r.ifirst[ju] - 1),
                                                        static_cast<std::size_t>(cnt));
      // The split by y comes first, then each half is split by x, which leaves the elements as
      // lower-left, lower-right, upper-left, upper-right. PARTITION does not keep the order within
      // the back part, so the sequence of calls also decides the order of ielem, which is compared
      // entry for entry.
      const int nl = PARTITION(cell, xy, 1, ys);
      const int nll = PARTITION(cell.first(static_cast<std::size_t>(nl)), xy, 0, xs);
      const int nul = PARTITION(cell.subspan(static_cast<std::size_t>(nl)), xy, 0, xs);
      // The four counts add up to cnt. With cnt = 8, nl = 6, nll = 5 and nul = 1 they are 5, 1, 1
      // and 1.
      const int q[4] = {nll, nl - nll, nul, cnt - nl - nul};
      int at = r.ifirst[ju];
      for (int k = 0; k < 4; ++k) {
        if (q[k] == 0) continue;
        // Bit 0 of k is the column half and bit 1 the row half, and a row of the next level has 2
        // * v cells. For the level-1 cell with ix = iy = 1 and k = 2 this is 3 * 4 + 2 = 14.
        r.icode.push_back((2 * iy + (k >> 1)) * 2 * v + 2 * ix + (k & 1));
        r.ifirst.push_back(at);
        r.ncnt.push_back(q[k]);
        r.iparent.push_back(j);
        at += q[k];
      }
    }
    r.ilev.push_back(static_cast<int>(r.icode.size()) + 1);
    // No cell was added, so the division is complete. The end mark then stands twice, as in {1, 2,
    // 6, 13, 13}.
    if (r.ilev.back() == end) break;
  }
  return r;
}

}  // namespace

TEST(TreeInvariants, HoldOnStructuredAndRandomInputs) {
  struct Par {
    int maxl, levmx;
  };
  // maxl = 0 lies below the count of any numbered cell, so division goes on to levmx. maxl = 1000
  // exceeds the small inputs, whose leaves then all lie on level 2.
  const std::vector<Par> pars = {{1, 15}, {4, 6}, {30, 10}, {8, 2}, {5, 3}, {0, 4}, {1000, 5}};
  for (const auto& in : inputs())
    for (const auto& q : pars) {
      // The capacities cannot run out here: 3000 points add at most 3000 cells per level, so 15
      // levels need at most 45001, and the blocks at most 3000^2 = 9000000.
      TreeRun t(in.xy, in.sq, {q.maxl, q.levmx, 200000, 200000, 2000000000});
      const TreeCounts c = t.build();
      EXPECT_EQ(t.check(), "") << in.name << ", maxl " << q.maxl << ", levmx " << q.levmx;
      EXPECT_EQ(t.file.str(), t.console.str());
      EXPECT_NE(t.file.str().find(fmt_i(c.ncell, 12) + "\n\n"), std::string::npos);
    }
}

// The cells of a level are divided on all threads: the tree is the same, table for table and
// entry for entry, at any thread count, and so is the capacity error of a tree that does not
// fit (with the counts of the whole tree).
TEST(TreeInvariants, SameTreeAtAnyThreadCount) {
  // Large enough for the threads: whole subtrees from the first level with a few cells per
  // thread, and (the uniform points of two million) the levels above it as well.
  struct Big {
    Input in;
    std::vector<TreeParams> params;
  };
  std::vector<Big> big;
  const auto add = [&](std::string name, std::vector<double> xy, std::vector<TreeParams> params) {
    const Square sq = around(xy);
    big.push_back({{std::move(name), std::move(xy), sq}, std::move(params)});
  };
  const int cap = 600000;
  // The last set lowers ncellmx to 900, far below what 250000 spread-out points need with at most
  // 20 per leaf, so the capacity error is compared between thread counts too.
  const std::vector<TreeParams> three = {{20, 15, cap, cap, 2000000000}, {4, 9, cap, cap, 2000000000},
                                         {20, 15, 900, cap, 2000000000}};
  add("uniform 250000", uniform(250000, 31), three);
  add("clustered 250000", clustered(250000, 32), three);
  add("curve 250000", curve(250000), three);
  // All points share one leaf, whose block needs 250000^2 = 6.25e10 entries against an nwksz of
  // 2e9. Each of the three sets therefore ends in an error, and only its text is compared.
  add("coincident 250000", std::vector<double>(500000, 0.5), three);
  big.push_back({{"grid lines 250000", on_lines(250000, 33), {0, 16, 0, 16}}, three});
  // Level 8 holds about 33 points per cell, so many cells there are divided once more. Levels 0 to
  // 9 together have at most 349525 cells, within cap.
  add("uniform 2100000", uniform(2100000, 34), {{30, 15, cap, cap, 2000000000}});
  const int saved = omp_get_max_threads();
  for (const auto& [x, params] : big)
    for (const TreeParams& p : params) {
      const auto build = [&](int threads) {
        omp_set_num_threads(threads);
        // Held by pointer so that the pair can be returned without copying or moving the TreeRun
        // itself.
        auto t = std::make_unique<TreeRun>(x.xy, x.sq, p);
        std::string error;
        try {
          t->build();
        } catch (const RunError& e) {
          // The hint carries the counts of the whole tree, so joining it to the message makes the
          // comparison cover them. An empty string means the tree was built.
          error = e.message() + " |" + e.hint();
        }
        // The thread count is a setting of the process, so it is put back after a RunError as
        // well, for the tests that follow.
        omp_set_num_threads(saved);
        return std::make_pair(std::move(t), error);
      };
      const auto [one, error1] = build(1);
      if (error1.empty()) {
        const ReferenceTree r = reference_tree(x.xy, x.sq, p.maxl, p.levmx);
        const auto cells = static_cast<std::ptrdiff_t>(one->c.ncell);
        // Stops the test on a different size, since the comparisons below take the first cells
        // entries of longer arrays.
        ASSERT_EQ(static_cast<std::ptrdiff_t>(r.icode.size()), cells) << x.name;
        EXPECT_EQ(std::vector<int>(one->ielem.begin(), one->ielem.begin() + static_cast<std::ptrdiff_t>(one->nelem)),
                  r.ielem)
            << x.name;
        EXPECT_EQ(std::vector<int>(one->icode.begin(), one->icode.begin() + cells), r.icode) << x.name;
        EXPECT_EQ(std::vector<int>(one->ifirst.begin(), one->ifirst.begin() + cells), r.ifirst) << x.name;
        EXPECT_EQ(std::vector<int>(one->ncnt.begin(), one->ncnt.begin() + cells), r.ncnt) << x.name;
        EXPECT_EQ(std::vector<int>(one->iparent.begin(), one->iparent.begin() + cells), r.iparent) << x.name;
        ASSERT_LE(r.ilev.size(), one->ilev.size());
        EXPECT_EQ(std::vector<int>(one->ilev.begin(), one->ilev.begin() + static_cast<std::ptrdiff_t>(r.ilev.size())),
                  r.ilev)
            << x.name;
      }
      for (int threads : {4}) {
        const auto [many, error] = build(threads);
        const std::string what =
            x.name + ", maxl " + std::to_string(p.maxl) + ", " + std::to_string(threads) + " threads";
        EXPECT_EQ(error, error1) << what;
        if (!error.empty()) continue;
        // Whole arrays are compared from here on, so the entries behind the used part must agree
        // as well.
        EXPECT_EQ(many->ielem, one->ielem) << what;
        EXPECT_EQ(many->icode, one->icode) << what;
        EXPECT_EQ(many->ilev, one->ilev) << what;
        EXPECT_EQ(many->ifirst, one->ifirst) << what;
        EXPECT_EQ(many->ncnt, one->ncnt) << what;
        EXPECT_EQ(many->iparent, one->iparent) << what;
        EXPECT_EQ(many->iblk, one->iblk) << what;
        EXPECT_EQ(many->file.str(), one->file.str()) << what;
      }
    }
}

TEST(TreeCheck, FindsEveryKindOfDamage) {
  // A tree of a few levels, with leaves on levels 2 to 4.
  const auto xy = clustered(200, 21);
  const Square sq = around(xy);
  const TreeParams p{6, 6, 5000, 5000, 1000000};

  struct Damage {
    std::string name;
    std::function<void(TreeRun&)> apply;
  };
  const auto leaf = [](TreeRun& t, int i) { return LeafTable{t.iblk}.cell(i); };
  const std::vector<Damage> damages = {
      {"elements of two leaves exchanged",
       [&](TreeRun& t) {
         // Cell numbers and ifirst both count from 1, hence the two subtractions.
         std::swap(t.ielem[static_cast<std::size_t>(t.ifirst[static_cast<std::size_t>(leaf(t, 1) - 1)] - 1)],
                   t.ielem[static_cast<std::size_t>(t.nelem - 1)]);
       }},
      {"element repeated", [](TreeRun& t) { t.ielem[1] = t.ielem[0]; }},
      {"two sibling leaves renumbered",
       [&](TreeRun& t) {
         for (int i = 1; i < t.c.nleaf; ++i) {
           const auto a = static_cast<std::size_t>(leaf(t, i) - 1), b = a + 1;
           if (static_cast<int>(b) < t.c.ncell && t.iparent[a] == t.iparent[b]) {
             // The three tables are exchanged together, so each row still describes one real cell
             // and only the numbering is wrong.
             for (auto* v : {&t.icode, &t.ifirst, &t.ncnt}) std::swap((*v)[a], (*v)[b]);
             return;
           }
         }
       }},
      {"two sibling leaves numbered out of Z-order, all else consistent",
       [&](TreeRun& t) {
         for (int i = 1; i < t.c.nleaf; ++i) {
           const auto a = static_cast<std::size_t>(leaf(t, i) - 1), b = a + 1;
           if (leaf(t, i + 1) != leaf(t, i) + 1 || t.iparent[a] != t.iparent[b]) continue;
           const auto s = t.ielem.begin() + t.ifirst[a] - 1;
           // Must run while ncnt still has the old counts. With counts 2 and 3 the five entries
           // turn left by two, so the second leaf's three elements come first.
           std::rotate(s, s + t.ncnt[a], s + t.ncnt[a] + t.ncnt[b]);
           std::swap(t.icode[a], t.icode[b]);
           std::swap(t.ncnt[a], t.ncnt[b]);
           t.ifirst[b] = t.ifirst[a] + t.ncnt[a];
           const LeafTable leaves{t.iblk};
           // ncnt[a] is already the exchanged count, so with 2 and 3 the second block starts 3^2 =
           // 9 after the first. Ranges and blocks fit together again, leaving the order of the
           // codes as the only damage.
           leaves.set(i + 1, leaves.cell(i + 1), leaves.block_start(i) + t.ncnt[a] * t.ncnt[a], leaves.status(i + 1));
           return;
         }
       }},
      {"code moved to a sibling quarter", [](TreeRun& t) { t.icode[1] ^= 1; }},
      {"parent changed", [](TreeRun& t) { t.iparent[static_cast<std::size_t>(t.c.ncell - 1)] = 2; }},
      {"leaf count one short", [&](TreeRun& t) { --t.ncnt[static_cast<std::size_t>(leaf(t, 2) - 1)]; }},
      {"range past the end of ielem",
       [](TreeRun& t) { t.ncnt[static_cast<std::size_t>(t.c.ncell - 1)] += t.nelem; }},
      {"block start off by one",
       [](TreeRun& t) {
         const LeafTable leaves{t.iblk};
         leaves.set(3, leaves.cell(3), leaves.block_start(3) + 1, leaves.status(3));
       }},
      {"status not open", [](TreeRun& t) { LeafTable{t.iblk}.set_status(1, LeafTable::factorised); }},
      {"leaf missing from the table",
       [](TreeRun& t) {
         // The table's own count and c.nleaf go down together, so the checker cannot find this by
         // comparing the two; it has to notice a leaf without an entry.
         LeafTable{t.iblk}.set_count(t.c.nleaf - 1);
         --t.c.nleaf;
       }},
      {"nlev one less", [](TreeRun& t) { --t.c.nlev; }},
      {"ilev of the deepest level shifted", [](TreeRun& t) { ++t.ilev[static_cast<std::size_t>(t.c.nlev)]; }},
      {"ncell one more", [](TreeRun& t) { ++t.c.ncell; }},
      {"maxl differs from the build", [](TreeRun& t) { t.p.maxl = 3; }},
  };
  {
    TreeRun t(xy, sq, p);
    t.build();
    // The undamaged tree has to pass, or a complaint below would prove nothing about the damage.
    ASSERT_EQ(t.check(), "");
    ASSERT_GE(t.c.nlev, 4);
  }
  for (const auto& d : damages) {
    // A new tree for each entry, so that one damage cannot hide or cause the report of another.
    TreeRun t(xy, sq, p);
    t.build();
    d.apply(t);
    // Any non-empty report counts. The search loops above may find no suitable pair and change
    // nothing, in which case the report stays empty and this line fails.
    EXPECT_NE(planebem::test::check_tree(t.nelem, t.xym, t.p.levmx, t.view(), t.iblk, t.c.ncell, t.c.nleaf), "")
        << d.name;
  }
}

// The checker's Z-order key and the tree's own agree, both interleaving with the column in the
// low bit.
TEST(TreeCheck, ZOrderKeyInterleavesColumnLow) {
  struct Key {
    int ix, iy;
    std::uint64_t code;
  };
  // Unequal pairs tell row from column: for (3, 5), column 011 and row 101 interleave, row bit
  // first, to 100111. Swapping the arguments would give 011011.
  for (const Key k : {Key{1, 0, 1u}, Key{0, 1, 2u}, Key{3, 3, 15u}, Key{3, 5, 0b100111u}, Key{5, 2, 0b011001u},
                      Key{32767, 32767, (std::uint64_t{1} << 30) - 1}}) {
    EXPECT_EQ(planebem::test::morton(static_cast<std::uint32_t>(k.ix), static_cast<std::uint32_t>(k.iy)), k.code)
        << k.ix << "," << k.iy;
    EXPECT_EQ(planebem::morton(k.ix, k.iy), k.code) << k.ix << "," << k.iy;
  }
  // Sixteen bits from each index fill all 32 bits of the code.
  EXPECT_EQ(planebem::morton(65535, 65535), 0xFFFFFFFFu);
}
