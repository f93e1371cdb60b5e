// The restart cycle and its helpers: orthogonalisation, Givens QR and least squares, and the
// residual rebuilt for the next cycle.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "dense_system.hpp"

using namespace planebem;
using namespace planebem::test;

namespace {

std::vector<double> random_vector(int n, std::mt19937& gen) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (auto& e : v) e = u(gen);
  return v;
}

// m orthonormal vectors of length n, one after another (Gram-Schmidt applied twice).
std::vector<double> orthonormal_basis(int n, int m, std::mt19937& gen) {
  std::vector<double> v;
  for (int j = 0; j < m; ++j) {
    auto w = random_vector(n, gen);
    for (int pass = 0; pass < 2; ++pass)
      for (int i = 0; i < j; ++i) {
        const std::span<const double> vi(v.data() + i * n, n);
        vec::axpy(-vec::dot(vi, w), vi, w);
      }
    vec::scal(1.0 / vec::nrm2(w), w);
    v.insert(v.end(), w.begin(), w.end());
  }
  return v;
}

// One cycle's worth of solver state over a dense system.
struct CycleRig {
  DenseSystem sys;
  std::vector<double> x, sclb, sclx, rgw;
  Matvec mv;
  PrecSolve ps;
  PassThrough pt{};
  GmresWork w;
  int nkry;

  CycleRig(int n, int nkry_) : sys(make_system(n)), nkry(nkry_) {
    std::mt19937 gen(3);
    x = random_vector(n, gen);
    sclb = weights(n, 11);
    sclx = weights(n, 13);
    rgw.assign(static_cast<std::size_t>(gmres_work_length(n, nkry)), 0.0);
    w = gmres_work(rgw, n, nkry);
    mv = sys.matvec();
    ps = sys.precsolve();
  }

  GmresSolve settings(int korth, int iscale, int iprec, int maxrst, int ITOL, double tol) {
    return GmresSolve{.n = sys.n, .b = sys.b, .x = x, .pt = pt, .matvec = mv, .precsolve = ps, .sclb = sclb,
                      .sclx = sclx, .pwork = {}, .piwork = {}, .nkry = nkry, .korth = korth, .iscale = iscale,
                      .iprec = iprec, .maxrst = maxrst, .ITOL = ITOL, .tol = tol, .bnorm = 1.0, .out = {}};
  }

  // The unweighted, unpreconditioned residual b - A (x + z).
  std::vector<double> residual_of(std::span<const double> z) const {
    std::vector<double> xz(x), ax(sys.n);
    for (int i = 0; i < sys.n; ++i) xz[i] += z[i];
    sys.apply(xz, ax);
    for (int i = 0; i < sys.n; ++i) ax[i] = sys.b[i] - ax[i];
    return ax;
  }
};

}  // namespace

// The residual a restarted cycle hands on is the true residual of x + correction, in the
// cycle's frame (left-preconditioned, residual-weighted), for full and truncated
// orthogonalisation; its norm is the cycle's final estimate rho.
TEST(GmresCycle, RestartResidualIsTheResidualOfTheCorrectedIterate) {
  const int n = 30, nkry = 6;
  for (int korth : {6, 2, 1})
    for (int iprec : {-1, 0, 1})
      for (int iscale : {0, 1, 2, 3}) {
        CycleRig rig(n, nkry);
        const GmresSolve s = rig.settings(korth, iscale, iprec, 5, 0, 1e-14);
        const auto r0 = rig.residual_of(std::vector<double>(n, 0.0));
        std::copy(r0.begin(), r0.end(), rig.w.rvec.begin());
        double errest = 0.0;
        const CycleResult c = GMRES_CYCLE(s, rig.w, 0, errest);
        const std::string what =
            "korth " + std::to_string(korth) + " iprec " + std::to_string(iprec) + " iscale " + std::to_string(iscale);
        ASSERT_EQ(c.iflag, CycleEnd::restart) << what;
        ASSERT_EQ(c.kcyc, nkry);
        EXPECT_EQ(errest, c.rho);  // mode 0 with bnorm = 1

        // The cycle's frame: left-preconditioned, then residual-weighted.
        const auto frame = [&](std::vector<double> v) {
          if (iprec < 0) {
            const auto t = v;
            rig.sys.block_solve(t, v);
          }
          if (iscale >= 2)
            for (int i = 0; i < n; ++i) v[i] *= rig.sclb[i];
          return v;
        };
        const auto expect = frame(rig.residual_of(rig.w.zcor));
        const double r0norm = vec::nrm2(frame(r0));
        // Scale-free: the difference is rounding of the size of the start residual (measured
        // 1 to 3 eps), while the residual itself is 1e-2 to 1e-5 of it.
        std::vector<double> d(n);
        for (int i = 0; i < n; ++i) d[i] = rig.w.dres[i] - expect[i];
        EXPECT_LT(vec::nrm2(d) / (r0norm * 2.2e-16), 20.0) << what;
        EXPECT_LT(std::fabs(vec::nrm2(rig.w.dres) - c.rho) / (r0norm * 2.2e-16), 20.0) << what;
        EXPECT_LT(c.rho, r0norm) << what;
      }
}

