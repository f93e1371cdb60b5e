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
#include "base/vector.hpp"

namespace planebem {

namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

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

// The report of modes 0, 1, 2 and 11: at ITER = 0 the two header lines, then the iteration line
// (1X, I4, 1X, D16.7, 1X, D16.7), each to the file and then to the console.
void write_report(const GmresSolve& s, int ITER, double natural, double errest) {
  if (s.out.iout == 0 || s.out.rep == nullptr) return;
  Report& rep = *s.out.rep;
  if (ITER == 0) {
    std::string h1 = " Generalized Minimum Residual(";
    h1 += fmt_i(s.nkry, 3);
    h1 += fmt_i(s.korth, 3);
    h1 += ") for N, ITOL = ";
    // The unknowns of the whole system, also when this process holds a part of it.
    h1 += fmt_i(s.share != nullptr ? s.share->starts.back() : s.n, 5);
    h1 += fmt_i(s.ITOL, 5);
    const std::string h2 = " ITER   Natural Err Est   Error Estimate";
    rep.file(h1);
    rep.file(h2);
    rep.console(h1);
    rep.console(h2);
  }
  std::string line = fmt_x(1);
  line += fmt_i(ITER, 4);
  line += fmt_x(1);
  line += fmt_d(natural, 16, 7);
  line += fmt_x(1);
  line += fmt_d(errest, 16, 7);
  rep.file(line);
  rep.console(line);
  if (s.out.iteration != nullptr && *s.out.iteration) (*s.out.iteration)(ITER, errest);
}

// The carried direction of truncated orthogonalisation is scaled to the residual for the test
// and back afterwards, so the cycle can go on updating it.
void unscale(const GmresSolve& s, std::span<double> r, const CycleState& c) {
  const double f = c.r0norm * c.prod;
  if (s.korth < s.nkry && c.kcyc != 0 && f != 0.0) vec::scal(1.0 / f, r);
}

// Modes 1 and 2: |r| / bnorm, r rebuilt from the basis after a step.
double residual_estimate(const GmresSolve& s, const GmresWork& w, std::span<double> r, const CycleState& c) {
  if (c.kcyc != 0) CYCLE_RESIDUAL(s.n, s.korth, c.kcyc, s.nkry, w.vbas, w.rot, r, c.hnext, c.prod, c.r0norm);
  const double e = solve_nrm2(s.share, r) / s.bnorm;
  unscale(s, r, c);
  return e;
}

// Mode 3: the largest |dz_i| / max(|x_i|, fuzz) over the preconditioned residual dz, with the
// first index of the largest ratio in IELMAX.
double ratio_estimate(const GmresSolve& s, const GmresWork& w, std::span<double> r, const CycleState& c, int& nprec,
                      int& IELMAX) {
  const int n = s.n;
  const auto dz = w.wvec;
  if (c.kcyc != 0) CYCLE_RESIDUAL(n, s.korth, c.kcyc, s.nkry, w.vbas, w.rot, r, c.hnext, c.prod, c.r0norm);
  // Without right preconditioning the residual of the frame already is the preconditioned one.
  if (s.iprec > 0) {
    s.precsolve(n, r, dz, s.pt, s.pwork, s.piwork);
    ++nprec;
  } else {
    vec::copy(r, dz);
  }
  unscale(s, r, c);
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
  return ratmax;
}

// Mode 11: |xtry - xtrue| / xtnorm (weighted by sclx with solution weights), xtry the trial
// solution of the first kcyc steps (x itself at ITER = 0).
double exact_error(const GmresSolve& s, const GmresWork& w, const CycleState& c, int ITER, int& nprec) {
  const int n = s.n;
  const auto dz = w.wvec;
  if (ITER == 0) {
    vec::copy(s.x.first(sz(n)), w.xtry);
  } else {
    CYCLE_SOLUTION(s, c.kcyc, w.xtry, w.hmat, w.rot, w.vbas, c.r0norm, w.rvec, dz, nprec);
  }
  if (s.iscale == 1 || s.iscale == 3) {
    for (int i = 0; i < n; ++i) dz[sz(i)] = s.sclx[sz(i)] * (w.xtry[sz(i)] - s.xtrue[sz(i)]);
  } else {
    for (int i = 0; i < n; ++i) dz[sz(i)] = w.xtry[sz(i)] - s.xtrue[sz(i)];
  }
  return solve_nrm2(s.share, dz) / s.xtnorm;
}

}  // namespace

double exact_solution_norm(const GmresSolve& s, std::span<double> dz) {
  const auto xtrue = s.xtrue.first(sz(s.n));
  if (s.iscale == 1 || s.iscale == 3) {
    for (int i = 0; i < s.n; ++i) dz[sz(i)] = s.sclx[sz(i)] * xtrue[sz(i)];
    return solve_nrm2(s.share, dz.first(sz(s.n)));
  }
  return solve_nrm2(s.share, xtrue);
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
  cycle_correction(s, k, xtry, hmat, rot, vbas, r0norm, y, dz, nprec);
  vec::axpy(1.0, s.x.first(sz(s.n)), xtry);
}

int GMRES_STOP_TEST(const GmresSolve& s, const GmresWork& w, std::span<double> r, const CycleState& c, int ITER,
                    double rnrm, int& nprec, double& errest, int& IELMAX) {
  switch (s.ITOL) {
    case 0:
      errest = rnrm / s.bnorm;
      break;
    case 1:
    case 2:
      errest = residual_estimate(s, w, r, c);
      break;
    case 3: {
      // The componentwise mode writes only its own line, to the file.
      const double ratmax = ratio_estimate(s, w, r, c, nprec, IELMAX);
      errest = ratmax;
      if (s.out.iout > 0 && s.out.rep != nullptr) {
        s.out.rep->file(mode3_line(ITER, IELMAX, ratmax));
        if (s.out.iteration != nullptr && *s.out.iteration) (*s.out.iteration)(ITER, ratmax);
      }
      return ratmax <= s.tol ? 1 : 0;
    }
    default:
      // Mode 11. The start of a restarted cycle repeats the previous cycle's last trial
      // solution, so it is neither recomputed nor reported.
      if (c.kcyc == 0 && ITER > 0) return 0;
      errest = exact_error(s, w, c, ITER, nprec);
      break;
  }
  write_report(s, ITER, rnrm / s.bnorm, errest);
  return errest <= s.tol ? 1 : 0;
}

}  // namespace planebem
