// Expansion kernels of the fast multipole product: the three translations and the evaluation
// of local expansions. Only mathematics: the cells they serve come from tree/tree.hpp.
//
//   M2M_ADD         moment-to-moment: adds a child's moments, shifted to its parent's centre
//   scale_exponent  the power of two the translations of a level work in
//   M2L_ADD         moment-to-local: adds a far cell's moments to a cell's local coefficients
//   L2L_ADD         local-to-local: adds the parent's local coefficients, shifted to the cell
//   M2L_ADD_LONG, L2L_ADD_LONG  the same by plain recurrences, for orders above fast_order_max
//   local_scale     divides local coefficient m by m! in place (once per leaf)
//   LOCAL_EVAL      Horner evaluation of scaled local coefficients at an offset from the centre
//   local_eval_run  the same at up to eval_chunk points side by side
//
// Every *_ADD routine adds to its output and never clears it. Moment columns hold orders
// 0..nexp, local columns orders 0..nloc, both without the factor 1/(2 pi), and each in the
// units of its cell's level: with rho = 2^e, e = scale_exponent of the level, a column holds
// mom(n) / rho^n and loc(m) rho^m. So no stored coefficient grows or shrinks with the size of
// the model or with the order, and moving between levels multiplies by exact powers of two.
// Each routine takes the exponents of the levels it reads and writes (0, a unit of 1, being
// the plain coefficients). Powers and factorials come from running products and binomial
// weights from running sums; scratch lives on the stack, nothing is allocated and nothing is
// shared. The complex products of the translation loops are written out on real and imaginary
// parts, so that the loops carry no branches for infinities and NaNs.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <span>

#include "base/workspace.hpp"

