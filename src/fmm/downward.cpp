// Local expansions from the root's grandchildren down to the leaves, the near pairs, and the
// leaves' evaluation at their collocation points.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "base/error.hpp"
#include "base/format.hpp"
#include "fmm/fmm.hpp"
#include "fmm/kernel.hpp"
#include "fmm/near.hpp"
#include "fmm/passes.hpp"
#include "tree/tree.hpp"

namespace planebem {

namespace {

// The leaves of level l are met in increasing cell number; leaf number kdone + 1 is the first.
// Each must be the next entry of the table, and its block (unless it has none: status unused)
// must lie inside blk. Returns the number of leaves met up to the end of the level. Runs before
// the level's parallel loop, so the first mismatch in (level, cell) order is the one reported.
int check_leaf_order(const TreeView& t, const BlockView& b, int l, int kdone) {
  const LeafTable leaves = b.leaves();
  const int nleaf = leaves.count();
  int k = kdone;
  for (int c = t.level_first(l); c < t.level_end(l); ++c) {
    if (!is_leaf(t, c, l)) continue;
    ++k;
    const int entry = k >= 1 && 3 * static_cast<std::size_t>(k) - 2 < leaves.iblk.size() ? leaves.cell(k) : 0;
    bool ok = k <= nleaf && leaves.holds(k) && entry == c;
    if (ok && leaves.status(k) != LeafTable::unused) {
      const std::int64_t nb = t.ncnt[at1(c)];
      const std::int64_t start = leaves.block_start(k);
      ok = start >= 1 && start - 1 + nb * nb <= static_cast<std::int64_t>(b.blk.size());
    }
    if (!ok)
      throw RunError(FreeLine().text(" icell error").str(),
                     FreeLine().integer(k).integer(nleaf).integer(entry).integer(c).text("check").str());
  }
  return k;
}

// Number of the table entry among kfirst .. klast that holds cell c (present: checked above).
int find_leaf(const LeafTable& leaves, int kfirst, int klast, int c) {
  while (kfirst < klast) {
    const int mid = kfirst + (klast - kfirst) / 2;
    if (leaves.cell(mid) < c)
      kfirst = mid + 1;
    else
      klast = mid;
  }
  return kfirst;
}

void clear(std::span<cplx> col) {
  for (cplx& v : col) v = 0.0;
}

}  // namespace

LeafLevels leaf_levels(const TreeView& t, const BlockView& b) {
  LeafLevels kl;
  int k = 0;
  for (int l = 2; l <= t.nlev && l < static_cast<int>(kl.kend.size()); ++l) {
    k = check_leaf_order(t, b, l, k);
    kl.kend[static_cast<std::size_t>(l)] = k;
  }
  return kl;
}

void DOWNWARD_PASS(std::span<const double> x, std::span<double> y, const ModelView& m, const TreeView& t,
                   const Expansions& ex, const BlockView& b) {
  const LeafLevels kl = leaf_levels(t, b);
#pragma omp parallel if (threads_worth(t))
  downward_levels(x, y, m, t, ex, b, kl);
  add_log_scale_term(x, y, m, t);
}

DownwardSteps::DownwardSteps(std::span<const double> x, std::span<double> y, const ModelView& m,
                             const TreeView& t, const Expansions& ex, const BlockView& b, const LeafLevels& kl)
    : x_(x), y_(y), m_(m), t_(t), ex_(ex), b_(b), kl_(kl) {
  for (int l = 2; l <= t.nlev && l < static_cast<int>(scale_.size()); ++l)
    scale_[static_cast<std::size_t>(l)] =
        scale_exponent((t.sq.xmax - t.sq.xmin) / (1 << l), (t.sq.ymax - t.sq.ymin) / (1 << l));
}

void DownwardSteps::shift_local(int c1, int l) const {
  const std::span<cplx> loc = ex_.locals(c1);
  clear(loc);
  if (l < 3) return;
  const CellPos p1 = cell_centre(t_, c1, l);
  const cplx z1(p1.xc, p1.yc);
  L2L_ADD(ex_.locals(t_.parent(c1)), loc, z1 - parent_centre(t_.sq, p1), ex_.nloc(),
          scale_[static_cast<std::size_t>(l) - 1], scale_[static_cast<std::size_t>(l)]);
}

void DownwardSteps::add_interaction_list(int c1, int l, const Interactions& in) const {
  const int e = scale_[static_cast<std::size_t>(l)];
  const CellPos p1 = cell_centre(t_, c1, l);
  const cplx z1(p1.xc, p1.yc);
  const std::span<cplx> loc = ex_.locals(c1);
  for (int i = 0; i < in.nfar; ++i) {
    const int c2 = in.far[static_cast<std::size_t>(i)];
    const CellPos p2 = cell_centre(t_, c2, l);
    M2L_ADD(ex_.moments(c2), loc, z1 - cplx(p2.xc, p2.yc), ex_.nexp(), ex_.nloc(), e);
  }
}

// The self pair of a leaf passes the leaf's block and status, so that DIRECT assigns the block
// while it is open: every product rewrites the open blocks, and BLOCK_SOLVE factorises them on
// its first call (see fmm.hpp for why that call always follows a product of A).
void DownwardSteps::add_near_field(int c1, int l, const Interactions& in) const {
  add_near_field(c1, l, in, t_.first_position(c1), t_.first_position(c1) + t_.count(c1));
}

void DownwardSteps::add_near_field(int c1, int l, const Interactions& in, std::size_t qlo, std::size_t qhi) const {
  const std::size_t nt = t_.count(c1);
  const std::span<double> yt = y_.subspan(qlo, qhi - qlo);
  const std::span<const int> targets = t_.ielem.subspan(qlo, qhi - qlo);
  const LeafTable leaves = b_.leaves();
  for (int i = 0; i < in.nnear; ++i) {
    const int c2 = in.near[static_cast<std::size_t>(i)];
    std::span<double> block;
    int status = 0;
    if (c2 == c1) {
      const int k = find_leaf(leaves, kl_.kend[static_cast<std::size_t>(l) - 1] + 1,
                              kl_.kend[static_cast<std::size_t>(l)], c1);
      status = leaves.status(k);
      if (status != LeafTable::unused) block = b_.block(k, nt);
    }
    DIRECT(targets, t_.elements(c2), m_, yt, x_.subspan(t_.first_position(c2), t_.count(c2)), c1, c2, block,
           status);
  }
}

void DownwardSteps::evaluate_leaf(int c1, int l) const {
  const std::span<cplx> loc = ex_.locals(c1);
  const int nloc = ex_.nloc();
  const CellPos p1 = cell_centre(t_, c1, l);
  const std::size_t q1 = t_.first_position(c1);
  const std::size_t nt = t_.count(c1);
  const std::span<double> yt = y_.subspan(q1, nt);
  local_scale(loc, nloc);
  constexpr double inv2pi = 1.0 / twopi;
  double ddx[eval_chunk], ddy[eval_chunk], val[eval_chunk];
  for (std::size_t j0 = 0; j0 < nt; j0 += eval_chunk) {
    const int n = static_cast<int>(std::min<std::size_t>(eval_chunk, nt - j0));
    for (int j = 0; j < eval_chunk; ++j) {
      // The collocation point from its element's first node and half the element vector, as
      // the near field takes it (near.hpp), relative to the centre.
      const std::size_t el = at1(t_.ielem[q1 + j0 + static_cast<std::size_t>(std::min(j, n - 1))]);
      double xa = 0, ya = 0, hx = 0, hy = 0;
      collocation_point(m_, el, xa, ya, hx, hy);
      ddx[j] = (xa - p1.xc) + hx;
      ddy[j] = (ya - p1.yc) + hy;
    }
    local_eval_run(loc, nloc, ddx, ddy, n, val, scale_[static_cast<std::size_t>(l)]);
    for (int j = 0; j < n; ++j) yt[j0 + static_cast<std::size_t>(j)] += val[j] * inv2pi;
  }
}

// Levels run in order down to the split level, the cells of one level in parallel; below it
// whole subtrees run in parallel, each level by level (passes.hpp). The cell c1 being processed
// is the only writer of its cloc column (cleared just before its first term), of y at its
// positions and of its own block; its cloc column receives the parent's shift and then the
// interaction list in increasing cell number, its y entries the near cells in increasing cell
// number and then the leaf evaluation; its parent is always processed before it. So every entry
// receives its contributions in the same order whatever the number of threads.
void downward_levels(std::span<const double> x, std::span<double> y, const ModelView& m, const TreeView& t,
                     const Expansions& ex, const BlockView& b, const LeafLevels& kl) {
  const int top = t.nlev >= 2 ? t.level_first(2) : cell_count(t) + 1;
#pragma omp single nowait
  for (int c = 1; c < top; ++c) clear(ex.locals(c));
#pragma omp for schedule(static)
  for (int i = 0; i < m.nelem; ++i) y[static_cast<std::size_t>(i)] = 0.0;
  if (t.nlev < 2) return;

  const DownwardSteps steps(x, y, m, t, ex, b, kl);
  const int ls = split_level(t);
  for (int l = 2; l < ls; ++l) {
    const int first = t.level_first(l);
    const int end = t.level_end(l);
#pragma omp for schedule(dynamic, 1)
    for (int c1 = first; c1 < end; ++c1) steps.run_cell(c1, l);
  }
  if (ls > t.nlev) return;
  const int rfirst = t.level_first(ls);
  const int rend = t.level_end(ls);
#pragma omp for schedule(dynamic, 1)
  for (int r = rfirst; r < rend; ++r)
    for_each_subtree_level(t, r, ls, [&](int l, int a, int bnd) {
      for (int c1 = a; c1 < bnd; ++c1) steps.run_cell(c1, l);
    });
}

}  // namespace planebem
