// The translations against their closed forms and the polynomial identities they rest on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "fmm/kernel.hpp"

namespace planebem {
namespace {

std::vector<cplx> random_coeffs(int n, double scale, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<cplx> c(static_cast<std::size_t>(n) + 1);
  double s = 1.0;
  for (auto& v : c) {
    v = cplx(u(gen), u(gen)) * s;
    s *= scale;
  }
  return c;
}

// Coefficients in the units of a level, rho = 2^e: moments c(n) / rho^n (sign -1), local
// coefficients c(m) rho^m (sign +1).
std::vector<cplx> in_units(std::vector<cplx> c, int e, int sign) {
  for (std::size_t k = 0; k < c.size(); ++k) c[k] *= std::ldexp(1.0, sign * e * static_cast<int>(k));
  return c;
}

// loc(m) = (-1)^m (m + n - 1)! mom(n) / z0^(m+n) summed over n, with -mom(0) log z0 for m = 0,
// evaluated term by term with tgamma and pow.
std::vector<cplx> m2l_closed_form(const std::vector<cplx>& mom, cplx z0, int nloc) {
  const int nexp = static_cast<int>(mom.size()) - 1;
  std::vector<cplx> loc(static_cast<std::size_t>(nloc) + 1, 0.0);
  loc[0] = -mom[0] * std::log(z0);
  for (int m = 0; m <= nloc; ++m)
    for (int n = 0; n <= nexp; ++n) {
      if (m + n == 0) continue;
      loc[static_cast<std::size_t>(m)] += (m % 2 == 0 ? 1.0 : -1.0) * std::tgamma(m + n) *
                                          mom[static_cast<std::size_t>(n)] / std::pow(z0, m + n);
    }
  return loc;
}

TEST(Kernels, MomentToLocalIsItsClosedFormScaledOrNot) {
  const int nexp = 14, nloc = 11;
  const cplx z0(-0.031, 0.017);
  const std::vector<cplx> mom = random_coeffs(nexp, 0.01, 3);
  const std::vector<cplx> ref = m2l_closed_form(mom, z0, nloc);
  for (int e : {0, -5, 3}) {
    std::vector<cplx> loc(nloc + 1, 0.0);
    M2L_ADD(in_units(mom, e, -1), loc, z0, nexp, nloc, e);
    const std::vector<cplx> want = in_units(ref, e, 1);
    for (std::size_t m = 0; m < loc.size(); ++m)
      EXPECT_LT(std::abs(loc[m] - want[m]), 1e-13 * std::abs(want[m])) << "e " << e << " m " << m;
  }
}

// The exponent of a level is that of the power of two at or below the smaller side, from the
// smallest subnormal to the largest double, worked out by hand for each row; a side that is not
// a positive finite number gives 0.
TEST(Kernels, ScaleExponentIsThePowerOfTwoAtOrBelowTheSmallerSide) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double dx, dy;
    int e;
  };
  const Row rows[] = {{1.0, 1.0, 0},
                      {0.75, 3.0, -1},
                      {3.0, 0.75, -1},
                      {2.0, 2.5, 1},
                      {1.9999999999999998, 5.0, 0},
                      {0.5e-7, 0.6e-7, -25},
                      {1.0, 1e-7, -24},
                      {1e12, 1e13, 39},
                      {inf, 8.0, 3},
                      {std::numeric_limits<double>::min(), 1.0, -1022},
                      {std::numeric_limits<double>::denorm_min(), 1.0, -1074},
                      {std::numeric_limits<double>::max(), inf, 1023},
                      {0.0, 1.0, 0},
                      {1.0, 0.0, 0},
                      {-4.0, 1.0, 0},
                      {inf, inf, 0},
                      {nan, nan, 0},
                      {4.0, nan, 0}};
  for (const Row& r : rows) {
    const int e = scale_exponent(r.dx, r.dy);
    EXPECT_EQ(e, r.e) << r.dx << " " << r.dy;
    const double d = std::min(r.dx, r.dy);
    if (!std::isnan(r.dx + r.dy) && d > 0.0 && std::isfinite(d)) {
      EXPECT_LE(std::ldexp(1.0, e), d) << d;
      EXPECT_GT(std::ldexp(1.0, e + 1), d) << d;
    }
  }
}

