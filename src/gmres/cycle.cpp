// One restart cycle of GMRES and its four helpers: orthogonalisation, the Givens QR of the
// Hessenberg matrix, the least-squares solve and the rebuilt residual.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "gmres/gmres_internal.hpp"
#include "base/vector.hpp"

namespace planebem {

namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// v_i (1-based) of the basis.
std::span<const double> basis(std::span<const double> vbas, int n, int i) {
  return vbas.subspan(sz(i - 1) * sz(n), sz(n));
}
std::span<double> basis(std::span<double> vbas, int n, int i) { return vbas.subspan(sz(i - 1) * sz(n), sz(n)); }

// Entry (i, j), 1-based, of a column-major matrix with leading dimension ld.
std::size_t at(int i, int j, int ld) { return sz(j - 1) * sz(ld) + sz(i - 1); }

// v_1 = the cycle's start residual in its frame: the first cycle left-preconditions and weights
// the residual in rvec; a restarted cycle receives it already preconditioned and weighted.
void first_basis_vector(const GmresSolve& s, const GmresWork& w, int nrst, int& nprec) {
  const int n = s.n;
  const auto r = w.rvec.first(sz(n));
  const auto v1 = basis(w.vbas, n, 1);
  if (s.iprec < 0 && nrst == 0) {
    vec::copy(r, w.wvec);
    s.precsolve(n, w.wvec, r, s.pt, s.pwork, s.piwork);
    ++nprec;
  }
  if ((s.iscale == 2 || s.iscale == 3) && nrst == 0) {
    for (int i = 0; i < n; ++i) v1[sz(i)] = r[sz(i)] * s.sclb[sz(i)];
  } else {
    vec::copy(r, v1);
  }
}

// v_{l+1} = S_b M_left^-1 A M_right^-1 S_x^-1 v_l, each factor only where its setting asks for
// it (zcor serves as scratch for the right-preconditioned vector; it is recomputed at the end).
void next_basis_vector(const GmresSolve& s, const GmresWork& w, int l, int& nprec) {
  const int n = s.n;
  const auto vl = basis(w.vbas, n, l);
  const auto vn = basis(w.vbas, n, l + 1);
  if (s.iscale == 1 || s.iscale == 3) {
    for (int i = 0; i < n; ++i) w.wvec[sz(i)] = vl[sz(i)] / s.sclx[sz(i)];
  } else {
    vec::copy(vl, w.wvec);
  }
  if (s.iprec > 0) {
    s.precsolve(n, w.wvec, w.zcor, s.pt, s.pwork, s.piwork);
    ++nprec;
    s.matvec(n, w.zcor, vn, s.pt);
  } else {
    s.matvec(n, w.wvec, vn, s.pt);
  }
  if (s.iprec < 0) {
    vec::copy(vn, w.wvec);
    s.precsolve(n, w.wvec, vn, s.pt, s.pwork, s.piwork);
    ++nprec;
  }
  if (s.iscale == 2 || s.iscale == 3)
    for (int i = 0; i < n; ++i) vn[sz(i)] *= s.sclb[sz(i)];
}

}  // namespace

double ORTHOGONALIZE(std::span<double> w, std::span<const double> vbas, std::span<double> hmat, int n, int l,
                     int ldh, int korth, const vec::Shared* share) {
  const double vnorm = solve_nrm2(share, w);
  const int i0 = std::max(1, l - korth + 1);
  for (int i = i0; i <= l; ++i) {
    const auto vi = basis(vbas, n, i);
    double& h = hmat[at(i, l, ldh)];
    h = solve_dot(share, vi, w);
    vec::axpy(-h, vi, w);
  }
  double hnext = solve_nrm2(share, w);
  // Exact comparison: the sum rounds back to vnorm only when the new vector has almost vanished
  // by cancellation, and only then is what is left dominated by rounding along the basis.
  if (vnorm + 0.001 * hnext != vnorm) return hnext;

  double sumsq = 0.0;
  for (int i = i0; i <= l; ++i) {
    const auto vi = basis(vbas, n, i);
    double& h = hmat[at(i, l, ldh)];
    const double t = -solve_dot(share, vi, w);
    if (h + 0.001 * t == h) continue;
    h -= t;
    vec::axpy(t, vi, w);
    sumsq += t * t;
  }
  if (sumsq != 0.0) hnext = std::sqrt(std::max(0.0, hnext * hnext - sumsq));
  return hnext;
}

