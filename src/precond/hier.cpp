// Recursive skeletonization of the boundary element matrix on the quadtree, and its solve.
//
//   HIER_BUILD        the public entry: the default tuning
//   HIER_BUILD_TUNED  levels from the deepest up: compress and eliminate every cell of a level
//                     in parallel, then factor the top system densely
//   HIER_SOLVE        z = F^-1 r: the steps forward, the top solve, the steps backward
//   HIER_BUILD_SHARED_TUNED, HIER_SOLVE_SHARED  the same shared out among processes
//
// Shared out, a cell's step reads only entries computed from the replicated geometry, its own
// active positions and self block (from its children's states) and the active positions of the
// buckets around it, and writes only its own state and step. So each process eliminates the
// cells it owns (all their positions in its range; a crowded leaf's sub-cells are its owner's),
// and every process the shared cells (above the cuts) alike. Every process keeps the active
// flags of all positions: after each level the redundant positions of every process's own steps
// are gathered and cleared. Its keys of a level hold its own active positions and the active
// positions of every bucket within reach of the cells it eliminates, so its lookups find what the
// one-process lookups find. The states of the cells whose parent is shared (after the last
// level: of all cells, for the top block) are gathered; the level's figures are summed over the
// processes (each step counted once; sums of integers, exact), so every decision (the levels,
// the stall, the memory limit) is the one-process decision, and a cell's failure is agreed at
// the end of its level (the first in the one-process order).
//
// The tree queries the factorization needs (a cell's centre and width, the children of each
// cell, the bucket of a point on a level) are written over the TreeView arrays here.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <numbers>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/dense.hpp"
#include "base/error.hpp"
#include "base/sort.hpp"
#include "fmm/fmm.hpp"
#include "precond/hier.hpp"

namespace planebem {

namespace dk = dense;

HierFactor::HierFactor() = default;
HierFactor::~HierFactor() = default;
HierFactor::HierFactor(HierFactor&&) noexcept = default;
HierFactor& HierFactor::operator=(HierFactor&&) noexcept = default;

namespace {

using std::size_t;

inline size_t sz(int i) { return static_cast<size_t>(i); }

// ---------------------------------------------------------------------------------------------
// Tree queries over the TreeView arrays.

struct CellGeom {
  int ix, iy;      // column and row on the cell's level
  double w;        // width of the level's cells (the larger side)
  double xc, yc;   // centre
};

// Column ix = icode mod 2^l, row iy = icode div 2^l, centre (xmin + (ix + 1/2) dx, ...).
CellGeom cell_geom(const TreeView& t, int c, int l) {
  const int v = 1 << l;
  const int code = t.icode[sz(c - 1)];
  CellGeom g{};
  g.ix = code % v;
  g.iy = code / v;
  const double dx = (t.sq.xmax - t.sq.xmin) / v;
  const double dy = (t.sq.ymax - t.sq.ymin) / v;
  g.w = std::max(dx, dy);
  g.xc = t.sq.xmin + (g.ix + 0.5) * dx;
  g.yc = t.sq.ymin + (g.iy + 0.5) * dy;
  return g;
}

// First cell of level l (1-based), and one past the last.
int level_first(const TreeView& t, int l) { return t.ilev[sz(l)]; }
int level_end(const TreeView& t, int l) { return t.ilev[sz(l) + 1]; }

// Children of every cell, as ranges of consecutive cell numbers (cells of a parent are numbered
// one after the other on the next level). child_first[c - 1] = 0 for a leaf.
struct Children {
  std::vector<int> first, count;
};

Children children_of(const TreeView& t, int ncell) {
  Children ch{std::vector<int>(sz(ncell), 0), std::vector<int>(sz(ncell), 0)};
  for (int c = 2; c <= ncell; ++c) {
    const int p = t.iparent[sz(c - 1)];
    if (p < 1 || p > ncell) continue;
    if (ch.count[sz(p - 1)] == 0) ch.first[sz(p - 1)] = c;
    ++ch.count[sz(p - 1)];
  }
  return ch;
}

// Bucket (column, row) of a point on a level of w-wide cells, as one sortable key.
std::int64_t bucket_key(int ix, int iy, int l) { return (std::int64_t{iy} << l) + ix; }

int bucket_coord(double x, double x0, double d, int v) {
  const double q = std::floor((x - x0) / d);
  if (!(q >= 0.0)) return 0;
  return q >= v - 1 ? v - 1 : static_cast<int>(q);
}

// The cells of level l as buckets of the positions' collocation points.
struct LevelGrid {
  LevelGrid(const ModelView& mv, const TreeView& tv, int lv)
      : m(mv), t(tv), l(lv), v(1 << lv), dx((tv.sq.xmax - tv.sq.xmin) / v), dy((tv.sq.ymax - tv.sq.ymin) / v) {}
  const ModelView& m;
  const TreeView& t;
  int l, v;
  double dx, dy;

