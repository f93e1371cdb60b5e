// Recursive skeletonization of the boundary element matrix on the quadtree, and its solve.
//
//   HIER_BUILD        the public entry: the default tuning
//   HIER_BUILD_TUNED  levels from the deepest up: compress and eliminate every cell of a level
//                     in parallel, then factor the top system densely
//   HIER_SOLVE        z = F^-1 r: the steps forward, the top solve, the steps backward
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
#include <string>
#include <utility>
#include <vector>

#include "base/dense.hpp"
#include "base/error.hpp"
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

// ---------------------------------------------------------------------------------------------

// What a cell hands to its parent: its active positions and their self block.
struct CellState {
  std::vector<int> act;     // tree positions, 0-based
  std::vector<double> blk;  // act.size()^2, column-major
};

struct Level {
  int l;
  std::vector<std::pair<std::int64_t, int>> keys;  // (bucket, position) of the active positions, sorted
};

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

// Compresses and eliminates cell c of level l. I and its self block M come in `st`; on return
// `st` holds the skeleton and its new self block, and `step` the elimination (k = all, nr = 0
// when nothing compresses).
void eliminate_cell(const Context& cx, const Level& lv, int c, CellState& st, HierStep& step) {
  const ModelView& m = cx.m;
  const TreeView& t = cx.t;
  const int ni = static_cast<int>(st.act.size());
  step = HierStep{};
  step.k = ni;
  if (ni < 2) return;

  const CellGeom g = cell_geom(t, c, lv.l);
  const int lo = t.ifirst[sz(c - 1)] - 1, hi = lo + t.ncnt[sz(c - 1)];

  // Neighbours: active positions of other cells within near_radius widths of the centre.
  std::vector<int> near;
  {
    const double rad = cx.tune.near_radius * g.w;
    const int b = std::max(1, static_cast<int>(std::ceil(cx.tune.near_radius - 0.5)));
    const int v = 1 << lv.l;
    for (int jy = std::max(0, g.iy - b); jy <= std::min(v - 1, g.iy + b); ++jy)
      for (int jx = std::max(0, g.ix - b); jx <= std::min(v - 1, g.ix + b); ++jx) {
        const std::int64_t key = bucket_key(jx, jy, lv.l);
        auto it = std::lower_bound(lv.keys.begin(), lv.keys.end(), std::make_pair(key, std::numeric_limits<int>::min()));
        for (; it != lv.keys.end() && it->first == key; ++it) {
          const int p = it->second;
          if (p >= lo && p < hi) continue;
          const auto e = sz(t.ielem[sz(p)] - 1);
          const double dx = m.xym[2 * e] - g.xc, dy = m.xym[2 * e + 1] - g.yc;
          if (dx * dx + dy * dy <= rad * rad) near.push_back(p);
        }
      }
  }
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
  const double sc = cx.hmean / (2.0 * std::numbers::pi);
  for (int i = 0; i < ni; ++i) {
    const auto e = sz(ei[sz(i)] - 1);
    const double x = m.xym[2 * e], y = m.xym[2 * e + 1];
    double* col = K.data() + sz(i) * sz(mk) + sz(2 * nn + np);
    for (int q = 0; q < np; ++q) {
      const double dx = x - pxy[2 * sz(q)], dy = y - pxy[2 * sz(q) + 1];
      col[q] = 0.5 * sc * std::log(dx * dx + dy * dy);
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

// I and M of cell c: all its positions at a leaf, the children's skeletons above, with the
// children's self blocks on the diagonal and the original entries elsewhere.
CellState gather_cell(const ModelView& m, const TreeView& t, const Children& ch, int c,
                      std::vector<CellState>& state) {
  CellState st;
  const int nch = ch.count[sz(c - 1)];
  if (nch == 0) {
    const int lo = t.ifirst[sz(c - 1)] - 1, n = t.ncnt[sz(c - 1)];
    st.act.resize(sz(n));
    for (int i = 0; i < n; ++i) st.act[sz(i)] = lo + i;
    std::vector<int> e(sz(n));
    for (int i = 0; i < n; ++i) e[sz(i)] = t.ielem[sz(lo + i)];
    st.blk.resize(sz(n) * sz(n));
    MATRIX_BLOCK(e, e, m, st.blk, n);
    return st;
  }
  const int c0 = ch.first[sz(c - 1)];
  std::vector<int> off(sz(nch) + 1, 0);
  for (int a = 0; a < nch; ++a) off[sz(a) + 1] = off[sz(a)] + static_cast<int>(state[sz(c0 + a - 1)].act.size());
  const int n = off[sz(nch)];
  st.act.reserve(sz(n));
  for (int a = 0; a < nch; ++a) {
    const auto& s = state[sz(c0 + a - 1)].act;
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
        const auto& cb = state[sz(c0 + b - 1)].blk;
        for (int j = 0; j < nb; ++j)
          for (int i = 0; i < nb; ++i) dst[sz(j) * sz(n) + sz(i)] = cb[sz(j) * sz(nb) + sz(i)];
      } else {
        MATRIX_BLOCK(std::span<const int>(e.data() + off[sz(a)], sz(na)), cols, m,
                     std::span<double>(dst, st.blk.size() - sz(off[sz(b)]) * sz(n) - sz(off[sz(a)])), n);
      }
    }
  }
  for (int a = 0; a < nch; ++a) {
    state[sz(c0 + a - 1)].act = {};
    state[sz(c0 + a - 1)].blk = {};
  }
  return st;
}

// Levels with fewer steps than this are applied by the calling thread alone: waking the team
// would cost more than their work.
constexpr int parallel_steps_min = 64;

double step_bytes(const HierStep& s) {
  return static_cast<double>(s.idx.capacity() * sizeof(int) + s.v.capacity() * sizeof(double) + sizeof(HierStep));
}

}  // namespace

