// Multipole moments of every cell against Gauss quadrature of their defining integrals.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "case.hpp"
#include "fmm/fmm.hpp"
#include "fmm/kernel.hpp"

namespace planebem {
namespace {

using test::Case;
using test::Params;

// Gauss-Legendre nodes and weights on [0, 1] (exact for polynomials of degree 2 ng - 1).
void gauss(int ng, std::vector<double>& t, std::vector<double>& w) {
  t.assign(static_cast<std::size_t>(ng), 0.0);
  w.assign(static_cast<std::size_t>(ng), 0.0);
  for (int i = 0; i < ng; ++i) {
    // Newton's iteration starts from the usual cosine estimate of the i-th root. Roots come out in
    // descending x, so the map 0.5 * (1 - x) below stores the nodes in ascending t.
    double x = std::cos(std::numbers::pi * (i + 0.75) / (ng + 0.5));
    double dp = 0.0;
    for (int it = 0; it < 100; ++it) {
      // The three-term recurrence leaves the Legendre polynomial of degree ng in p1 and that of
      // degree ng - 1 in p0, the pair the derivative formula needs.
      double p0 = 1.0, p1 = x;
      for (int k = 2; k <= ng; ++k) {
        const double p2 = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      dp = ng * (x * p1 - p0) / (x * x - 1.0);
      const double dx = p1 / dp;
      x -= dx;
      // The cap of 100 passes ends the loop even if rounding keeps dx above this tolerance.
      if (std::fabs(dx) < 1e-16) break;
    }
    t[static_cast<std::size_t>(i)] = 0.5 * (1.0 - x);
    // The weight on [-1, 1] has 2 in the numerator; halving the interval makes it 1.
    w[static_cast<std::size_t>(i)] = 1.0 / ((1.0 - x * x) * dp * dp);
  }
}

TEST(UpwardPass, MomentsEqualTheirIntegralsOnEveryCell) {
  const int nexp = 12;
  test::Boundary bd = test::star(600);
  bd.random_bc(11);
  Params p;
  p.maxl = 8;
  p.nexp = nexp;
  const Case cs(bd, p);
  const ModelView m = cs.model();
  const TreeView t = cs.tree();
  ASSERT_GE(t.nlev, 4);
  const std::vector<double> a = test::random_vector(static_cast<std::size_t>(cs.n()), 5);
  const std::span<cplx> cmom = cs.ws().cmom();
  UPWARD_PASS(a, m, t, cs.expansions());

  std::vector<double> gt, gw;
  // Ten nodes are exact to degree 19 and the integrands reach degree 12 at most, so the reference
  // carries rounding error only.
  gauss(10, gt, gw);
  const auto col = static_cast<std::size_t>(nexp) + 1;
  for (int l = 0; l <= t.nlev; ++l) {
    const double side = (t.sq.xmax - t.sq.xmin) / (1 << l);
    for (int c = t.ilev[static_cast<std::size_t>(l)]; c < t.ilev[static_cast<std::size_t>(l) + 1]; ++c) {
      const auto ci = static_cast<std::size_t>(c - 1);
      // On levels 0 and 1 both arrays stay zero, so the check below demands vanishing moments
      // there.
      std::vector<cplx> ref(col, 0.0);
      std::vector<double> scale(col, 0.0);
      if (l >= 2) {
        const int code = t.icode[ci];
        // The code numbers cells row by row: at level 2, code 6 is column 2, row 1, centred 2.5
        // sides from xmin and 1.5 from ymin. The integer division is intended.
        const cplx zc(t.sq.xmin + (code % (1 << l) + 0.5) * side, t.sq.ymin + (code / (1 << l) + 0.5) * side);
        for (int q = t.ifirst[ci]; q < t.ifirst[ci] + t.ncnt[ci]; ++q) {
          const auto e = static_cast<std::size_t>(t.ielem[static_cast<std::size_t>(q - 1)] - 1);
          const auto n1 = static_cast<std::size_t>(m.lnod[2 * e] - 1), n2 = static_cast<std::size_t>(m.lnod[2 * e + 1] - 1);
          const cplx z1(m.xyn[2 * n1], m.xyn[2 * n1 + 1]), z2(m.xyn[2 * n2], m.xyn[2 * n2 + 1]);
          const double len = std::abs(z2 - z1);
          const bool pot = m.bc[2 * e] == 2.0;  // the value is a potential
          // The vector is in tree order, hence indexed by position q, while geometry and
          // conditions go by element number e.
          const double v = a[static_cast<std::size_t>(q - 1)];
          const cplx nrm(m.vnorm[2 * e], m.vnorm[2 * e + 1]);
          for (std::size_t g = 0; g < gt.size(); ++g) {
            const cplx w = z1 + (z2 - z1) * gt[g] - zc;
            cplx pk = 1.0;  // w^k / k!
            for (int k = 0; k <= nexp; ++k) {
              const auto ku = static_cast<std::size_t>(k);
              // A potential feeds moment k + 1 from w^k / k!, so it adds nothing to moment 0, and
              // k stops short of nexp to stay inside the column.
              if (pot && k < nexp) {
                ref[ku + 1] += v * nrm * pk * gw[g] * len;
                // Summing absolute values makes the tolerance relative to the terms added, so
                // cancellation in ref does not tighten it.
                scale[ku + 1] += std::abs(v * pk) * gw[g] * len;
              }
              if (!pot) {
                ref[ku] -= v * pk * gw[g] * len;
                scale[ku] += std::abs(v * pk) * gw[g] * len;
              }
              pk = pk * w / static_cast<double>(k + 1);
            }
          }
        }
      }
      // Stored in the units of the level: moment k divided by rho^k.
      const int e = scale_exponent(side, side);
      for (std::size_t k = 0; k < col; ++k) {
        const cplx got = cmom[ci * col + k];
        // With rho = 2^e, e = -3 and k = 2 give u = 2^6 = 64.
        const double u = std::ldexp(1.0, -e * static_cast<int>(k));
        EXPECT_LE(std::abs(got - ref[k] * u), 1e-13 * scale[k] * u + 1e-300)
            << "cell " << c << " level " << l << " k " << k;
      }
    }
  }
}

TEST(UpwardPass, NoLevelTwoMeansZeroMoments) {
  test::Boundary bd = test::circle(50);
  bd.random_bc(3);
  for (int levmx : {0, 1}) {
    Params p;
    p.levmx = levmx;
    p.nexp = 4;
    const Case cs(bd, p);
    ASSERT_LT(cs.tree().nlev, 2);
    const std::span<cplx> cmom = cs.ws().cmom();
    // The nonzero fill shows that the pass itself writes the zeros; each cell holds nexp + 1 = 5
    // moments.
    for (std::size_t i = 0; i < 5 * 5; ++i) cmom[i] = 3.0;
    UPWARD_PASS(test::random_vector(50, 1), cs.model(), cs.tree(), cs.expansions());
    for (std::size_t i = 0; i < 5 * static_cast<std::size_t>(cs.counts().ncell); ++i) EXPECT_EQ(cmom[i], cplx(0.0));
  }
}

}  // namespace
}  // namespace planebem