// The closed form in long double, whose range holds the factorials and powers of tiny cells.
std::vector<cplx> m2l_closed_form_wide(const std::vector<cplx>& mom, cplx z0, int nloc) {
  using lcplx = std::complex<long double>;
  const int nexp = static_cast<int>(mom.size()) - 1;
  const lcplx z(z0.real(), z0.imag());
  std::vector<cplx> loc(static_cast<std::size_t>(nloc) + 1, 0.0);
  for (int m = 0; m <= nloc; ++m) {
    lcplx sum = m == 0 ? -lcplx(mom[0].real(), mom[0].imag()) * std::log(z) : lcplx(0.0L);
    for (int n = 0; n <= nexp; ++n) {
      if (m + n == 0) continue;
      const lcplx mn(mom[static_cast<std::size_t>(n)].real(), mom[static_cast<std::size_t>(n)].imag());
      sum += (m % 2 == 0 ? 1.0L : -1.0L) * std::tgamma(static_cast<long double>(m + n)) * mn / std::pow(z, m + n);
    }
    loc[static_cast<std::size_t>(m)] = cplx(static_cast<double>(sum.real()), static_cast<double>(sum.imag()));
  }
  return loc;
}

// Cells of width 1e-7 with 40 moments: (n - 1)! / z0^n alone leaves the range of a double, the
// terms do not. In units of the level's power of two the result is finite and exact.
TEST(Kernels, ScaledMomentToLocalStaysFiniteWherePlainOverflows) {
  const int nexp = 40, nloc = 20;
  const cplx z0(1.2e-7, -0.5e-7);
  const std::vector<cplx> mom = random_coeffs(nexp, 4e-8, 5);
  const int e = scale_exponent(0.5e-7, 0.6e-7);
  std::vector<cplx> plain(nloc + 1, 0.0), scaled(nloc + 1, 0.0);
  M2L_ADD(mom, plain, z0, nexp, nloc, 0);
  M2L_ADD(in_units(mom, e, -1), scaled, z0, nexp, nloc, e);
  bool finite = true;
  for (const cplx& v : plain) finite = finite && std::isfinite(std::abs(v));
  EXPECT_FALSE(finite);
  const std::vector<cplx> ref = in_units(m2l_closed_form_wide(mom, z0, nloc), e, 1);
  for (std::size_t m = 0; m < scaled.size(); ++m) {
    ASSERT_TRUE(std::isfinite(std::abs(scaled[m])));
    EXPECT_LT(std::abs(scaled[m] - ref[m]), 1e-12 * std::abs(ref[m])) << m;
  }
}

// Orders beyond the stack scratch take the plain recurrences; both forms meet the closed form,
// and the two agree where both apply.
TEST(Kernels, LongExpansionsTakeThePlainRecurrences) {
  const cplx z0(0.9, -1.3);
  const std::vector<cplx> mom = random_coeffs(70, 0.3, 7);
  const std::vector<cplx> ref = in_units(m2l_closed_form_wide(mom, z0, 66), -1, 1);
  std::vector<cplx> loc(67, 0.0);
  M2L_ADD(in_units(mom, -1, -1), loc, z0, 70, 66, -1);
  for (std::size_t m = 0; m < loc.size(); ++m) EXPECT_LT(std::abs(loc[m] - ref[m]), 1e-11 * std::abs(ref[m])) << m;

  const std::vector<cplx> mom20(mom.begin(), mom.begin() + 21);
  std::vector<cplx> fast(21, 0.0), slow(21, 0.0);
  M2L_ADD(mom20, fast, z0, 20, 20, 0);
  M2L_ADD_LONG(mom20, slow, z0, 20, 20, 0);
  for (std::size_t m = 0; m < fast.size(); ++m) EXPECT_LT(std::abs(fast[m] - slow[m]), 1e-13 * std::abs(slow[m])) << m;

  const std::vector<cplx> ploc = random_coeffs(20, 4.0, 8);
  const cplx d(-0.11, 0.07);
  // Plain, and from a parent in units of 2^-2 to a child in units of 2^-3, both ways.
  std::vector<cplx> l1(21, 0.0), l2(21, 0.0), l3(21, 0.0), l4(21, 0.0);
  L2L_ADD(ploc, l1, d, 20, 0, 0);
  L2L_ADD(in_units(ploc, -2, 1), l2, d, 20, -2, -3);
  L2L_ADD_LONG(ploc, l3, d, 20, 0, 0);
  L2L_ADD_LONG(in_units(ploc, -2, 1), l4, d, 20, -2, -3);
  const std::vector<cplx> l3u = in_units(l3, -3, 1);
  for (std::size_t m = 0; m < l1.size(); ++m) {
    EXPECT_LT(std::abs(l1[m] - l3[m]), 1e-13 * std::abs(l3[m])) << m;
    EXPECT_LT(std::abs(l2[m] - l3u[m]), 1e-13 * std::abs(l3u[m])) << m;
    EXPECT_LT(std::abs(l4[m] - l3u[m]), 1e-13 * std::abs(l3u[m])) << m;
  }
}

