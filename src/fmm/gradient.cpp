// The gradient of the solution: at the field points, by exact summation or through the tree and
// the product's expansions, and along the boundary from the boundary solution.
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "base/lines.hpp"
#include "fmm/fmm.hpp"
#include "fmm/kernel.hpp"
#include "fmm/near.hpp"
#include "fmm/on_element.hpp"
#include "fmm/passes.hpp"
#include "tree/tree.hpp"

namespace planebem {

namespace {

constexpr double inv2pi = 1.0 / twopi;

// Field points per share of the direct sum's parallel loop.
constexpr int grad_block = 64;

// Fewer point-element pairs than this are summed on the calling thread.
constexpr double grad_parallel_min_pairs = 2e5;

// Adds q grad g + u grad f of element s at (x0, y0) to (gx, gy), without the factor 1/(2 pi)
// (fmm.hpp gives the closed forms). Every difference that an element far from the point would
// make of two nearly equal terms is formed from the element vector e = z2 - z1 instead:
// r2^2 - r1^2 = D = e . (z1 + z2), so ln(r2 / r1) = log1p(D / r1^2) / 2; Im(z2 conj z1) =
// z1 x e (the cross product a1 ey - b1 ex); z2 / r2^2 - z1 / r1^2 = (e r1^2 - z1 D) / (r1^2 r2^2). So each
// term keeps its relative accuracy however far the element is.
inline void add_element_gradient(const NearSource& s, double q, double u, double x0, double y0, double& gx,
                                 double& gy) {
  const double a1 = s.x1 - x0, b1 = s.y1 - y0;
  const double a2 = s.x2 - x0, b2 = s.y2 - y0;
  const double ex = s.x2 - s.x1, ey = s.y2 - s.y1;
  const double r1s = a1 * a1 + b1 * b1, r2s = a2 * a2 + b2 * b2;
  const double d = ex * (a1 + a2) + ey * (b1 + b2);
  const double lr = 0.5 * std::log1p(d / r1s);
  const double alpha = std::atan2(a1 * ey - b1 * ex, a1 * a2 + b1 * b2);
  const double tx = -s.ny, ty = s.nx;
  const double den = 1.0 / (r1s * r2s);
  const double wx = (ex * r1s - a1 * d) * den, wy = (ey * r1s - b1 * d) * den;
  gx += q * (tx * lr + ty * alpha) + u * wy;
  gy += q * (ty * lr - tx * alpha) - u * wx;
}

// The first point on an element and the first other non-finite gradient from the minima over
// the shares (nfield + 1: none).
FieldStatus status_of(int nfield, int first_on, int first_bad) {
  FieldStatus st;
  if (first_on <= nfield) st.on_boundary = first_on;
  if (first_bad <= nfield) st.nonfinite = first_bad;
  return st;
}

// The tree and the expansions as the evaluation at one point reads them: the solved values'
// roles, every level's unit and side, and the cells' expansions.
class PointGradient {
 public:
  PointGradient(const ModelView& m, const TreeView& t, const Expansions& ex, std::span<const double> solution)
      : m_(m), t_(t), ex_(ex), sol_(solution) {
    w_ = t.sq.xmax - t.sq.xmin;
    h_ = t.sq.ymax - t.sq.ymin;
    for (int l = 0; l <= t.nlev && l <= level_max; ++l)
      scale_[static_cast<std::size_t>(l)] = scale_exponent(w_ / (1 << l), h_ / (1 << l));
  }

  // The deepest existing cell holding (x0, y0) and its level: a leaf, or a cell whose quadrant
  // holding the point is empty; level -1 outside the square, below 2 in an empty quadrant of the
  // root or of a level-1 cell (no local expansion then).
  void locate(double x0, double y0, int& c, int& lc) const {
    const double fx = (x0 - t_.sq.xmin) / w_, fy = (y0 - t_.sq.ymin) / h_;
    c = 1;
    lc = 0;
    if (!(fx >= 0.0 && fx < 1.0 && fy >= 0.0 && fy < 1.0)) {
      lc = -1;
      return;
    }
    for (int l = 1; l <= t_.nlev; ++l) {
      const std::uint32_t key = morton(column(fx, l), column(fy, l));
      const int found = lower_cell(t_, l, t_.level_first(l), t_.level_end(l), key);
      if (found >= t_.level_end(l) || cell_morton(t_, found, l) != key) return;
      c = found;
      lc = l;
      if (is_leaf(t_, c, l)) return;
    }
  }

