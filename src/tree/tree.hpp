// The quadtree: its construction, its view and every query on it.
//
//   BUILD_TREE          divides the square around the boundary into cells, sorts the elements
//                       into tree order `ielem`, fills the cell tables, `ilev`, `nlev` and the
//                       leaf table at the head of `iblk`, and writes the three summary lines
//                       (output.dat, then console)
//   PARTITION           the in-place partition step applied three times per divided cell
//   level_max           the deepest level a tree may have
//   is_leaf             the leaf rule, for construction and for the passes
//   TreeView, tree_of   the tree arrays as the product reads them, from the workspace
//   LeafTable           the leaf table at the head of `iblk`: cell, block start, status, pivots
//   BlockView           the leaf blocks and their table, from the workspace
//   cell_centre         column, row, size and centre of a cell of a given level
//   cell_count          number of cells of the tree
//   morton, cell_morton Z-order code of a (column, row) pair and of a cell
//   first_cell_not      binary search over a level's cells for the end of a leading run
//   lower_cell          first cell of a level range whose Z-order code is not below a key
//   first_child         first cell of a level range whose parent is not below a given cell
//   for_each_candidate  the cells of a cell's level whose parents are its parent or a neighbour
//   interactions_of     the candidates sorted into interaction list and near cells
//   split_level         the level whose cells root the subtrees that the passes share out
//   for_each_subtree_level  the cells of a subtree, level by level, as ranges of cell numbers
//   Ownership, OWN_LEAVES   the leaves in tree order cut into contiguous ranges of nearly equal
//                       work, one per process, and the owner of every cell
//
// Cells are numbered level by level from the root (cell 1, level 0); the children of a cell in
// the order lower-left, lower-right, upper-left, upper-right, empty children taking no number.
// Within one level the cells are therefore in increasing Z-order of (column, row), the column in
// the low bit of each pair, and the parents of a level's cells never decrease. So the children
// of a cell of Z-code k are the cells of codes 4k .. 4k + 3 one level down, a contiguous run of
// cell numbers found by one binary search. Leaves exist only on level 2 and deeper.
//
// All tables are 1-based in their meaning (cell numbers, element numbers, positions of ielem)
// and stored in 0-based spans: entry i of a table is element at1(i) of its span, except `ilev`,
// whose span is indexed by the level itself (0 .. levmx + 1).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/model.hpp"
#include "base/report.hpp"
#include "base/workspace.hpp"

namespace planebem {

// Deepest level a tree may have: the cell codes iy * 2^l + ix of level 15 still fit a 32-bit
// signed integer. Tables indexed by level hold level_max + 1 entries (levels 0 .. level_max).
inline constexpr int level_max = 15;

// The leaf rule: a cell of level l holding count elements is a leaf when l >= 2 and it holds at
// most maxl elements or l is the deepest level of the tree (`deepest`: levmx while the tree is
// built, nlev afterwards; the two agree, since a cell above levmx holding more than maxl
// elements is always divided).
inline bool is_leaf(int count, int l, int maxl, int deepest) { return l >= 2 && (count <= maxl || l == deepest); }

// Quadtree (filled by BUILD_TREE), read only afterwards.
struct TreeView {
  std::span<const int> ielem;    // (nelem) element at each tree position
  std::span<const int> icode;    // (cells) iy * 2^l + ix
  std::span<const int> ilev;     // (levmx + 2) first cell of each level 0..levmx+1
  std::span<const int> ifirst;   // (cells) first tree position of the cell's elements
  std::span<const int> ncnt;     // (cells) number of elements of the cell
  std::span<const int> iparent;  // (cells) parent cell
  int nlev = 0;
  int maxl = 0;
  Square sq{};