double hier_peps_for(double tol) { return std::clamp(std::sqrt(tol), hier_peps_min, hier_peps_default_max); }

HierStats HIER_BUILD(const ModelView& m, const TreeView& t, const HierParams& p, HierFactor& f) {
  return HIER_BUILD_TUNED(m, t, p, HierTuning{}, f);
}

HierStats HIER_BUILD_TUNED(const ModelView& m, const TreeView& t, const HierParams& p, const HierTuning& tune,
                           HierFactor& f) {
  try {
    f.data = std::make_unique<HierFactor::Data>();
    HierFactor::Data& d = *f.data;
    const int n = m.nelem;
    d.n = n;
    HierStats stats;
    const double eps = p.peps > 0.0 ? p.peps : 1e-4;

    const int top_level = t.nlev;
    const int ncell = top_level + 1 < static_cast<int>(t.ilev.size()) ? t.ilev[sz(top_level) + 1] - 1 : 1;
    const Children ch = children_of(t, ncell);
    double hsum = 0.0;
    for (int e = 1; e <= n; ++e) hsum += element_length(m, e);
    const Context cx{m, t, tune, eps, n > 0 ? hsum / n : 1.0};

    std::vector<char> active(sz(n), 1);
    int nactive = n;
    std::vector<CellState> state(sz(ncell));
    std::vector<int> last_cells;  // cells holding modified self blocks
    double rank_sum = 0.0;
    int ncompressed = 0;
    d.level_start.push_back(0);

    for (int l = top_level; l >= std::max(2, tune.min_level) && nactive > tune.top_max; --l) {
      Level lv{l, {}};
      lv.keys.reserve(sz(nactive));
      const int v = 1 << l;
      const double dx = (t.sq.xmax - t.sq.xmin) / v, dy = (t.sq.ymax - t.sq.ymin) / v;
      for (int q = 0; q < n; ++q) {
        if (!active[sz(q)]) continue;
        const auto e = sz(t.ielem[sz(q)] - 1);
        lv.keys.emplace_back(bucket_key(bucket_coord(m.xym[2 * e], t.sq.xmin, dx, v),
                                        bucket_coord(m.xym[2 * e + 1], t.sq.ymin, dy, v), l),
                             q);
      }
      std::sort(lv.keys.begin(), lv.keys.end());

      const int c0 = level_first(t, l), c1 = level_end(t, l);
      std::vector<HierStep> steps(sz(c1 - c0));
      std::vector<std::string> fail(sz(c1 - c0));
      std::vector<char> oom(sz(c1 - c0), 0);
#pragma omp parallel for schedule(dynamic, 1)
      for (int c = c0; c < c1; ++c) {
        try {
          CellState st = gather_cell(m, t, ch, c, state);
          eliminate_cell(cx, lv, c, st, steps[sz(c - c0)]);
          state[sz(c - 1)] = std::move(st);
        } catch (const RunError& e) {
          fail[sz(c - c0)] = e.message();
        } catch (const std::bad_alloc&) {
          oom[sz(c - c0)] = 1;
        }
      }
      for (int i = 0; i < c1 - c0; ++i) {
        if (oom[sz(i)]) throw std::bad_alloc();
        if (!fail[sz(i)].empty()) throw RunError(fail[sz(i)]);
      }
      last_cells.clear();
      double level_in = 0.0, level_kept = 0.0;
      int level_cells = 0;
      for (int c = c0; c < c1; ++c) {
        HierStep& s = steps[sz(c - c0)];
        level_in += s.k + s.nr;
        level_kept += s.k;
        level_cells += s.k + s.nr > 0 ? 1 : 0;
        last_cells.push_back(c);
        if (s.nr == 0) continue;
        for (int i = 0; i < s.nr; ++i) active[sz(s.r()[i])] = 0;
        nactive -= s.nr;
        rank_sum += s.k;
        ++ncompressed;
        stats.rank_max = std::max(stats.rank_max, s.k);
        d.bytes += step_bytes(s);
        d.steps.push_back(std::move(s));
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
      if (d.bytes > tune.max_bytes) throw std::bad_alloc();
    }

    // The top system: original entries among the active positions, the modified self blocks of
    // the cells of the last level eliminated on its diagonal.
    for (int q = 0; q < n; ++q)
      if (active[sz(q)]) d.top.push_back(q);
    const int nt = static_cast<int>(d.top.size());
    std::vector<int> where(sz(n), -1);
    std::vector<int> et(sz(nt));
    for (int i = 0; i < nt; ++i) {
      where[sz(d.top[sz(i)])] = i;
      et[sz(i)] = t.ielem[sz(d.top[sz(i)])];
    }
    // The top block is counted before it is claimed.
    if (d.bytes + 8.0 * nt * nt > tune.max_bytes) throw std::bad_alloc();
    d.top_lu.resize(sz(nt) * sz(nt));
    d.top_piv.resize(sz(nt));
    d.bytes += static_cast<double>(d.top_lu.size() * sizeof(double) + d.top_piv.size() * sizeof(int) +
                                   d.top.size() * sizeof(int));
    {
      const int chunk = 64;
      const int nchunk = (nt + chunk - 1) / chunk;
#pragma omp parallel for schedule(dynamic, 1)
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
        const int tj = where[sz(st.act[sz(j)])];
        for (int i = 0; i < k; ++i) d.top_lu[sz(tj) * sz(nt) + sz(where[sz(st.act[sz(i)])])] = st.blk[sz(j) * sz(k) + sz(i)];
      }
    }
    state = {};
    if (nt > 0 && dk::getrf_parallel(nt, d.top_lu, nt, d.top_piv) != 0) throw RunError("  hier error, singular top block");

    stats.top = nt;
    stats.rank_mean = ncompressed > 0 ? rank_sum / ncompressed : 0.0;
    stats.mbytes = d.bytes / 1e6;
    return stats;
  } catch (const std::bad_alloc&) {
    f.data.reset();
    throw RunError("  hier error, not enough memory for the factorization");
  }
}