namespace planebem {

// M2M_ADD: parent(t) += sum_{k=0..t} z0^(t-k)/(t-k)! * child(k), t = 0..nexp, where z0 is the
// child's centre minus the parent's. child, parent: (0..nexp), each in the units of its level
// (child(k) rc^-k, parent(t) rp^-t with rc = 2^ec, rp = 2^ep): in those units the sum reads
//   parent(t) += sum_k (z0 / rp)^(t-k) / (t-k)! * child(k) (rc / rp)^k.
inline void M2M_ADD(std::span<const cplx> child, std::span<cplx> parent, cplx z0, int nexp, int ec,
                    int ep) {
  double* pp = reinterpret_cast<double*>(parent.data());
  const double* cp = reinterpret_cast<const double*>(child.data());
  const double s = std::ldexp(1.0, ec - ep);
  const cplx w = z0 * std::ldexp(1.0, -ep);
  cplx f = 1.0;
  for (int m = 0; m <= nexp; ++m) {
    const double fr = f.real(), fi = f.imag();
    double sk = 1.0;
    for (int k = 0; k <= nexp - m; ++k) {
      const auto t2 = 2 * static_cast<std::size_t>(k + m);
      const auto k2 = 2 * static_cast<std::size_t>(k);
      const double cr = cp[k2] * sk, ci = cp[k2 + 1] * sk;
      pp[t2] += fr * cr - fi * ci;
      pp[t2 + 1] += fr * ci + fi * cr;
      sk *= s;
    }
    f = f * w / static_cast<double>(m + 1);
  }
}

// Orders up to which the translations work on the stack (64 coefficients); longer expansions
// take the slower recurrences of M2L_ADD_LONG and L2L_ADD_LONG.
inline constexpr int fast_order_max = 63;

// scale_exponent: the exponent e of the power of two 2^e nearest below the smaller side of a
// level's cells (0 when the side is not a positive finite number). The level's moments and
// local coefficients are stored, and its translations work, in units of 2^e, so that the
// powers and factorials they form stay near 1 whatever the size of the model; scaling by a
// power of two is exact. The sides of consecutive levels differ by a factor of two, so their
// exponents differ by one; the translations between levels take both all the same.
inline int scale_exponent(double dx, double dy) {
  const double d = dx < dy ? dx : dy;
  return d > 0.0 && std::isfinite(d) ? std::ilogb(d) : 0;
}

// M2L_ADD_LONG: M2L_ADD by the recurrence t_k = k! / w^(k+1) = k t_(k-1) / w, w = z0 / rho,
// for any orders: loc(m) += (-1)^m t_(m+n-1) mom(n), both in the units of the level.
inline void M2L_ADD_LONG(std::span<const cplx> mom, std::span<cplx> loc, cplx z0, int nexp, int nloc, int e) {
  loc[0] -= mom[0] * std::log(z0);
  const int kend = nexp + nloc;
  const cplx iz = 1.0 / (z0 * std::ldexp(1.0, -e));
  cplx a = 1.0;
  for (int k = 0; k < kend; ++k) {
    const cplx t = a * iz;
    const int mlo = k + 1 - nexp > 0 ? k + 1 - nexp : 0;
    const int mhi = k + 1 < nloc ? k + 1 : nloc;
    cplx sg = (mlo % 2 == 0) ? t : -t;
    for (int m = mlo; m <= mhi; ++m) {
      loc[static_cast<std::size_t>(m)] += sg * mom[static_cast<std::size_t>(k + 1 - m)];
      sg = -sg;
    }
    a = static_cast<double>(k + 1) * t;
  }
}

// The stack-scratch form of M2L_ADD for orders up to fast_order_max (the clamp only states
// that bound where the compiler can see it).
inline void m2l_fast(std::span<const cplx> mom, std::span<cplx> loc, cplx z0, int nexp, int nloc, int e) {
  nexp = nexp < fast_order_max ? nexp : fast_order_max;
  nloc = nloc < fast_order_max ? nloc : fast_order_max;
  loc[0] -= mom[0] * std::log(z0);
  const double irho = std::ldexp(1.0, -e);
  const cplx u = 1.0 / (z0 * irho);
  const double ur = u.real(), ui = u.imag();

  // a_n for n = 1 .. nexp, from r_n = (n - 1)! u^n and the scaled moments.
  double ar[fast_order_max + 1], ai[fast_order_max + 1];
  {
    double rr = ur, ri = ui;
    for (int n = 1; n <= nexp; ++n) {
      const cplx mn = mom[static_cast<std::size_t>(n)];
      const double mr = mn.real(), mi = mn.imag();
      ar[n] = rr * mr - ri * mi;
      ai[n] = rr * mi + ri * mr;
      const double tr = (rr * ur - ri * ui) * n;
      ri = (rr * ui + ri * ur) * n;
      rr = tr;
    }
  }

  // S(x) = y (a_1 + y (a_2 + ... y a_nexp)), truncated after x^nloc. Four steps of Horner's
  // rule share one sweep over m, so that the four running sums follow each other one
  // coefficient apart instead of one sweep apart.
  double pr[fast_order_max + 1] = {}, pi[fast_order_max + 1] = {};
  int n = nexp;
  for (; n % 4 != 0; --n) {
    pr[0] += ar[n];
    pi[0] += ai[n];
    for (int m = 1; m <= nloc; ++m) {
      pr[m] += pr[m - 1];
      pi[m] += pi[m - 1];
    }
  }
  for (; n >= 4; n -= 4) {
    double ar1 = pr[0] + ar[n], ai1 = pi[0] + ai[n];
    double ar2 = ar1 + ar[n - 1], ai2 = ai1 + ai[n - 1];
    double ar3 = ar2 + ar[n - 2], ai3 = ai2 + ai[n - 2];
    double ar4 = ar3 + ar[n - 3], ai4 = ai3 + ai[n - 3];
    pr[0] = ar4;
    pi[0] = ai4;
    for (int m = 1; m <= nloc; ++m) {
      ar1 += pr[m];
      ai1 += pi[m];
      ar2 += ar1;
      ai2 += ai1;
      ar3 += ar2;
      ai3 += ai2;
      ar4 += ar3;
      ai4 += ai3;
      pr[m] = ar4;
      pi[m] = ai4;
    }
  }

  // loc(m) += w_m S_m + v_m mom(0), w_m = (-1)^m m! u^m, v_m = (-1)^m (m - 1)! u^m.
  const double m0r = mom[0].real(), m0i = mom[0].imag();
  double* lp = reinterpret_cast<double*>(loc.data());
  lp[0] += pr[0];
  lp[1] += pi[0];
  double wr = 1.0, wi = 0.0;
  for (int m = 1; m <= nloc; ++m) {
    const double vr = -(wr * ur - wi * ui);
    const double vi = -(wr * ui + wi * ur);
    wr = vr * m;
    wi = vi * m;
    const double cr = wr * pr[m] - wi * pi[m] + vr * m0r - vi * m0i;
    const double ci = wr * pi[m] + wi * pr[m] + vr * m0i + vi * m0r;
    lp[2 * m] += cr;
    lp[2 * m + 1] += ci;
  }
}

// M2L_ADD: with z0 = centre of the target cell minus centre of the source cell,
//   loc(0) -= mom(0) log z0,
//   loc(m) += (-1)^m (m + n - 1)! mom(n) / z0^(m + n) for 0 <= m <= nloc, 0 <= n <= nexp, m + n > 0.
// mom: (0..nexp), loc: (0..nloc), both cells on the level whose unit is rho = 2^e, and both
// held in that unit (mom(n) rho^-n, loc(m) rho^m). With u = rho / z0 the sum over n >= 1 is
// (-1)^m m! u^m S_m with
//   S_m = sum_n C(m + n - 1, n - 1) a_n,  a_n = (n - 1)! u^n mom(n),
// the coefficients of sum_n a_n (1 - x)^-n: Horner's rule in y = 1 / (1 - x), where multiplying
// a truncated series by y is a running sum of its coefficients. So the binomial weights cost
// additions only, over contiguous arrays; the n = 0 terms add (-1)^m (m - 1)! u^m mom(0).
inline void M2L_ADD(std::span<const cplx> mom, std::span<cplx> loc, cplx z0, int nexp, int nloc, int e) {
  if (nexp > fast_order_max || nloc > fast_order_max) {
    M2L_ADD_LONG(mom, loc, z0, nexp, nloc, e);
    return;
  }
  m2l_fast(mom, loc, z0, nexp, nloc, e);
}

// L2L_ADD_LONG: L2L_ADD by the running powers w_k = dt^k / k!, for any order:
// loc(m) += sum_k ploc(m + k) s^(m+k) w_k in the units of the two levels.
inline void L2L_ADD_LONG(std::span<const cplx> ploc, std::span<cplx> loc, cplx d, int nloc, int ep,
                         int ec) {
  const double s = std::ldexp(1.0, ec - ep);
  const cplx dt = d * std::ldexp(1.0, -ec);
  cplx w = 1.0;
  double sk = 1.0;
  for (int k = 0; k <= nloc; ++k) {
    double smk = sk;
    for (int m = 0; m <= nloc - k; ++m) {
      loc[static_cast<std::size_t>(m)] += ploc[static_cast<std::size_t>(m + k)] * (w * smk);
      smk *= s;
    }
    w = w * dt / static_cast<double>(k + 1);
    sk *= s;
  }
}

// L2L_ADD: loc(m) += sum_{k=0..nloc-m} ploc(m + k) d^k / k!, m = 0..nloc, where d is the cell's
// centre minus its parent's. ploc, loc: (0..nloc), each in the units of its level (ploc(j)
// rp^j, loc(m) rc^m with rp = 2^ep, rc = 2^ec). With dt = d / rc and s = rc / rp this is the
// polynomial sum_j b_j t^j, b_j = ploc(j) s^j dt^j / j!, shifted to sum_m b'_m t^m =
// sum_j b_j (t + 1)^j by nloc passes of running sums (binomial weights by additions only), and
// loc(m) += m! / dt^m b'_m.
inline void L2L_ADD(std::span<const cplx> ploc, std::span<cplx> loc, cplx d, int nloc, int ep, int ec) {
  if (nloc > fast_order_max) {
    L2L_ADD_LONG(ploc, loc, d, nloc, ep, ec);
    return;
  }
  const double s = std::ldexp(1.0, ec - ep);
  const cplx dt = d * std::ldexp(1.0, -ec);
  const double dr = dt.real(), di = dt.imag();
  double br[fast_order_max + 1], bi[fast_order_max + 1];
  double fr = 1.0, fi = 0.0, sp = 1.0;
  for (int j = 0; j <= nloc; ++j) {
    const cplx pj = ploc[static_cast<std::size_t>(j)];
    const double pr = pj.real() * sp, pi = pj.imag() * sp;
    br[j] = pr * fr - pi * fi;
    bi[j] = pr * fi + pi * fr;
    const double inv = 1.0 / (j + 1);
    const double tr = (fr * dr - fi * di) * inv;
    fi = (fr * di + fi * dr) * inv;
    fr = tr;
    sp *= s;
  }
  for (int i = 0; i < nloc; ++i)
    for (int j = nloc - 1; j >= i; --j) {
      br[j] += br[j + 1];
      bi[j] += bi[j + 1];
    }
  const cplx id = 1.0 / dt;
  const double idr = id.real(), idi = id.imag();
  double* lp = reinterpret_cast<double*>(loc.data());
  double gr = 1.0, gi = 0.0;
  for (int m = 0; m <= nloc; ++m) {
    if (m > 0) {
      const double tr = (gr * idr - gi * idi) * m;
      gi = (gr * idi + gi * idr) * m;
      gr = tr;
    }
    lp[2 * m] += gr * br[m] - gi * bi[m];
    lp[2 * m + 1] += gr * bi[m] + gi * br[m];
  }
}

// local_scale: loc(k) *= 1/k! for k = 1..nloc (the factor built as f_k = f_(k-1) / k).
inline void local_scale(std::span<cplx> loc, int nloc) {
  double f = 1.0;
  for (int k = 1; k <= nloc; ++k) {
    f = f / k;
    loc[static_cast<std::size_t>(k)] *= f;
  }
}

// LOCAL_EVAL: sum_{k=0..nloc} loc(k) (d / rho)^k by Horner's rule, rho = 2^e (loc already
// scaled by local_scale and held in the units of its level).
inline cplx LOCAL_EVAL(std::span<const cplx> loc, int nloc, cplx d, int e) {
  const cplx dt = d * std::ldexp(1.0, -e);
  cplx v = loc[static_cast<std::size_t>(nloc)];
  for (int k = nloc - 1; k >= 0; --k) v = v * dt + loc[static_cast<std::size_t>(k)];
  return v;
}

// Points local_eval_run evaluates side by side (independent Horner chains).
inline constexpr int eval_chunk = 8;

// local_eval_run: out(j) = Re sum_{k=0..nloc} loc(k) ((dx(j) + i dy(j)) / rho)^k for
// j < n <= eval_chunk, rho = 2^e, the same Horner's rule as LOCAL_EVAL on n points at once.
// dx, dy, out: (eval_chunk).
inline void local_eval_run(std::span<const cplx> loc, int nloc, const double* dx, const double* dy, int n,
                           double* out, int e) {
  const double irho = std::ldexp(1.0, -e);
  double er[eval_chunk], ei[eval_chunk], tx[eval_chunk], ty[eval_chunk];
  const cplx top = loc[static_cast<std::size_t>(nloc)];
  for (int j = 0; j < eval_chunk; ++j) {
    er[j] = top.real();
    ei[j] = top.imag();
    tx[j] = dx[j] * irho;
    ty[j] = dy[j] * irho;
  }
  for (int k = nloc - 1; k >= 0; --k) {
    const double lr = loc[static_cast<std::size_t>(k)].real(), li = loc[static_cast<std::size_t>(k)].imag();
    for (int j = 0; j < eval_chunk; ++j) {
      const double tr = er[j] * tx[j] - ei[j] * ty[j] + lr;
      ei[j] = er[j] * ty[j] + ei[j] * tx[j] + li;
      er[j] = tr;
    }
  }
  for (int j = 0; j < n; ++j) out[j] = er[j];
}

}  // namespace planebem