// dres is left alone where nothing needs it: with full orthogonalisation and mode 0 during the
// steps, and at the end of a cycle that may not restart (maxrst = 0).
TEST(GmresCycle, CarriedResidualOnlyWrittenWhenNeeded) {
  const int n = 30;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int nkry, maxrst;
    CycleEnd iflag;
  };
  for (const Case k : {Case{30, 5, CycleEnd::converged}, Case{4, 0, CycleEnd::restart}}) {
    CycleRig rig(n, k.nkry);
    const GmresSolve s = rig.settings(k.nkry, 0, 1, k.maxrst, 0, 1e-10);
    const auto r0 = rig.residual_of(std::vector<double>(n, 0.0));
    std::copy(r0.begin(), r0.end(), rig.w.rvec.begin());
    std::fill(rig.w.dres.begin(), rig.w.dres.end(), nan);
    double errest = 0.0;
    const CycleResult c = GMRES_CYCLE(s, rig.w, 0, errest);
    EXPECT_EQ(c.iflag, k.iflag);
    for (double v : rig.w.dres) EXPECT_TRUE(std::isnan(v));
    // The correction is still made.
    EXPECT_LT(vec::nrm2(rig.residual_of(rig.w.zcor)), vec::nrm2(r0));
  }
}

// ORTHOGONALIZE works only on the last korth vectors and leaves the other coefficients alone.
TEST(GmresOrthogonalize, TruncatedToTheLastKorthVectors) {
  const int n = 10, l = 4, ldh = 6;
  std::mt19937 gen(5);
  const auto vbas = orthonormal_basis(n, l, gen);
  for (int korth : {2, 4}) {
    auto w = random_vector(n, gen);
    const auto w0 = w;
    std::vector<double> hmat(ldh * 5, 7.0);
    const double hnext = ORTHOGONALIZE(w, vbas, hmat, n, l, ldh, korth);
    EXPECT_DOUBLE_EQ(hnext, vec::nrm2(w));
    for (int i = 1; i <= l; ++i) {
      const std::span<const double> vi(vbas.data() + (i - 1) * n, n);
      const double h = hmat[(l - 1) * ldh + i - 1];
      if (i <= l - korth) {
        EXPECT_EQ(h, 7.0) << "row " << i;
      } else {
        EXPECT_NEAR(h, vec::dot(vi, w0), 1e-14) << "row " << i;
        EXPECT_NEAR(vec::dot(vi, w), 0.0, 1e-15) << "row " << i;
      }
    }
    // The other columns are not touched.
    for (int j = 0; j < ldh * 5; ++j)
      if (j / ldh != l - 1) {
        EXPECT_EQ(hmat[j], 7.0);
      }
  }
}

// A new vector that lies in the span of a basis orthogonal only to 1e-14 (as the basis of a
// real cycle is), with a small coefficient along v_1: one pass leaves about 3e-14 along v_1, so
// little that the sum test asks for the second pass, which removes it and corrects the small
// coefficient (a coefficient it would not change, like the one along v_2, is left as it is).
TEST(GmresOrthogonalize, ReorthogonalisesAVanishingVector) {
  const int n = 10, ldh = 3;
  std::mt19937 gen(9);
  auto vbas = orthonormal_basis(n, 2, gen);
  for (int i = 0; i < n; ++i) vbas[n + i] += 1e-14 * vbas[i];
  const std::span<const double> v1(vbas.data(), n), v2(vbas.data() + n, n);
  std::vector<double> w(n);
  for (int i = 0; i < n; ++i) w[i] = 1e-6 * v1[i] + 3.0 * v2[i];

  // One pass alone, for comparison.
  auto once = w;
  vec::axpy(-vec::dot(v1, once), v1, once);
  vec::axpy(-vec::dot(v2, once), v2, once);
  const double left_once = std::fabs(vec::dot(v1, once));

  std::vector<double> hmat(ldh * 2, 0.0);
  const double hnext = ORTHOGONALIZE(w, vbas, hmat, n, 2, ldh, 2);
  EXPECT_NEAR(hmat[ldh + 0], 1e-6, 1e-15);
  EXPECT_NEAR(hmat[ldh + 1], 3.0, 1e-15);
  EXPECT_GT(left_once, 1e-14);
  EXPECT_LT(hnext, 0.1 * left_once);  // what is left is rounding
  EXPECT_LT(std::fabs(vec::dot(v1, w)), 1e-3 * hnext);
  EXPECT_NEAR(hnext, vec::nrm2(w), 1e-2 * hnext);  // the norm corrected from the dot products
}

