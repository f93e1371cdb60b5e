// The two passes of the product as work-shared loops, so that one parallel region can run a
// whole product (FMM_MATVEC) or one pass (UPWARD_PASS, DOWNWARD_PASS).
//
//   THREADS_WORTH   whether a tree is large enough for a parallel region
//   SPLIT_LEVEL     the level whose cells root the subtrees that the passes share out
//   FIRST_CHILD     the first cell of a level range whose parent is not below a given cell
//   SUBTREE_RANGES  the cells of a subtree, level by level, as ranges of cell numbers
//   LEAF_LEVELS     checks the leaf table against the order in which the leaves are met and
//                   returns, per level, the table entries of its leaves (throws on a mismatch)
//   upward_levels   the body of UPWARD_PASS
//   downward_levels the body of DOWNWARD_PASS after LEAF_LEVELS
//
// upward_levels and downward_levels must be called by every thread of the enclosing parallel
// region, or outside any region (then the calling thread does all the work). Above the split
// level the cells of one level are an `omp for` loop and the levels are separated by its
// barrier; from the split level down, whole subtrees are the iterations of one `omp for` loop,
// each taken level by level on one thread. A cell's work needs only its parent's local
// expansion (downward) or its children's moments (upward), so a subtree needs nothing from
// another, and no barrier per level is needed there: a thread that is held up delays only its
// own subtree. Iterations write disjoint entries, and every entry receives its terms in one
// fixed order (a y entry from its cells from the root down), so the results do not depend on
// the number of threads or on the split.
#pragma once

#include <array>
#include <span>

#include "base/model.hpp"
#include "fmm/traverse.hpp"
#include "base/workspace.hpp"

namespace planebem {

// Fewer elements than this run on the calling thread: below it a product takes well under a
// millisecond, and waking the threads for each of its levels costs more than it saves.
inline constexpr int parallel_min_elements = 2000;

inline bool THREADS_WORTH(const TreeView& t) { return static_cast<int>(t.ielem.size()) >= parallel_min_elements; }

// Levels with fewer cells than this are shared out cell by cell; the first level with at least
// as many roots the subtrees.
inline constexpr int subtree_roots_min = 256;

// SPLIT_LEVEL: the shallowest level l >= 2 with at least subtree_roots_min cells, or nlev + 1
// when no level has as many.
inline int SPLIT_LEVEL(const TreeView& t) {
  for (int l = 2; l <= t.nlev; ++l)
    if (t.ilev[static_cast<std::size_t>(l) + 1] - t.ilev[static_cast<std::size_t>(l)] >= subtree_roots_min) return l;
  return t.nlev + 1;
}

// FIRST_CHILD: the first cell c of lo .. end - 1 (one level) with iparent(c) >= p, or end; the
// parents of a level's cells never decrease.
inline int FIRST_CHILD(const TreeView& t, int lo, int end, int p) {
  return FIRST_CELL_NOT(lo, end, [&](int c) { return t.iparent[static_cast<std::size_t>(c - 1)] < p; });
}

// SUBTREE_RANGES: visit(l, a, b) for l = ls .. nlev, where a .. b - 1 are the cells of level l
// below cell r of level ls (r itself on level ls); stops at the first level with none.
template <class Visit>
void SUBTREE_RANGES(const TreeView& t, int r, int ls, Visit&& visit) {
  int a = r, b = r + 1;
  for (int l = ls; l <= t.nlev && a < b; ++l) {
    visit(l, a, b);
    if (l == t.nlev) break;
    const int lo = t.ilev[static_cast<std::size_t>(l) + 1], end = t.ilev[static_cast<std::size_t>(l) + 2];
    const int na = FIRST_CHILD(t, lo, end, a);
    b = FIRST_CHILD(t, na, end, b);
    a = na;
  }
}

// Per level l (0 .. 16): the leaves met on levels below l are table entries 1 .. kend[l - 1],
// those of level l the entries kend[l - 1] + 1 .. kend[l].
struct LeafLevels {
  std::array<int, 17> kend{};
};

LeafLevels LEAF_LEVELS(const TreeView& t, const BlockView& b);

void upward_levels(std::span<const double> a, const ModelView& m, const TreeView& t, std::span<cplx> cmom,
                   int nexp);

void downward_levels(std::span<const double> x, std::span<double> y, const ModelView& m,
                     std::span<const cplx> cmom, std::span<cplx> cloc, const TreeView& t, int nexp, int nloc,
                     const BlockView& b, const LeafLevels& kl);

}  // namespace planebem
