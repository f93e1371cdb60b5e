// Stopping test of the GMRES solver, its iteration report, the trial solution of the exact-solution
// mode and the solver's machine constants.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "base/format.hpp"
#include "gmres/gmres_internal.hpp"
#include "base/linalg.hpp"

namespace planebem {

namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// Norm of xtrue (weighted in the weighted variant), computed at the first test of a mode-11
// solve and reused by its later tests.
double xtnorm = 0.0;

// Both destinations, the file first.
void write_both(const GmresReport& out, const std::string& line) {
  if (out.iout == 0 || out.rep == nullptr) return;
  out.rep->file(line);
  out.rep->console(line);
}

// 1X, " ITER = ", I5, " IELMAX = ", I5, " |R(IELMAX)/X(IELMAX)| = ", D12.5
std::string mode3_line(int ITER, int IELMAX, double ratmax) {
  std::string line = fmt_x(1);
  line += " ITER = ";
  line += fmt_i(ITER, 5);
  line += " IELMAX = ";
  line += fmt_i(IELMAX, 5);
  line += " |R(IELMAX)/X(IELMAX)| = ";
  line += fmt_d(ratmax, 12, 5);
  return line;
}

}  // namespace

std::vector<double>& gmres_xtrue() {
  static std::vector<double> xtrue;
  return xtrue;
}

// D1MACH(i): machine constant i of the solver: 1 smallest positive magnitude, 2 largest
// magnitude, 3 smallest relative spacing, 4 largest relative spacing, 5 log10(2).
double D1MACH(int i) {
  // Stored as these decimal values, not as the exact limits of the format.
  static constexpr std::array<double, 5> d = {2.23e-308, 1.79e+308, 1.11e-16, 2.22e-16, 0.3010299956639812};
  if (i < 1 || i > 5) throw std::out_of_range("D1MACH: constant " + std::to_string(i) + " does not exist");
  return d[sz(i - 1)];
}

void CYCLE_SOLUTION(const GmresSolve& s, int k, std::span<double> xtry, std::span<const double> hmat,
                    std::span<const double> rot, std::span<const double> vbas, double r0norm, std::span<double> y,
                    std::span<double> dz, int& nprec) {
  const int n = s.n;
  const auto yk = y.first(sz(k) + 1);
  std::fill(yk.begin(), yk.end(), 0.0);
  yk[0] = r0norm;
  HESS_SOLVE(hmat, s.nkry + 1, k, rot, yk);
  std::fill(xtry.begin(), xtry.end(), 0.0);
  for (int i = 1; i <= k; ++i) la::daxpy(yk[sz(i - 1)], vbas.subspan(sz(i - 1) * sz(n), sz(n)), xtry);
  if (s.iscale == 1 || s.iscale == 3)
    for (int i = 0; i < n; ++i) xtry[sz(i)] /= s.sclx[sz(i)];
  if (s.iprec > 0) {
    la::dcopy(xtry, dz);
    s.precsolve(n, dz, xtry, s.pt, s.pwork, s.piwork);
    ++nprec;
  }
  la::daxpy(1.0, s.x.first(sz(n)), xtry);
}

int GMRES_STOP_TEST(const GmresSolve& s, const GmresWork& w, std::span<double> r, const CycleState& c, int ITER,
                    double rnrm, int& nprec, double& errest, int& IELMAX) {
  const int n = s.n;
  const auto dz = w.wvec;
  // The carried direction of truncated orthogonalisation is scaled to the residual for the test
  // and back afterwards, so the cycle can go on updating it.
  const auto unscale = [&] {
    const double f = c.r0norm * c.prod;
    if (s.korth < s.nkry && c.kcyc != 0 && f != 0.0) la::dscal(1.0 / f, r);
  };

  if (s.ITOL == 0) {
    errest = rnrm / s.bnorm;
  } else if (s.ITOL == 1 || s.ITOL == 2 || s.ITOL == 3) {
    if (c.kcyc != 0) CYCLE_RESIDUAL(n, s.korth, c.kcyc, s.nkry, w.vbas, w.rot, r, c.hnext, c.prod, c.r0norm);
    if (s.ITOL != 3) {
      errest = la::dnrm2(r) / s.bnorm;
      unscale();
    } else {
      // Without right preconditioning the residual of the frame already is the preconditioned one.
      if (s.iprec > 0) {
        s.precsolve(n, r, dz, s.pt, s.pwork, s.piwork);
        ++nprec;
      } else {
        la::dcopy(r, dz);
      }
      unscale();
      const double fuzz = D1MACH(1);
      IELMAX = 1;
      double ratmax = std::fabs(dz[0]) / std::max(std::fabs(s.x[0]), fuzz);
      for (int i = 2; i <= n; ++i) {
        const double rat = std::fabs(dz[sz(i - 1)]) / std::max(std::fabs(s.x[sz(i - 1)]), fuzz);
        if (rat > ratmax) {
          IELMAX = i;
          ratmax = rat;
        }
      }
      errest = ratmax;
      if (s.out.iout > 0 && s.out.rep != nullptr)
        s.out.rep->file(mode3_line(ITER, IELMAX, ratmax));
      return ratmax <= s.tol ? 1 : 0;
    }
  } else {
    // Mode 11. The start of a restarted cycle repeats the previous cycle's last trial solution,
    // so it is neither recomputed nor reported.
    if (c.kcyc != 0 && ITER > 0) {
      CYCLE_SOLUTION(s, c.kcyc, w.xtry, w.hmat, w.rot, w.vbas, c.r0norm, w.rvec, dz, nprec);
    } else if (ITER == 0) {
      la::dcopy(s.x.first(sz(n)), w.xtry);
    } else {
      return 0;
    }
    const std::span<const double> xtrue = std::span<const double>(gmres_xtrue()).first(sz(n));
    if (s.iscale == 1 || s.iscale == 3) {
      if (ITER == 0) {
        for (int i = 0; i < n; ++i) dz[sz(i)] = s.sclx[sz(i)] * xtrue[sz(i)];
        xtnorm = la::dnrm2(dz);
      }
      for (int i = 0; i < n; ++i) dz[sz(i)] = s.sclx[sz(i)] * (w.xtry[sz(i)] - xtrue[sz(i)]);
    } else {
      if (ITER == 0) xtnorm = la::dnrm2(xtrue);
      for (int i = 0; i < n; ++i) dz[sz(i)] = w.xtry[sz(i)] - xtrue[sz(i)];
    }
    errest = la::dnrm2(dz) / xtnorm;
  }

  if (s.out.iout != 0) {
    if (ITER == 0) {
      std::string h1 = " Generalized Minimum Residual(";
      h1 += fmt_i(s.nkry, 3);
      h1 += fmt_i(s.korth, 3);
      h1 += ") for N, ITOL = ";
      h1 += fmt_i(n, 5);
      h1 += fmt_i(s.ITOL, 5);
      const std::string h2 = " ITER   Natural Err Est   Error Estimate";
      if (s.out.rep != nullptr) {
        s.out.rep->file(h1);
        s.out.rep->file(h2);
        s.out.rep->console(h1);
        s.out.rep->console(h2);
      }
    }
    std::string line = fmt_x(1);
    line += fmt_i(ITER, 4);
    line += fmt_x(1);
    line += fmt_d(rnrm / s.bnorm, 16, 7);
    line += fmt_x(1);
    line += fmt_d(errest, 16, 7);
    write_both(s.out, line);
  }
  return errest <= s.tol ? 1 : 0;
}

}  // namespace planebem
