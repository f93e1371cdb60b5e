// Local expansions from the root's grandchildren down to the leaves, the near pairs, and the
// leaves' evaluation at their collocation points.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>

#include "base/error.hpp"
#include "fmm/fmm.hpp"
#include "base/format.hpp"
#include "fmm/kernel.hpp"
#include "fmm/passes.hpp"
#include "fmm/traverse.hpp"

namespace planebem {

namespace {

// Leaf table entries (1-based k): cell, block start, status.
int leaf_cell(std::span<const int> iblk, int k) { return iblk[static_cast<std::size_t>(3 * k - 2)]; }
int leaf_start(std::span<const int> iblk, int k) { return iblk[static_cast<std::size_t>(3 * k - 1)]; }
int leaf_status(std::span<const int> iblk, int k) { return iblk[static_cast<std::size_t>(3 * k)]; }

// The leaves of level l are met in increasing cell number; leaf number kdone + 1 is the first.
// Each must be the next entry of the table, and its block must lie inside blk. Returns the
// number of leaves met up to the end of the level. Runs before the level's parallel loop, so the
// first mismatch in (level, cell) order is the one reported.
int check_leaf_order(const TreeView& t, const BlockView& b, int l, int kdone) {
  const int first = t.ilev[static_cast<std::size_t>(l)];
  const int end = t.ilev[static_cast<std::size_t>(l) + 1];
  const std::span<const int> iblk = b.iblk;
  const int nleaf = iblk.empty() ? 0 : iblk[0];
  int k = kdone;
  for (int c = first; c < end; ++c) {
    if (!IS_LEAF(t, c, l)) continue;
    ++k;
    const bool in_table = k <= nleaf && static_cast<std::size_t>(3 * k) < iblk.size();
    const int entry = static_cast<std::size_t>(3 * k - 2) < iblk.size() ? leaf_cell(iblk, k) : 0;
    bool ok = in_table && entry == c;
    if (ok) {
      const long long nb = t.ncnt[at1(c)];
      const long long start = leaf_start(iblk, k);
      ok = start >= 1 && start - 1 + nb * nb <= static_cast<long long>(b.blk.size());
    }
    if (!ok)
      throw RunError(FreeLine().text(" icell error").str(),
                     FreeLine().integer(k).integer(nleaf).integer(entry).integer(c).text("check").str());
  }
  return k;
}

// Number of the table entry among kfirst .. klast that holds cell c (present: checked above).
int find_leaf(std::span<const int> iblk, int kfirst, int klast, int c) {
  while (kfirst < klast) {
    const int mid = kfirst + (klast - kfirst) / 2;
    if (leaf_cell(iblk, mid) < c)
      kfirst = mid + 1;
    else
      klast = mid;
  }
  return kfirst;
}

}  // namespace

LeafLevels LEAF_LEVELS(const TreeView& t, const BlockView& b) {
  LeafLevels kl;
  int k = 0;
  for (int l = 2; l <= t.nlev && l < static_cast<int>(kl.kend.size()); ++l) {
    k = check_leaf_order(t, b, l, k);
    kl.kend[static_cast<std::size_t>(l)] = k;
  }
  return kl;
}

// DOWNWARD_PASS: y = A x from the moments of UPWARD_PASS. For each level l = 2 .. nlev and each
// cell c1 of it:
//   - L(c1) = L2L of the parent's coefficients (l >= 3), plus M2L of the moments of every cell
//     of c1's interaction list;
//   - DIRECT for every neighbour c2 (c1 included) when c1 or c2 is a leaf or l = nlev, with the
//     leaf's block for the self pair;
//   - for a leaf: L(c1, k) /= k!, then y(q) += Re sum_k L(c1, k) (z_q - z(c1))^k / 2 pi at each
//     of its collocation points z_q.
// x, y: (nelem) in tree order, y overwritten; cmom (nexp + 1 per cell) read; cloc (nloc + 1 per
// cell) cleared for cells 1 .. ncell and written; b: leaf blocks and table, the blocks of leaves
// whose status is 1 assigned. Throws RunError(" icell error", check line) when the k-th leaf met
// is not the k-th of the table, before anything is written.
void DOWNWARD_PASS(std::span<const double> x, std::span<double> y, const ModelView& m,
                   std::span<const cplx> cmom, std::span<cplx> cloc, const TreeView& t, int nexp, int nloc,
                   const BlockView& b) {
  const LeafLevels kl = LEAF_LEVELS(t, b);
#pragma omp parallel if (THREADS_WORTH(t))
  downward_levels(x, y, m, cmom, cloc, t, nexp, nloc, b, kl);
}

// Levels run in order down to the split level, the cells of one level in parallel; below it
// whole subtrees run in parallel, each level by level (passes.hpp). The cell c1 being processed
// is the only writer of its cloc column (cleared just before its first term), of y at its
// positions and of its own block, and adds its terms in the order the candidates are visited
// (increasing c2, then the leaf evaluation); its parent is always processed before it. So every
// entry receives its contributions in the same order whatever the number of threads.
void downward_levels(std::span<const double> x, std::span<double> y, const ModelView& m,
                     std::span<const cplx> cmom, std::span<cplx> cloc, const TreeView& t, int nexp, int nloc,
                     const BlockView& b, const LeafLevels& kl) {
  const auto nmom = static_cast<std::size_t>(nexp) + 1;
  const auto ncol = static_cast<std::size_t>(nloc) + 1;
  const auto local = [&](int c) { return cloc.subspan(at1(c) * ncol, ncol); };
  const auto moments = [&](int c) { return cmom.subspan(at1(c) * nmom, nmom); };
  const auto elems = [&](int c) {
    return t.ielem.subspan(at1(t.ifirst[at1(c)]), static_cast<std::size_t>(t.ncnt[at1(c)]));
  };
  const auto clear = [&](int c) {
    for (cplx& v : local(c)) v = 0.0;
  };

  const int top = t.nlev >= 2 ? t.ilev[2] : cell_count(t) + 1;
#pragma omp single nowait
  for (int c = 1; c < top; ++c) clear(c);
#pragma omp for schedule(static)
  for (int i = 0; i < m.nelem; ++i) y[static_cast<std::size_t>(i)] = 0.0;
  if (t.nlev < 2) return;

  // The power of two each level's coefficients are stored in and its translations work in.
  std::array<int, 17> scale{};
  for (int l = 2; l <= t.nlev && l < static_cast<int>(scale.size()); ++l)
    scale[static_cast<std::size_t>(l)] =
        SCALE_EXPONENT((t.sq.xmax - t.sq.xmin) / (1 << l), (t.sq.ymax - t.sq.ymin) / (1 << l));

  const auto cell = [&](int c1, int l) {
    const int e = scale[static_cast<std::size_t>(l)];
    const CellPos p1 = CELL_CENTRE(t.icode[at1(c1)], l, t.sq);
    const cplx z1(p1.xc, p1.yc);
    const std::span<cplx> loc = local(c1);
    clear(c1);
    if (l >= 3) {
      const cplx zp(t.sq.xmin + (2 * (p1.ix / 2) + 1) * p1.dx, t.sq.ymin + (2 * (p1.iy / 2) + 1) * p1.dy);
      L2L_ADD(local(t.iparent[at1(c1)]), loc, z1 - zp, nloc, scale[static_cast<std::size_t>(l) - 1], e);
    }

    const bool leaf = IS_LEAF(t, c1, l);
    const int k = leaf ? find_leaf(b.iblk, kl.kend[static_cast<std::size_t>(l) - 1] + 1,
                                   kl.kend[static_cast<std::size_t>(l)], c1)
                       : 0;
    const std::size_t q1 = at1(t.ifirst[at1(c1)]);
    const auto nt = static_cast<std::size_t>(t.ncnt[at1(c1)]);
    const std::span<double> yt = y.subspan(q1, nt);

    FOR_EACH_PAIR(
        t, l, c1,
        [&](int c2) {
          const CellPos p2 = CELL_CENTRE(t.icode[at1(c2)], l, t.sq);
          M2L_ADD(moments(c2), loc, z1 - cplx(p2.xc, p2.yc), nexp, nloc, e);
        },
        [&](int c2) {
          const std::size_t q2 = at1(t.ifirst[at1(c2)]);
          const auto ns = static_cast<std::size_t>(t.ncnt[at1(c2)]);
          std::span<double> block;
          int status = 0;
          if (c2 == c1) {
            status = leaf_status(b.iblk, k);
            block = b.blk.subspan(at1(leaf_start(b.iblk, k)), nt * nt);
          }
          DIRECT(elems(c1), elems(c2), m, yt, x.subspan(q2, ns), c1, c2, block, status);
        });

    if (leaf) {
      LOCAL_SCALE(loc, nloc);
      constexpr double inv2pi = 1.0 / twopi;
      double ddx[eval_chunk], ddy[eval_chunk], val[eval_chunk];
      for (std::size_t j0 = 0; j0 < nt; j0 += eval_chunk) {
        const int n = static_cast<int>(std::min<std::size_t>(eval_chunk, nt - j0));
        for (int j = 0; j < eval_chunk; ++j) {
          const std::size_t el = at1(t.ielem[q1 + j0 + static_cast<std::size_t>(std::min(j, n - 1))]);
          ddx[j] = m.xym[2 * el] - p1.xc;
          ddy[j] = m.xym[2 * el + 1] - p1.yc;
        }
        LOCAL_EVAL_RUN(loc, nloc, ddx, ddy, n, val, e);
        for (int j = 0; j < n; ++j) yt[j0 + static_cast<std::size_t>(j)] += val[j] * inv2pi;
      }
    }
  };

  const int ls = SPLIT_LEVEL(t);
  for (int l = 2; l < ls; ++l) {
    const int first = t.ilev[static_cast<std::size_t>(l)];
    const int end = t.ilev[static_cast<std::size_t>(l) + 1];
#pragma omp for schedule(dynamic, 1)
    for (int c1 = first; c1 < end; ++c1) cell(c1, l);
  }
  if (ls > t.nlev) return;
  const int rfirst = t.ilev[static_cast<std::size_t>(ls)];
  const int rend = t.ilev[static_cast<std::size_t>(ls) + 1];
#pragma omp for schedule(dynamic, 1)
  for (int r = rfirst; r < rend; ++r)
    SUBTREE_RANGES(t, r, ls, [&](int l, int a, int bnd) {
      for (int c1 = a; c1 < bnd; ++c1) cell(c1, l);
    });
}

}  // namespace planebem
