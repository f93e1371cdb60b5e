// Multipole moments: the elements of each leaf about its centre, then every cell's moments
// shifted to its parent's centre, deepest level first.
#include <complex>
#include <cstddef>

#include "fmm.hpp"
#include "kernel.hpp"

namespace planebem {

namespace {

// First cell c of lo .. end - 1 with iparent(c) >= p; a level's parents never decrease.
int first_child(const TreeView& t, int lo, int end, int p) {
  int n = end - lo;
  while (n > 0) {
    const int half = n / 2;
    if (t.iparent[at1(lo + half)] < p) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  return lo;
}

}  // namespace

// ELEMENT_MOMENTS: for each element e of the cell, with z1, z2 its nodes relative to the centre
// (xc, yc), L = |z2 - z1|, tb = conj(z2 - z1) / L and J_k = tb (z2^(k+1) - z1^(k+1)) / (k+1)!,
//   col(0) -= q J_0,   col(k) += (u n) J_(k-1) - q J_k  (k = 1..nexp),
// where (u, q) = (0, a) for type 1 and (a, 0) for type 2, and n is the unit normal as a complex
// number. An element of any other type adds nothing. col: (0..nexp); cell_elems, a_cell: the
// cell's ncnt element numbers and their entries of the input vector.
void ELEMENT_MOMENTS(std::span<cplx> col, const ModelView& m, std::span<const int> cell_elems, int nexp,
                     double xc, double yc, std::span<const double> a_cell) {
  for (std::size_t p = 0; p < cell_elems.size(); ++p) {
    const int e = cell_elems[p];
    const double type = m.bc[2 * at1(e)];
    if (type != 1.0 && type != 2.0) continue;
    const std::size_t n1 = at1(m.lnod[2 * at1(e)]);
    const std::size_t n2 = at1(m.lnod[2 * at1(e) + 1]);
    const cplx z1(m.xyn[2 * n1] - xc, m.xyn[2 * n1 + 1] - yc);
    const cplx z2(m.xyn[2 * n2] - xc, m.xyn[2 * n2 + 1] - yc);
    const double len = std::abs(z2 - z1);
    const cplx tb = std::conj(z2 - z1) / len;
    cplx w1 = tb * z1;
    cplx w2 = tb * z2;
    cplx jk = w2 - w1;
    if (type == 1.0) {
      const double q = a_cell[p];
      col[0] -= q * jk;
      for (int k = 1; k <= nexp; ++k) {
        w1 = w1 * z1 / static_cast<double>(k + 1);
        w2 = w2 * z2 / static_cast<double>(k + 1);
        jk = w2 - w1;
        col[static_cast<std::size_t>(k)] -= q * jk;
      }
    } else {
      const cplx un = a_cell[p] * cplx(m.vnorm[2 * at1(e)], m.vnorm[2 * at1(e) + 1]);
      for (int k = 1; k <= nexp; ++k) {
        col[static_cast<std::size_t>(k)] += un * jk;
        w1 = w1 * z1 / static_cast<double>(k + 1);
        w2 = w2 * z2 / static_cast<double>(k + 1);
        jk = w2 - w1;
      }
    }
  }
}

// UPWARD_PASS: cmom(0..nexp, j) for every cell j of level 2 and deeper, the moments of all of
// j's elements about j's centre (ELEMENT_MOMENTS for the leaves, M2M_ADD from the children for
// the others); levels 0 and 1 keep zero moments. a: (nelem) in tree order; cmom: one column of
// nexp + 1 per cell, overwritten for cells 1 .. ncell.
//
// Level l is finished before level l - 1 starts. Within a level the leaves' element moments
// run in parallel (each writes its own column), and each parent gathers its children in
// increasing cell number, so every column receives its terms in one fixed order.
void UPWARD_PASS(std::span<const double> a, const ModelView& m, const TreeView& t, std::span<cplx> cmom,
                 int nexp) {
  const auto ncol = static_cast<std::size_t>(nexp) + 1;
  const auto ncell = static_cast<std::size_t>(cell_count(t));
  for (std::size_t i = 0; i < ncol * ncell; ++i) cmom[i] = 0.0;
  if (t.nlev < 2) return;

  const auto column = [&](int c) { return cmom.subspan(at1(c) * ncol, ncol); };
  const auto leaf_moments = [&](int c, const CellPos& p) {
    const auto first = at1(t.ifirst[at1(c)]);
    const auto n = static_cast<std::size_t>(t.ncnt[at1(c)]);
    ELEMENT_MOMENTS(column(c), m, t.ielem.subspan(first, n), nexp, p.xc, p.yc, a.subspan(first, n));
  };

  for (int l = t.nlev; l >= 3; --l) {
    const int pfirst = t.ilev[static_cast<std::size_t>(l) - 1];
    const int pend = t.ilev[static_cast<std::size_t>(l)];
    const int cend = t.ilev[static_cast<std::size_t>(l) + 1];
#pragma omp parallel for schedule(dynamic, 4)
    for (int pc = pfirst; pc < pend; ++pc) {
      for (int c = first_child(t, pend, cend, pc); c < cend && t.iparent[at1(c)] == pc; ++c) {
        const CellPos p = CELL_CENTRE(t.icode[at1(c)], l, t.sq);
        if (IS_LEAF(t, c, l)) leaf_moments(c, p);
        const cplx z0(p.xc - t.sq.xmin - (2 * (p.ix / 2) + 1) * p.dx, p.yc - t.sq.ymin - (2 * (p.iy / 2) + 1) * p.dy);
        M2M_ADD(column(c), column(pc), z0, nexp);
      }
    }
  }

  const int first = t.ilev[2];
  const int end = t.ilev[3];
#pragma omp parallel for schedule(dynamic, 1)
  for (int c = first; c < end; ++c)
    if (IS_LEAF(t, c, 2)) leaf_moments(c, CELL_CENTRE(t.icode[at1(c)], 2, t.sq));
}

}  // namespace planebem
