// Multipole moments: the elements of each leaf about its centre, then every cell's moments
// shifted to its parent's centre, deepest level first.
#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>

#include "fmm/fmm.hpp"
#include "fmm/kernel.hpp"
#include "fmm/passes.hpp"
#include "tree/tree.hpp"

namespace planebem {

namespace {

// Elements whose moments are formed side by side (one pass of the order loop for all of them).
constexpr int moment_chunk = 16;

// ELEMENT_MOMENTS by the recurrence with a division per order and element, for orders above
// fast_order_max.
void element_moments_long(std::span<cplx> col, const ModelView& m, std::span<const int> cell_elems, int nexp,
                          double xc, double yc, std::span<const double> a_cell, int ue) {
  const double rho = std::ldexp(1.0, ue), irho = std::ldexp(1.0, -ue);
  for (std::size_t p = 0; p < cell_elems.size(); ++p) {
    const int e = cell_elems[p];
    const double type = m.bc[2 * at1(e)];
    if (type != 1.0 && type != 2.0) continue;
    const std::size_t n1 = at1(m.lnod[2 * at1(e)]);
    const std::size_t n2 = at1(m.lnod[2 * at1(e) + 1]);
    const cplx z1((m.xyn[2 * n1] - xc) * irho, (m.xyn[2 * n1 + 1] - yc) * irho);
    const cplx z2((m.xyn[2 * n2] - xc) * irho, (m.xyn[2 * n2 + 1] - yc) * irho);
    const double len = std::abs(z2 - z1);
    const cplx tb = std::conj(z2 - z1) / len;
    cplx w1 = tb * z1;
    cplx w2 = tb * z2;
    cplx jk = w2 - w1;
    const double q = type == 1.0 ? a_cell[p] * rho : 0.0;
    const cplx un = type == 2.0 ? a_cell[p] * cplx(m.vnorm[2 * at1(e)], m.vnorm[2 * at1(e) + 1]) : cplx(0.0);
    col[0] -= q * jk;
    for (int k = 1; k <= nexp; ++k) {
      const cplx jprev = jk;
      w1 = w1 * z1 / static_cast<double>(k + 1);
      w2 = w2 * z2 / static_cast<double>(k + 1);
      jk = w2 - w1;
      col[static_cast<std::size_t>(k)] += un * jprev - q * jk;
    }
  }
}

}  // namespace

// The elements are taken moment_chunk at a time, each order k formed for all of them before
// the next (1/(k+1) once per chunk, the element loops free of divisions), and col(k) receives
// the chunk's terms in element order.
void ELEMENT_MOMENTS(std::span<cplx> col, const ModelView& m, std::span<const int> cell_elems, int nexp,
                     double xc, double yc, std::span<const double> a_cell, int e) {
  if (nexp > fast_order_max) {
    element_moments_long(col, m, cell_elems, nexp, xc, yc, a_cell, e);
    return;
  }
  const double rho = std::ldexp(1.0, e), irho = std::ldexp(1.0, -e);
  double* cp = reinterpret_cast<double*>(col.data());
  const std::size_t ne = cell_elems.size();
  for (std::size_t p0 = 0; p0 < ne; p0 += moment_chunk) {
    const int n = static_cast<int>(std::min<std::size_t>(moment_chunk, ne - p0));
    // Per element: z1, z2, w1 = tb z1 ..., the flux weight q and the potential weight u n.
    double z1r[moment_chunk], z1i[moment_chunk], z2r[moment_chunk], z2i[moment_chunk];
    double w1r[moment_chunk], w1i[moment_chunk], w2r[moment_chunk], w2i[moment_chunk];
    double q[moment_chunk], unr[moment_chunk], uni[moment_chunk];
    double jr[moment_chunk], ji[moment_chunk];
    for (int j = n; j < moment_chunk; ++j)
      z1r[j] = z1i[j] = z2r[j] = z2i[j] = w1r[j] = w1i[j] = w2r[j] = w2i[j] = q[j] = unr[j] = uni[j] = jr[j] =
          ji[j] = 0.0;
    for (int j = 0; j < n; ++j) {
      const std::size_t p = p0 + static_cast<std::size_t>(j);
      const int el = cell_elems[p];
      const double type = m.bc[2 * at1(el)];
      const std::size_t n1 = at1(m.lnod[2 * at1(el)]);
      const std::size_t n2 = at1(m.lnod[2 * at1(el) + 1]);
      z1r[j] = (m.xyn[2 * n1] - xc) * irho;
      z1i[j] = (m.xyn[2 * n1 + 1] - yc) * irho;
      z2r[j] = (m.xyn[2 * n2] - xc) * irho;
      z2i[j] = (m.xyn[2 * n2 + 1] - yc) * irho;
      const double dr = z2r[j] - z1r[j], di = z2i[j] - z1i[j];
      const double il = 1.0 / std::sqrt(dr * dr + di * di);
      const double tr = dr * il, ti = -di * il;
      w1r[j] = tr * z1r[j] - ti * z1i[j];
      w1i[j] = tr * z1i[j] + ti * z1r[j];
      w2r[j] = tr * z2r[j] - ti * z2i[j];
      w2i[j] = tr * z2i[j] + ti * z2r[j];
      q[j] = type == 1.0 ? a_cell[p] * rho : 0.0;
      unr[j] = type == 2.0 ? a_cell[p] * m.vnorm[2 * at1(el)] : 0.0;
      uni[j] = type == 2.0 ? a_cell[p] * m.vnorm[2 * at1(el) + 1] : 0.0;
      jr[j] = w2r[j] - w1r[j];
      ji[j] = w2i[j] - w1i[j];
    }
    for (int j = 0; j < n; ++j) {
      cp[0] -= q[j] * jr[j];
      cp[1] -= q[j] * ji[j];
    }
    for (int k = 1; k <= nexp; ++k) {
      const double r = 1.0 / (k + 1);
      double cr[moment_chunk], ci[moment_chunk];
      for (int j = 0; j < moment_chunk; ++j) {
        // (u n) J_(k-1) with the previous J, then J_k, then - q J_k.
        const double ar = unr[j] * jr[j] - uni[j] * ji[j];
        const double ai = unr[j] * ji[j] + uni[j] * jr[j];
        const double t1r = (w1r[j] * z1r[j] - w1i[j] * z1i[j]) * r;
        const double t1i = (w1r[j] * z1i[j] + w1i[j] * z1r[j]) * r;
        const double t2r = (w2r[j] * z2r[j] - w2i[j] * z2i[j]) * r;
        const double t2i = (w2r[j] * z2i[j] + w2i[j] * z2r[j]) * r;
        w1r[j] = t1r;
        w1i[j] = t1i;
        w2r[j] = t2r;
        w2i[j] = t2i;
        jr[j] = t2r - t1r;
        ji[j] = t2i - t1i;
        cr[j] = ar - q[j] * jr[j];
        ci[j] = ai - q[j] * ji[j];
      }
      double sr = cp[2 * k], si = cp[2 * k + 1];
      for (int j = 0; j < n; ++j) {
        sr += cr[j];
        si += ci[j];
      }
      cp[2 * k] = sr;
      cp[2 * k + 1] = si;
    }
  }
}

void UPWARD_PASS(std::span<const double> a, const ModelView& m, const TreeView& t, const Expansions& ex) {
#pragma omp parallel if (threads_worth(t))
  upward_levels(a, m, t, ex);
}

// From the deepest level up to the split level, whole subtrees run in parallel, each level by
// level from its deepest; above it, level l is finished before level l - 1 starts and the
// parents of one level run in parallel (passes.hpp). A parent clears its own column and gathers
// its children in increasing cell number, after computing the element moments of those that
// are leaves (in their own columns); the leaves of the split level and of level 2 are computed
// where they are met. Every column is cleared before its first term and receives its terms in
// one fixed order; the columns of levels 0 and 1 are only cleared.
void upward_levels(std::span<const double> a, const ModelView& m, const TreeView& t, const Expansions& ex) {
  const int nexp = ex.nexp();
  const auto clear = [&](int c) {
    for (cplx& v : ex.moments(c)) v = 0.0;
  };
  const auto leaf_moments = [&](int c, const CellPos& p) {
    clear(c);
    ELEMENT_MOMENTS(ex.moments(c), m, t.elements(c), nexp, p.xc, p.yc, a.subspan(t.first_position(c), t.count(c)),
                    scale_exponent(p.dx, p.dy));
  };
  // Parent pc of level l - 1 from its children of level l, those in cfirst .. cend - 1; the
  // children that are leaves get their element moments first when `leaves` is set.
  const auto gather = [&](int pc, int l, int cfirst, int cend, bool leaves) {
    clear(pc);
    for (int c = first_child(t, cfirst, cend, pc); c < cend && t.parent(c) == pc; ++c) {
      const CellPos p = cell_centre(t, c, l);
      if (leaves && is_leaf(t, c, l)) leaf_moments(c, p);
      // The child's centre minus the parent's, both as cell_centre gives them, so that the
      // moments are shifted to exactly the centre the parent's own terms are taken about.
      const cplx z0 = cplx(p.xc, p.yc) - parent_centre(t.sq, p);
      M2M_ADD(ex.moments(c), ex.moments(pc), z0, nexp, scale_exponent(p.dx, p.dy),
              scale_exponent((t.sq.xmax - t.sq.xmin) / (1 << (l - 1)), (t.sq.ymax - t.sq.ymin) / (1 << (l - 1))));
    }
  };

  const int top = t.nlev >= 2 ? t.level_first(2) : cell_count(t) + 1;
#pragma omp single nowait
  for (int c = 1; c < top; ++c) clear(c);
  if (t.nlev < 2) return;

  const int ls = split_level(t);
  if (ls <= t.nlev) {
    const int rfirst = t.level_first(ls);
    const int rend = t.level_end(ls);
#pragma omp for schedule(dynamic, 1)
    for (int r = rfirst; r < rend; ++r) {
      // The subtree's ranges, deepest level first: each of its parents gathers its children.
      std::array<int, level_max + 1> lo{}, hi{};
      int deepest = ls;
      for_each_subtree_level(t, r, ls, [&](int l, int c0, int c1) {
        lo[static_cast<std::size_t>(l)] = c0;
        hi[static_cast<std::size_t>(l)] = c1;
        deepest = l;
      });
      for (int l = deepest; l > ls; --l)
        for (int pc = lo[static_cast<std::size_t>(l) - 1]; pc < hi[static_cast<std::size_t>(l) - 1]; ++pc)
          gather(pc, l, lo[static_cast<std::size_t>(l)], hi[static_cast<std::size_t>(l)], true);
      if (is_leaf(t, r, ls)) leaf_moments(r, cell_centre(t, r, ls));
    }
  }

  for (int l = ls <= t.nlev ? ls : t.nlev; l >= 3; --l) {
    const int pfirst = t.level_first(l - 1);
    const int pend = t.level_end(l - 1);
    const int cend = t.level_end(l);
    // Children on the split level are complete already; above it their leaves are computed here.
    const bool leaves = l < ls;
#pragma omp for schedule(dynamic, 4)
    for (int pc = pfirst; pc < pend; ++pc) gather(pc, l, pend, cend, leaves);
  }

  if (ls > 2) {
    const int first = t.level_first(2);
    const int end = t.level_end(2);
#pragma omp for schedule(dynamic, 1)
    for (int c = first; c < end; ++c)
      if (is_leaf(t, c, 2)) leaf_moments(c, cell_centre(t, c, 2));
  }
}

}  // namespace planebem