// Re-expanding a polynomial about a new centre changes nothing at any point: the parent's
// expansion at z equals the child's at z, after both are scaled by 1/k!.
TEST(Kernels, LocalToLocalKeepsThePolynomial) {
  const int nloc = 16;
  const std::vector<cplx> ploc = random_coeffs(nloc, 3.0, 9);
  const cplx d(0.05, -0.03);
  std::vector<cplx> loc(nloc + 1, 0.0);
  L2L_ADD(ploc, loc, d, nloc, 0, 0);
  std::vector<cplx> ps = ploc;
  local_scale(ps, nloc);
  local_scale(loc, nloc);
  for (const cplx z : {cplx(0.01, 0.02), cplx(-0.04, 0.0), cplx(0.0, -0.06)}) {
    const cplx want = LOCAL_EVAL(ps, nloc, z + d, 0);
    EXPECT_LT(std::abs(LOCAL_EVAL(loc, nloc, z, 0) - want), 1e-13 * std::abs(want));
  }
  // The evaluation itself against the power sum.
  cplx sum = 0.0, zk = 1.0;
  double fact = 1.0;
  for (int k = 0; k <= nloc; ++k) {
    if (k > 0) fact *= k;
    sum += ploc[static_cast<std::size_t>(k)] / fact * zk;
    zk *= cplx(0.07, 0.01);
  }
  EXPECT_LT(std::abs(LOCAL_EVAL(ps, nloc, cplx(0.07, 0.01), 0) - sum), 1e-14 * std::abs(sum));
  // The same polynomial held in units of 2^-4 and evaluated at the same offset.
  EXPECT_LT(std::abs(LOCAL_EVAL(in_units(ps, -4, 1), nloc, cplx(0.07, 0.01), -4) - sum), 1e-14 * std::abs(sum));

  // Side by side: the same Horner's rule at several points, those behind n left alone.
  double dx[eval_chunk], dy[eval_chunk], out[eval_chunk];
  for (int j = 0; j < eval_chunk; ++j) {
    dx[j] = 0.01 * j - 0.03;
    dy[j] = 0.02 - 0.005 * j;
    out[j] = -7.0;
  }
  local_eval_run(ps, nloc, dx, dy, eval_chunk - 1, out, 0);
  for (int j = 0; j < eval_chunk - 1; ++j) {
    const double want = LOCAL_EVAL(ps, nloc, cplx(dx[j], dy[j]), 0).real();
    EXPECT_LT(std::fabs(out[j] - want), 1e-14 * std::fabs(want)) << j;
  }
  EXPECT_EQ(out[eval_chunk - 1], -7.0);
  double outu[eval_chunk];
  local_eval_run(in_units(ps, 5, 1), nloc, dx, dy, eval_chunk, outu, 5);
  for (int j = 0; j < eval_chunk - 1; ++j) EXPECT_LT(std::fabs(outu[j] - out[j]), 1e-14 * std::fabs(out[j])) << j;
}

}  // namespace
}  // namespace planebem
