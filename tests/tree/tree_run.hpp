// A tree built over arrays that carry a guard tail, so that the tests can see any write past the
// extents BUILD_TREE is handed, and any write into the part of a table the tree does not use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tree/tree.hpp"
#include "tree_check.hpp"

namespace planebem::test {

inline constexpr int guard = -777777;
inline constexpr std::size_t nguard = 8;

class TreeRun {
 public:
  TreeRun(std::vector<double> xy, const Square& sq, const TreeParams& p)
      : xym(std::move(xy)), sq(sq), p(p), nelem(static_cast<int>(xym.size() / 2)) {
    const auto pos = [](int v) { return static_cast<std::size_t>(std::max(v, 0)); };
    for (auto* a : {&icode, &ifirst, &ncnt, &iparent}) a->assign(pos(p.ncellmx) + nguard, guard);
    ielem.assign(pos(nelem) + nguard, guard);
    ilev.assign(pos(p.levmx) + 2 + nguard, guard);
    // The leaf table, then the pivot storage that follows it in the slot.
    iblk.assign(1 + 3 * pos(p.nleafmx) + pos(nelem) + nguard, guard);
  }

  TreeCounts build() {
    c = BUILD_TREE(nelem, xym, sq, p, arrays(), rep);
    return c;
  }

  // The spans with the extents of the workspace slots.
  TreeArrays arrays() {
    const auto cells = static_cast<std::size_t>(std::max(p.ncellmx, 0));
    const auto cut = [](std::vector<int>& a) { return std::span<int>(a).first(a.size() - nguard); };
    return {std::span<int>(ielem).first(static_cast<std::size_t>(nelem)),
            std::span<int>(icode).first(cells),
            cut(ilev),
            std::span<int>(ifirst).first(cells),
            std::span<int>(ncnt).first(cells),
            std::span<int>(iparent).first(cells),
            cut(iblk)};
  }

  TreeView view() const {
    return {ielem, icode, ilev, ifirst, ncnt, iparent, c.nlev, p.maxl, sq};
  }

  // Empty when nothing was written past the extents; after a complete build, also nothing past
  // cell ncell in the cell tables and nothing past the used leaf entries in iblk.
  std::string guards(bool complete) const {
    const auto untouched = [](const std::vector<int>& a, std::size_t from) {
      return std::all_of(a.begin() + static_cast<std::ptrdiff_t>(std::min(from, a.size())), a.end(),
                         [](int v) { return v == guard; });
    };
    const std::size_t cells = complete ? static_cast<std::size_t>(c.ncell)
                                       : static_cast<std::size_t>(std::max(p.ncellmx, 0));
    if (!untouched(icode, cells) || !untouched(ifirst, cells) || !untouched(ncnt, cells) ||
        !untouched(iparent, cells))
      return "a cell table was written past its used part";
    if (!untouched(ielem, static_cast<std::size_t>(nelem))) return "ielem was written past nelem";
    if (!untouched(ilev, ilev.size() - nguard)) return "ilev was written past levmx + 1";
    const std::size_t leaves = complete ? 1 + 3 * static_cast<std::size_t>(c.nleaf)
                                        : 1 + 3 * static_cast<std::size_t>(std::max(p.nleafmx, 0));
    if (!untouched(iblk, leaves)) return "iblk was written past the leaf table";
    return {};
  }

  // Guards, then every invariant of the tree.
  std::string check() const {
    if (auto g = guards(true); !g.empty()) return g;
    return check_tree(nelem, xym, p.levmx, view(), iblk, c.ncell, c.nleaf, p.blocks ? LeafTable::open : LeafTable::unused);
  }

  std::vector<double> xym;
  Square sq;
  TreeParams p;
  int nelem;
  std::vector<int> ielem, icode, ilev, ifirst, ncnt, iparent, iblk;
  TreeCounts c;
  std::ostringstream file, console;
  Report rep{file, console};
};

}  // namespace planebem::test