  // grad (without 1/(2 pi)) at (x0, y0), whose cell c of level lc locate found; on is set when
  // the point lies on an element taken exactly.
  void evaluate(double x0, double y0, int c, int lc, double& gx, double& gy, bool& on) const {
    gx = gy = 0.0;
    on = false;
    const double fx = (x0 - t_.sq.xmin) / w_, fy = (y0 - t_.sq.ymin) / h_;
    if (lc < 2) {
      for (int c2 = t_.level_first(2); c2 < t_.level_end(2); ++c2) take_cell(c2, 2, fx, fy, x0, y0, gx, gy, on);
      return;
    }
    add_local(c, lc, x0, y0, gx, gy);
    std::array<int, level_max + 1> anc{};
    for (int l = lc, a = c; l >= 2; --l, a = t_.parent(a)) anc[static_cast<std::size_t>(l)] = a;
    for (int l = 2; l < lc; ++l)
      for_each_candidate(t_, l, anc[static_cast<std::size_t>(l)], [&](int c2, bool neighbour) {
        if (neighbour && is_leaf(t_, c2, l)) add_elements(c2, x0, y0, gx, gy, on);
      });
    for_each_candidate(t_, lc, c, [&](int c2, bool neighbour) {
      if (neighbour) take_cell(c2, lc, fx, fy, x0, y0, gx, gy, on);
    });
  }

 private:
  // The column (or row) of fraction f of the square on level l, kept within two cells of the
  // square's edges (enough for the neighbour test).
  static int column(double f, int l) {
    const double v = std::floor(std::ldexp(f, l));
    const double hi = static_cast<double>(1 << l) + 1.0;
    return static_cast<int>(std::clamp(v, -2.0, hi));
  }

  // -F'(P) of the local expansion of cell c on level l (F' = (1/rho) sum_m L_m dt^(m-1)/(m-1)!,
  // dt = (P - z(c)) / rho), as the gradient (Re, -Im) of the potential's sign.
  void add_local(int c, int l, double x0, double y0, double& gx, double& gy) const {
    const int nloc = ex_.nloc();
    if (nloc < 1) return;
    const std::span<const cplx> loc = ex_.locals(c);
    const CellPos p = cell_centre(t_, c, l);
    const int e = scale_[static_cast<std::size_t>(l)];
    const cplx dt = cplx(x0 - p.xc, y0 - p.yc) * std::ldexp(1.0, -e);
    cplx v = loc[static_cast<std::size_t>(nloc)];
    for (int k = nloc - 1; k >= 1; --k) v = v * dt / static_cast<double>(k) + loc[static_cast<std::size_t>(k)];
    v *= std::ldexp(1.0, -e);
    gx -= v.real();
    gy += v.imag();
  }

  // -F'(P) of the moments of cell c on level l: F' = -(1/rho) sum_n mom_n n! u^(n+1), u = rho / (P - z(c)).
  void add_moments(int c, int l, double x0, double y0, double& gx, double& gy) const {
    const std::span<const cplx> mom = ex_.moments(c);
    const CellPos p = cell_centre(t_, c, l);
    const int e = scale_[static_cast<std::size_t>(l)];
    const cplx u = 1.0 / (cplx(x0 - p.xc, y0 - p.yc) * std::ldexp(1.0, -e));
    cplx tk = u;
    cplx sum = mom[0] * tk;
    for (int n = 1; n <= ex_.nexp(); ++n) {
      tk = tk * u * static_cast<double>(n);
      sum += mom[static_cast<std::size_t>(n)] * tk;
    }
    sum *= std::ldexp(1.0, -e);
    gx += sum.real();
    gy -= sum.imag();
  }