// Applies op(step, z_S, z_R) to every stored step of level block b, each on its own copies of
// z at the step's skeleton S and redundant positions R, written back afterwards. The steps of
// one block touch disjoint positions, so they run in parallel when there are enough of them;
// each thread's copies live in its share of one scratch array obtained before the parallel
// region (an allocation that fails there ends the run with one line, not inside the threads).
template <class Op>
void for_each_step(const HierFactor::Data& d, int b, std::span<double> z, Op&& op) {
  const int q0 = d.level_start[sz(b)], q1 = d.level_start[sz(b) + 1];
  int width = 0;
  for (int q = q0; q < q1; ++q) width = std::max(width, d.steps[sz(q)].k + d.steps[sz(q)].nr);
  const bool parallel = q1 - q0 >= parallel_steps_min;
  const int nthreads = parallel ? omp_get_max_threads() : 1;
  std::vector<double> scratch(sz(nthreads) * sz(width));
#pragma omp parallel if (parallel)
  {
    const std::span<double> mine = std::span<double>(scratch).subspan(sz(omp_get_thread_num()) * sz(width), sz(width));
#pragma omp for schedule(dynamic, 16)
    for (int q = q0; q < q1; ++q) {
      const HierStep& s = d.steps[sz(q)];
      const std::span<double> zs = mine.first(sz(s.k)), zr = mine.subspan(sz(s.k), sz(s.nr));
      for (int i = 0; i < s.k; ++i) zs[sz(i)] = z[sz(s.s()[i])];
      for (int i = 0; i < s.nr; ++i) zr[sz(i)] = z[sz(s.r()[i])];
      op(s, zs, zr);
      for (int i = 0; i < s.k; ++i) z[sz(s.s()[i])] = zs[sz(i)];
      for (int i = 0; i < s.nr; ++i) z[sz(s.r()[i])] = zr[sz(i)];
    }
  }
}

