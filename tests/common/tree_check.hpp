// Checker of a built quadtree, shared by the tree and fast multipole tests.
//
// check_tree rebuilds nothing: it reads the tables that BUILD_TREE filled and verifies, from the
// midpoints and the square alone, everything a reader of the tree relies on:
//   - the root entries, `ilev`(0) = 1, `ilev`(1) = 2, non-empty levels 1..nlev, and
//     ilev(nlev + 1) - 1 = ncell when levmx >= 1;
//   - cells numbered level by level, each parent on the level above, parents non-decreasing
//     within a level and the children of one parent in the order lower-left, lower-right,
//     upper-left, upper-right;
//   - every code a child of its parent's code, and codes strictly increasing in Z-order (column
//     in the low bit of each pair) within each level;
//   - every cell but the root non-empty, children splitting the parent's range of ielem in order,
//     and every element of a child on the child's side of the parent's split lines (a midpoint on
//     a line belongs to the lower or left side);
//   - the division rule: a cell of level l holding n > 0 elements has children exactly when
//     l < levmx and (l <= 1 or n > maxl); for nlev >= 2 a cell of level 2 or deeper is a leaf
//     exactly when n <= maxl or it lies on level nlev;
//   - ielem a permutation of 1..nelem; with levmx >= 2 and nelem >= 1 the leaf ranges covering
//     positions 1..nelem exactly once;
//   - the leaf table: iblk(1) = nleaf, the leaves (cells of level >= 2 without children) in
//     increasing cell number, block starts 1 + the sum of the earlier leaves' ncnt^2 (0 for a
//     tree without blocks, `status` unused), and every status equal to `status` (0 accepts open
//     or factorised, as after the blocks have been factorised).
// Returns an empty string when all hold, otherwise a one-line description of the first violation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "base/model.hpp"
#include "tree/tree.hpp"