void HESS_QR(std::span<double> a, int lda, int m, std::span<double> rot, int& info, int job) {
  // Rotations 1 .. k-1 applied in order to column k.
  const auto apply = [&](int k) {
    for (int j = 1; j < k; ++j) {
      const double c = rot[sz(2 * j - 2)], s = rot[sz(2 * j - 1)];
      const double t1 = a[at(j, k, lda)], t2 = a[at(j + 1, k, lda)];
      a[at(j, k, lda)] = c * t1 - s * t2;
      a[at(j + 1, k, lda)] = s * t1 + c * t2;
    }
  };
  // Rotation k zeroes a(k+1, k) against a(k, k); the ratio form avoids overflow in t1^2 + t2^2.
  // Returns whether the new diagonal element is exactly 0.
  const auto givens = [&](int k) {
    const double t1 = a[at(k, k, lda)], t2 = a[at(k + 1, k, lda)];
    double c = 1.0, s = 0.0;
    if (t2 == 0.0) {
      c = 1.0;
      s = 0.0;
    } else if (std::fabs(t2) >= std::fabs(t1)) {
      const double t = t1 / t2;
      s = -1.0 / std::sqrt(1.0 + t * t);
      c = -s * t;
    } else {
      const double t = t2 / t1;
      c = 1.0 / std::sqrt(1.0 + t * t);
      s = -c * t;
    }
    rot[sz(2 * k - 2)] = c;
    rot[sz(2 * k - 1)] = s;
    a[at(k, k, lda)] = c * t1 - s * t2;
    return a[at(k, k, lda)] == 0.0;
  };

  if (job < 2) {
    info = 0;
    for (int k = 1; k <= m; ++k) {
      apply(k);
      if (givens(k)) info = k;
    }
  } else {
    apply(m);
    info = givens(m) ? m : 0;
  }
}

void HESS_SOLVE(std::span<const double> a, int lda, int m, std::span<const double> rot, std::span<double> y) {
  for (int k = 1; k <= m; ++k) {
    const double c = rot[sz(2 * k - 2)], s = rot[sz(2 * k - 1)];
    const double t1 = y[sz(k - 1)], t2 = y[sz(k)];
    y[sz(k - 1)] = c * t1 - s * t2;
    y[sz(k)] = s * t1 + c * t2;
  }
  for (int k = m; k >= 1; --k) {
    y[sz(k - 1)] /= a[at(k, k, lda)];
    vec::axpy(-y[sz(k - 1)], a.subspan(at(1, k, lda), sz(k - 1)), y.first(sz(k - 1)));
  }
}

void residual_direction(int n, int l, std::span<const double> vbas, std::span<const double> rot, std::span<double> rl,
                        double hnext) {
  vec::copy(basis(vbas, n, 1), rl);
  for (int i = 1; i < l; ++i) {
    vec::scal(rot[sz(2 * i - 1)], rl);
    vec::axpy(rot[sz(2 * i - 2)], basis(vbas, n, i + 1), rl);
  }
  vec::scal(rot[sz(2 * l - 1)], rl);
  if (hnext != 0.0) vec::axpy(rot[sz(2 * l - 2)] / hnext, basis(vbas, n, l + 1), rl);
}

void CYCLE_RESIDUAL(int n, int korth, int l, int nkry, std::span<const double> vbas, std::span<const double> rot,
                    std::span<double> rl, double hnext, double prod, double r0norm) {
  if (korth == nkry || l <= korth) residual_direction(n, l, vbas, rot, rl, hnext);
  vec::scal(r0norm * prod, rl);
}

void cycle_correction(const GmresSolve& s, int k, std::span<double> z, std::span<const double> hmat,
                      std::span<const double> rot, std::span<const double> vbas, double r0norm, std::span<double> y,
                      std::span<double> dz, int& nprec) {
  const int n = s.n;
  const auto yk = y.first(sz(k) + 1);
  std::fill(yk.begin(), yk.end(), 0.0);
  yk[0] = r0norm;
  HESS_SOLVE(hmat, s.nkry + 1, k, rot, yk);
  std::fill(z.begin(), z.end(), 0.0);
  for (int i = 1; i <= k; ++i) vec::axpy(yk[sz(i - 1)], basis(vbas, n, i), z);
  if (s.iscale == 1 || s.iscale == 3)
    for (int i = 0; i < n; ++i) z[sz(i)] /= s.sclx[sz(i)];
  if (s.iprec > 0) {
    vec::copy(z, dz);
    s.precsolve(n, dz, z, s.pt, s.pwork, s.piwork);
    ++nprec;
  }
}