TEST(GmresHessQr, GivensRotationsOfOneColumn) {
  struct Case {
    double t1, t2, c, s, r;
  };
  const Case cases[] = {
      {2.0, 0.0, 1.0, 0.0, 2.0},   {0.0, 0.0, 1.0, 0.0, 0.0},   {3.0, 4.0, 0.6, -0.8, 5.0},
      {4.0, 3.0, 0.8, -0.6, 5.0},  {-3.0, 4.0, -0.6, -0.8, 5.0}, {3.0, -4.0, -0.6, -0.8, -5.0},
      {-4.0, 3.0, 0.8, 0.6, -5.0}, {0.0, 2.0, 0.0, -1.0, 2.0},
  };
  for (const Case& k : cases) {
    std::vector<double> a = {k.t1, k.t2}, rot(2);
    int info = -1;
    HESS_QR(a, 2, 1, rot, info, 1);
    EXPECT_NEAR(rot[0], k.c, 1e-15) << k.t1 << " " << k.t2;
    EXPECT_NEAR(rot[1], k.s, 1e-15) << k.t1 << " " << k.t2;
    EXPECT_NEAR(a[0], k.r, 1e-15) << k.t1 << " " << k.t2;
    EXPECT_NEAR(rot[1] * k.t1 + rot[0] * k.t2, 0.0, 1e-15);  // the rotation zeroes the pair
    EXPECT_EQ(info, k.r == 0.0 ? 1 : 0);
  }
}

// The column-by-column update gives the factorisation of all columns at once, and HESS_SOLVE's
// solution satisfies the normal equations H^T (beta e_1 - H y) = 0.
TEST(GmresHessQr, UpdateMatchesFactorisationAndSolvesLeastSquares) {
  const int m = 6, lda = m + 1;
  std::mt19937 gen(21);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> h(lda * m, 0.0);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i <= j + 1; ++i) h[j * lda + i] = u(gen);
  auto all = h, upd = h;
  std::vector<double> rot_all(2 * m), rot_upd(2 * m);
  int info = -1;
  HESS_QR(all, lda, m, rot_all, info, 0);
  EXPECT_EQ(info, 0);
  for (int k = 1; k <= m; ++k) {
    HESS_QR(upd, lda, k, rot_upd, info, k);
    EXPECT_EQ(info, 0);
  }
  EXPECT_EQ(all, upd);
  EXPECT_EQ(rot_all, rot_upd);

  const double beta = 2.5;
  std::vector<double> y(m + 1, 0.0);
  y[0] = beta;
  const auto rfac = all;
  HESS_SOLVE(all, lda, m, rot_all, y);
  EXPECT_EQ(all, rfac);  // a is only read
  std::vector<double> res(m + 1, 0.0);
  res[0] = beta;
  for (int j = 0; j < m; ++j)
    for (int i = 0; i <= m; ++i) res[i] -= h[j * lda + i] * y[j];
  for (int j = 0; j < m; ++j) {
    double g = 0.0;
    for (int i = 0; i <= m; ++i) g += h[j * lda + i] * res[i];
    EXPECT_NEAR(g, 0.0, 1e-13) << "column " << j + 1;
  }
  // The least-squares residual norm is beta times the product of the sines.
  double prod = 1.0;
  for (int k = 0; k < m; ++k) prod *= rot_all[2 * k + 1];
  EXPECT_NEAR(vec::nrm2(res), std::fabs(beta * prod), 1e-13);
}

// A column whose diagonal comes out exactly zero: a new factorisation keeps the last such
// column, an update reports only the column it adds.
TEST(GmresHessQr, ZeroDiagonalReported) {
  const int m = 3, lda = 4;
  // Columns 1 and 3 are zero.
  std::vector<double> h = {0, 0, 0, 0, 1, 2, 0.5, 0, 0, 0, 0, 0};
  std::vector<double> rot(2 * m);
  auto a = h;
  int info = -1;
  HESS_QR(a, lda, m, rot, info, 0);
  EXPECT_EQ(info, 3);
  a = h;
  HESS_QR(a, lda, 1, rot, info, 1);
  EXPECT_EQ(info, 1);
  HESS_QR(a, lda, 2, rot, info, 2);
  EXPECT_EQ(info, 0);
  HESS_QR(a, lda, 3, rot, info, 3);
  EXPECT_EQ(info, 3);
}