void HIER_SOLVE(const HierFactor& f, std::span<const double> r, std::span<double> z) {
  if (!f.data) throw RunError("  hier error, the factorization was not built");
  const HierFactor::Data& d = *f.data;
  const int n = d.n;
  std::copy(r.begin(), r.begin() + n, z.begin());
  const int nb = static_cast<int>(d.level_start.size()) - 1;

  // Forward: z_R -= T' z_S; z_R <- Brr^-1 z_R; z_S -= Bsr z_R.
  for (int b = 0; b < nb; ++b)
    for_each_step(d, b, z, [](const HierStep& s, std::span<double> zs, std::span<double> zr) {
      const size_t kt = sz(s.k) * sz(s.nr);
      dk::gemv('T', s.k, s.nr, -1.0, std::span<const double>(s.t(), kt), s.k, zs, 1.0, zr);
      dk::getrs(s.nr, 1, std::span<const double>(s.lu(), sz(s.nr) * sz(s.nr)), s.nr,
                std::span<const int>(s.piv(), sz(s.nr)), zr, s.nr);
      dk::gemv('N', s.k, s.nr, -1.0, std::span<const double>(s.bsr(), kt), s.k, zr, 1.0, zs);
    });

  const int nt = static_cast<int>(d.top.size());
  if (nt > 0) {
    std::vector<double> zt(sz(nt));
    for (int i = 0; i < nt; ++i) zt[sz(i)] = z[sz(d.top[sz(i)])];
    dk::getrs(nt, 1, d.top_lu, nt, d.top_piv, zt, nt);
    for (int i = 0; i < nt; ++i) z[sz(d.top[sz(i)])] = zt[sz(i)];
  }

  // Backward: z_R -= Y z_S; z_S -= T z_R.
  for (int b = nb - 1; b >= 0; --b)
    for_each_step(d, b, z, [](const HierStep& s, std::span<double> zs, std::span<double> zr) {
      const size_t kt = sz(s.k) * sz(s.nr);
      dk::gemv('N', s.nr, s.k, -1.0, std::span<const double>(s.y(), kt), s.nr, zs, 1.0, zr);
      dk::gemv('N', s.k, s.nr, -1.0, std::span<const double>(s.t(), kt), s.k, zr, 1.0, zs);
    });
}

}  // namespace planebem