CycleResult GMRES_CYCLE(const GmresSolve& s, const GmresWork& w, int nrst, double& errest) {
  const int n = s.n, nkry = s.nkry, korth = s.korth, ldh = nkry + 1;
  const bool truncated = korth < nkry;
  const auto v1 = basis(w.vbas, n, 1);

  CycleResult res;
  CycleState c;
  int IELMAX = 0;
  std::fill(w.zcor.begin(), w.zcor.end(), 0.0);

  first_basis_vector(s, w, nrst, res.nprec);
  c.r0norm = solve_nrm2(s.share, v1);
  res.rho = c.r0norm;

  if (GMRES_STOP_TEST(s, w, v1, c, nrst * nkry, c.r0norm, res.nprec, errest, IELMAX) == 1) return res;
  // A start residual of exactly zero that does not meet the test spans no Krylov space.
  if (c.r0norm == 0.0) {
    res.iflag = CycleEnd::stalled;
    return res;
  }
  vec::scal(1.0 / c.r0norm, v1);
  std::fill(w.hmat.begin(), w.hmat.begin() + static_cast<std::ptrdiff_t>(sz(ldh) * sz(nkry)), 0.0);
  c.prod = 1.0;

  bool met = false;
  for (int l = 1; l <= nkry; ++l) {
    res.kcyc = c.kcyc = l;
    const auto vn = basis(w.vbas, n, l + 1);
    next_basis_vector(s, w, l, res.nprec);
    c.hnext = ORTHOGONALIZE(vn, w.vbas, w.hmat, n, l, ldh, korth, s.share);
    w.hmat[at(l + 1, l, ldh)] = c.hnext;
    int info = 0;
    HESS_QR(w.hmat, ldh, l, w.rot, info, l);
    if (info == l) {
      res.iflag = CycleEnd::stalled;
      std::fill(w.zcor.begin(), w.zcor.end(), 0.0);
      return res;
    }
    const double cl = w.rot[sz(2 * l - 2)], sl = w.rot[sz(2 * l - 1)];
    c.prod *= sl;
    res.rho = std::fabs(c.prod * c.r0norm);

    // Past korth steps the basis is no longer orthogonal, so the residual direction is carried
    // as a vector and its norm enters rho.
    // The first such step builds it from the still orthonormal basis; later steps rotate it on.
    if (truncated && l > korth) {
      if (l == korth + 1) {
        residual_direction(n, l, w.vbas, w.rot, w.dres, c.hnext);
      } else {
        vec::scal(sl, w.dres);
        if (c.hnext != 0.0) vec::axpy(cl / c.hnext, vn, w.dres);
      }
      res.rho *= solve_nrm2(s.share, w.dres);
    }

    if (GMRES_STOP_TEST(s, w, w.dres, c, nrst * nkry + l, res.rho, res.nprec, errest, IELMAX) == 1) {
      met = true;
      break;
    }
    if (l == nkry) break;
    // An exactly vanishing new vector means the Krylov space is invariant: the residual of this
    // step is already zero and no further direction exists.
    if (c.hnext == 0.0) break;
    vec::scal(1.0 / c.hnext, vn);
  }

  if (!met) {
    if (res.rho < c.r0norm) {
      res.iflag = CycleEnd::restart;
      if (s.maxrst > 0)
        CYCLE_RESIDUAL(n, korth, res.kcyc, nkry, w.vbas, w.rot, w.dres, c.hnext, c.prod, c.r0norm);
    } else {
      res.iflag = CycleEnd::stalled;
      std::fill(w.zcor.begin(), w.zcor.end(), 0.0);
      return res;
    }
  }

  // Correction: zcor = M^-1 S_x^-1 V y, y the least-squares solution for r0norm e_1.
  cycle_correction(s, res.kcyc, w.zcor, w.hmat, w.rot, w.vbas, c.r0norm, w.rvec, w.wvec, res.nprec);
  return res;
}

}  // namespace planebem
