// Expansion kernels of the fast multipole product: cell geometry and the three translations.
//
//   morton          interleaved code of a (column, row) pair, the column in the low bit
//   CELL_CENTRE     column, row and centre of a cell of a given level
//   cell_count      number of cells of the tree
//   IS_LEAF         the leaf rule on level 2 and deeper
//   M2M_ADD         moment-to-moment: adds a child's moments, shifted to its parent's centre
//   M2L_ADD         moment-to-local: adds a far cell's moments to a cell's local coefficients
//   M2L_EXPONENT    the power of two M2L_ADD works in on a level (0: none needed)
//   L2L_ADD         local-to-local: adds the parent's local coefficients, shifted to the cell
//   LOCAL_SCALE     divides local coefficient m by m! in place (once per leaf)
//   LOCAL_EVAL      Horner evaluation of scaled local coefficients at an offset from the centre
//
// Every *_ADD routine adds to its output and never clears it. Moment columns hold orders
// 0..nexp, local columns orders 0..nloc, both without the factor 1/(2 pi). Powers and
// factorials come from running products; nothing is allocated and nothing is shared. The
// complex products of the translation loops are written out on real and imaginary parts, so
// that the loops carry no branches for infinities and NaNs.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

#include "model.hpp"
#include "workspace.hpp"

