// The translations against their closed forms and the polynomial identities they rest on.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "kernel.hpp"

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
    M2L_ADD(mom, loc, z0, nexp, nloc, e);
    for (std::size_t m = 0; m < loc.size(); ++m)
      EXPECT_LT(std::abs(loc[m] - ref[m]), 1e-13 * std::abs(ref[m])) << "e " << e << " m " << m;
  }
}

TEST(Kernels, ScaledMomentToLocalStaysFiniteWherePlainOverflows) {
  const int nexp = 40, nloc = 40;
  const cplx z0(1.2e-3, -0.5e-3);
  const std::vector<cplx> mom = random_coeffs(nexp, 4e-4, 5);
  EXPECT_EQ(M2L_EXPONENT(1e-1, 1.0, 20, 20), 0);
  const int e = M2L_EXPONENT(1.0e-3, 2.0e-3, nexp, nloc);
  ASSERT_NE(e, 0);
  std::vector<cplx> plain(nloc + 1, 0.0), scaled(nloc + 1, 0.0);
  M2L_ADD(mom, plain, z0, nexp, nloc, 0);
  M2L_ADD(mom, scaled, z0, nexp, nloc, e);
  EXPECT_FALSE(std::isfinite(std::abs(plain[nloc])));
  const std::vector<cplx> ref = m2l_closed_form(mom, z0, nloc);
  for (std::size_t m = 0; m < scaled.size(); ++m) {
    ASSERT_TRUE(std::isfinite(std::abs(scaled[m])));
    EXPECT_LT(std::abs(scaled[m] - ref[m]), 1e-12 * std::abs(ref[m])) << m;
  }
}

// Re-expanding a polynomial about a new centre changes nothing at any point: the parent's
// expansion at z equals the child's at z, after both are scaled by 1/k!.
TEST(Kernels, LocalToLocalKeepsThePolynomial) {
  const int nloc = 16;
  const std::vector<cplx> ploc = random_coeffs(nloc, 3.0, 9);
  const cplx d(0.05, -0.03);
  std::vector<cplx> loc(nloc + 1, 0.0);
  L2L_ADD(ploc, loc, d, nloc);
  std::vector<cplx> ps = ploc;
  LOCAL_SCALE(ps, nloc);
  LOCAL_SCALE(loc, nloc);
  for (const cplx z : {cplx(0.01, 0.02), cplx(-0.04, 0.0), cplx(0.0, -0.06)}) {
    const cplx want = LOCAL_EVAL(ps, nloc, z + d);
    EXPECT_LT(std::abs(LOCAL_EVAL(loc, nloc, z) - want), 1e-13 * std::abs(want));
  }
  // The evaluation itself against the power sum.
  cplx sum = 0.0, zk = 1.0;
  double fact = 1.0;
  for (int k = 0; k <= nloc; ++k) {
    if (k > 0) fact *= k;
    sum += ploc[static_cast<std::size_t>(k)] / fact * zk;
    zk *= cplx(0.07, 0.01);
  }
  EXPECT_LT(std::abs(LOCAL_EVAL(ps, nloc, cplx(0.07, 0.01)) - sum), 1e-14 * std::abs(sum));
}

TEST(Kernels, MortonCodesInterleaveColumnLowBit) {
  EXPECT_EQ(morton(1, 0), 1u);
  EXPECT_EQ(morton(0, 1), 2u);
  EXPECT_EQ(morton(3, 3), 15u);
  EXPECT_EQ(morton(5, 2), 0b011001u);
  EXPECT_EQ(morton(65535, 65535), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace planebem
