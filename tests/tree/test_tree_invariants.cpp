// Every invariant of the tree on structured and random inputs (fixed seeds), and the checker's
// own power to fail on a damaged tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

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
  double x0 = xy[0], x1 = xy[0], y0 = xy[1], y1 = xy[1];
  for (std::size_t i = 0; i < xy.size(); i += 2) {
    x0 = std::min(x0, xy[i]), x1 = std::max(x1, xy[i]);
    y0 = std::min(y0, xy[i + 1]), y1 = std::max(y1, xy[i + 1]);
  }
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
    const Square sq = around(xy);
    in.push_back({std::move(name), std::move(xy), sq});
  };
  add("uniform 3000", uniform(3000, 11));
  add("uniform 17", uniform(17, 12));
  add("clustered 3000", clustered(3000, 13));
  add("curve 2000", curve(2000));
  add("two points", {0.25, 0.75, 0.75, 0.25});
  add("coincident 50", std::vector<double>(100, 0.5));
  in.push_back({"grid lines 3000", on_lines(3000, 14), {0, 16, 0, 16}});
  in.push_back({"grid lines 40", on_lines(40, 15), {0, 16, 0, 16}});
  return in;
}

}  // namespace

TEST(TreeInvariants, HoldOnStructuredAndRandomInputs) {
  struct Par {
    int maxl, levmx;
  };
  const std::vector<Par> pars = {{1, 15}, {4, 6}, {30, 10}, {8, 2}, {5, 3}, {0, 4}, {1000, 5}};
  for (const auto& in : inputs())
    for (const auto& q : pars) {
      TreeRun t(in.xy, in.sq, {q.maxl, q.levmx, 200000, 200000, 2000000000});
      const TreeCounts c = t.build();
      EXPECT_EQ(t.check(), "") << in.name << ", maxl " << q.maxl << ", levmx " << q.levmx;
      EXPECT_EQ(t.file.str(), t.console.str());
      EXPECT_NE(t.file.str().find(fmt_i(c.ncell, 12) + "\n\n"), std::string::npos);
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
         std::swap(t.ielem[static_cast<std::size_t>(t.ifirst[static_cast<std::size_t>(leaf(t, 1) - 1)] - 1)],
                   t.ielem[static_cast<std::size_t>(t.nelem - 1)]);
       }},
      {"element repeated", [](TreeRun& t) { t.ielem[1] = t.ielem[0]; }},
      {"two sibling leaves renumbered",
       [&](TreeRun& t) {
         for (int i = 1; i < t.c.nleaf; ++i) {
           const auto a = static_cast<std::size_t>(leaf(t, i) - 1), b = a + 1;
           if (static_cast<int>(b) < t.c.ncell && t.iparent[a] == t.iparent[b]) {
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
           std::rotate(s, s + t.ncnt[a], s + t.ncnt[a] + t.ncnt[b]);
           std::swap(t.icode[a], t.icode[b]);
           std::swap(t.ncnt[a], t.ncnt[b]);
           t.ifirst[b] = t.ifirst[a] + t.ncnt[a];
           const LeafTable leaves{t.iblk};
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
    ASSERT_EQ(t.check(), "");
    ASSERT_GE(t.c.nlev, 4);
  }
  for (const auto& d : damages) {
    TreeRun t(xy, sq, p);
    t.build();
    d.apply(t);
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
  for (const Key k : {Key{1, 0, 1u}, Key{0, 1, 2u}, Key{3, 3, 15u}, Key{3, 5, 0b100111u}, Key{5, 2, 0b011001u},
                      Key{32767, 32767, (std::uint64_t{1} << 30) - 1}}) {
    EXPECT_EQ(planebem::test::morton(static_cast<std::uint32_t>(k.ix), static_cast<std::uint32_t>(k.iy)), k.code)
        << k.ix << "," << k.iy;
    EXPECT_EQ(planebem::morton(k.ix, k.iy), k.code) << k.ix << "," << k.iy;
  }
  EXPECT_EQ(planebem::morton(65535, 65535), 0xFFFFFFFFu);
}