namespace planebem::test {

// Z-order key of (column, row): the bits of ix and iy interleaved, ix in the low bit of each pair.
inline std::uint64_t morton(std::uint32_t ix, std::uint32_t iy) {
  std::uint64_t key = 0;
  for (int b = 0; b < 32; ++b) {
    key |= std::uint64_t{(ix >> b) & 1u} << (2 * b);
    key |= std::uint64_t{(iy >> b) & 1u} << (2 * b + 1);
  }
  return key;
}

inline std::string check_tree(int nelem, std::span<const double> xym, int levmx, const TreeView& t,
                              std::span<const int> iblk, int ncell, int nleaf, int status = LeafTable::open) {
  std::ostringstream why;
  const auto z = [](std::int64_t i) { return static_cast<std::size_t>(i); };
  // Entry i (1-based) of a cell table or of ielem.
  const auto code = [&](int k) { return t.icode[z(k - 1)]; };
  const auto first = [&](int k) { return t.ifirst[z(k - 1)]; };
  const auto cnt = [&](int k) { return t.ncnt[z(k - 1)]; };
  const auto parent = [&](int k) { return t.iparent[z(k - 1)]; };
  const auto elem = [&](int pos) { return t.ielem[z(pos - 1)]; };
  const int nlev = t.nlev;

  // Extents and counts.
  if (nelem < 0 || t.ielem.size() < z(nelem) || xym.size() < 2 * z(nelem)) return "nelem exceeds ielem or xym";
  if (ncell < 1 || t.icode.size() < z(ncell) || t.ifirst.size() < z(ncell) || t.ncnt.size() < z(ncell) ||
      t.iparent.size() < z(ncell))
    return (why << "ncell = " << ncell << " outside the cell tables", why.str());
  if (nlev < 1 || nlev > (levmx > 1 ? levmx : 1)) return (why << "nlev = " << nlev << " with levmx = " << levmx, why.str());
  if (nleaf < 0 || iblk.empty() || iblk.size() < 1 + 3 * z(nleaf))
    return (why << "nleaf = " << nleaf << " outside iblk", why.str());

  // ielem is a permutation of 1..nelem.
  {
    std::vector<char> seen(z(nelem) + 1, 0);
    for (int pos = 1; pos <= nelem; ++pos) {
      const int e = elem(pos);
      if (e < 1 || e > nelem || seen[z(e)])
        return (why << "ielem(" << pos << ") = " << e << " is not a new element number", why.str());
      seen[z(e)] = 1;
    }
  }

  // Root.
  if (code(1) != 0 || first(1) != 1 || cnt(1) != nelem || parent(1) != 1)
    return (why << "root entries (icode, ifirst, ncnt, iparent) = (" << code(1) << ", " << first(1) << ", "
                << cnt(1) << ", " << parent(1) << ")",
            why.str());
  if (t.ilev.empty() || t.ilev[0] != 1) return "ilev(0) is not 1";

  // Level of every cell, from ilev.
  std::vector<int> lev(z(ncell) + 1, 0);
  if (levmx < 1) {
    if (ncell != 1 || nlev != 1) return "levmx < 1 but the root was divided";
    if (t.ilev.size() > 1 && t.ilev[1] != 2) return "ilev(1) is not 2";
  } else {
    if (t.ilev.size() < z(levmx) + 2) return "ilev holds fewer than levmx + 2 entries";
    if (t.ilev[1] != 2) return "ilev(1) is not 2";
    if (t.ilev[z(nlev) + 1] - 1 != ncell)
      return (why << "ilev(nlev + 1) - 1 = " << t.ilev[z(nlev) + 1] - 1 << ", ncell = " << ncell, why.str());
    for (int l = 1; l <= nlev; ++l) {
      const int a = t.ilev[z(l)];
      const int b = t.ilev[z(l) + 1];
      if (b < a || (b == a && ncell > 1) || b > ncell + 1)
        return (why << "level " << l << " has cells " << a << " .. " << b - 1, why.str());
      for (int k = a; k < b; ++k) lev[z(k)] = l;
    }
    if (ncell == 1 && nlev != 1) return "nlev is not 1 for a tree of one cell";
  }

  // Per cell: parent, code, order within the level, range.
  std::vector<int> nchild(z(ncell) + 1, 0);
  std::vector<int> child_sum(z(ncell) + 1, 0);
  std::vector<int> next_pos(z(ncell) + 1, 0);
  for (int k = 1; k <= ncell; ++k) next_pos[z(k)] = first(k);
  for (int k = 2; k <= ncell; ++k) {
    const int l = lev[z(k)];
    const int j = parent(k);
    if (j < 1 || j >= k || lev[z(j)] != l - 1)
      return (why << "cell " << k << " (level " << l << ") has parent " << j, why.str());
    const std::int64_t side = std::int64_t{1} << l;
    if (code(k) < 0 || code(k) >= side * side)
      return (why << "cell " << k << " has code " << code(k) << " outside level " << l, why.str());
    const auto ix = static_cast<std::uint32_t>(code(k) % side);
    const auto iy = static_cast<std::uint32_t>(code(k) / side);
    const std::int64_t pside = side / 2;
    const auto pix = static_cast<std::uint32_t>(code(j) % pside);
    const auto piy = static_cast<std::uint32_t>(code(j) / pside);
    if (ix / 2 != pix || iy / 2 != piy)
      return (why << "cell " << k << " (code " << code(k) << ") is not inside its parent " << j, why.str());
    if (k > 2 && lev[z(k - 1)] == l) {
      const int jp = parent(k - 1);
      if (jp > j) return (why << "cells " << k - 1 << ", " << k << " are not in the order of their parents", why.str());
      const auto pcode = static_cast<std::int64_t>(code(k - 1));
      const auto px = static_cast<std::uint32_t>(pcode % side);
      const auto py = static_cast<std::uint32_t>(pcode / side);
      if (morton(px, py) >= morton(ix, iy))
        return (why << "cells " << k - 1 << ", " << k << " of level " << l << " are not in increasing Z-order",
                why.str());
    }
    if (cnt(k) < 1 || first(k) < 1 || first(k) > nelem - cnt(k) + 1)
      return (why << "cell " << k << " holds positions " << first(k) << " .. " << first(k) + cnt(k) - 1, why.str());
    if (first(k) != next_pos[z(j)])
      return (why << "cell " << k << " starts at " << first(k) << ", its parent's range continues at "
                  << next_pos[z(j)],
              why.str());
    next_pos[z(j)] += cnt(k);
    child_sum[z(j)] += cnt(k);
    ++nchild[z(j)];

    // Side of the parent's split lines.
    const double dx = (t.sq.xmax - t.sq.xmin) / static_cast<double>(pside);
    const double dy = (t.sq.ymax - t.sq.ymin) / static_cast<double>(pside);
    const double xs = (pix + 0.5) * dx + t.sq.xmin;
    const double ys = (piy + 0.5) * dy + t.sq.ymin;
    const bool left = ix % 2 == 0;
    const bool lower = iy % 2 == 0;
    for (int pos = first(k); pos < first(k) + cnt(k); ++pos) {
      const int e = elem(pos);
      const double x = xym[2 * z(e - 1)];
      const double y = xym[2 * z(e - 1) + 1];
      if ((x <= xs) != left || (y <= ys) != lower)
        return (why << "element " << e << " at (" << x << ", " << y << ") lies outside cell " << k, why.str());
    }
  }

  // Division rule, and the leaf rule as the fast multipole passes apply it.
  std::vector<int> leaves;
  for (int k = 1; k <= ncell; ++k) {
    const int l = lev[z(k)];
    const int n = cnt(k);
    if (nchild[z(k)] > 0 && child_sum[z(k)] != n)
      return (why << "the children of cell " << k << " hold " << child_sum[z(k)] << " of its " << n << " elements",
              why.str());
    const bool divided = nchild[z(k)] > 0;
    const bool should = l < levmx && n > 0 && (l <= 1 || n > t.maxl);
    if (divided != should)
      return (why << "cell " << k << " (level " << l << ", " << n << " elements) " << (divided ? "has" : "has no")
                  << " children",
              why.str());
    if (nlev >= 2 && l >= 2 && divided == (n <= t.maxl || l == nlev))
      return (why << "cell " << k << " (level " << l << ", " << n << " elements) breaks the leaf rule", why.str());
    if (l >= 2 && !divided) leaves.push_back(k);
  }

  // Leaf ranges cover every position once.
  if (levmx >= 2 && nelem >= 1) {
    std::vector<int> owner(z(nelem) + 1, 0);
    for (const int k : leaves)
      for (int pos = first(k); pos < first(k) + cnt(k); ++pos) {
        if (owner[z(pos)] != 0)
          return (why << "position " << pos << " is in leaves " << owner[z(pos)] << " and " << k, why.str());
        owner[z(pos)] = k;
      }
    for (int pos = 1; pos <= nelem; ++pos)
      if (owner[z(pos)] == 0) return (why << "position " << pos << " is in no leaf", why.str());
  }

  // Leaf table.
  std::vector<int> iblk_copy(iblk.begin(), iblk.end());  // LeafTable views a writable table
  const LeafTable table{iblk_copy};
  if (nleaf != static_cast<int>(leaves.size()) || table.count() != nleaf)
    return (why << "nleaf = " << nleaf << ", iblk(1) = " << table.count() << ", leaves found " << leaves.size(),
            why.str());
  std::int64_t s = 0;
  for (int i = 1; i <= nleaf; ++i) {
    const int k = leaves[z(i - 1)];
    const int cell = table.cell(i);
    const std::int64_t start = table.block_start(i);
    const int st = table.status(i);
    if (cell != k) return (why << "leaf entry " << i << " names cell " << cell << ", expected " << k, why.str());
    const std::int64_t want = status == LeafTable::unused ? 0 : s + 1;
    if (start != want)
      return (why << "leaf entry " << i << " starts its block at " << start << ", expected " << want, why.str());
    if (status != 0 ? st != status : (st != LeafTable::open && st != LeafTable::factorised))
      return (why << "leaf entry " << i << " has status " << st, why.str());
    s += std::int64_t{cnt(k)} * cnt(k);
  }

  // nlev is the deepest level holding cells.
  if (ncell > 1 && lev[z(ncell)] != nlev)
    return (why << "nlev = " << nlev << ", deepest cell on level " << lev[z(ncell)], why.str());
  return {};
}

}  // namespace planebem::test