  void add_elements(int c, double x0, double y0, double& gx, double& gy, bool& on) const {
    for (const int el : t_.elements(c)) {
      const std::size_t e = at1(el);
      double u = 0.0, q = 0.0;
      if (!boundary_values(m_, sol_, e, u, q)) continue;
      const NearSource s = near_source(m_, e);
      add_element_gradient(s, q, u, x0, y0, gx, gy);
      if (point_on_element(s, x0, y0)) on = true;
    }
  }

  // Cell c of level l by the rule of GRADIENT_FIELD, depth first with the children in
  // increasing cell number.
  void take_cell(int c0, int l0, double fx, double fy, double x0, double y0, double& gx, double& gy,
                 bool& on) const {
    std::array<std::array<int, 2>, 4 * (level_max + 2)> stack{};
    int top = 0;
    stack[0] = {c0, l0};
    ++top;
    while (top > 0) {
      --top;
      const int c = stack[static_cast<std::size_t>(top)][0];
      const int l = stack[static_cast<std::size_t>(top)][1];
      const int code = t_.icode[at1(c)];
      const int ix = code & ((1 << l) - 1), iy = code >> l;
      const int px = column(fx, l), py = column(fy, l);
      if (px - ix > 1 || ix - px > 1 || py - iy > 1 || iy - py > 1) {
        add_moments(c, l, x0, y0, gx, gy);
      } else if (is_leaf(t_, c, l)) {
        add_elements(c, x0, y0, gx, gy, on);
      } else {
        // The children (Z-codes 4k .. 4k + 3 one level down), pushed last first so that they
        // are taken in increasing cell number.
        const std::uint32_t k4 = cell_morton(t_, c, l) << 2;
        const int first = lower_cell(t_, l + 1, t_.level_first(l + 1), t_.level_end(l + 1), k4);
        int end = first;
        while (end < t_.level_end(l + 1) && cell_morton(t_, end, l + 1) < k4 + 4) ++end;
        for (int ch = end - 1; ch >= first; --ch) stack[static_cast<std::size_t>(top++)] = {ch, l + 1};
      }
    }
  }

