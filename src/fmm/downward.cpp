// Local expansions from the root's grandchildren down to the leaves, the near pairs, and the
// leaves' evaluation at their collocation points.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>

#include "error.hpp"
#include "fmm.hpp"
#include "format.hpp"
#include "kernel.hpp"
#include "traverse.hpp"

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
// whose status is 1 assigned.
//
// Levels run in order; the cells of one level run in parallel. The cell c1 being processed is
// the only writer of its cloc column, of y at its positions and of its own block, and adds its
// terms in the order the candidates are visited (increasing c2, then the leaf evaluation), so
// every entry receives its contributions in the same order whatever the number of threads.
// Throws RunError(" icell error", check line) when the k-th leaf met is not the k-th of the
// table.
void DOWNWARD_PASS(std::span<const double> x, std::span<double> y, const ModelView& m,
                   std::span<const cplx> cmom, std::span<cplx> cloc, const TreeView& t, int nexp, int nloc,
                   const BlockView& b) {
  const auto nmom = static_cast<std::size_t>(nexp) + 1;
  const auto ncol = static_cast<std::size_t>(nloc) + 1;
  const auto ncell = static_cast<std::size_t>(cell_count(t));
  for (std::size_t i = 0; i < ncol * ncell; ++i) cloc[i] = 0.0;
  for (int i = 0; i < m.nelem; ++i) y[static_cast<std::size_t>(i)] = 0.0;
  if (t.nlev < 2) return;

  const auto local = [&](int c) { return cloc.subspan(at1(c) * ncol, ncol); };
  const auto moments = [&](int c) { return cmom.subspan(at1(c) * nmom, nmom); };
  const auto elems = [&](int c) {
    return t.ielem.subspan(at1(t.ifirst[at1(c)]), static_cast<std::size_t>(t.ncnt[at1(c)]));
  };

  int kdone = 0;
  for (int l = 2; l <= t.nlev; ++l) {
    const int first = t.ilev[static_cast<std::size_t>(l)];
    const int end = t.ilev[static_cast<std::size_t>(l) + 1];
    const int klevel = check_leaf_order(t, b, l, kdone);
    const int kfirst = kdone + 1;
    // Far cells lie 2 to 3 cells apart in a row or column (and at most 3 in the other).
    const double dx = (t.sq.xmax - t.sq.xmin) / (1 << l), dy = (t.sq.ymax - t.sq.ymin) / (1 << l);
    const int e = M2L_EXPONENT(2.0 * std::min(dx, dy), 3.0 * std::hypot(dx, dy), nexp, nloc);

#pragma omp parallel for schedule(dynamic, 1)
    for (int c1 = first; c1 < end; ++c1) {
      const CellPos p1 = CELL_CENTRE(t.icode[at1(c1)], l, t.sq);
      const cplx z1(p1.xc, p1.yc);
      const std::span<cplx> loc = local(c1);
      if (l >= 3) {
        const cplx zp(t.sq.xmin + (2 * (p1.ix / 2) + 1) * p1.dx, t.sq.ymin + (2 * (p1.iy / 2) + 1) * p1.dy);
        L2L_ADD(local(t.iparent[at1(c1)]), loc, z1 - zp, nloc);
      }

      const bool leaf = IS_LEAF(t, c1, l);
      const int k = leaf ? find_leaf(b.iblk, kfirst, klevel, c1) : 0;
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
        for (std::size_t j = 0; j < nt; ++j) {
          const std::size_t e = at1(t.ielem[q1 + j]);
          const cplx d = cplx(m.xym[2 * e], m.xym[2 * e + 1]) - z1;
          yt[j] += LOCAL_EVAL(loc, nloc, d).real() / twopi;
        }
      }
    }
    kdone = klevel;
  }
}

}  // namespace planebem
