// Quadtree construction.
//
//   BUILD_TREE  divides the square around the boundary into cells, sorts the elements into tree
//               order `ielem`, fills the cell tables, `ilev`, `nlev` and the leaf table at the
//               head of `iblk`, and writes the three summary lines (output.dat, then console).
//   PARTITION   the in-place partition step applied three times per divided cell.
//
// Cells are numbered level by level from the root (cell 1, level 0); the children of a cell in
// the order lower-left, lower-right, upper-left, upper-right, empty children taking no number.
// Within one level the cells are therefore in increasing Z-order of (column, row), the column in
// the low bit of each pair. Leaves exist only on level 2 and deeper.
#pragma once

#include <span>

#include "base/model.hpp"
#include "base/report.hpp"

namespace planebem {

struct TreeParams {
  int maxl = 0;     // elements a leaf normally holds at most
  int levmx = 0;    // deepest level that may be created
  int ncellmx = 0;  // capacity of the cell tables
  int nleafmx = 0;  // capacity of the leaf table
  int nwksz = 0;    // capacity of the block store, in reals
};

// Output arrays, with the extents of the workspace slots.
struct TreeArrays {
  std::span<int> ielem;    // (nelem)
  std::span<int> icode;    // (ncellmx)
  std::span<int> ilev;     // (levmx + 2)
  std::span<int> ifirst;   // (ncellmx)
  std::span<int> ncnt;     // (ncellmx)
  std::span<int> iparent;  // (ncellmx)
  std::span<int> iblk;     // (niwksz): leaf table at its head
};

struct TreeCounts {
  int nlev = 1;
  int nleaf = 0;
  int ncell = 1;
};

// Builds the tree; returns the counts (`nlev` is also the value for slot 19). A capacity error
// throws RunError with " ncellmx error", " nleafmx error" or " nwksz error" before any summary
// line is written. Cell k lies in entry k - 1 of the cell tables, position p of the tree order in
// ielem[p - 1], level l in ilev[l]; leaf k is iblk[3k - 2 .. 3k] = (cell, block start, status 1)
// after iblk[0] = nleaf. Arrays shorter than the capacities in `p` (ilev shorter than levmx + 2)
// and levmx > 15, whose codes would not fit 32 bits, are refused with std::invalid_argument
// before anything is written.
TreeCounts BUILD_TREE(int nelem, std::span<const double> xym, const Square& sq, const TreeParams& p,
                      const TreeArrays& t, Report& rep);

// Partition of positions `range` of ielem by coordinate `coord` (0 = x, 1 = y) of the midpoints
// against `s`: the elements with coordinate <= s are moved to the front, in scan order; returns
// the size of the front part.
int PARTITION(std::span<int> range, std::span<const double> xym, int coord, double s);

}  // namespace planebem
