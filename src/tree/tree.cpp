// Quadtree construction: the partition step and the level-by-level division of the root square.
#include "tree/tree.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A tree of fewer elements is built on the calling thread (a few milliseconds).
constexpr int tree_parallel_min = 200000;
// Cells per thread on the first level whose subtrees the threads take whole.
constexpr int subtrees_per_thread = 4;
// The levels above it are divided on all threads only when their divided cells hold this many
// elements: starting the threads again after the numbering of a level costs milliseconds on a
// busy machine, as much as dividing a level of a million elements.
constexpr std::int64_t level_parallel_min = 2000000;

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

// The element counts of the four quarters of cell (l, ix, iy), whose elements are `cell`, after
// ordering them: lower half first, then each half split into left and right; a midpoint on a
// split line goes to the lower or the left side.
std::array<int, 4> divide(std::span<int> cell, std::span<const double> xym, const Square& sq, int l, int ix, int iy) {
  const int n = static_cast<int>(cell.size());
  const int v = 1 << l;
  const double dx = (sq.xmax - sq.xmin) / v;
  const double dy = (sq.ymax - sq.ymin) / v;
  const double xs = (ix + 0.5) * dx + sq.xmin;
  const double ys = (iy + 0.5) * dy + sq.ymin;
  const int nl = PARTITION(cell, xym, 1, ys);
  const int nll = PARTITION(cell.first(uz(nl)), xym, 0, xs);
  const int nul = PARTITION(cell.subspan(uz(nl)), xym, 0, xs);
  return {nll, nl - nll, nul, n - nl - nul};
}