  const ModelView& m_;
  const TreeView& t_;
  const Expansions& ex_;
  std::span<const double> sol_;
  double w_ = 1.0, h_ = 1.0;
  std::array<int, level_max + 1> scale_{};
};

// The moments of the whole boundary solution: the solved values in their roles, then the
// prescribed values with the types exchanged, added column by column.
void solution_moments(const ModelView& m, const TreeView& t, const Expansions& ex, std::span<const double> solution) {
  const auto n = static_cast<std::size_t>(m.nelem);
  std::vector<double> a(n);
  for (std::size_t q = 0; q < n; ++q) a[q] = solution[at1(t.ielem[q])];
  UPWARD_PASS(a, m, t, ex);
  const auto ncoef = static_cast<std::size_t>(cell_count(t)) * static_cast<std::size_t>(ex.nexp() + 1);
  const std::span<cplx> cmom = ex.cmom().first(ncoef);
  std::vector<cplx> solved(cmom.begin(), cmom.end());
  {
    const TypesExchanged exchanged(m.bc, m.nelem);
    for (std::size_t q = 0; q < n; ++q) a[q] = m.bc[2 * at1(t.ielem[q]) + 1];
    UPWARD_PASS(a, m, t, ex);
  }
  for (std::size_t i = 0; i < ncoef; ++i) cmom[i] += solved[i];
}

// The local expansions (the parent's shift and the interaction list, as the product's downward
// pass forms them), level by level, of the cells of level 2 and deeper marked in `need` (cell c
// at need[c - 1]): the cells of the points and their ancestors, so that every parent a marked
// cell shifts from is complete. The others' columns are not touched.
void solution_locals(const ModelView& m, const TreeView& t, const Expansions& ex, std::span<const char> need) {
  const LeafLevels kl;
  const BlockView none{};
  const DownwardSteps steps({}, {}, m, t, ex, none, kl);
#pragma omp parallel if (threads_worth(t))
  for (int l = 2; l <= t.nlev; ++l) {
    const int first = t.level_first(l), end = t.level_end(l);
#pragma omp for schedule(dynamic, 4)
    for (int c = first; c < end; ++c) {
      if (need[at1(c)] == 0) continue;
      steps.shift_local(c, l);
      steps.add_interaction_list(c, l, interactions_of(t, l, c));
    }
  }
}

}  // namespace

// Shares of points run in parallel, each element taken over a share's points in turn: every
// point sums the elements in increasing order, whatever the number of threads.
FieldStatus GRADIENT_DIRECT(int nfield, std::span<const double> xyf, std::span<double> grad, const ModelView& m,
                            std::span<const double> solution) {
  if (nfield < 1) return {};
  const bool parallel = static_cast<double>(nfield) * m.nelem >= grad_parallel_min_pairs;
  const int nblock = (nfield + grad_block - 1) / grad_block;
  int first_on = nfield + 1, first_bad = nfield + 1;
#pragma omp parallel for schedule(dynamic, 1) if (parallel) reduction(min : first_on, first_bad)
  for (int ib = 0; ib < nblock; ++ib) {
    const int j0 = ib * grad_block;
    const int n = std::min(nfield - j0, grad_block);
    const auto nu = static_cast<std::size_t>(n);
    std::array<double, grad_block> x0{}, y0{}, gx{}, gy{};
    std::array<bool, grad_block> on{};
    for (std::size_t j = 0; j < nu; ++j) {
      x0[j] = xyf[2 * (static_cast<std::size_t>(j0) + j)];
      y0[j] = xyf[2 * (static_cast<std::size_t>(j0) + j) + 1];
    }
    const ElementBox pb = points_box(std::span(x0).first(nu), std::span(y0).first(nu));
    for (int ie = 0; ie < m.nelem; ++ie) {
      const auto e = static_cast<std::size_t>(ie);
      double u = 0.0, q = 0.0;
      if (!boundary_values(m, solution, e, u, q)) continue;
      const NearSource s = near_source(m, e);
      for (std::size_t j = 0; j < nu; ++j) add_element_gradient(s, q, u, x0[j], y0[j], gx[j], gy[j]);
      mark_on_element(s, pb, std::span(x0).first(nu), std::span(y0).first(nu), std::span(on).first(nu));
    }
    for (std::size_t j = 0; j < nu; ++j) {
      const std::size_t jj = static_cast<std::size_t>(j0) + j;
      grad[2 * jj] = gx[j] * inv2pi;
      grad[2 * jj + 1] = gy[j] * inv2pi;
      const int num = static_cast<int>(jj) + 1;
      if (on[j]) first_on = std::min(first_on, num);
      if (!on[j] && !(std::isfinite(grad[2 * jj]) && std::isfinite(grad[2 * jj + 1])))
        first_bad = std::min(first_bad, num);
    }
  }
  return status_of(nfield, first_on, first_bad);
}

FieldStatus GRADIENT_FIELD(int nfield, std::span<const double> xyf, std::span<double> grad, const ModelView& m,
                           const TreeView& t, const Expansions& ex, std::span<const double> solution) {
  if (nfield < 1) return {};
  if (t.nlev < 2) return GRADIENT_DIRECT(nfield, xyf, grad, m, solution);
  const PointGradient pg(m, t, ex, solution);
  const bool parallel = threads_worth(t) || nfield >= 1000;
  const auto nf = static_cast<std::size_t>(nfield);
  // Each point's cell and level, then the cells whose local expansions some point reads.
  std::vector<int> cell(nf), level(nf);
#pragma omp parallel for schedule(static) if (parallel)
  for (int j = 0; j < nfield; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    pg.locate(xyf[2 * jj], xyf[2 * jj + 1], cell[jj], level[jj]);
  }
  std::vector<char> need(static_cast<std::size_t>(cell_count(t)), 0);
  for (std::size_t j = 0; j < nf; ++j)
    for (int c = cell[j], l = level[j]; l >= 2 && need[at1(c)] == 0; c = t.parent(c), --l) need[at1(c)] = 1;
  solution_moments(m, t, ex, solution);
  solution_locals(m, t, ex, need);
  int first_on = nfield + 1, first_bad = nfield + 1;
#pragma omp parallel for schedule(dynamic, 16) if (parallel) reduction(min : first_on, first_bad)
  for (int j = 0; j < nfield; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    double gx = 0.0, gy = 0.0;
    bool on = false;
    pg.evaluate(xyf[2 * jj], xyf[2 * jj + 1], cell[jj], level[jj], gx, gy, on);
    grad[2 * jj] = gx * inv2pi;
    grad[2 * jj + 1] = gy * inv2pi;
    if (on) first_on = std::min(first_on, j + 1);
    if (!on && !(std::isfinite(grad[2 * jj]) && std::isfinite(grad[2 * jj + 1]))) first_bad = std::min(first_bad, j + 1);
  }
  return status_of(nfield, first_on, first_bad);
}

namespace {

// The chain neighbours of every element: prev(e) the element ending at e's first node, next(e)
// the one starting at its second node, each 0 unless exactly one element does (1-based).
struct Chains {
  std::vector<int> prev, next;
};

Chains chains_of(const ModelView& m) {
  const auto n = static_cast<std::size_t>(m.nelem);
  // Node numbers are 1 .. nelem; per node the element starting (ending) there, -1 when several.
  std::vector<int> starts(n + 1, 0), ends(n + 1, 0);
  const auto note = [](int& slot, int e) { slot = slot == 0 ? e : -1; };
  for (std::size_t e = 0; e < n; ++e) {
    note(starts[static_cast<std::size_t>(m.lnod[2 * e])], static_cast<int>(e) + 1);
    note(ends[static_cast<std::size_t>(m.lnod[2 * e + 1])], static_cast<int>(e) + 1);
  }
  Chains c{std::vector<int>(n, 0), std::vector<int>(n, 0)};
  for (std::size_t e = 0; e < n; ++e) {
    const int p = ends[static_cast<std::size_t>(m.lnod[2 * e])];
    const int q = starts[static_cast<std::size_t>(m.lnod[2 * e + 1])];
    c.prev[e] = p > 0 && at1(p) != e ? p : 0;
    c.next[e] = q > 0 && at1(q) != e ? q : 0;
  }
  return c;
}

// The derivative at 0 of the quadratic through (0, u0), (s1, u1), (s2, u2), s1, s2, 0 distinct.
double quadratic_slope(double u0, double s1, double u1, double s2, double u2) {
  const double w1 = s2 / (s1 * (s2 - s1));
  const double w2 = -s1 / (s2 * (s2 - s1));
  return w1 * (u1 - u0) + w2 * (u2 - u0);
}

}  // namespace

// Per element its stencil of up to two neighbours on each side, at arc lengths from its midpoint;
// the elements are independent, so the loop runs in parallel without changing a bit.
void BOUNDARY_GRADIENT(const ModelView& m, std::span<const double> solution, std::span<double> grad) {
  BOUNDARY_GRADIENT(m, solution, grad, 0, m.nelem);
}

void BOUNDARY_GRADIENT(const ModelView& m, std::span<const double> solution, std::span<double> grad_part, int first,
                       int end) {
  const Chains ch = chains_of(m);
  const int nelem = end;
  // grad(.., e) of the whole at grad_part(.., e - first).
  const auto at = [&](std::size_t e, int k) -> double& { return grad_part[2 * (e - static_cast<std::size_t>(first)) + static_cast<std::size_t>(k)]; };
  const double cos_corner = std::cos(corner_degrees * 3.14159265358979323846 / 180.0);
  const auto len = [&](std::size_t e) { return near_source(m, e).len; };
  const auto potential = [&](std::size_t e) {
    double u = 0.0, q = 0.0;
    boundary_values(m, solution, e, u, q);
    return u;
  };
  // Whether neighbour f (1-based) of element e (0-based) joins e's stencil, at strictness k: 0
  // the turn at most corner_degrees and the same type, 1 the turn alone, 2 any chain neighbour.
  const auto joins = [&](std::size_t e, int f, int k) {
    if (f == 0) return false;
    const std::size_t g = at1(f);
    const double turn = m.vnorm[2 * e] * m.vnorm[2 * g] + m.vnorm[2 * e + 1] * m.vnorm[2 * g + 1];
    return k == 2 || (turn >= cos_corner && (k == 1 || m.bc[2 * e] == m.bc[2 * g]));
  };
#pragma omp parallel for schedule(static) if (end - first >= 100000)
  for (int ie = first; ie < nelem; ++ie) {
    const auto e = static_cast<std::size_t>(ie);
    double u0 = 0.0, q0 = 0.0;
    if (!boundary_values(m, solution, e, u0, q0)) {
      at(e, 0) = at(e, 1) = 0.0;
      continue;
    }
    // Up to two stencil points per side, arc length and potential, from the strictest rule that
    // finds any.
    double sl[2], ul[2], sr[2], ur[2];
    int nl = 0, nr = 0;
    for (int k = 0; k <= 2 && nl + nr == 0; ++k) {
      for (std::size_t cur = e; nl < 2;) {
        const int f = ch.prev[cur];
        if (!joins(cur, f, k) || at1(f) == e) break;
        const std::size_t g = at1(f);
        sl[nl] = (nl == 0 ? 0.0 : sl[nl - 1]) - 0.5 * (len(cur) + len(g));
        ul[nl++] = potential(g);
        cur = g;
      }
      for (std::size_t cur = e; nr < 2;) {
        const int f = ch.next[cur];
        if (!joins(cur, f, k) || at1(f) == e || (nl > 0 && f == ch.prev[e])) break;
        const std::size_t g = at1(f);
        sr[nr] = (nr == 0 ? 0.0 : sr[nr - 1]) + 0.5 * (len(cur) + len(g));
        ur[nr++] = potential(g);
        cur = g;
      }
    }
    double duds = 0.0;
    if (nl >= 1 && nr >= 1)
      duds = quadratic_slope(u0, sl[0], ul[0], sr[0], ur[0]);
    else if (nr == 2)
      duds = quadratic_slope(u0, sr[0], ur[0], sr[1], ur[1]);
    else if (nl == 2)
      duds = quadratic_slope(u0, sl[0], ul[0], sl[1], ul[1]);
    else if (nr == 1)
      duds = (ur[0] - u0) / sr[0];
    else if (nl == 1)
      duds = (ul[0] - u0) / sl[0];
    const double nx = m.vnorm[2 * e], ny = m.vnorm[2 * e + 1];
    at(e, 0) = q0 * nx - duds * ny;
    at(e, 1) = q0 * ny + duds * nx;
  }
}

void write_gradient_lines(int nfield, std::span<const double> xyf, std::span<const double> grad, std::ostream& plt,
                          const Frame& frame, const Comm* comm) {
  const std::int64_t first = comm != nullptr ? shared_first(*comm, nfield) : 0;
  const LineFormatter line = [&](std::int64_t j, std::string& text) {
    const auto jj = static_cast<std::size_t>(j), g = static_cast<std::size_t>(j - first);
    text += ' ';
    text += fmt_e(xyf[2 * jj] + frame.x0, 18, 8);
    text += fmt_e(xyf[2 * jj + 1] + frame.y0, 18, 8);
    text += fmt_e(grad[2 * g], 18, 8);
    text += fmt_e(grad[2 * g + 1], 18, 8);
  };
  if (comm != nullptr)
    write_lines_shared(*comm, {&plt}, nfield, line);
  else
    write_lines({&plt}, nfield, line);
}

void write_boundary_gradient_lines(int nelem, std::span<const double> grad, std::ostream& plt, const Comm* comm) {
  const std::int64_t first = comm != nullptr ? shared_first(*comm, nelem) : 0;
  const LineFormatter line = [&](std::int64_t e, std::string& text) {
    const auto g = static_cast<std::size_t>(e - first);
    text += ' ';
    append_fmt_i(text, e + 1, 12);
    append_free_real(text, grad[2 * g]);
    append_free_real(text, grad[2 * g + 1]);
  };
  if (comm != nullptr)
    write_lines_shared(*comm, {&plt}, nelem, line);
  else
    write_lines({&plt}, nelem, line);
}

}  // namespace planebem