  // First cell of level l, and one past its last.
  int level_first(int l) const { return ilev[static_cast<std::size_t>(l)]; }
  int level_end(int l) const { return ilev[static_cast<std::size_t>(l) + 1]; }
  // The element numbers of cell c, in tree order, and its first tree position (0-based).
  std::size_t first_position(int c) const { return at1(ifirst[at1(c)]); }
  std::size_t count(int c) const { return static_cast<std::size_t>(ncnt[at1(c)]); }
  std::span<const int> elements(int c) const { return ielem.subspan(first_position(c), count(c)); }
  int parent(int c) const { return iparent[at1(c)]; }
};

inline TreeView tree_of(const WorkspaceView& ws) {
  return {ws.ielem(), ws.icode(), ws.ilev(), ws.ifirst(), ws.ncnt(), ws.iparent(),
          ws.nlev(),  ws.maxl(),  ws.square()};
}

// The leaf rule for cell c of level l of a built tree.
inline bool is_leaf(const TreeView& t, int c, int l) { return is_leaf(t.ncnt[at1(c)], l, t.maxl, t.nlev); }

// The leaf table at the head of `iblk`: iblk(1) = nleaf, then for leaf k = 1 .. nleaf, in the
// order the leaves are met level by level and in increasing cell number, the triple
// iblk(3k - 1 .. 3k + 1) = (cell, first entry of its block in blk, status); after the table one
// pivot per tree position, from iblk(3 nleaf + 2), when the leaves keep blocks. A leaf's block
// holds ncnt^2 reals.
//
// A block start is 64-bit: the start word holds it modulo 2^31 and the status word holds the
// status in its two low bits and the start divided by 2^31 above them. So a table whose starts
// are below 2^31 holds plainly (cell, start, status), and no word is ever negative.
struct LeafTable {
  // Status of a leaf block: `open` while the products write it, `factorised` once BLOCK_SOLVE
  // has replaced it by its LU factors, which the products then leave alone; `unused` when the
  // leaf has no block, the run's preconditioner being the hierarchical factorization, which
  // keeps its own (the products leave it alone, and BLOCK_SOLVE would refuse it as a bad status
  // word). The block start of an unused leaf means nothing (0 when the tree was built without
  // blocks).
  static constexpr int open = 1;
  static constexpr int factorised = 2;
  static constexpr int unused = 3;

  std::span<int> iblk;

  int count() const { return iblk.empty() ? 0 : iblk[0]; }
  // Whether the span holds the whole triple of leaf k.
  bool holds(int k) const { return k >= 1 && 3 * static_cast<std::size_t>(k) < iblk.size(); }
  int cell(int k) const { return iblk[entry(k)]; }
  // 1-based, into blk.
  std::int64_t block_start(int k) const {
    return iblk[entry(k) + 1] + (std::int64_t{iblk[entry(k) + 2] >> status_bits} << 31);
  }
  int status(int k) const { return iblk[entry(k) + 2] & status_mask; }
  void set_status(int k, int status) const {
    int& w = iblk[entry(k) + 2];
    w = (w & ~status_mask) | status;
  }
  // The pivots of the factorised blocks, one per tree position.
  std::span<int> pivots() const { return iblk.subspan(3 * static_cast<std::size_t>(count()) + 1); }

  void set_count(int nleaf) const { iblk[0] = nleaf; }
  // block_start >= 0, below 2^60; status one of the three.
  void set(int k, int cell, std::int64_t block_start, int status) const {
    iblk[entry(k)] = cell;
    iblk[entry(k) + 1] = static_cast<int>(block_start & 0x7fffffff);
    iblk[entry(k) + 2] = static_cast<int>((block_start >> 31) << status_bits) | status;
  }

 private:
  static constexpr int status_bits = 2;
  static constexpr int status_mask = (1 << status_bits) - 1;
  static std::size_t entry(int k) { return 3 * static_cast<std::size_t>(k) - 2; }
};

// Leaf blocks of the preconditioner: `blk` holds the blocks, `iblk` the leaf table then the pivots.
struct BlockView {
  std::span<double> blk;
  std::span<int> iblk;