namespace planebem {

// Entry i (1-based) of a table held in a 0-based span.
inline std::size_t at1(int i) { return static_cast<std::size_t>(i - 1); }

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

struct CellPos {
  int ix, iy;      // 0-based column and row on the cell's level
  double dx, dy;   // cell width and height on that level
  double xc, yc;   // centre
};

// CELL_CENTRE: column ix = icode mod 2^l, row iy = icode div 2^l and centre
// (xmin + (ix + 1/2) dx, ymin + (iy + 1/2) dy), dx = (xmax - xmin) / 2^l, dy likewise.
inline CellPos CELL_CENTRE(int icode, int l, const Square& sq) {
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

// Number of cells of the tree, those of levels 0 .. nlev (1, the root, when nothing was divided).
inline int cell_count(const TreeView& t) {
  const auto top = static_cast<std::size_t>(t.nlev) + 1;
  return top < t.ilev.size() ? t.ilev[top] - 1 : 1;
}

// IS_LEAF: a cell c of level l >= 2 is a leaf when it holds at most maxl elements or lies on
// the deepest level.
inline bool IS_LEAF(const TreeView& t, int c, int l) { return t.ncnt[at1(c)] <= t.maxl || l == t.nlev; }

// M2M_ADD: parent(t) += sum_{k=0..t} z0^(t-k)/(t-k)! * child(k), t = 0..nexp, where z0 is the
// child's centre minus the parent's. child, parent: (0..nexp).
inline void M2M_ADD(std::span<const cplx> child, std::span<cplx> parent, cplx z0, int nexp) {
  double* pp = reinterpret_cast<double*>(parent.data());
  const double* cp = reinterpret_cast<const double*>(child.data());
  cplx f = 1.0;
  for (int m = 0; m <= nexp; ++m) {
    const double fr = f.real(), fi = f.imag();
    for (int k = 0; k <= nexp - m; ++k) {
      const auto t2 = 2 * static_cast<std::size_t>(k + m);
      const auto k2 = 2 * static_cast<std::size_t>(k);
      pp[t2] += fr * cp[k2] - fi * cp[k2 + 1];
      pp[t2 + 1] += fr * cp[k2 + 1] + fi * cp[k2];
    }
    f = f * z0 / static_cast<double>(m + 1);
  }
}

// M2L_ADD: with z0 = centre of the target cell minus centre of the source cell,
//   loc(0) -= mom(0) log z0,
//   loc(m) += (-1)^m (m + n - 1)! mom(n) / z0^(m + n) for 0 <= m <= nloc, 0 <= n <= nexp, m + n > 0,
// through t_k = k! / z0^(k+1) = k t_(k-1) / z0 (1 / z0 formed once), the sign alternating
// with m. mom: (0..nexp), loc: (0..nloc). Every loc(m) receives its terms in increasing n.
//
// With e != 0 the same sums are formed in units of rho = 2^e: t_k rho^(k+1), mom(n) rho^-n and
// loc(m) rho^m. On deep levels with many terms t_k alone leaves the range of a double (79! /
// z0^80 overflows once |z0| < 0.005) while the terms themselves do not; scaling by a power of
// two is exact, so the result is the unscaled one up to rounding wherever that one is finite.
inline void M2L_ADD(std::span<const cplx> mom, std::span<cplx> loc, cplx z0, int nexp, int nloc, int e = 0) {
  loc[0] -= mom[0] * std::log(z0);
  const int kend = nexp + nloc;
  const double rho = std::ldexp(1.0, e);
  const double irho = std::ldexp(1.0, -e);
  if (e != 0) {
    double pw = 1.0;
    for (int m = 1; m <= nloc; ++m) {
      pw *= rho;
      loc[static_cast<std::size_t>(m)] *= pw;
    }
  }
  const cplx iz = 1.0 / (z0 * irho);
  const double izr = iz.real(), izi = iz.imag();
  double* lp = reinterpret_cast<double*>(loc.data());
  const double* mp = reinterpret_cast<const double*>(mom.data());
  double ar = 1.0, ai = 0.0;
  for (int k = 0; k < kend; ++k) {
    const double tr = ar * izr - ai * izi;
    const double ti = ar * izi + ai * izr;
    const int mlo = k + 1 - nexp > 0 ? k + 1 - nexp : 0;
    const int mhi = k + 1 < nloc ? k + 1 : nloc;
    double sr = (mlo % 2 == 0) ? tr : -tr;
    double si = (mlo % 2 == 0) ? ti : -ti;
    if (e == 0) {
      for (int m = mlo; m <= mhi; ++m) {
        const auto n2 = 2 * static_cast<std::size_t>(k + 1 - m);
        const auto m2 = 2 * static_cast<std::size_t>(m);
        lp[m2] += sr * mp[n2] - si * mp[n2 + 1];
        lp[m2 + 1] += sr * mp[n2 + 1] + si * mp[n2];
        sr = -sr;
        si = -si;
      }
    } else {
      double sn = std::ldexp(1.0, -e * (k + 1 - mlo));  // rho^-n for n = k + 1 - m
      for (int m = mlo; m <= mhi; ++m) {
        const auto n2 = 2 * static_cast<std::size_t>(k + 1 - m);
        const auto m2 = 2 * static_cast<std::size_t>(m);
        const double xr = mp[n2] * sn, xi = mp[n2 + 1] * sn;
        lp[m2] += sr * xr - si * xi;
        lp[m2 + 1] += sr * xi + si * xr;
        sr = -sr;
        si = -si;
        sn *= rho;
      }
    }
    ar = (k + 1) * tr;
    ai = (k + 1) * ti;
  }
  if (e != 0) {
    double pw = 1.0;
    for (int m = 1; m <= nloc; ++m) {
      pw *= irho;
      loc[static_cast<std::size_t>(m)] *= pw;
    }
  }
}

// M2L_EXPONENT: 0 when t_k = k! / d^(k+1), k < nexp + nloc, stays well inside the range of a
// double for every distance d between dmin and dmax of a level's translations; otherwise the
// exponent e of a power of two near dmin, for M2L_ADD's scaled form.
inline int M2L_EXPONENT(double dmin, double dmax, int nexp, int nloc) {
  constexpr double lim = 600.0;  // |ln t_k| allowed: e^600 = 4e260, room for the moments
  const int kend = nexp + nloc;
  for (double d : {dmin, dmax}) {
    const double ld = std::log(d);
    double lt = -ld;
    for (int k = 0; k < kend; ++k) {
      if (lt > lim || lt < -lim) return std::ilogb(dmin) == 0 ? 1 : std::ilogb(dmin);
      lt += std::log(static_cast<double>(k + 1)) - ld;
    }
  }
  return 0;
}

// L2L_ADD: loc(m) += sum_{k=0..nloc-m} ploc(m + k) d^k / k!, m = 0..nloc, where d is the cell's
// centre minus its parent's. ploc, loc: (0..nloc), unscaled.
inline void L2L_ADD(std::span<const cplx> ploc, std::span<cplx> loc, cplx d, int nloc) {
  double* lp = reinterpret_cast<double*>(loc.data());
  const double* pp = reinterpret_cast<const double*>(ploc.data());
  cplx w = 1.0;
  for (int k = 0; k <= nloc; ++k) {
    const double wr = w.real(), wi = w.imag();
    for (int m = 0; m <= nloc - k; ++m) {
      const auto m2 = 2 * static_cast<std::size_t>(m);
      const auto p2 = 2 * static_cast<std::size_t>(m + k);
      lp[m2] += pp[p2] * wr - pp[p2 + 1] * wi;
      lp[m2 + 1] += pp[p2] * wi + pp[p2 + 1] * wr;
    }
    w = w * d / static_cast<double>(k + 1);
  }
}

// LOCAL_SCALE: loc(k) *= 1/k! for k = 1..nloc (the factor built as f_k = f_(k-1) / k).
inline void LOCAL_SCALE(std::span<cplx> loc, int nloc) {
  double f = 1.0;
  for (int k = 1; k <= nloc; ++k) {
    f = f / k;
    loc[static_cast<std::size_t>(k)] *= f;
  }
}

// LOCAL_EVAL: sum_{k=0..nloc} loc(k) d^k by Horner's rule (loc already scaled).
inline cplx LOCAL_EVAL(std::span<const cplx> loc, int nloc, cplx d) {
  cplx e = loc[static_cast<std::size_t>(nloc)];
  for (int k = nloc - 1; k >= 0; --k) e = e * d + loc[static_cast<std::size_t>(k)];
  return e;
}

}  // namespace planebem