  // Column and row of the bucket holding position q.
  std::pair<int, int> cell_of(int q) const {
    const auto e = static_cast<std::size_t>(t.ielem[static_cast<std::size_t>(q)] - 1);
    return {bucket_coord(m.xym[2 * e], t.sq.xmin, dx, v), bucket_coord(m.xym[2 * e + 1], t.sq.ymin, dy, v)};
  }
  // (bucket << 32) + q, the sort key of position q in bucket `key`.
  static std::uint64_t position_key(std::int64_t key, int q) {
    return (static_cast<std::uint64_t>(key) << 32) + static_cast<std::uint64_t>(q);
  }
  std::uint64_t position_key(int q) const {
    const auto [ix, iy] = cell_of(q);
    return position_key(bucket_key(ix, iy, l), q);
  }
};

// ---------------------------------------------------------------------------------------------

// What a cell hands to its parent: its active positions and their self block.
struct CellState {
  std::vector<int> act;     // tree positions, 0-based
  std::vector<double> blk;  // act.size()^2, column-major
};

// Positions bucketed by the cells of level l: (bucket << 32) + position, sorted, so each
// bucket's positions are a run in increasing position order. They may include positions that
// are no longer active (the keys of a level are built while the level below it is eliminated):
// a lookup skips those, so it finds the active ones, in the same order.
struct Level {
  int l = -1;
  std::vector<std::uint64_t> keys;
  std::span<const char> active;
};

constexpr std::uint64_t position_mask = 0xffffffffu;

// The run of bucket `key` in the level's keys.
std::span<const std::uint64_t> bucket_run(const Level& lv, std::int64_t key) {
  const std::uint64_t k = static_cast<std::uint64_t>(key) << 32;
  const auto b = std::lower_bound(lv.keys.begin(), lv.keys.end(), k);
  const auto e = std::lower_bound(b, lv.keys.end(), k + (std::uint64_t{1} << 32));
  return {b, e};
}

struct Context {
  const ModelView& m;
  const TreeView& t;
  const HierTuning& tune;
  double eps;
  double hmean;  // mean element length: the scale of the proxy charges' potential
};

double element_length(const ModelView& m, int e) {
  const auto n1 = sz(m.lnod[2 * sz(e - 1)] - 1), n2 = sz(m.lnod[2 * sz(e - 1) + 1] - 1);
  return std::hypot(m.xyn[2 * n2] - m.xyn[2 * n1], m.xyn[2 * n2 + 1] - m.xyn[2 * n1 + 1]);
}

// Active positions of other cells within near_radius widths of the centre of cell c of level
// l: the buckets around the cell row by row, each in increasing position.
std::vector<int> near_positions(const Context& cx, const Level& lv, int c, const CellGeom& g) {
  const ModelView& m = cx.m;
  const TreeView& t = cx.t;
  const int lo = t.ifirst[sz(c - 1)] - 1, hi = lo + t.ncnt[sz(c - 1)];
  std::vector<int> near;
  const double rad = cx.tune.near_radius * g.w;
  const int b = std::max(1, static_cast<int>(std::ceil(cx.tune.near_radius - 0.5)));
  const int v = 1 << lv.l;
  for (int jy = std::max(0, g.iy - b); jy <= std::min(v - 1, g.iy + b); ++jy)
    for (int jx = std::max(0, g.ix - b); jx <= std::min(v - 1, g.ix + b); ++jx) {
      for (const std::uint64_t kp : bucket_run(lv, bucket_key(jx, jy, lv.l))) {
        const int p = static_cast<int>(kp & position_mask);
        if ((p >= lo && p < hi) || !lv.active[sz(p)]) continue;
        const auto e = sz(t.ielem[sz(p)] - 1);
        const double dx = m.xym[2 * e] - g.xc, dy = m.xym[2 * e + 1] - g.yc;
        if (dx * dx + dy * dy <= rad * rad) near.push_back(p);
      }
    }
  return near;
}

// Compresses and eliminates a cell of width w centred at (xc, yc) whose near positions are
// `near` (cell c names it in a message); h is the element length that scales the proxy
// charges' potential. I and its self block M come in `st`; on return `st` holds the skeleton
// and its new self block, and `step` the elimination (k = all, nr = 0 when nothing compresses).
void eliminate(const Context& cx, double xc, double yc, double w, double h, std::span<const int> near, int c,
               CellState& st, HierStep& step) {
  const ModelView& m = cx.m;
  const TreeView& t = cx.t;
  const int ni = static_cast<int>(st.act.size());
  step = HierStep{};
  step.k = ni;
  if (ni < 2) return;
  const CellGeom g{0, 0, w, xc, yc};
  const int nn = static_cast<int>(near.size());
  const int np = 2 * cx.tune.nproxy;
  const int mk = 2 * nn + 2 * np;

  std::vector<int> ei(sz(ni)), en(sz(nn));
  for (int i = 0; i < ni; ++i) ei[sz(i)] = t.ielem[sz(st.act[sz(i)])];
  for (int i = 0; i < nn; ++i) en[sz(i)] = t.ielem[sz(near[sz(i)])];

  // K = [A(N, I); A(I, N)'; proxy potentials of I; I's potentials of proxy charges'].
  std::vector<double> K(sz(mk) * sz(ni));
  if (nn > 0) {
    MATRIX_BLOCK(en, ei, m, K, mk);
    std::vector<double> b(sz(ni) * sz(nn));
    MATRIX_BLOCK(ei, en, m, b, ni);
    for (int j = 0; j < nn; ++j)
      for (int i = 0; i < ni; ++i) K[sz(i) * sz(mk) + sz(nn + j)] = b[sz(j) * sz(ni) + sz(i)];
  }
  std::vector<double> pxy(2 * sz(np));
  for (int q = 0; q < np; ++q) {
    const double r = (q < cx.tune.nproxy ? cx.tune.proxy_inner : cx.tune.proxy_outer) * g.w;
    const double a = 2.0 * std::numbers::pi * (q % cx.tune.nproxy + (q < cx.tune.nproxy ? 0.0 : 0.5)) / cx.tune.nproxy;
    pxy[2 * sz(q)] = g.xc + r * std::cos(a);
    pxy[2 * sz(q) + 1] = g.yc + r * std::sin(a);
  }
  POINT_BLOCK(pxy, ei, m, std::span<double>(K).subspan(sz(2 * nn)), mk);
  const double sc = h / (2.0 * std::numbers::pi);
  // The proxy charges' potential with the model's kernel, sc ln(r/R): with ln r the shift is +0.
  const double shift = h * m.scale.per_length();
  for (int i = 0; i < ni; ++i) {
    const auto e = sz(ei[sz(i)] - 1);
    const double x = m.xym[2 * e], y = m.xym[2 * e + 1];
    double* col = K.data() + sz(i) * sz(mk) + sz(2 * nn + np);
    for (int q = 0; q < np; ++q) {
      const double dx = x - pxy[2 * sz(q)], dy = y - pxy[2 * sz(q) + 1];
      col[q] = 0.5 * sc * std::log(dx * dx + dy * dy) - shift;
    }
  }

  // Interpolative decomposition: K(:, R) ~ K(:, S) T.
  std::vector<int> jpvt(sz(ni));
  std::vector<double> tau(sz(ni)), work(2 * sz(ni));
  const int k = dk::geqp3_trunc(mk, ni, K, mk, jpvt, tau, cx.eps, std::min(mk, ni), work);
  if (k >= ni) return;
  const int nr = ni - k;

  step.k = k;
  step.nr = nr;
  step.idx.resize(sz(k) + 2 * sz(nr));
  for (int i = 0; i < ni; ++i) step.idx[sz(i)] = st.act[sz(jpvt[sz(i)] - 1)];
  step.v.assign(sz(k) * sz(nr) * 3 + sz(nr) * sz(nr), 0.0);
  double* T = step.v.data();
  double* LU = T + sz(k) * sz(nr);
  double* Bsr = LU + sz(nr) * sz(nr);
  double* Y = Bsr + sz(k) * sz(nr);
  const size_t kt = sz(k) * sz(nr);
  for (int j = 0; j < nr; ++j)
    for (int i = 0; i < k; ++i) T[sz(j) * sz(k) + sz(i)] = K[sz(k + j) * sz(mk) + sz(i)];
  dk::trsm_upper(k, nr, K, mk, std::span<double>(T, kt), k);

  // M in [S; R] order.
  std::vector<double> mp(sz(ni) * sz(ni));
  for (int j = 0; j < ni; ++j) {
    const size_t pj = sz(jpvt[sz(j)] - 1);
    for (int i = 0; i < ni; ++i) mp[sz(j) * sz(ni) + sz(i)] = st.blk[pj * sz(ni) + sz(jpvt[sz(i)] - 1)];
  }
  const std::span<const double> Mss(mp.data(), mp.size());
  const std::span<const double> Msr(mp.data() + sz(k) * sz(ni), mp.size() - sz(k) * sz(ni));
  const std::span<const double> Mrs(mp.data() + sz(k), mp.size() - sz(k));
  const std::span<const double> Mrr(mp.data() + sz(k) * sz(ni) + sz(k), mp.size() - sz(k) * sz(ni) - sz(k));
  const std::span<const double> Ts(T, kt);

  // Bsr = Msr - Mss T.
  for (int j = 0; j < nr; ++j)
    for (int i = 0; i < k; ++i) Bsr[sz(j) * sz(k) + sz(i)] = Msr[sz(j) * sz(ni) + sz(i)];
  dk::gemm('N', 'N', k, nr, k, -1.0, Mss, ni, Ts, k, 1.0, std::span<double>(Bsr, kt), k);
  // Brs = Mrs - T' Mss (held in Y until it is solved for).
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < nr; ++i) Y[sz(j) * sz(nr) + sz(i)] = Mrs[sz(j) * sz(ni) + sz(i)];
  dk::gemm('T', 'N', nr, k, k, -1.0, Ts, k, Mss, ni, 1.0, std::span<double>(Y, kt), nr);
  // Brr = Mrr - Mrs T - T' Bsr.
  for (int j = 0; j < nr; ++j)
    for (int i = 0; i < nr; ++i) LU[sz(j) * sz(nr) + sz(i)] = Mrr[sz(j) * sz(ni) + sz(i)];
  const std::span<double> LUs(LU, sz(nr) * sz(nr));
  dk::gemm('N', 'N', nr, nr, k, -1.0, Mrs, ni, Ts, k, 1.0, LUs, nr);
  dk::gemm('T', 'N', nr, nr, k, -1.0, Ts, k, std::span<const double>(Bsr, kt), k, 1.0, LUs, nr);

  const std::span<int> piv(step.idx.data() + k + nr, sz(nr));
  if (dk::getrf(nr, nr, LUs, nr, piv) != 0) throw RunError("  hier error, singular block at cell " + std::to_string(c));
  dk::getrs(nr, k, LUs, nr, piv, std::span<double>(Y, kt), nr);

