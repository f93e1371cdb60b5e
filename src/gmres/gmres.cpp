// The GMRES driver: settings and defaults, layout of the work array, initial residual and the
// restart loop.
#include <algorithm>
#include <climits>
#include <cstddef>

#include "gmres/gmres_internal.hpp"
#include "base/vector.hpp"

namespace planebem {

namespace {

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

}  // namespace

std::int64_t gmres_work_length(int n, int nkry) {
  const std::int64_t nn = n, k = nkry;
  return nn * k + 5 * nn + std::max(nn, k) + k * k + 3 * k + 1;
}

GmresWork gmres_work(std::span<double> rgw, int n, int nkry) {
  const std::int64_t nn = n, k = nkry;
  std::size_t at = 0;
  const auto take = [&](std::int64_t len) {
    const auto seg = rgw.subspan(at, sz(len));
    at += sz(len);
    return seg;
  };
  GmresWork w;
  w.vbas = take(nn * (k + 1));
  // Also the small right-hand side of k + 1 entries, which a process's part of a shared solve
  // may be shorter than (on one process k <= n).
  w.rvec = take(std::max(nn, k) + 1);
  w.hmat = take((k + 1) * k);
  w.rot = take(2 * k);
  w.dres = take(nn);
  w.wvec = take(nn);
  w.xtry = take(nn);
  w.zcor = take(nn);
  return w;
}

// GMRES_SOLVE: restarted, preconditioned GMRES for A x = b (n unknowns), A and M^-1 reached only
// through `matvec` and `precsolve`. x (n) holds the initial guess and returns the solution; the
// vectors live in rgw (nrgw reals, layout of gmres_work); igw words 1-5 are the settings (nkry,
// korth, iscale, iprec, maxrst), word 6 receives the length rgw needs (2^31 - 1 for any longer
// need), word 7 the number of precsolve calls. istat: one of gmres_status (0 converged, 1
// restart limit used up, 2 a cycle made no progress, -1 rgw too short, -2 invalid settings). On
// return rgw(1) holds the last estimate rho. In tolerance mode 11 the norm of xtrue is computed
// once here, before the first cycle, and carried in the solve's settings.
void GMRES_SOLVE(int n, std::span<const double> b, std::span<double> x, const PassThrough& pt,
                 const Matvec& matvec, const PrecSolve& precsolve, int ITOL, double& tol, [[maybe_unused]] int itlim,
                 int& ITER, double& errest, int& istat, const GmresReport& out, std::span<const double> sclb,
                 std::span<const double> sclx, std::span<double> rgw, std::int64_t nrgw, std::span<int> igw,
                 [[maybe_unused]] int nigw, std::span<double> pwork, std::span<int> piwork,
                 std::span<const double> xtrue, const vec::Shared* share) {
  // Settings that cannot be used are refused before anything is written: the control words must
  // exist, the dimensions must not be negative, the weights mode must be one of the four, and
  // the exact-solution mode needs its exact solution.
  // A shared solve's n is this process's part (perhaps none); the whole has nall unknowns.
  const std::int64_t nall = share ? share->starts.back() : n;
  if (nall < 1 || n < 0 || igw.size() < 7) {
    errest = tol;
    istat = gmres_status::invalid;
    return;
  }
  int nkry = igw[0];
  if (nkry == 0) nkry = 10;
  nkry = static_cast<int>(std::min<std::int64_t>(nkry, nall));
  int korth = igw[1];
  if (korth == 0) korth = nkry;
  korth = std::min(korth, nkry);
  const int iscale = igw[2];
  const int iprec = igw[3];

  const bool itol_known = (ITOL >= 0 && ITOL <= 3) || ITOL == 11;
  const bool invalid = !itol_known || (ITOL == 1 && iprec < 0) || (ITOL == 2 && iprec >= 0) || nkry < 0 ||
                       korth < 0 || iscale < 0 || iscale > 3 ||
                       (ITOL == 11 && xtrue.size() < static_cast<std::size_t>(n)) ||
                       (ITOL == 3 && share != nullptr);
  if (invalid) {
    errest = tol;
    istat = gmres_status::invalid;
    return;
  }

  istat = gmres_status::converged;
  int maxrst = igw[4];
  if (maxrst == 0) {
    maxrst = 10;
  } else if (maxrst == -1) {
    maxrst = 0;
  }
  if (tol == 0.0) tol = 500.0 * D1MACH(3);

  ITER = 0;
  const std::int64_t need = gmres_work_length(n, nkry);
  igw[5] = static_cast<int>(std::min<std::int64_t>(need, INT_MAX));
  if (need > nrgw || need > static_cast<std::int64_t>(rgw.size())) {
    errest = tol;
    istat = gmres_status::short_work;
    return;
  }

  const GmresWork w = gmres_work(rgw, n, nkry);
  const auto nn = sz(n);
  const auto xn = x.first(nn);
  const auto bn = b.first(nn);
  const auto r = w.rvec.first(nn);

  int nprec = 0;
  if (iprec < 0) {
    precsolve(n, bn, r, pt, pwork, piwork);
    nprec = 1;
  } else {
    vec::copy(bn, r);
  }
  double bnorm = 0.0;
  if (iscale == 2 || iscale == 3) {
    for (std::size_t i = 0; i < nn; ++i) w.wvec[i] = r[i] * sclb[i];
    bnorm = solve_nrm2(share, w.wvec);
  } else {
    bnorm = solve_nrm2(share, r);
  }

  matvec(n, xn, r, pt);
  for (std::size_t i = 0; i < nn; ++i) r[i] = bn[i] - r[i];

  double rho = 0.0;
  if (maxrst < 0) {
    // No cycle will run, so no stopping test computes an estimate: report the plain relative
    // residual of the initial guess instead.
    rho = solve_nrm2(share, r);
    errest = rho / solve_nrm2(share, bn);
  }

  GmresSolve s{.n = n,
                     .b = bn,
                     .x = xn,
                     .pt = pt,
                     .matvec = matvec,
                     .precsolve = precsolve,
                     .sclb = sclb,
                     .sclx = sclx,
                     .pwork = pwork,
                     .piwork = piwork,
                     .nkry = nkry,
                     .korth = korth,
                     .iscale = iscale,
                     .iprec = iprec,
                     .maxrst = maxrst,
                     .ITOL = ITOL,
                     .tol = tol,
                     .bnorm = bnorm,
                     .out = out,
                     .share = share};
  if (ITOL == 11) {
    s.xtrue = xtrue.first(nn);
    s.xtnorm = exact_solution_norm(s, w.wvec);
  }
  for (int nrst = 0;; ++nrst) {
    if (nrst > maxrst) {
      istat = gmres_status::restart_limit;
      break;
    }
    if (nrst > 0) vec::copy(w.dres, r);
    const CycleResult c = GMRES_CYCLE(s, w, nrst, errest);
    ITER += c.kcyc;
    nprec += c.nprec;
    rho = c.rho;
    vec::axpy(1.0, w.zcor, xn);
    if (c.iflag == CycleEnd::converged) {
      istat = gmres_status::converged;
      break;
    }
    if (c.iflag == CycleEnd::stalled) {
      istat = gmres_status::stalled;
      break;
    }
  }
  rgw[0] = rho;
  igw[6] = nprec;
}

}  // namespace planebem