// Counts the cells, leaves and block reals below cell (l, ix, iy), whose elements are `cell`,
// by the division rule of BUILD_TREE and its partition, without storing the cells.
void count_below(std::span<int> cell, std::span<const double> xym, const Square& sq, const TreeParams& p, int l,
                 int ix, int iy, TreeNeeds& nd) {
  const int n = static_cast<int>(cell.size());
  if (l >= p.levmx || n == 0 || is_leaf(n, l, p.maxl, p.levmx)) return;
  const std::array<int, 4> cnt = divide(cell, xym, sq, l, ix, iy);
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


// A cell while a subtree is divided: its first position in ielem (0-based), its element count,
// its column and row.
struct Pending {
  int first = 0, count = 0, ix = 0, iy = 0;
};

// A subtree divided to the bottom: the quarters of its divided cells, level by level and, within
// a level, in the order the cells are numbered; and its number of cells on each level from its
// root's down.
struct SubtreeSplit {
  std::vector<std::array<int, 4>> quarters;
  std::vector<int> cells;
};

// Divides the subtree of the cell `root` of level l0 as BUILD_TREE would, level by level down to
// levmx, into `out`.
void divide_subtree(std::span<int> ielem, std::span<const double> xym, const Square& sq, const TreeParams& p, int l0,
                    const Pending& root, SubtreeSplit& out) {
  std::vector<Pending> level{root}, next;
  for (int l = l0;; ++l) {
    out.cells.push_back(static_cast<int>(level.size()));
    if (l >= p.levmx) break;
    next.clear();
    for (const Pending& c : level) {
      if (c.count == 0 || is_leaf(c.count, l, p.maxl, p.levmx)) continue;
      const std::array<int, 4> q = divide(ielem.subspan(uz(c.first), uz(c.count)), xym, sq, l, c.ix, c.iy);
      out.quarters.push_back(q);
      int r = c.first;
      for (int k = 0; k < 4; ++k) {
        const int count = q[static_cast<std::size_t>(k)];
        if (count == 0) continue;
        next.push_back({r, count, 2 * c.ix + (k & 1), 2 * c.iy + (k >> 1)});
        r += count;
      }
    }
    if (next.empty()) break;
    level.swap(next);
  }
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

  // Numbers the children of cell j of level l, which holds `cnt` elements in its four quarters,
  // in quarter order from the next free cell number ilev(l + 2); a capacity that runs out ends
  // the run.
  const auto number_children = [&](int j, int l, const std::array<int, 4>& cnt) {
    const auto lz = static_cast<std::size_t>(l);
    const int v = 1 << l;
    const int iy = t.icode[at1(j)] / v;
    const int ix = t.icode[at1(j)] % v;
    int r = t.ifirst[at1(j)];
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
  };
  // Every cell that is not a leaf is divided: so levels 0 and 1 always are, and leaves start on
  // level 2.
  const auto divided = [&](int j, int l) {
    const int n = t.ncnt[at1(j)];
    return n > 0 && !is_leaf(n, l, p.maxl, p.levmx);
  };
  const auto root_of = [&](int j, int l) {
    const int v = 1 << l;
    return Pending{t.ifirst[at1(j)] - 1, t.ncnt[at1(j)], t.icode[at1(j)] % v, t.icode[at1(j)] / v};
  };

  // The element counts of the four quarters of each cell of the level being divided.
  std::vector<std::array<int, 4>> quarters;
  const int threads = std::max(1, omp_get_max_threads());
  const bool parallel = nelem >= tree_parallel_min;

  // Level l is divided into level l + 1; the loop stops at an empty level or when level levmx
  // has been created. ilev(l + 2) is the next free cell number while level l is divided, so
  // l + 2 <= levmx + 1 stays inside ilev. The cells of a level own disjoint ranges of ielem:
  // near the root the cells of one level are divided on all threads, then numbered in cell
  // order; from the first level with many cells on, each thread divides whole subtrees to the
  // bottom, and the cells below are numbered level by level afterwards, as one after the other.
  for (int l = 0; p.levmx >= 1; ++l) {
    const auto lz = static_cast<std::size_t>(l);
    const int first = t.ilev[lz];
    const int end = t.ilev[lz + 1];
    t.ilev[lz + 2] = end;
    if (first == end) break;

    if (parallel && end - first >= subtrees_per_thread * threads) {
      std::vector<SubtreeSplit> below(static_cast<std::size_t>(end - first));
      std::vector<std::exception_ptr> errors(below.size());
#pragma omp parallel for schedule(dynamic, 1)
      for (int j = first; j < end; ++j) {
        try {
          divide_subtree(t.ielem, xym, sq, p, l, root_of(j, l), below[static_cast<std::size_t>(j - first)]);
        } catch (...) {
          errors[static_cast<std::size_t>(j - first)] = std::current_exception();
        }
      }
      for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
      std::vector<std::size_t> used(below.size(), 0);  // quarters taken from each subtree
      for (int m = l; m < p.levmx; ++m) {
        const auto mz = static_cast<std::size_t>(m);
        const int mfirst = t.ilev[mz];
        const int mend = t.ilev[mz + 1];
        if (m > l) t.ilev[mz + 2] = mend;
        if (mfirst == mend) break;
        int j = mfirst;
        const auto d = static_cast<std::size_t>(m - l);
        for (std::size_t i = 0; i < below.size(); ++i) {
          const int ncells = d < below[i].cells.size() ? below[i].cells[d] : 0;
          for (int k = 0; k < ncells; ++k, ++j)
            if (divided(j, m)) number_children(j, m, below[i].quarters[used[i]++]);
        }
      }
      break;
    }

    quarters.assign(static_cast<std::size_t>(end - first), {});
    std::int64_t level_elements = 0;
    for (int j = first; j < end; ++j)
      if (divided(j, l)) level_elements += t.ncnt[at1(j)];
#pragma omp parallel for schedule(dynamic, 1) if (parallel && end - first > 1 && level_elements >= level_parallel_min)
    for (int j = first; j < end; ++j) {
      if (!divided(j, l)) continue;
      const Pending r = root_of(j, l);
      quarters[static_cast<std::size_t>(j - first)] =
          divide(t.ielem.subspan(uz(r.first), uz(r.count)), xym, sq, l, r.ix, r.iy);
    }
    for (int j = first; j < end; ++j)
      if (divided(j, l)) number_children(j, l, quarters[static_cast<std::size_t>(j - first)]);
    if (l + 1 >= p.levmx) break;
  }
  leaves.set_count(c.nleaf);

  rep.both(FreeLine().text(lab_levels).integer(c.nlev).str());
  rep.both(FreeLine().text(lab_leaves).integer(c.nleaf).str());
  rep.both(FreeLine().text(lab_cells).integer(c.ncell).str());
  rep.both(FreeLine().str());
  return c;
}

TreeNeeds count_tree(std::span<const double> xym, const Square& sq, const TreeParams& p) {
  const int nelem = static_cast<int>(xym.size() / 2);
  std::vector<int> ielem(uz(nelem));
  for (int i = 1; i <= nelem; ++i) ielem[at1(i)] = i;
  TreeNeeds nd;
  count_below(ielem, xym, sq, p, 0, 0, 0, nd);
  return nd;
}

}  // namespace planebem