  LeafTable leaves() const { return LeafTable{iblk}; }
  // The nb x nb block of leaf k (nb = ncnt of its cell), column-major.
  std::span<double> block(int k, std::size_t nb) const {
    return blk.subspan(static_cast<std::size_t>(leaves().block_start(k) - 1), nb * nb);
  }
};

inline BlockView blocks_of(const WorkspaceView& ws) { return {ws.blk(), ws.iblk()}; }

struct TreeParams {
  int maxl = 0;            // elements a leaf normally holds at most
  int levmx = 0;           // deepest level that may be created
  int ncellmx = 0;         // capacity of the cell tables
  int nleafmx = 0;         // capacity of the leaf table
  std::int64_t nwksz = 0;  // capacity of the block store, in reals
  bool blocks = true;      // whether the leaves keep blocks; without them nwksz is not read
};

// What a complete tree needs: cells (the root included), leaves and reals of leaf blocks.
struct TreeNeeds {
  std::int64_t cells = 1, leaves = 0, reals = 0;
};

// The needs of the tree BUILD_TREE builds on the midpoints xym (2, n) in the square sq with
// p's maxl, levmx and blocks (the capacities are not read), counted without building it.
TreeNeeds count_tree(std::span<const double> xym, const Square& sq, const TreeParams& p);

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
// throws RunError with " ncellmx error", " nleafmx error" or " nwksz error" (only with blocks)
// before any summary line is written. Cell k lies in entry k - 1 of the cell tables, position p
// of the tree order in ielem[p - 1], level l in ilev[l]; the leaf table (LeafTable) is written
// with every status open and the blocks one after another, or, without blocks, with every status
// unused and every block start 0.
// Arrays shorter than the capacities in `p` (ilev shorter than levmx + 2) and levmx > level_max
// are refused with std::invalid_argument before anything is written.
TreeCounts BUILD_TREE(int nelem, std::span<const double> xym, const Square& sq, const TreeParams& p,
                      const TreeArrays& t, Report& rep);

// Partition of positions `range` of ielem by coordinate `coord` (0 = x, 1 = y) of the midpoints
// against `s`: the elements with coordinate <= s are moved to the front, in scan order; returns
// the size of the front part.
int PARTITION(std::span<int> range, std::span<const double> xym, int coord, double s);

struct CellPos {
  int ix, iy;      // 0-based column and row on the cell's level
  double dx, dy;   // cell width and height on that level
  double xc, yc;   // centre
};

// Column ix = icode mod 2^l, row iy = icode div 2^l and centre (xmin + (ix + 1/2) dx,
// ymin + (iy + 1/2) dy), dx = (xmax - xmin) / 2^l, dy likewise.
inline CellPos cell_centre(int icode, int l, const Square& sq) {
  const int v = 1 << l;
  CellPos p{};
  p.ix = icode % v;
  p.iy = icode / v;
  p.dx = (sq.xmax - sq.xmin) / v;
  p.dy = (sq.ymax - sq.ymin) / v;
  p.xc = (p.ix + 0.5) * p.dx + sq.xmin;
  p.yc = (p.iy + 0.5) * p.dy + sq.ymin;
  return p;
}

// The same for cell c of level l of a built tree.
inline CellPos cell_centre(const TreeView& t, int c, int l) { return cell_centre(t.icode[at1(c)], l, t.sq); }

// The centre of the parent of a cell at p (one level up), from the cell's column and row.
inline cplx parent_centre(const Square& sq, const CellPos& p) {
  return {sq.xmin + (2 * (p.ix / 2) + 1) * p.dx, sq.ymin + (2 * (p.iy / 2) + 1) * p.dy};
}

// Number of cells of the tree, those of levels 0 .. nlev (1, the root, when nothing was divided).
inline int cell_count(const TreeView& t) {
  const auto top = static_cast<std::size_t>(t.nlev) + 1;
  return top < t.ilev.size() ? t.ilev[top] - 1 : 1;
}

// Spreads the low 16 bits of v to the even bit positions.
inline std::uint32_t spread_bits(std::uint32_t v) {
  v &= 0x0000FFFFu;
  v = (v | (v << 8)) & 0x00FF00FFu;
  v = (v | (v << 4)) & 0x0F0F0F0Fu;
  v = (v | (v << 2)) & 0x33333333u;
  v = (v | (v << 1)) & 0x55555555u;
  return v;
}

// Z-order code of column ix and row iy (both below 2^16): the order in which the cells of one
// level are numbered.
inline std::uint32_t morton(int ix, int iy) {
  return spread_bits(static_cast<std::uint32_t>(ix)) | (spread_bits(static_cast<std::uint32_t>(iy)) << 1);
}

// Z-order code of cell c on level l.
inline std::uint32_t cell_morton(const TreeView& t, int c, int l) {
  const int code = t.icode[at1(c)];
  return morton(code & ((1 << l) - 1), code >> l);
}

// The first cell c of lo .. end - 1 with below(c) false, or end; below must hold for a leading
// run of the cells and for none after it (binary search).
template <class Below>
int first_cell_not(int lo, int end, Below&& below) {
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

// The first cell c of lo .. end - 1 (cells of level l) whose Z-order code is >= key, or end.
inline int lower_cell(const TreeView& t, int l, int lo, int end, std::uint32_t key) {
  return first_cell_not(lo, end, [&](int c) { return cell_morton(t, c, l) < key; });
}

// The first cell c of lo .. end - 1 (one level) with iparent(c) >= p, or end.
inline int first_child(const TreeView& t, int lo, int end, int p) {
  return first_cell_not(lo, end, [&](int c) { return t.parent(c) < p; });
}

// Calls visit(c2, neighbour) for every cell c2 of level l (l >= 2) whose parent is c1's parent
// or a neighbour of it, in increasing c2, c1 itself included; neighbour = |ix1 - ix2| <= 1 and
// |iy1 - iy2| <= 1. The (at most nine) parent neighbours are visited in increasing code, which
// gives the cells in the order a scan of the whole level would meet them.
template <class Visit>
void for_each_candidate(const TreeView& t, int l, int c1, Visit&& visit) {
  const int first = t.level_first(l);
  const int end = t.level_end(l);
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
    lo = lower_cell(t, l, lo, end, k4);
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

// The two uses the product makes of a cell's candidates, each in increasing cell number:
// `far` the interaction list (candidates that are not neighbours: moment-to-local), `near` the
// neighbours integrated directly (c1 included), those pairs of which one cell is a leaf or, on
// the deepest level, every neighbour. Neighbour pairs of two divided cells are left to their
// children. At most 36 candidates exist, of which at most 9 are neighbours.
struct Interactions {
  std::array<int, 27> far{};
  std::array<int, 9> near{};
  int nfar = 0;
  int nnear = 0;
};

inline Interactions interactions_of(const TreeView& t, int l, int c1) {
  Interactions in;
  const bool leaf1 = is_leaf(t, c1, l);
  for_each_candidate(t, l, c1, [&](int c2, bool neighbour) {
    if (!neighbour)
      in.far[static_cast<std::size_t>(in.nfar++)] = c2;
    else if (leaf1 || is_leaf(t, c2, l))
      in.near[static_cast<std::size_t>(in.nnear++)] = c2;
  });
  return in;
}

// Levels with fewer cells than this are shared out cell by cell; the first level with at least
// as many roots the subtrees.
inline constexpr int subtree_roots_min = 256;

// The shallowest level l >= 2 with at least subtree_roots_min cells, or nlev + 1 when no level
// has as many.
inline int split_level(const TreeView& t) {
  for (int l = 2; l <= t.nlev; ++l)
    if (t.level_end(l) - t.level_first(l) >= subtree_roots_min) return l;
  return t.nlev + 1;
}

// visit(l, a, b) for l = ls .. nlev, where a .. b - 1 are the cells of level l below cell r of
// level ls (r itself on level ls); stops at the first level with none.
template <class Visit>
void for_each_subtree_level(const TreeView& t, int r, int ls, Visit&& visit) {
  int a = r, b = r + 1;
  for (int l = ls; l <= t.nlev && a < b; ++l) {
    visit(l, a, b);
    if (l == t.nlev) break;
    const int lo = t.level_first(l + 1), end = t.level_end(l + 1);
    const int na = first_child(t, lo, end, a);
    b = first_child(t, na, end, b);
    a = na;
  }
}

// The share of each of nproc processes: the leaves, in tree order (increasing first tree
// position, so that their elements follow one another along ielem), cut into nproc contiguous
// ranges. Process r owns the leaves leaves[leaf_start[r] .. leaf_start[r + 1] - 1] and so the
// tree positions start[r] .. start[r + 1] - 1 (0-based); a range may be empty. A cell is owned by
// the process that owns all of its positions, and shared (owner -1) when they lie in several
// ranges: only cells above the cuts are, at most (nproc - 1) per level.
struct Ownership {
  std::vector<int> leaves;                // (nleaf) leaf cells in tree order
  std::vector<std::int64_t> work;         // (nleaf) the work of each, aligned with leaves
  std::vector<int> leaf_start;            // (nproc + 1) first leaf of each range, then nleaf
  std::vector<std::int64_t> start;        // (nproc + 1) first tree position of each range, then nelem

  int nproc() const { return static_cast<int>(start.size()) - 1; }
  // The process owning tree position q (0-based, 0 <= q < nelem): the last range starting at or
  // before q.
  int owner_of_position(std::int64_t q) const;
  // The process owning all of cell c, or -1 when c is shared.
  int owner(const TreeView& t, int c) const;
};

// OWN_LEAVES: the ranges of nproc >= 1 processes for a built tree. The work of a leaf c of level
// l is its element count plus the element pairs it integrates directly as a target,
// ncnt(c) * (sum of ncnt over its near cells on level l, c included). With W the total work and
// w(k) the work of the leaves before leaf k, process r starts at the first leaf k with
// w(k) * nproc >= r * W: a range's work exceeds W / nproc by less than one leaf's. The same tree
// gives the same ranges on every process.
Ownership OWN_LEAVES(const TreeView& t, int nproc);

}  // namespace planebem