  // The skeleton's new self block: Mss - Bsr Y.
  CellState up;
  up.act.assign(step.idx.begin(), step.idx.begin() + k);
  up.blk.resize(sz(k) * sz(k));
  for (int j = 0; j < k; ++j)
    for (int i = 0; i < k; ++i) up.blk[sz(j) * sz(k) + sz(i)] = Mss[sz(j) * sz(ni) + sz(i)];
  dk::gemm('N', 'N', k, k, nr, -1.0, std::span<const double>(Bsr, kt), k, std::span<const double>(Y, kt), nr, 1.0,
           up.blk, k);
  st = std::move(up);
}

// Compresses and eliminates cell c of level l (eliminate, with the cell's centre, width and
// near positions on that level).
void eliminate_cell(const Context& cx, const Level& lv, int c, CellState& st, HierStep& step) {
  if (st.act.size() < 2) {
    step = HierStep{};
    step.k = static_cast<int>(st.act.size());
    return;
  }
  const CellGeom g = cell_geom(cx.t, c, lv.l);
  eliminate(cx, g.xc, g.yc, g.w, cx.hmean, near_positions(cx, lv, c, g), c, st, step);
}

// I and M of a set of positions taken whole (a leaf): the original entries.
CellState gather_positions(const ModelView& m, const TreeView& t, std::vector<int> act) {
  CellState st;
  const int n = static_cast<int>(act.size());
  st.act = std::move(act);
  std::vector<int> e(sz(n));
  for (int i = 0; i < n; ++i) e[sz(i)] = t.ielem[sz(st.act[sz(i)])];
  st.blk.resize(sz(n) * sz(n));
  MATRIX_BLOCK(e, e, m, st.blk, n);
  return st;
}

// I and M of a cell from its children's skeletons: the children's self blocks on the diagonal
// and the original entries elsewhere. The children's states are released.
CellState gather_children(const ModelView& m, const TreeView& t, std::span<CellState* const> kids) {
  CellState st;
  const int nch = static_cast<int>(kids.size());
  std::vector<int> off(sz(nch) + 1, 0);
  for (int a = 0; a < nch; ++a) off[sz(a) + 1] = off[sz(a)] + static_cast<int>(kids[sz(a)]->act.size());
  const int n = off[sz(nch)];
  st.act.reserve(sz(n));
  for (int a = 0; a < nch; ++a) {
    const auto& s = kids[sz(a)]->act;
    st.act.insert(st.act.end(), s.begin(), s.end());
  }
  st.blk.assign(sz(n) * sz(n), 0.0);
  std::vector<int> e(sz(n));
  for (int i = 0; i < n; ++i) e[sz(i)] = t.ielem[sz(st.act[sz(i)])];
  for (int b = 0; b < nch; ++b) {
    const int nb = off[sz(b) + 1] - off[sz(b)];
    if (nb == 0) continue;
    const std::span<const int> cols(e.data() + off[sz(b)], sz(nb));
    for (int a = 0; a < nch; ++a) {
      const int na = off[sz(a) + 1] - off[sz(a)];
      if (na == 0) continue;
      double* dst = st.blk.data() + sz(off[sz(b)]) * sz(n) + sz(off[sz(a)]);
      if (a == b) {
        const auto& cb = kids[sz(b)]->blk;
        for (int j = 0; j < nb; ++j)
          for (int i = 0; i < nb; ++i) dst[sz(j) * sz(n) + sz(i)] = cb[sz(j) * sz(nb) + sz(i)];
      } else {
        MATRIX_BLOCK(std::span<const int>(e.data() + off[sz(a)], sz(na)), cols, m,
                     std::span<double>(dst, st.blk.size() - sz(off[sz(b)]) * sz(n) - sz(off[sz(a)])), n);
      }
    }
  }
  for (CellState* k : kids) *k = CellState{};
  return st;
}

// I and M of cell c: all its positions at a leaf, the children's skeletons above.
CellState gather_cell(const ModelView& m, const TreeView& t, const Children& ch, int c,
                      std::vector<CellState>& state) {
  const int nch = ch.count[sz(c - 1)];
  if (nch == 0) {
    const int lo = t.ifirst[sz(c - 1)] - 1, n = t.ncnt[sz(c - 1)];
    std::vector<int> act(sz(n));
    for (int i = 0; i < n; ++i) act[sz(i)] = lo + i;
    return gather_positions(m, t, std::move(act));
  }
  const int c0 = ch.first[sz(c - 1)];
  std::vector<CellState*> kids(sz(nch));
  for (int a = 0; a < nch; ++a) kids[sz(a)] = &state[sz(c0 + a - 1)];
  return gather_children(m, t, kids);
}

// ---------------------------------------------------------------------------------------------
// Crowded leaves: their cells below the tree's deepest level.

// A cell below a crowded leaf of level L: `depth` levels down, on level L + depth.
struct SubCell {
  int depth = 0;
  std::int64_t ix = 0, iy = 0;       // column and row on level L + depth
  std::vector<int> pos;              // its tree positions (0-based), in the order of the partition
  int first_child = -1, nchild = 0;  // children: sub[first_child .. first_child + nchild - 1]
  CellState st;
};

struct CrowdedLeaf {
  int c = 0, l = 0, ix = 0, iy = 0;  // the leaf: cell, level, column and row
  int lo = 0, hi = 0;                // its tree positions
  std::vector<SubCell> sub;          // sub[0] is the leaf itself (depth 0)
  std::vector<int> reach;            // positions of the cells around it that a sub-cell may find near
  int reach_cells = 1;               // the reach: this many cells of level l on each side
  int depth = 0;                     // deepest sub-cell
};

// Width and height of the cells of level l (l may exceed the tree's levels).
double cell_dx(const TreeView& t, int l) { return std::ldexp(t.sq.xmax - t.sq.xmin, -l); }
double cell_dy(const TreeView& t, int l) { return std::ldexp(t.sq.ymax - t.sq.ymin, -l); }

// Divides the leaf's positions by the tree's rule: the lower half first (y <= the split line),
// then each half into left and right, children in the order lower-left, lower-right,
// upper-left, upper-right, empty ones left out, while a cell holds more than maxl elements and
// lies above depth_max.
void subdivide(const ModelView& m, const TreeView& t, CrowdedLeaf& cl, int depth_max) {
  cl.sub.clear();
  SubCell root;
  root.ix = cl.ix;
  root.iy = cl.iy;
  for (int q = cl.lo; q < cl.hi; ++q) root.pos.push_back(q);
  cl.sub.push_back(std::move(root));
  for (std::size_t k = 0; k < cl.sub.size(); ++k) {
    if (cl.sub[k].depth >= depth_max || static_cast<int>(cl.sub[k].pos.size()) <= t.maxl) continue;
    const int lk = cl.l + cl.sub[k].depth;
    const double dx = cell_dx(t, lk), dy = cell_dy(t, lk);
    const double xs = (static_cast<double>(cl.sub[k].ix) + 0.5) * dx + t.sq.xmin;
    const double ys = (static_cast<double>(cl.sub[k].iy) + 0.5) * dy + t.sq.ymin;
    std::vector<int> quarter[4];
    for (const int q : cl.sub[k].pos) {
      const auto e = sz(t.ielem[sz(q)] - 1);
      const int right = m.xym[2 * e] <= xs ? 0 : 1, upper = m.xym[2 * e + 1] <= ys ? 0 : 1;
      quarter[2 * upper + right].push_back(q);
    }
    const int first = static_cast<int>(cl.sub.size());
    int nchild = 0;
    for (int qd = 0; qd < 4; ++qd) {
      if (quarter[qd].empty()) continue;
      SubCell child;
      child.depth = cl.sub[k].depth + 1;
      child.ix = 2 * cl.sub[k].ix + (qd & 1);
      child.iy = 2 * cl.sub[k].iy + (qd >> 1);
      child.pos = std::move(quarter[qd]);
      cl.depth = std::max(cl.depth, child.depth);
      cl.sub.push_back(std::move(child));
      ++nchild;
    }
    cl.sub[k].first_child = first;
    cl.sub[k].nchild = nchild;
  }
}

// The active positions of the leaf's reach on level l + depth, as (row, column, position) of
// the reach's own grid (its lower-left cell at column ix - reach_cells of level l), sorted.
using SubKey = std::tuple<std::int64_t, std::int64_t, int>;
std::vector<SubKey> sub_keys(const ModelView& m, const TreeView& t, const CrowdedLeaf& cl, int depth,
                             const std::vector<char>& active) {
  const int lv = cl.l + depth;
  const double dx = cell_dx(t, lv), dy = cell_dy(t, lv);
  const std::int64_t side = (2 * cl.reach_cells + 1) * (std::int64_t{1} << depth);
  const double x0 = t.sq.xmin + static_cast<double>(cl.ix - cl.reach_cells) * cell_dx(t, cl.l);
  const double y0 = t.sq.ymin + static_cast<double>(cl.iy - cl.reach_cells) * cell_dy(t, cl.l);
  const auto coord = [side](double x, double origin, double d) {
    const double q = std::floor((x - origin) / d);
    if (!(q >= 0.0)) return std::int64_t{0};
    return q >= static_cast<double>(side - 1) ? side - 1 : static_cast<std::int64_t>(q);
  };
  std::vector<SubKey> keys;
  for (const int q : cl.reach) {
    if (!active[sz(q)]) continue;
    const auto e = sz(t.ielem[sz(q)] - 1);
    keys.emplace_back(coord(m.xym[2 * e + 1], y0, dy), coord(m.xym[2 * e], x0, dx), q);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Active positions near sub-cell k (on level l + depth, of width w, centred at (xc, yc)) that
// are not its own (own[q - lo] == k for its positions): as near_positions does for a cell.
std::vector<int> sub_near(const Context& cx, const CrowdedLeaf& cl, int k, const std::vector<SubKey>& keys,
                          const std::vector<int>& own, double xc, double yc, double w) {
  const ModelView& m = cx.m;
  const TreeView& t = cx.t;
  const SubCell& sc = cl.sub[sz(k)];
  const std::int64_t scale = std::int64_t{1} << sc.depth;
  const std::int64_t side = (2 * cl.reach_cells + 1) * scale;
  const std::int64_t ox = (cl.ix - cl.reach_cells) * scale, oy = (cl.iy - cl.reach_cells) * scale;
  const double rad = cx.tune.near_radius * w;
  const std::int64_t b = std::max(1, static_cast<int>(std::ceil(cx.tune.near_radius - 0.5)));
  std::vector<int> near;
  const std::int64_t cx0 = sc.ix - ox, cy0 = sc.iy - oy;
  for (std::int64_t jy = std::max<std::int64_t>(0, cy0 - b); jy <= std::min(side - 1, cy0 + b); ++jy)
    for (std::int64_t jx = std::max<std::int64_t>(0, cx0 - b); jx <= std::min(side - 1, cx0 + b); ++jx) {
      auto it = std::lower_bound(keys.begin(), keys.end(), SubKey{jy, jx, std::numeric_limits<int>::min()});
      for (; it != keys.end() && std::get<0>(*it) == jy && std::get<1>(*it) == jx; ++it) {
        const int q = std::get<2>(*it);
        if (q >= cl.lo && q < cl.hi && own[sz(q - cl.lo)] == k) continue;
        const auto e = sz(t.ielem[sz(q)] - 1);
        const double dx = m.xym[2 * e] - xc, dy = m.xym[2 * e + 1] - yc;
        if (dx * dx + dy * dy <= rad * rad) near.push_back(q);
      }
    }
  return near;
}

// The keys (bucket << 32) + q of the positions q of `list` whose bucket(q) is not -1, in list
// order, found in parallel chunks of positions when `threads` (each chunk counted first with
// taken(q), which holds exactly when bucket(q) is not -1, then written at its place); with `kept`
// the positions taken too. Not sorted.
template <class Taken, class Bucket>
std::vector<std::uint64_t> collect_keys(std::span<const int> list, const Taken& taken, const Bucket& bucket,
                                        bool threads, std::vector<int>* kept) {
  const int n = static_cast<int>(list.size());
  constexpr int chunk = 8192;
  const int nchunk = (n + chunk - 1) / chunk;
  std::vector<int> start(sz(nchunk) + 1, 0);
#pragma omp parallel for schedule(static) if (threads)
  for (int b = 0; b < nchunk; ++b) {
    int k = 0;
    for (int i = b * chunk; i < std::min(n, (b + 1) * chunk); ++i) k += taken(list[sz(i)]) ? 1 : 0;
    start[sz(b) + 1] = k;
  }
  for (int b = 0; b < nchunk; ++b) start[sz(b) + 1] += start[sz(b)];
  // Obtained outside the threads: a failure here is the build's memory error.
  std::vector<std::uint64_t> keys(sz(start[sz(nchunk)]));
  if (kept != nullptr) kept->resize(keys.size());
#pragma omp parallel for schedule(static) if (threads)
  for (int b = 0; b < nchunk; ++b) {
    std::uint64_t* out = keys.data() + start[sz(b)];
    int* mine = kept != nullptr ? kept->data() + start[sz(b)] : nullptr;
    for (int i = b * chunk; i < std::min(n, (b + 1) * chunk); ++i) {
      const int q = list[sz(i)];
      const std::int64_t key = bucket(q);
      if (key < 0) continue;
      *out++ = LevelGrid::position_key(key, q);
      if (mine != nullptr) *mine++ = q;
    }
  }
  return keys;
}

// The active positions of level l (at most 16: the bucket and the position share 64 bits), their
// buckets found in parallel chunks of positions (from `parallel` positions) and sorted on all
// threads. `list` holds, in increasing order, the positions that were active at the level before
// (all of them, or more); on return only those still active.
Level level_keys(const ModelView& m, const TreeView& t, std::span<const char> active, std::vector<int>& list, int l,
                 int parallel) {
  const LevelGrid grid(m, t, l);
  const auto bucket = [&](int q) -> std::int64_t {
    if (!active[sz(q)]) return -1;
    const auto [ix, iy] = grid.cell_of(q);
    return bucket_key(ix, iy, l);
  };
  std::vector<int> still;
  Level lv{l,
           collect_keys(
               list, [&](int q) { return active[sz(q)] != 0; }, bucket, static_cast<int>(list.size()) >= parallel,
               &still),
           active};
  list = std::move(still);
  sort_keys(lv.keys);
  return lv;
}

// The positions of `list` bucketed by the cells of level l, on the calling thread (the keys of
// the next level, built beside the cells of this one).
Level bucket_list(const ModelView& m, const TreeView& t, std::span<const int> list, std::span<const char> active, int l) {
  const LevelGrid grid(m, t, l);
  Level lv{l, std::vector<std::uint64_t>(list.size()), active};
  for (size_t i = 0; i < list.size(); ++i) lv.keys[i] = grid.position_key(list[i]);
  std::sort(lv.keys.begin(), lv.keys.end());
  return lv;
}

// Levels with fewer steps than this are applied by the calling thread alone: waking the team
// would cost more than their work.
constexpr int parallel_steps_min = 64;

// Levels of at most this many cells take their cells largest first.
constexpr int ordered_cells_max = 8192;

// A failure of one of a level's cells: its index (-1: none; count: the side work), whether it
// was memory, and its line.
struct CellFailure {
  int i = -1;
  bool oom = false;
  std::string line;
};

// Runs work(i) for i = 0 .. count - 1 on the threads, and side() once beside them (taken first,
// by one thread, which then joins the cells); a RunError or a failed allocation of one of them
// is recorded, and the first in i order returned (the build ends with it after the loop) (a failure of side() last). ni[i] is the
// number of active positions of cell i: the cost of a cell grows like its cube, so on levels of
// few cells the largest start first (the order of the work, never of a result: each cell writes
// its own).
template <class Work, class Side>
CellFailure run_cells(int count, std::span<const int> ni, Work&& work, Side&& side) {
  std::vector<std::string> fail(sz(count) + 1);
  std::vector<char> oom(sz(count) + 1, 0);
  std::vector<int> order(sz(count) + 1);
  order[0] = count;
  for (int i = 0; i < count; ++i) order[sz(i) + 1] = i;
  if (count <= ordered_cells_max)
    std::stable_sort(order.begin() + 1, order.end(), [ni](int a, int b) { return ni[sz(a)] > ni[sz(b)]; });
#pragma omp parallel for schedule(dynamic, 1)
  for (int u = 0; u <= count; ++u) {
    const int i = order[sz(u)];
    try {
      if (i == count)
        side();
      else
        work(i);
    } catch (const RunError& e) {
      fail[sz(i)] = e.message();
    } catch (const std::bad_alloc&) {
      oom[sz(i)] = 1;
    }
  }
  for (int i = 0; i <= count; ++i) {
    if (oom[sz(i)]) return {i, true, {}};
    if (!fail[sz(i)].empty()) return {i, false, fail[sz(i)]};
  }
  return {};
}

double step_bytes(const HierStep& s) {
  return static_cast<double>(s.idx.capacity() * sizeof(int) + s.v.capacity() * sizeof(double) + sizeof(HierStep));
}

const char* const memory_line = "  hier error, not enough memory for the factorization";

// ---------------------------------------------------------------------------------------------
// A build shared out among processes.

constexpr std::int64_t no_failure = std::numeric_limits<std::int64_t>::max();

struct Share {
  const Comm& comm;
  const Ownership& own;
  int rank = 0;
  std::int64_t lo = 0, hi = 0;  // the process's positions
  std::vector<int> owner;       // of each cell (number - 1): a process, or -1 for a shared cell
  double received = 0;          // bytes received from the others so far
};

// Every process's values, concatenated in rank order (T: double, std::int64_t or int).
template <class T>
std::vector<T> gather_all(Share& sh, std::span<const T> mine) {
  const auto np = sz(sh.comm.size());
  const std::int64_t count = static_cast<std::int64_t>(mine.size());
  std::vector<std::int64_t> each(np);
  sh.comm.all_gather_v(std::span<const std::int64_t>(&count, 1), each, std::vector<int>(np, 1));
  std::vector<int> counts(np);
  std::int64_t total = 0;
  for (size_t q = 0; q < np; ++q) {
    if (total + each[q] > std::numeric_limits<int>::max()) throw std::bad_alloc();
    counts[q] = static_cast<int>(each[q]);
    total += each[q];
    if (static_cast<int>(q) != sh.rank) sh.received += static_cast<double>(each[q]) * sizeof(T);
  }
  sh.received += static_cast<double>(np - 1) * sizeof(std::int64_t);
  std::vector<T> all(static_cast<size_t>(total));
  sh.comm.all_gather_v(mine, all, counts);
  return all;
}

// The first failure of a level over all processes (key: its place in the one-process order,
// no_failure for none) ends the build on every process with its line.
void agree_failure(Share& sh, std::int64_t key, const std::string& line, HierFactor& f) {
  const std::vector<std::int64_t> keys = gather_all<std::int64_t>(sh, std::span<const std::int64_t>(&key, 1));
  const auto first = std::min_element(keys.begin(), keys.end());
  if (*first == no_failure) return;
  const int from = static_cast<int>(first - keys.begin());
  std::int64_t len = from == sh.rank ? static_cast<std::int64_t>(line.size()) : 0;
  sh.comm.broadcast(std::span<std::int64_t>(&len, 1), from);
  std::string text(sz(static_cast<int>(len)), ' ');
  if (from == sh.rank) text = line;
  sh.comm.broadcast(std::span<char>(text.data(), text.size()), from);
  f.data.reset();
  throw RunError(text);
}

// The buckets of level l within b cells of one of `cells` (cell numbers of level l), sorted, and
// their bounding box.
struct Reach {
  int l = 0;
  std::vector<std::uint64_t> keys;
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1;
  bool holds(int ix, int iy) const {
    return ix >= x0 && ix <= x1 && iy >= y0 && iy <= y1 &&
           std::binary_search(keys.begin(), keys.end(), static_cast<std::uint64_t>(bucket_key(ix, iy, l)));
  }
};

Reach reach_of(const TreeView& t, int l, std::span<const int> cells, int b, bool side) {
  Reach rc;
  rc.l = l;
  const int v = 1 << l;
  rc.x0 = rc.y0 = v;
  for (const int c : cells) {
    const int code = t.icode[sz(c - 1)];
    const int ix = code % v, iy = code / v;
    const int jx0 = std::max(0, ix - b), jx1 = std::min(v - 1, ix + b);
    const int jy0 = std::max(0, iy - b), jy1 = std::min(v - 1, iy + b);
    rc.x0 = std::min(rc.x0, jx0);
    rc.x1 = std::max(rc.x1, jx1);
    rc.y0 = std::min(rc.y0, jy0);
    rc.y1 = std::max(rc.y1, jy1);
    for (int jy = jy0; jy <= jy1; ++jy)
      for (int jx = jx0; jx <= jx1; ++jx) rc.keys.push_back(static_cast<std::uint64_t>(bucket_key(jx, jy, l)));
  }
  if (!side)
    sort_keys(rc.keys);
  else
    std::sort(rc.keys.begin(), rc.keys.end());
  rc.keys.erase(std::unique(rc.keys.begin(), rc.keys.end()), rc.keys.end());
  return rc;
}

// The keys of level l for a process: the positions of `list` that are active and either its
// own (lo .. hi - 1) or in a bucket of its reach, bucketed and sorted as level_keys does. The
// buckets it looks at hold every active position there is in them, so its lookups find what
// they find over all positions. The threads share the work from `parallel` positions; beside
// other work (side) it stays on the calling thread.
Level reach_keys(const ModelView& m, const TreeView& t, std::span<const char> active, std::span<const int> list, int l,
                 const Reach& rc, std::int64_t lo, std::int64_t hi, int parallel, bool side) {
  const LevelGrid grid(m, t, l);
  // The bucket key of a position taken, or -1.
  const auto key_of = [&](int q) -> std::int64_t {
    if (!active[sz(q)]) return -1;
    const auto [ix, iy] = grid.cell_of(q);
    if ((q < lo || q >= hi) && !rc.holds(ix, iy)) return -1;
    return bucket_key(ix, iy, l);
  };
  Level lv{l,
           collect_keys(
               list, [&](int q) { return key_of(q) >= 0; }, key_of, !side && static_cast<int>(list.size()) >= parallel,
               nullptr),
           active};
  if (side)
    std::sort(lv.keys.begin(), lv.keys.end());
  else
    sort_keys(lv.keys);
  return lv;
}

// A cell's state as doubles: c, its count, its positions, its block.
void put_state(std::vector<double>& out, int c, const CellState& st) {
  out.push_back(c);
  out.push_back(static_cast<double>(st.act.size()));
  out.insert(out.end(), st.act.begin(), st.act.end());
  out.insert(out.end(), st.blk.begin(), st.blk.end());
}

// The gathered states of other processes' cells into state (the process's own are skipped).
void take_states(const Share& sh, std::span<const double> all, std::vector<CellState>& state) {
  size_t at = 0;
  while (at < all.size()) {
    const int c = static_cast<int>(all[at]);
    const auto k = static_cast<size_t>(all[at + 1]);
    at += 2;
    if (sh.owner[sz(c - 1)] != sh.rank) {
      CellState st;
      st.act.resize(k);
      for (size_t i = 0; i < k; ++i) st.act[i] = static_cast<int>(all[at + i]);
      st.blk.assign(all.begin() + static_cast<std::ptrdiff_t>(at + k),
                    all.begin() + static_cast<std::ptrdiff_t>(at + k + k * k));
      state[sz(c - 1)] = std::move(st);
    }
    at += k + k * k;
  }
}

HierStats build_factor(const ModelView& m, const TreeView& t, const HierParams& p, const HierTuning& tune,
                       HierFactor& f, Share* sh) {
  try {
    const double t_begin = omp_get_wtime();
    f.data = std::make_unique<HierFactor::Data>();
    HierFactor::Data& d = *f.data;
    const int n = m.nelem;
    d.n = n;
    HierStats stats;
    const double eps = p.peps > 0.0 ? p.peps : 1e-4;

    const int top_level = t.nlev;
    const int ncell = top_level + 1 < static_cast<int>(t.ilev.size()) ? t.ilev[sz(top_level) + 1] - 1 : 1;
    const Children ch = children_of(t, ncell);
    // The lengths on the threads, their sum in element order.
    std::vector<double> lengths(sz(n));
#pragma omp parallel for schedule(static) if (n >= tune.parallel_positions)
    for (int e = 1; e <= n; ++e) lengths[sz(e - 1)] = element_length(m, e);
    double hsum = 0.0;
    for (const double h : lengths) hsum += h;
    lengths = {};
    const Context cx{m, t, tune, eps, n > 0 ? hsum / n : 1.0};

    // The cells this process eliminates: all of them alone; shared out, its own and the shared
    // ones (whose steps every process repeats).
    int owned_cells = ncell;
    if (sh != nullptr) {
      sh->owner.resize(sz(ncell));
#pragma omp parallel for schedule(static) if (ncell >= tune.parallel_positions)
      for (int c = 1; c <= ncell; ++c) sh->owner[sz(c - 1)] = sh->own.owner(t, c);
      owned_cells = static_cast<int>(std::count(sh->owner.begin(), sh->owner.end(), sh->rank));
      d.shared_level_start.push_back(0);
    }
    const auto mine = [sh](int c) { return sh == nullptr || sh->owner[sz(c - 1)] == sh->rank || sh->owner[sz(c - 1)] < 0; };
    const auto is_shared = [sh](int c) { return sh != nullptr && sh->owner[sz(c - 1)] < 0; };
    const auto memory_error = [&f] {
      f.data.reset();
      throw RunError(memory_line);
    };

    std::vector<char> active(sz(n), 1);
    int nactive = n;
    std::vector<int> active_list(sz(n));  // the active positions, increasing (or a few more: see level_keys)
    for (int q = 0; q < n; ++q) active_list[sz(q)] = q;
    std::vector<CellState> state(sz(ncell));
    std::vector<int> last_cells;  // cells holding modified self blocks
    double rank_sum = 0.0;
    int ncompressed = 0;
    double held = 0.0;  // bytes of the steps this process keeps
    d.level_start.push_back(0);
    d.steps.reserve(sz(owned_cells));  // a step per cell at most, but for the sub-cells of crowded leaves

    // The steps of one level (level l of the tree, or deeper for the sub-cells of crowded
    // leaves), in order: their redundant positions leave the active set. Shared out,
    // shared_of[u] tells the steps of shared cells (none when empty): the level's figures are
    // every process's own steps' and the shared steps' once, and every process's redundant
    // positions leave the active set everywhere. (The figures are sums of integers, exact in any
    // order.)
    const auto keep_steps = [&](std::vector<HierStep>& steps, std::span<const char> shared_of, int l) {
      // [0] the process's own steps (alone: all), [1] the shared cells'.
      double in[2] = {0, 0}, kept_k[2] = {0, 0}, cells[2] = {0, 0}, removed[2] = {0, 0}, ranks[2] = {0, 0},
             compressed[2] = {0, 0}, bytes[2] = {0, 0};
      int rmax = 0;
      // Where each compressed step goes in d.steps or d.shared_steps (-1: nothing to keep).
      std::vector<int> at(steps.size(), -1);
      int kept = static_cast<int>(d.steps.size());
      int kept_shared = static_cast<int>(d.shared_steps.size());
      for (std::size_t u = 0; u < steps.size(); ++u) {
        const HierStep& s = steps[u];
        const int w = shared_of.empty() ? 0 : shared_of[u];
        in[w] += s.k + s.nr;
        kept_k[w] += s.k;
        cells[w] += s.k + s.nr > 0 ? 1 : 0;
        if (s.nr == 0) continue;
        at[u] = w == 0 ? kept++ : kept_shared++;
        removed[w] += s.nr;
        ranks[w] += s.k;
        compressed[w] += 1;
        rmax = std::max(rmax, s.k);
        bytes[w] += step_bytes(s);
      }
      held += bytes[0] + bytes[1];
      double level_in = in[0] + in[1], level_kept = kept_k[0] + kept_k[1], level_cells = cells[0] + cells[1];
      double level_removed = removed[0] + removed[1], level_ranks = ranks[0] + ranks[1];
      double level_compressed = compressed[0] + compressed[1], level_bytes = bytes[0] + bytes[1];
      std::vector<int> gone;  // every process's own redundant positions
      if (sh != nullptr) {
        const double own[8] = {in[0], kept_k[0], cells[0], removed[0], ranks[0], compressed[0], bytes[0],
                               static_cast<double>(rmax)};
        const std::vector<double> all = gather_all<double>(*sh, own);
        level_in = in[1], level_kept = kept_k[1], level_cells = cells[1], level_removed = removed[1];
        level_ranks = ranks[1], level_compressed = compressed[1], level_bytes = bytes[1];
        for (size_t q = 0; q < all.size(); q += 8) {
          level_in += all[q];
          level_kept += all[q + 1];
          level_cells += all[q + 2];
          level_removed += all[q + 3];
          level_ranks += all[q + 4];
          level_compressed += all[q + 5];
          level_bytes += all[q + 6];
          rmax = std::max(rmax, static_cast<int>(all[q + 7]));
        }
        std::vector<int> r;
        r.reserve(static_cast<size_t>(removed[0]));
        for (std::size_t u = 0; u < steps.size(); ++u)
          if (at[u] >= 0 && (shared_of.empty() || shared_of[u] == 0))
            for (int i = 0; i < steps[u].nr; ++i) r.push_back(steps[u].r()[i]);
        gone = gather_all<int>(*sh, r);
      }
      nactive -= static_cast<int>(level_removed);
      rank_sum += level_ranks;
      ncompressed += static_cast<int>(level_compressed);
      stats.rank_max = std::max(stats.rank_max, rmax);
      d.bytes += level_bytes;
      d.steps.resize(sz(kept));
      d.shared_steps.resize(sz(kept_shared));
      const int nstep = static_cast<int>(steps.size());
#pragma omp parallel for schedule(static) if (nstep >= tune.parallel_keep)
      for (int u = 0; u < nstep; ++u) {
        if (at[sz(u)] < 0) continue;
        HierStep& s = steps[sz(u)];
        for (int i = 0; i < s.nr; ++i) active[sz(s.r()[i])] = 0;
        if (!shared_of.empty() && shared_of[sz(u)] != 0)
          d.shared_steps[sz(at[sz(u)])] = std::move(s);
        else
          d.steps[sz(at[sz(u)])] = std::move(s);
      }
      if (sh != nullptr) {
        const auto ngone = static_cast<std::int64_t>(gone.size());
#pragma omp parallel for schedule(static) if (ngone >= tune.parallel_positions)
        for (std::int64_t i = 0; i < ngone; ++i) active[static_cast<size_t>(gone[static_cast<size_t>(i)])] = 0;
        std::erase_if(active_list, [&active](int q) { return !active[sz(q)]; });
        d.shared_level_start.push_back(static_cast<int>(d.shared_steps.size()));
      }
      d.level_start.push_back(static_cast<int>(d.steps.size()));
      ++stats.levels;
      // A level that stopped compressing ends the build before the levels above it run away.
      if (level_cells > 0 && level_in >= static_cast<double>(tune.stall_size) * level_cells &&
          level_kept >= tune.stall_kept * level_in && nactive > tune.stall_top) {
        const std::string line = "  hier error, the compression stopped at level " + std::to_string(l) +
                                 ": its cells kept " +
                                 std::to_string(static_cast<int>(std::lround(100.0 * level_kept / level_in))) +
                                 " % of their unknowns and " + std::to_string(nactive) + " of " + std::to_string(n) +
                                 " are still active (raise peps, input.fmm record 3)";
        f.data.reset();
        throw RunError(line);
      }
      if (d.bytes > tune.max_bytes) memory_error();
    };
    // Shared out, the first failure of a level's cells on any process ends every one (key: the
    // failing cell's place in the one-process order).
    const auto agree = [&](const CellFailure& fl, std::int64_t key) {
      if (sh == nullptr) {
        if (fl.i < 0) return;
        if (fl.oom) throw std::bad_alloc();
        throw RunError(fl.line);
      }
      agree_failure(*sh, fl.i < 0 ? no_failure : key, fl.oom ? std::string(memory_line) : fl.line, f);
    };
    const auto received = [sh] { return sh != nullptr ? sh->received : 0.0; };

    // Crowded leaves of the deepest level: divided further, their sub-cells eliminated level by
    // level, deepest first, before the tree's levels.
    stats.phases.push_back(HierPhase{'b', 0, ncell, n, 0.0, omp_get_wtime() - t_begin, 0.0});
    const int lmin = std::max(2, tune.min_level);
    std::vector<CrowdedLeaf> crowded;
    std::vector<int> crowded_of(sz(ncell), -1);
    if (n > tune.top_max && top_level >= lmin && tune.sub_depth_max >= 1) {
      HierPhase ph{'c', top_level, level_end(t, top_level) - level_first(t, top_level), nactive};
      const double t0 = omp_get_wtime();
      const auto is_crowded = [&](int c) {
        return mine(c) && ch.count[sz(c - 1)] == 0 && t.ncnt[sz(c - 1)] > std::max(tune.leaf_max, t.maxl);
      };
      const int reach = std::max(1, static_cast<int>(std::ceil(tune.near_radius)));
      std::vector<int> leaves;  // the crowded leaves (shared out, the process's own)
      for (int c = level_first(t, top_level); c < level_end(t, top_level); ++c)
        if (is_crowded(c)) {
          leaves.push_back(c);
          if (sh == nullptr) break;
        }
      const bool any = !leaves.empty();
      // The positions are bucketed only when some leaf is crowded: shared out, those around the
      // process's crowded leaves.
      Level all{top_level, {}, active};
      if (any && sh == nullptr) all = level_keys(m, t, active, active_list, top_level, tune.parallel_positions);
      if (any && sh != nullptr)
        all = reach_keys(m, t, active, active_list, top_level, reach_of(t, top_level, leaves, reach, false), sh->lo, sh->hi,
                         tune.parallel_positions, false);
      ph.keys = omp_get_wtime() - t0;
      const int v = 1 << top_level;
      for (int c = level_first(t, top_level); c < level_end(t, top_level) && any; ++c) {
        if (!is_crowded(c)) continue;
        CrowdedLeaf cl;
        const CellGeom g = cell_geom(t, c, top_level);
        cl.c = c;
        cl.l = top_level;
        cl.ix = g.ix;
        cl.iy = g.iy;
        cl.lo = t.ifirst[sz(c - 1)] - 1;
        cl.hi = cl.lo + t.ncnt[sz(c - 1)];
        cl.reach_cells = reach;
        subdivide(m, t, cl, tune.sub_depth_max);
        if (cl.sub[0].nchild == 0) continue;
        for (int jy = std::max(0, g.iy - reach); jy <= std::min(v - 1, g.iy + reach); ++jy)
          for (int jx = std::max(0, g.ix - reach); jx <= std::min(v - 1, g.ix + reach); ++jx) {
            for (const std::uint64_t kp : bucket_run(all, bucket_key(jx, jy, top_level)))
              cl.reach.push_back(static_cast<int>(kp & position_mask));
          }
        crowded_of[sz(c - 1)] = static_cast<int>(crowded.size());
        crowded.push_back(std::move(cl));
      }
      ph.work = omp_get_wtime() - t0 - ph.keys;
      stats.phases.push_back(ph);
    }
    int sub_depth = 0;
    for (const CrowdedLeaf& cl : crowded) sub_depth = std::max(sub_depth, cl.depth);
    if (sh != nullptr) sub_depth = sh->comm.max(sub_depth);
    for (int depth = sub_depth; depth >= 1; --depth) {
      HierPhase ph{'s', top_level + depth, 0, nactive};
      const double r0 = received();
      const double t0 = omp_get_wtime();
      std::vector<std::pair<int, int>> cells;  // (crowded leaf, sub-cell) of this depth
      std::vector<std::vector<SubKey>> keys(crowded.size());
      std::vector<std::vector<int>> own(crowded.size());
      for (std::size_t i = 0; i < crowded.size(); ++i) {
        const CrowdedLeaf& cl = crowded[i];
        own[i].assign(sz(cl.hi - cl.lo), -1);
        bool any = false;
        for (std::size_t k = 0; k < cl.sub.size(); ++k) {
          if (cl.sub[k].depth != depth) continue;
          any = true;
          cells.emplace_back(static_cast<int>(i), static_cast<int>(k));
          for (const int q : cl.sub[k].pos) own[i][sz(q - cl.lo)] = static_cast<int>(k);
        }
        if (any) keys[i] = sub_keys(m, t, cl, depth, active);
      }
      std::vector<HierStep> steps(cells.size());
      std::vector<int> ni(cells.size());
      for (std::size_t u = 0; u < cells.size(); ++u) {
        const CrowdedLeaf& cl = crowded[sz(cells[u].first)];
        const SubCell& sc = cl.sub[sz(cells[u].second)];
        if (sc.nchild == 0) ni[u] = static_cast<int>(sc.pos.size());
        for (int a = 0; a < sc.nchild; ++a) ni[u] += static_cast<int>(cl.sub[sz(sc.first_child + a)].st.act.size());
      }
      ph.cells = static_cast<int>(cells.size());
      const double t1 = omp_get_wtime();
      ph.keys = t1 - t0;
      const CellFailure fl = run_cells(static_cast<int>(cells.size()), ni, [&](int u) {
        const auto [i, k] = cells[sz(u)];
        CrowdedLeaf& cl = crowded[sz(i)];
        SubCell& sc = cl.sub[sz(k)];
        CellState st;
        if (sc.nchild == 0) {
          st = gather_positions(m, t, sc.pos);
        } else {
          std::vector<CellState*> kids(sz(sc.nchild));
          for (int a = 0; a < sc.nchild; ++a) kids[sz(a)] = &cl.sub[sz(sc.first_child + a)].st;
          st = gather_children(m, t, kids);
        }
        const int lv = cl.l + depth;
        const double dx = cell_dx(t, lv), dy = cell_dy(t, lv);
        const double xc = t.sq.xmin + (static_cast<double>(sc.ix) + 0.5) * dx;
        const double yc = t.sq.ymin + (static_cast<double>(sc.iy) + 0.5) * dy;
        const double w = std::max(dx, dy);
        // The proxy charges take the length of the sub-cell's own elements: graded elements
        // differ by orders of magnitude from the mean, and the near and proxy rows of the
        // compressed matrix must be of one scale.
        double h = 0.0;
        for (const int q : sc.pos) h += element_length(m, t.ielem[sz(q)]);
        h /= static_cast<double>(sc.pos.size());
        eliminate(cx, xc, yc, w, h, sub_near(cx, cl, k, keys[sz(i)], own[sz(i)], xc, yc, w), cl.c, st, steps[sz(u)]);
        sc.st = std::move(st);
      }, [] {});
      agree(fl, fl.i < 0 ? no_failure
                         : (static_cast<std::int64_t>(crowded[sz(cells[sz(fl.i)].first)].c) << 32) +
                               cells[sz(fl.i)].second);
      const double t2 = omp_get_wtime();
      ph.work = t2 - t1;
      keep_steps(steps, {}, top_level + depth);
      ph.keep = omp_get_wtime() - t2;
      ph.received = received() - r0;
      stats.phases.push_back(ph);
    }

    // The tree's levels; the deepest one always, when sub-cells were eliminated (it takes their
    // skeletons up).
    bool take_sub_cells = sub_depth >= 1;
    Level next;  // the keys of the level above, from the positions active at the start of this one
    // Shared out, the keys of level l: the process's positions and those around its cells.
    const auto shared_keys = [&](int l, bool side) {
      std::vector<int> cells;
      for (int c = level_first(t, l); c < level_end(t, l); ++c)
        if (mine(c)) cells.push_back(c);
      const int b = std::max(1, static_cast<int>(std::ceil(tune.near_radius - 0.5)));
      return reach_keys(m, t, active, active_list, l, reach_of(t, l, cells, b, side), sh->lo, sh->hi,
                        tune.parallel_positions, side);
    };
    for (int l = top_level; l >= lmin && (nactive > tune.top_max || take_sub_cells); --l) {
      take_sub_cells = false;
      const int c0 = level_first(t, l), c1 = level_end(t, l);
      HierPhase ph{'l', l, c1 - c0, nactive};
      const double r0 = received();
      const double t0 = omp_get_wtime();
      Level lv;
      if (next.l == l) {
        if (sh == nullptr) std::erase_if(active_list, [&active](int q) { return !active[sz(q)]; });
        lv = std::move(next);
      } else if (sh == nullptr) {
        lv = level_keys(m, t, active, active_list, l, tune.parallel_positions);
      } else {
        lv = shared_keys(l, false);
      }
      next = Level{};
      const double t1 = omp_get_wtime();
      ph.keys = t1 - t0;
      // The level's cells this process eliminates, as offsets from c0.
      std::vector<int> todo;
      todo.reserve(sz(c1 - c0));
      for (int c = c0; c < c1; ++c)
        if (mine(c)) todo.push_back(c - c0);
      const int count = static_cast<int>(todo.size());
      std::vector<HierStep> steps(sz(count));
      std::vector<char> shared_of;
      if (sh != nullptr)
        for (const int i : todo) shared_of.push_back(is_shared(c0 + i) ? 1 : 0);
      std::vector<int> ni(sz(count));
      for (int u = 0; u < count; ++u) {
        const int c = c0 + todo[sz(u)];
        int& k = ni[sz(u)];
        if (const int q = crowded_of[sz(c - 1)]; q >= 0) {
          const SubCell& root = crowded[sz(q)].sub[0];
          for (int a = 0; a < root.nchild; ++a) k += static_cast<int>(crowded[sz(q)].sub[sz(root.first_child + a)].st.act.size());
        } else if (ch.count[sz(c - 1)] == 0) {
          k = t.ncnt[sz(c - 1)];
        } else {
          for (int a = 0; a < ch.count[sz(c - 1)]; ++a) k += static_cast<int>(state[sz(ch.first[sz(c - 1)] + a - 1)].act.size());
        }
      }
      const CellFailure fl = run_cells(count, ni, [&](int u) {
        const int c = c0 + todo[sz(u)];
        CellState st;
        if (const int k = crowded_of[sz(c - 1)]; k >= 0) {
          CrowdedLeaf& cl = crowded[sz(k)];
          std::vector<CellState*> kids(sz(cl.sub[0].nchild));
          for (int a = 0; a < cl.sub[0].nchild; ++a) kids[sz(a)] = &cl.sub[sz(cl.sub[0].first_child + a)].st;
          st = gather_children(m, t, kids);
        } else {
          st = gather_cell(m, t, ch, c, state);
        }
        eliminate_cell(cx, lv, c, st, steps[sz(u)]);
        state[sz(c - 1)] = std::move(st);
      }, [&] {
        if (l - 1 >= lmin) next = sh == nullptr ? bucket_list(m, t, active_list, active, l - 1) : shared_keys(l - 1, true);
      });
      agree(fl, fl.i < 0 ? no_failure : fl.i == count ? no_failure - 1 : c0 + todo[sz(fl.i)]);
      const double t2 = omp_get_wtime();
      ph.work = t2 - t1;
      last_cells.clear();
      for (int c = c0; c < c1; ++c) last_cells.push_back(c);
      keep_steps(steps, shared_of, l);
      crowded.clear();
      if (sh != nullptr) {
        // The states the others need: of the process's cells whose parent is shared, and after the
        // last level all of them (for the top block).
        const bool more = l - 1 >= lmin && nactive > tune.top_max;
        std::vector<double> out;
        for (const int i : todo) {
          const int c = c0 + i;
          if (is_shared(c) || (more && !is_shared(t.iparent[sz(c - 1)]))) continue;
          put_state(out, c, state[sz(c - 1)]);
        }
        take_states(*sh, gather_all<double>(*sh, out), state);
      }
      ph.keep = omp_get_wtime() - t2;
      ph.received = received() - r0;
      stats.phases.push_back(ph);
    }

    // The top system: original entries among the active positions, the modified self blocks of
    // the cells of the last level eliminated on its diagonal.
    HierPhase ph{'t', 0, 0, nactive};
    const double t0 = omp_get_wtime();
    for (const int q : active_list)
      if (active[sz(q)]) d.top.push_back(q);
    const int nt = static_cast<int>(d.top.size());
    std::vector<int> et(sz(nt));
    for (int i = 0; i < nt; ++i) et[sz(i)] = t.ielem[sz(d.top[sz(i)])];
    const auto where = [&d](int q) {
      return static_cast<size_t>(std::lower_bound(d.top.begin(), d.top.end(), q) - d.top.begin());
    };
    // The top block is counted before it is claimed.
    if (d.bytes + 8.0 * nt * nt > tune.max_bytes) {
      if (sh == nullptr) throw std::bad_alloc();
      memory_error();
    }
    d.top_lu.resize(sz(nt) * sz(nt));
    d.top_piv.resize(sz(nt));
    const double top_bytes = static_cast<double>(d.top_lu.size() * sizeof(double) + d.top_piv.size() * sizeof(int) +
                                                 d.top.size() * sizeof(int));
    d.bytes += top_bytes;
    held += top_bytes;
    {
      const int chunk = 16;
      const int nchunk = (nt + chunk - 1) / chunk;
#pragma omp parallel for schedule(dynamic, 1) if (nchunk > 1)
      for (int b = 0; b < nchunk; ++b) {
        const int j0 = b * chunk, nj = std::min(chunk, nt - j0);
        MATRIX_BLOCK(et, std::span<const int>(et.data() + j0, sz(nj)), m,
                     std::span<double>(d.top_lu).subspan(sz(j0) * sz(nt)), nt);
      }
    }
    for (int c : last_cells) {
      const CellState& st = state[sz(c - 1)];
      const int k = static_cast<int>(st.act.size());
      for (int j = 0; j < k; ++j) {
        const size_t tj = where(st.act[sz(j)]);
        for (int i = 0; i < k; ++i) d.top_lu[tj * sz(nt) + where(st.act[sz(i)])] = st.blk[sz(j) * sz(k) + sz(i)];
      }
    }
    state = {};
    const double t1 = omp_get_wtime();
    ph.keys = t1 - t0;
    ph.cells = nt;
    if (nt > 0 && dk::getrf_parallel(nt, d.top_lu, nt, d.top_piv) != 0) throw RunError("  hier error, singular top block");
    ph.work = omp_get_wtime() - t1;
    stats.phases.push_back(ph);

    if (sh != nullptr) {
      // The cut: the process's positions that none of its own steps eliminated; the shared steps'
      // and the top's positions become indices into the cut of all processes.
      d.shared = true;
      d.lo = sh->lo;
      d.nlocal = static_cast<int>(sh->hi - sh->lo);
      std::vector<char> cut(sz(d.nlocal), 1);
      for (HierStep& s : d.steps) {
        for (int i = 0; i < s.nr; ++i) cut[sz(s.r()[i] - static_cast<int>(d.lo))] = 0;
        for (int i = 0; i < s.k + s.nr; ++i) s.idx[sz(i)] -= static_cast<int>(d.lo);
      }
      std::vector<std::int64_t> mine_cut;
      for (int q = 0; q < d.nlocal; ++q)
        if (cut[sz(q)]) {
          d.cut_local.push_back(q);
          mine_cut.push_back(d.lo + q);
        }
      const std::vector<std::int64_t> all = gather_all<std::int64_t>(*sh, mine_cut);
      const std::int64_t count = static_cast<std::int64_t>(d.cut_local.size());
      std::vector<std::int64_t> counts(sz(sh->comm.size()));
      sh->comm.all_gather_v(std::span<const std::int64_t>(&count, 1), counts, std::vector<int>(counts.size(), 1));
      d.cut_total = static_cast<int>(all.size());
      for (size_t q = 0; q < counts.size(); ++q) {
        d.cut_counts.push_back(static_cast<int>(counts[q]));
        if (static_cast<int>(q) < sh->rank) d.cut_first += static_cast<int>(counts[q]);
      }
      const auto index = [&all](int q) {
        const auto it = std::lower_bound(all.begin(), all.end(), std::int64_t{q});
        if (it == all.end() || *it != q) throw std::logic_error("hier: a shared step's position is not in the cut");
        return static_cast<int>(it - all.begin());
      };
      for (HierStep& s : d.shared_steps)
        for (int i = 0; i < s.k + s.nr; ++i) s.idx[sz(i)] = index(s.idx[sz(i)]);
      for (int& q : d.top) q = index(q);
    }
    d.held = held;

    stats.top = nt;
    stats.rank_mean = ncompressed > 0 ? rank_sum / ncompressed : 0.0;
    stats.mbytes = d.bytes / 1e6;
    stats.mbytes_held = sh != nullptr ? held / 1e6 : stats.mbytes;
    return stats;
  } catch (const RunError&) {
    f.data.reset();
    throw;
  } catch (const std::bad_alloc&) {
    f.data.reset();
    // Shared out, memory one process could not obtain outside a level's cells cannot be agreed.
    if (sh != nullptr) sh->comm.abort_with_line(memory_line, 1);
    throw RunError(memory_line);
  }
}

// z_R -= T' z_S; z_R <- Brr^-1 z_R; z_S -= Bsr z_R.
void step_forward(const HierStep& s, std::span<double> zs, std::span<double> zr) {
  const size_t kt = sz(s.k) * sz(s.nr);
  dk::gemv('T', s.k, s.nr, -1.0, std::span<const double>(s.t(), kt), s.k, zs, 1.0, zr);
  dk::getrs(s.nr, 1, std::span<const double>(s.lu(), sz(s.nr) * sz(s.nr)), s.nr,
            std::span<const int>(s.piv(), sz(s.nr)), zr, s.nr);
  dk::gemv('N', s.k, s.nr, -1.0, std::span<const double>(s.bsr(), kt), s.k, zr, 1.0, zs);
}

// z_R -= Y z_S; z_S -= T z_R.
void step_backward(const HierStep& s, std::span<double> zs, std::span<double> zr) {
  const size_t kt = sz(s.k) * sz(s.nr);
  dk::gemv('N', s.nr, s.k, -1.0, std::span<const double>(s.y(), kt), s.nr, zs, 1.0, zr);
  dk::gemv('N', s.k, s.nr, -1.0, std::span<const double>(s.t(), kt), s.k, zr, 1.0, zs);
}

// Applies op(step, z_S, z_R) to every step of level block b (steps[level_start[b] ..
// level_start[b + 1] - 1]), each on its own copies of z at the step's skeleton S and redundant
// positions R, written back afterwards. The steps of one block touch disjoint positions, so they
// run in parallel when there are enough of them; each thread's copies live in its share of one
// scratch array obtained before the parallel region (an allocation that fails there ends the run
// with one line, not inside the threads).
template <class Op>
void for_each_step(const std::vector<HierStep>& steps, const std::vector<int>& level_start, int b,
                   std::span<double> z, Op&& op) {
  const int q0 = level_start[sz(b)], q1 = level_start[sz(b) + 1];
  int width = 0;
  for (int q = q0; q < q1; ++q) width = std::max(width, steps[sz(q)].k + steps[sz(q)].nr);
  const bool parallel = q1 - q0 >= parallel_steps_min;
  const int nthreads = parallel ? omp_get_max_threads() : 1;
  std::vector<double> scratch(sz(nthreads) * sz(width));
#pragma omp parallel if (parallel)
  {
    const std::span<double> mine = std::span<double>(scratch).subspan(sz(omp_get_thread_num()) * sz(width), sz(width));
#pragma omp for schedule(dynamic, 16)
    for (int q = q0; q < q1; ++q) {
      const HierStep& s = steps[sz(q)];
      const std::span<double> zs = mine.first(sz(s.k)), zr = mine.subspan(sz(s.k), sz(s.nr));
      for (int i = 0; i < s.k; ++i) zs[sz(i)] = z[sz(s.s()[i])];
      for (int i = 0; i < s.nr; ++i) zr[sz(i)] = z[sz(s.r()[i])];
      op(s, zs, zr);
      for (int i = 0; i < s.k; ++i) z[sz(s.s()[i])] = zs[sz(i)];
      for (int i = 0; i < s.nr; ++i) z[sz(s.r()[i])] = zr[sz(i)];
    }
  }
}

// The steps of every block forward, the top solve on z at `top`, the steps backward (the
// middle part given, between the two passes).
template <class Middle>
void solve_steps(const std::vector<HierStep>& steps, const std::vector<int>& level_start, std::span<double> z,
                 Middle&& middle) {
  const int nb = static_cast<int>(level_start.size()) - 1;
  for (int b = 0; b < nb; ++b) for_each_step(steps, level_start, b, z, step_forward);
  middle();
  for (int b = nb - 1; b >= 0; --b) for_each_step(steps, level_start, b, z, step_backward);
}

void top_solve(const HierFactor::Data& d, std::span<double> z) {
  const int nt = static_cast<int>(d.top.size());
  if (nt == 0) return;
  std::vector<double> zt(sz(nt));
  for (int i = 0; i < nt; ++i) zt[sz(i)] = z[sz(d.top[sz(i)])];
  dk::getrs(nt, 1, d.top_lu, nt, d.top_piv, zt, nt);
  for (int i = 0; i < nt; ++i) z[sz(d.top[sz(i)])] = zt[sz(i)];
}

}  // namespace

double hier_peps_for(double tol) { return std::clamp(std::sqrt(tol), hier_peps_min, hier_peps_default_max); }

HierStats HIER_BUILD(const ModelView& m, const TreeView& t, const HierParams& p, HierFactor& f) {
  return HIER_BUILD_TUNED(m, t, p, HierTuning{}, f);
}

HierStats HIER_BUILD_TUNED(const ModelView& m, const TreeView& t, const HierParams& p, const HierTuning& tune,
                           HierFactor& f) {
  return build_factor(m, t, p, tune, f, nullptr);
}

HierStats HIER_BUILD_SHARED(const Comm& comm, const Ownership& own, const ModelView& m, const TreeView& t,
                            const HierParams& p, HierFactor& f) {
  return HIER_BUILD_SHARED_TUNED(comm, own, m, t, p, HierTuning{}, f);
}

HierStats HIER_BUILD_SHARED_TUNED(const Comm& comm, const Ownership& own, const ModelView& m, const TreeView& t,
                                  const HierParams& p, const HierTuning& tune, HierFactor& f) {
  if (own.nproc() != comm.size()) throw std::invalid_argument("HIER_BUILD_SHARED: ownership of another size");
  const auto r = sz(comm.rank());
  Share sh{comm, own, comm.rank(), own.start[r], own.start[r + 1], {}, 0.0};
  return build_factor(m, t, p, tune, f, &sh);
}

void HIER_SOLVE(const HierFactor& f, std::span<const double> r, std::span<double> z) {
  if (!f.data || f.data->shared) throw RunError("  hier error, the factorization was not built");
  const HierFactor::Data& d = *f.data;
  std::copy(r.begin(), r.begin() + d.n, z.begin());
  solve_steps(d.steps, d.level_start, z, [&] { top_solve(d, z); });
}

// The process's own steps forward on its part; the cut gathered whole on every process, the
// shared steps forward, the top solve and the shared steps backward on it, the process's entries
// of it written back; its own steps backward. Each position sees the steps of the one-process
// solve in their order: its own cells' lie below every shared cell that holds it.
void HIER_SOLVE_SHARED(const Comm& comm, const HierFactor& f, std::span<const double> r, std::span<double> z) {
  if (!f.data || !f.data->shared) throw RunError("  hier error, the factorization was not built");
  const HierFactor::Data& d = *f.data;
  std::copy(r.begin(), r.begin() + d.nlocal, z.begin());
  solve_steps(d.steps, d.level_start, z, [&] {
    std::vector<double> cut(sz(d.cut_total)), mine(d.cut_local.size());
    for (size_t i = 0; i < mine.size(); ++i) mine[i] = z[sz(d.cut_local[i])];
    comm.all_gather_v(mine, cut, d.cut_counts);
    solve_steps(d.shared_steps, d.shared_level_start, cut, [&] { top_solve(d, cut); });
    for (size_t i = 0; i < mine.size(); ++i) z[sz(d.cut_local[i])] = cut[sz(d.cut_first) + i];
  });
}

}  // namespace planebem
