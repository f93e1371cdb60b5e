// Near and far cells of one cell of the quadtree, found without scanning its level.
//
//   LOWER_CELL          first cell of a level range whose Z-order code is not below a key
//   FOR_EACH_CANDIDATE  the cells of c1's level whose parents are c1's parent or one of its
//                       neighbours, in increasing cell number, each marked neighbour or not
//   FOR_EACH_PAIR       the same cells sorted into the two uses the product makes of them:
//                       moment-to-local (interaction list) and direct integration (neighbour
//                       pairs of which one cell is a leaf, or any neighbour pair on the deepest
//                       level)
//
// Cells of one level are numbered in increasing Z-order of (column, row), the column in the low
// bit: children follow their parents' order and take the quarters lower-left, lower-right,
// upper-left, upper-right. So the children of a cell of Z-code k are the cells of codes
// 4k .. 4k + 3 one level down, a contiguous run of cell numbers found by one binary search.
// Visiting the (at most nine) parent neighbours in increasing code gives the cells in increasing
// cell number: the order a scan of the whole level would meet them.
#pragma once

#include <cstdint>

#include "fmm/kernel.hpp"
#include "base/model.hpp"

namespace planebem {

// Z-order code of cell c on level l.
inline std::uint32_t cell_morton(const TreeView& t, int c, int l) {
  const int code = t.icode[at1(c)];
  return morton(code & ((1 << l) - 1), code >> l);
}

// FIRST_CELL_NOT: the first cell c of lo .. end - 1 with below(c) false, or end; below must hold
// for a leading run of the cells and for none after it (binary search).
template <class Below>
int FIRST_CELL_NOT(int lo, int end, Below&& below) {
  int n = end - lo;
  while (n > 0) {
    const int half = n / 2;
    if (below(lo + half)) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

// LOWER_CELL: the first cell c of lo .. end - 1 (cells of level l) whose code is >= key, or end.
inline int LOWER_CELL(const TreeView& t, int l, int lo, int end, std::uint32_t key) {
  return FIRST_CELL_NOT(lo, end, [&](int c) { return cell_morton(t, c, l) < key; });
}

// FOR_EACH_CANDIDATE: calls visit(c2, neighbour) for every cell c2 of level l (l >= 2) whose
// parent is c1's parent or a neighbour of it, in increasing c2, c1 itself included;
// neighbour = |ix1 - ix2| <= 1 and |iy1 - iy2| <= 1.
template <class Visit>
void FOR_EACH_CANDIDATE(const TreeView& t, int l, int c1, Visit&& visit) {
  const int first = t.ilev[static_cast<std::size_t>(l)];
  const int end = t.ilev[static_cast<std::size_t>(l) + 1];
  const int code1 = t.icode[at1(c1)];
  const int ix1 = code1 & ((1 << l) - 1);
  const int iy1 = code1 >> l;
  const int px = ix1 >> 1;
  const int py = iy1 >> 1;
  const int vp = 1 << (l - 1);

  std::uint32_t keys[9];
  int nk = 0;
  for (int qy = py - 1; qy <= py + 1; ++qy) {
    if (qy < 0 || qy >= vp) continue;
    for (int qx = px - 1; qx <= px + 1; ++qx) {
      if (qx < 0 || qx >= vp) continue;
      const std::uint32_t k = morton(qx, qy);
      int i = nk++;
      for (; i > 0 && keys[i - 1] > k; --i) keys[i] = keys[i - 1];
      keys[i] = k;
    }
  }

  int lo = first;
  for (int i = 0; i < nk; ++i) {
    const std::uint32_t k4 = keys[i] << 2;
    lo = LOWER_CELL(t, l, lo, end, k4);
    for (; lo < end; ++lo) {
      const std::uint32_t code = cell_morton(t, lo, l);
      if (code >= k4 + 4) break;
      const int code2 = t.icode[at1(lo)];
      const int ix2 = code2 & ((1 << l) - 1);
      const int iy2 = code2 >> l;
      const bool neighbour = ix2 - ix1 <= 1 && ix1 - ix2 <= 1 && iy2 - iy1 <= 1 && iy1 - iy2 <= 1;
      visit(lo, neighbour);
    }
  }
}

// FOR_EACH_PAIR: for the candidates of c1 in increasing cell number, far(c2) for the
// interaction list and near(c2) for the neighbours that are integrated directly (one of the
// two cells a leaf, or level l the deepest). Neighbour pairs of two divided cells are left to
// their children.
template <class Far, class Near>
void FOR_EACH_PAIR(const TreeView& t, int l, int c1, Far&& far, Near&& near) {
  const bool leaf1 = IS_LEAF(t, c1, l);
  FOR_EACH_CANDIDATE(t, l, c1, [&](int c2, bool neighbour) {
    if (!neighbour)
      far(c2);
    else if (leaf1 || IS_LEAF(t, c2, l))
      near(c2);
  });
}

}  // namespace planebem
