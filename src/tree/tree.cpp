// Quadtree construction: the partition step and the level-by-level division of the root square.
#include "tree/tree.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/format.hpp"

namespace planebem {

namespace {

// Labels of the three summary lines, each 37 characters and beginning with a blank.
constexpr std::string_view lab_levels = " Number of tree levels              =";
constexpr std::string_view lab_leaves = " Number of leaves                   =";
constexpr std::string_view lab_cells = " Number of cells                    =";
static_assert(lab_levels.size() == 37 && lab_leaves.size() == 37 && lab_cells.size() == 37);

std::size_t uz(std::int64_t v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

// The caller hands the slots with the extents of the layout; a shorter array is a programming
// error, refused before anything is written so that no write can land outside a slot.
void check_extents(int nelem, std::span<const double> xym, const TreeParams& p, const TreeArrays& t) {
  const auto need = [](std::size_t have, std::int64_t want, const char* what) {
    if (have < uz(want))
      throw std::invalid_argument(std::string("BUILD_TREE: ") + what + " holds " + std::to_string(have) +
                                  " entries, " + std::to_string(want) + " needed");
  };
  need(xym.size(), 2 * std::int64_t{nelem}, "xym");
  need(t.ielem.size(), nelem, "ielem");
  const std::int64_t ncells = p.ncellmx > 1 ? p.ncellmx : 1;
  need(t.icode.size(), ncells, "icode");
  need(t.ifirst.size(), ncells, "ifirst");
  need(t.ncnt.size(), ncells, "ncnt");
  need(t.iparent.size(), ncells, "iparent");
  need(t.ilev.size(), p.levmx + 2 > 1 ? std::int64_t{p.levmx} + 2 : 1, "ilev");
  need(t.iblk.size(), 1 + 3 * std::int64_t{p.nleafmx > 0 ? p.nleafmx : 0}, "iblk");
  if (p.levmx > level_max)
    throw std::invalid_argument("BUILD_TREE: levmx = " + std::to_string(p.levmx) +
                                " gives cell codes beyond 32 bits");
}

// What a complete tree needs: cells (the root included), leaves and reals of leaf blocks.
struct TreeNeeds {
  std::int64_t cells = 1, leaves = 0, reals = 0;
};

// Counts the cells, leaves and block reals below cell (l, ix, iy), whose elements are `cell`,
// by the division rule of BUILD_TREE and its partition, without storing the cells.
void count_below(std::span<int> cell, std::span<const double> xym, const Square& sq, const TreeParams& p, int l,
                 int ix, int iy, TreeNeeds& nd) {
  const int n = static_cast<int>(cell.size());
  if (l >= p.levmx || n == 0 || is_leaf(n, l, p.maxl, p.levmx)) return;
  const int v = 1 << l;
  const double dx = (sq.xmax - sq.xmin) / v;
  const double dy = (sq.ymax - sq.ymin) / v;
  const double xs = (ix + 0.5) * dx + sq.xmin;
  const double ys = (iy + 0.5) * dy + sq.ymin;
  const int nl = PARTITION(cell, xym, 1, ys);
  const int nll = PARTITION(cell.first(uz(nl)), xym, 0, xs);
  const int nul = PARTITION(cell.subspan(uz(nl)), xym, 0, xs);
  const std::array<int, 4> cnt = {nll, nl - nll, nul, n - nl - nul};
  std::size_t r = 0;
  for (int q = 0; q < 4; ++q) {
    const int count = cnt[static_cast<std::size_t>(q)];
    if (count == 0) continue;
    ++nd.cells;
    if (is_leaf(count, l + 1, p.maxl, p.levmx)) {
      ++nd.leaves;
      nd.reals += std::int64_t{count} * count;
    } else {
      count_below(cell.subspan(r, uz(count)), xym, sq, p, l + 1, 2 * ix + (q & 1), 2 * iy + (q >> 1), nd);
    }
    r += uz(count);
  }
}

// The capacity error `what`, with the record-2 values that would hold the whole tree: the tree
// is counted to the end first (the element order is started afresh and left permuted; the run
// ends here).
[[noreturn]] void capacity_error(const char* what, int nelem, std::span<const double> xym, const Square& sq,
                                 const TreeParams& p, std::span<int> ielem) {
  for (int i = 1; i <= nelem; ++i) ielem[at1(i)] = i;
  TreeNeeds nd;
  count_below(ielem.first(uz(nelem)), xym, sq, p, 0, 0, 0, nd);
  const std::string hint =
      " To hold this tree, input.fmm record 2 needs ncellmx >= " + std::to_string(nd.cells) +
      (p.blocks ? ", nleafmx >= " + std::to_string(nd.leaves) + " and nwksz >= " + std::to_string(nd.reals)
                : " and nleafmx >= " + std::to_string(nd.leaves));
  throw RunError(FreeLine().text(what).str(), {}, exit_failed, hint);
}

}  // namespace

int PARTITION(std::span<int> range, std::span<const double> xym, int coord, double s) {
  std::size_t f = 0;
  for (std::size_t p = 0; p < range.size(); ++p) {
    if (xym[2 * static_cast<std::size_t>(range[p] - 1) + static_cast<std::size_t>(coord)] <= s) {
      if (p != f) std::swap(range[f], range[p]);
      ++f;
    }
  }
  return static_cast<int>(f);
}

TreeCounts BUILD_TREE(int nelem, std::span<const double> xym, const Square& sq, const TreeParams& p,
                      const TreeArrays& t, Report& rep) {
  check_extents(nelem, xym, p, t);

  for (int i = 1; i <= nelem; ++i) t.ielem[at1(i)] = i;
  t.icode[at1(1)] = 0;
  t.ifirst[at1(1)] = 1;
  t.ncnt[at1(1)] = nelem;
  t.iparent[at1(1)] = 1;
  t.ilev[0] = 1;
  if (t.ilev.size() > 1) t.ilev[1] = 2;

  TreeCounts c;
  const LeafTable leaves{t.iblk};
  // Running size of the leaf blocks, in 64 bits: a crowded leaf's ncnt^2 alone may pass 2^31
  // (at most nelem^2, below the 2^60 a table entry holds for the fewer than 2^30 elements of a run).
  std::int64_t s = 0;

  // Level l is divided into level l + 1; the loop stops at an empty level or when level levmx
  // has been created. ilev(l + 2) is the next free cell number while level l is divided, so
  // l + 2 <= levmx + 1 stays inside ilev.
  for (int l = 0; p.levmx >= 1; ++l) {
    const auto lz = static_cast<std::size_t>(l);
    const int first = t.ilev[lz];
    const int end = t.ilev[lz + 1];
    t.ilev[lz + 2] = end;
    if (first == end) break;

    const int v = 1 << l;
    const double dx = (sq.xmax - sq.xmin) / v;
    const double dy = (sq.ymax - sq.ymin) / v;

    for (int j = first; j < end; ++j) {
      const int n = t.ncnt[at1(j)];
      // Every cell that is not a leaf is divided: so levels 0 and 1 always are, and leaves
      // start on level 2.
      if (n == 0 || is_leaf(n, l, p.maxl, p.levmx)) continue;

      const int iy = t.icode[at1(j)] / v;
      const int ix = t.icode[at1(j)] % v;
      const double xs = (ix + 0.5) * dx + sq.xmin;
      const double ys = (iy + 0.5) * dy + sq.ymin;

      // Lower half first, then each half split into left and right: a midpoint on a split line
      // goes to the lower or the left side.
      const int a = t.ifirst[at1(j)];
      const auto cell = t.ielem.subspan(static_cast<std::size_t>(a - 1), uz(n));
      const int nl = PARTITION(cell, xym, 1, ys);
      const int nll = PARTITION(cell.first(uz(nl)), xym, 0, xs);
      const int nul = PARTITION(cell.subspan(uz(nl)), xym, 0, xs);
      const std::array<int, 4> cnt = {nll, nl - nll, nul, n - nl - nul};

      int r = a;
      for (int q = 0; q < 4; ++q) {
        const int count = cnt[static_cast<std::size_t>(q)];
        if (count == 0) continue;
        const int ox = q & 1;
        const int oy = q >> 1;

        const int k = t.ilev[lz + 2];
        if (k > p.ncellmx) capacity_error(" ncellmx error", nelem, xym, sq, p, t.ielem);
        t.ifirst[at1(k)] = r;
        t.ncnt[at1(k)] = count;
        t.iparent[at1(k)] = j;
        t.icode[at1(k)] = (2 * iy + oy) * 2 * v + (2 * ix + ox);
        c.nlev = l + 1;
        c.ncell = k;

        if (is_leaf(count, l + 1, p.maxl, p.levmx)) {
          ++c.nleaf;
          if (c.nleaf > p.nleafmx) capacity_error(" nleafmx error", nelem, xym, sq, p, t.ielem);
          if (p.blocks) {
            leaves.set(c.nleaf, k, s + 1, LeafTable::open);
            s += std::int64_t{count} * count;
            if (s > p.nwksz) capacity_error(" nwksz error", nelem, xym, sq, p, t.ielem);
          } else {
            leaves.set(c.nleaf, k, 0, LeafTable::unused);
          }
        }

        t.ilev[lz + 2] = k + 1;
        r += count;
      }
    }
    if (l + 1 >= p.levmx) break;
  }
  leaves.set_count(c.nleaf);

  rep.both(FreeLine().text(lab_levels).integer(c.nlev).str());
  rep.both(FreeLine().text(lab_leaves).integer(c.nleaf).str());
  rep.both(FreeLine().text(lab_cells).integer(c.ncell).str());
  rep.both(FreeLine().str());
  return c;
}

}  // namespace planebem
