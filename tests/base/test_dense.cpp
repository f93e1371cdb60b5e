// The small dense kernels: LU and its solve against LAPACK and P A = L U, the parallel LU bit for
// bit against the serial one, the truncated pivoted QR by its identities (Q^T Q = I, A P = Q R,
// the rank of a matrix of known rank, the interpolation matrix), and the products against plain
// sums.
#include <gtest/gtest.h>

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <span>
#include <vector>

#include "base/dense.hpp"
#include "check.hpp"
#include "lapack.hpp"

using namespace planebem;

namespace {

std::size_t sz(int v) { return static_cast<std::size_t>(v); }

// A column-major m x n matrix with leading dimension ld >= m.
struct Mat {
  int m, n, ld;
  std::vector<double> v;
  Mat(int m_, int n_, int ld_ = 0) : m(m_), n(n_), ld(std::max({1, m_, ld_})), v(sz(ld) * sz(std::max(n_, 1)), 0.0) {}
  double& operator()(int i, int j) { return v[sz(i) + sz(j) * sz(ld)]; }
  double operator()(int i, int j) const { return v[sz(i) + sz(j) * sz(ld)]; }
  double norm1() const {
    double r = 0.0;
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int i = 0; i < m; ++i) s += std::fabs((*this)(i, j));
      r = std::max(r, s);
    }
    return r;
  }
};

// The matrix as the error measures read it.
test::MatrixRef ref(const Mat& a) { return test::col_major(a.v, sz(a.m), sz(a.n), sz(a.ld)); }

Mat random(int m, int n, unsigned seed, int ld = 0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  Mat a(m, n, ld);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) a(i, j) = d(gen);
  // Padding rows beyond m hold values the kernels must leave alone.
  for (int j = 0; j < n; ++j)
    for (int i = m; i < a.ld; ++i) a(i, j) = 1e300;
  return a;
}

// C = op(A) op(B) by plain sums in long double (the oracle for the products).
Mat product(const Mat& a, bool at, const Mat& b, bool bt) {
  const int m = at ? a.n : a.m, k = at ? a.m : a.n, n = bt ? b.m : b.n;
  Mat c(m, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      long double s = 0.0L;
      for (int l = 0; l < k; ++l) s += static_cast<long double>(at ? a(l, i) : a(i, l)) * (bt ? b(j, l) : b(l, j));
      c(i, j) = static_cast<double>(s);
    }
  return c;
}

double max_diff(const Mat& x, const Mat& y) {
  double d = 0.0;
  for (int j = 0; j < x.n; ++j)
    for (int i = 0; i < x.m; ++i) d = std::max(d, std::fabs(x(i, j) - y(i, j)));
  return d;
}

// P A with the interchanges of ipiv applied in order.
Mat permute_rows(Mat a, const std::vector<int>& ipiv) {
  for (std::size_t i = 0; i < ipiv.size(); ++i)
    for (int j = 0; j < a.n; ++j) std::swap(a(static_cast<int>(i), j), a(ipiv[i] - 1, j));
  return a;
}

// L (m x r, unit lower) and U (r x n, upper) of a factorised m x n matrix, r = min(m, n).
Mat lower(const Mat& f) {
  const int r = std::min(f.m, f.n);
  Mat l(f.m, r);
  for (int j = 0; j < r; ++j)
    for (int i = j; i < f.m; ++i) l(i, j) = i == j ? 1.0 : f(i, j);
  return l;
}
Mat upper(const Mat& f, int rows) {
  Mat u(rows, f.n);
  for (int j = 0; j < f.n; ++j)
    for (int i = 0; i <= std::min(j, rows - 1); ++i) u(i, j) = f(i, j);
  return u;
}

}  // namespace

// P A = L U to rounding (the normalised factorisation error), the pivots LAPACK's, and the
// padding rows untouched, for square, tall, wide, one-by-one and padded matrices.
TEST(Dense, LuIsPivotedFactorisation) {
  struct Case { int m, n, ld; };
  for (const Case c : {Case{1, 1, 1}, Case{2, 2, 2}, Case{10, 10, 10}, Case{37, 37, 40}, Case{60, 60, 60},
                       Case{75, 75, 75}, Case{50, 20, 50}, Case{20, 50, 23}, Case{33, 33, 33},
                       Case{80, 45, 81}, Case{40, 70, 40}}) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n << " ld " << c.ld);
    const Mat a = random(c.m, c.n, 7u + sz(c.m) * 31u + sz(c.n), c.ld);
    Mat f = a;
    std::vector<int> ipiv(sz(std::min(c.m, c.n)));
    EXPECT_EQ(dense::getrf(c.m, c.n, f.v, f.ld, ipiv), 0);
    const Mat lu = product(lower(f), false, upper(f, std::min(c.m, c.n)), false);
    EXPECT_LT(test::factor_ratio(ref(permute_rows(a, ipiv)), ref(lu)), test::ratio_threshold);
    for (int j = 0; j < c.n; ++j)
      for (int i = c.m; i < c.ld; ++i) EXPECT_EQ(f(i, j), 1e300);

    Mat g = a;
    std::vector<int> jpiv(ipiv.size());
    int info = 0;
    dgetrf_(&c.m, &c.n, g.v.data(), &g.ld, jpiv.data(), &info);
    EXPECT_EQ(info, 0);
    EXPECT_EQ(ipiv, jpiv);
    EXPECT_LT(max_diff(f, g), 1e-12);
  }
}

// getrs: the normalised residual below the one threshold, and X LAPACK's to rounding, for
// several right-hand sides with padded leading dimensions.
TEST(Dense, LuSolve) {
  for (const int n : {1, 3, 16, 45, 60}) {
    SCOPED_TRACE(n);
    const int nrhs = 3;
    const Mat a = random(n, n, 100u + sz(n));
    const Mat b = random(n, nrhs, 200u + sz(n), n + 2);
    Mat f = a;
    std::vector<int> ipiv(sz(n));
    ASSERT_EQ(dense::getrf(n, n, f.v, f.ld, ipiv), 0);
    Mat x = b;
    dense::getrs(n, nrhs, f.v, f.ld, ipiv, x.v, x.ld);
    EXPECT_LT(test::residual_ratio(ref(a), ref(x), ref(b)), test::ratio_threshold);

    Mat y = b;
    int info = 0;
    dgetrs_("N", &n, &nrhs, f.v.data(), &f.ld, ipiv.data(), y.v.data(), &y.ld, &info, 1);
    EXPECT_EQ(info, 0);
    for (int j = 0; j < nrhs; ++j) {
      const auto col = [&](const Mat& c) { return std::span<const double>(c.v).subspan(sz(j) * sz(c.ld), sz(n)); };
      EXPECT_LT(test::rel_diff(col(x), col(y)), 1e-13) << "column " << j;
    }
    for (int j = 0; j < nrhs; ++j)
      for (int i = n; i < x.ld; ++i) EXPECT_EQ(x(i, j), 1e300);
  }
}

// Exactly singular matrices: the first zero pivot's index, as LAPACK gives it, with the
// factorisation completed (P A = L U still holds); a zero matrix reports its first column.
TEST(Dense, LuSingular) {
  struct Case { int n; int zero_col; int expect; };
  for (const Case c : {Case{1, 0, 1}, Case{4, 0, 1}, Case{5, 2, 3}, Case{6, 5, 6}, Case{40, 35, 36}}) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " zero column " << c.zero_col);
    Mat a = random(c.n, c.n, 300u + sz(c.n));
    for (int i = 0; i < c.n; ++i) a(i, c.zero_col) = 0.0;
    Mat f = a;
    std::vector<int> ipiv(sz(c.n)), jpiv(sz(c.n));
    EXPECT_EQ(dense::getrf(c.n, c.n, f.v, f.ld, ipiv), c.expect);
    int info = 0;
    Mat g = a;
    dgetrf_(&c.n, &c.n, g.v.data(), &g.ld, jpiv.data(), &info);
    EXPECT_EQ(info, c.expect);
    const Mat lu = product(lower(f), false, upper(f, c.n), false);
    EXPECT_LT(test::factor_ratio(ref(permute_rows(a, ipiv)), ref(lu)), test::ratio_threshold);
    for (int i = 0; i < c.n; ++i) EXPECT_TRUE(ipiv[sz(i)] >= i + 1 && ipiv[sz(i)] <= c.n);
  }
  Mat z(3, 3);
  std::vector<int> ipiv(3);
  EXPECT_EQ(dense::getrf(3, 3, z.v, 3, ipiv), 1);
  EXPECT_EQ(ipiv, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(max_diff(z, Mat(3, 3)), 0.0);
  // Empty matrices: nothing to do, no zero pivot.
  EXPECT_EQ(dense::getrf(0, 0, {}, 1, {}), 0);
  EXPECT_EQ(dense::getrf(0, 3, z.v, 1, {}), 0);
  EXPECT_EQ(dense::getrf_parallel(0, {}, 1, {}), 0);
  dense::getrs(0, 1, {}, 1, {}, {}, 1);
}

// The shared-out factorisation gives the serial one's bits at any thread count, for sizes on
// and off the panel width, and for a singular matrix.
TEST(Dense, ParallelLuSameBits) {
  const int threads0 = omp_get_max_threads();
  for (const int n : {1, 31, 64, 161, 300}) {
    SCOPED_TRACE(n);
    Mat a = random(n, n, 400u + sz(n), n + 1);
    if (n == 161)
      for (int i = 0; i < n; ++i) a(i, 100) = 0.0;
    Mat f = a;
    std::vector<int> ipiv(sz(n));
    const int info = dense::getrf(n, n, f.v, f.ld, ipiv);
    EXPECT_EQ(info, n == 161 ? 101 : 0);
    for (const int threads : {1, 2, 3, 4}) {
      SCOPED_TRACE(threads);
      omp_set_num_threads(threads);
      Mat g = a;
      std::vector<int> jpiv(sz(n));
      EXPECT_EQ(dense::getrf_parallel(n, g.v, g.ld, jpiv), info);
      EXPECT_EQ(jpiv, ipiv);
      EXPECT_EQ(std::memcmp(g.v.data(), f.v.data(), f.v.size() * sizeof(double)), 0);
    }
  }
  omp_set_num_threads(threads0);
}

namespace {

// Q (m x m) from geqp3_trunc's k reflectors.
Mat form_q(const Mat& f, int k, const std::vector<double>& tau) {
  Mat q(f.m, f.m);
  for (int i = 0; i < f.m; ++i) q(i, i) = 1.0;
  // Q = H_1 ... H_k applied to I from the left, last reflector first.
  for (int i = k - 1; i >= 0; --i)
    for (int j = 0; j < f.m; ++j) {
      double w = q(i, j);
      for (int r = i + 1; r < f.m; ++r) w += f(r, i) * q(r, j);
      w *= tau[sz(i)];
      q(i, j) -= w;
      for (int r = i + 1; r < f.m; ++r) q(r, j) -= w * f(r, i);
    }
  return q;
}

struct Qr {
  Mat f;
  std::vector<int> jpvt;
  std::vector<double> tau;
  int k;
};

Qr qr(const Mat& a, double eps_rel, int kmax) {
  Qr r{a, std::vector<int>(sz(a.n), -5), std::vector<double>(sz(std::max(1, std::min(a.m, a.n)))), 0};
  std::vector<double> work(2 * sz(a.n));
  r.k = dense::geqp3_trunc(a.m, a.n, r.f.v, r.f.ld, r.jpvt, r.tau, eps_rel, kmax, work);
  return r;
}

// An m x n matrix of rank r (product of random factors) plus noise of the given size.
Mat low_rank(int m, int n, int r, double noise, unsigned seed) {
  Mat a = product(random(m, r, seed), false, random(r, n, seed + 1), false);
  const Mat e = random(m, n, seed + 2);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) a(i, j) += noise * e(i, j);
  return a;
}

}  // namespace

// Full pivoted QR: Q^T Q = I, A P = Q R with R upper triangular, the diagonal of R
// non-increasing in magnitude and jpvt a permutation.
TEST(Dense, PivotedQrIdentities) {
  struct Case { int m, n, ld; };
  for (const Case c : {Case{1, 1, 1}, Case{30, 20, 30}, Case{20, 30, 22}, Case{45, 45, 45}, Case{5, 1, 5}, Case{1, 4, 1}}) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n);
    const Mat a = random(c.m, c.n, 500u + sz(c.m) + sz(c.n), c.ld);
    const Qr r = qr(a, 0.0, c.n);
    ASSERT_EQ(r.k, std::min(c.m, c.n));
    std::vector<int> sorted = r.jpvt;
    std::sort(sorted.begin(), sorted.end());
    for (int j = 0; j < c.n; ++j) EXPECT_EQ(sorted[sz(j)], j + 1);
    const Mat q = form_q(r.f, r.k, r.tau);
    Mat eye(c.m, c.m);
    for (int i = 0; i < c.m; ++i) eye(i, i) = 1.0;
    EXPECT_LT(test::factor_ratio(ref(eye), ref(product(q, true, q, false))), test::ratio_threshold);
    Mat ap(c.m, c.n);
    for (int j = 0; j < c.n; ++j)
      for (int i = 0; i < c.m; ++i) ap(i, j) = a(i, r.jpvt[sz(j)] - 1);
    const Mat qr_ = product(q, false, upper(r.f, c.m), false);
    EXPECT_LT(test::factor_ratio(ref(ap), ref(qr_)), test::ratio_threshold);
    for (int i = 1; i < r.k; ++i) EXPECT_LE(std::fabs(r.f(i, i)), std::fabs(r.f(i - 1, i - 1)) * (1 + 1e-12));
    for (int j = 0; j < c.n; ++j)
      for (int i = c.m; i < c.ld; ++i) EXPECT_EQ(r.f(i, j), 1e300);
  }
}

// Truncation: a matrix of known rank with noise far below the tolerance stops at that rank;
// kmax caps the steps; the interpolation matrix T = R11^-1 R12 reproduces the redundant columns
// from the skeleton columns to about the tolerance; zero and empty matrices take no step.
TEST(Dense, TruncatedQrAndInterpolation) {
  struct Case { int m, n, rank; double noise, eps_rel; };
  for (const Case c : {Case{60, 40, 7, 1e-13, 1e-9}, Case{40, 60, 12, 1e-12, 1e-8}, Case{30, 30, 1, 0.0, 1e-12},
                       Case{50, 35, 20, 1e-10, 1e-6}}) {
    SCOPED_TRACE(testing::Message() << c.m << " x " << c.n << " rank " << c.rank);
    const Mat a = low_rank(c.m, c.n, c.rank, c.noise, 600u + sz(c.rank));
    Qr r = qr(a, c.eps_rel, c.n);
    EXPECT_EQ(r.k, c.rank);
    const int k = r.k, nr = c.n - k;
    // T = R11^-1 R12 in place in the columns k+1..n of the factors.
    dense::trsm_upper(k, nr, r.f.v, r.f.ld, std::span<double>(r.f.v).subspan(sz(k) * sz(r.f.ld)), r.f.ld);
    Mat skel(c.m, k), t(k, nr);
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < c.m; ++i) skel(i, j) = a(i, r.jpvt[sz(j)] - 1);
    for (int j = 0; j < nr; ++j)
      for (int i = 0; i < k; ++i) t(i, j) = r.f(i, k + j);
    const Mat approx = product(skel, false, t, false);
    double err = 0.0;
    for (int j = 0; j < nr; ++j)
      for (int i = 0; i < c.m; ++i) err = std::max(err, std::fabs(approx(i, j) - a(i, r.jpvt[sz(k + j)] - 1)));
    EXPECT_LT(err / a.norm1(), 10.0 * c.eps_rel);

    EXPECT_EQ(qr(a, c.eps_rel, 3).k, std::min(3, c.rank));
  }
  EXPECT_EQ(qr(Mat(6, 4), 1e-10, 4).k, 0);
  EXPECT_EQ(qr(Mat(0, 4), 1e-10, 4).k, 0);
  EXPECT_EQ(qr(Mat(4, 0), 1e-10, 4).k, 0);
  EXPECT_EQ(qr(random(4, 4, 9u), 1e-10, 0).k, 0);
  // A 1 x 1 matrix: no reflection needed (tau = 0), R the entry itself.
  const Mat a11 = random(1, 1, 11u);
  const Qr one = qr(a11, 0.0, 1);
  EXPECT_EQ(one.k, 1);
  EXPECT_EQ(one.f(0, 0), a11(0, 0));
  EXPECT_EQ(one.tau[0], 0.0);
}

// trsm_upper: R X = B back to rounding, with padded leading dimensions.
TEST(Dense, UpperTriangularSolve) {
  for (const int k : {1, 5, 40}) {
    Mat r = random(k, k, 700u + sz(k), k + 3);
    for (int i = 0; i < k; ++i) r(i, i) += (r(i, i) < 0 ? -2.0 : 2.0);  // well conditioned
    for (int j = 0; j < k; ++j)
      for (int i = j + 1; i < k; ++i) r(i, j) = std::nan("");  // never read
    const Mat b = random(k, 4, 800u + sz(k), k + 1);
    Mat x = b;
    dense::trsm_upper(k, 4, r.v, r.ld, x.v, x.ld);
    Mat ru = upper(r, k);
    EXPECT_LT(test::residual_ratio(ref(ru), ref(x), ref(b)), test::ratio_threshold) << k;
  }
}

// gemm and gemv for every transpose combination, alpha and beta, against plain sums; beta = 0
// ignores NaN in the output; empty inner dimension gives beta C.
TEST(Dense, Products) {
  const int m = 7, n = 5, k = 9;
  for (const char ta : {'N', 'T'})
    for (const char tb : {'N', 'T'})
      for (const double beta : {0.0, 1.0, -0.5}) {
        SCOPED_TRACE(testing::Message() << ta << tb << " beta " << beta);
        const bool at = ta == 'T', bt = tb == 'T';
        const Mat a = at ? random(k, m, 1u, k + 2) : random(m, k, 1u, m + 2);
        const Mat b = bt ? random(n, k, 2u, n + 1) : random(k, n, 2u, k + 1);
        Mat c = random(m, n, 3u, m + 3);
        const Mat c0 = c;
        if (beta == 0.0)
          for (int j = 0; j < n; ++j)
            for (int i = 0; i < m; ++i) c(i, j) = std::nan("");
        dense::gemm(ta, tb, m, n, k, 1.5, a.v, a.ld, b.v, b.ld, beta, c.v, c.ld);
        const Mat ab = product(a, at, b, bt);
        Mat expect(m, n);
        for (int j = 0; j < n; ++j)
          for (int i = 0; i < m; ++i) expect(i, j) = beta * c0(i, j) + 1.5 * ab(i, j);
        EXPECT_LT(max_diff(c, expect), 1e-14 * k);
        for (int j = 0; j < n; ++j)
          for (int i = m; i < c.ld; ++i) EXPECT_EQ(c(i, j), 1e300);

      }
  // gemv on a padded m x n matrix: y = beta y + alpha op(A) x.
  for (const char ta : {'N', 'T'})
    for (const double beta : {0.0, 1.0, -0.5}) {
      SCOPED_TRACE(testing::Message() << ta << " beta " << beta);
      const bool at = ta == 'T';
      const Mat a = random(m, k, 7u, m + 2);
      const int nx = at ? m : k, ny = at ? k : m;
      const Mat x = random(nx, 1, 8u), y0 = random(ny, 1, 9u);
      Mat y = y0;
      if (beta == 0.0)
        for (int i = 0; i < ny; ++i) y(i, 0) = std::nan("");
      dense::gemv(ta, m, k, -2.0, a.v, a.ld, x.v, beta, y.v);
      const Mat ax = product(a, at, x, false);
      Mat expect(ny, 1);
      for (int i = 0; i < ny; ++i) expect(i, 0) = beta * y0(i, 0) - 2.0 * ax(i, 0);
      EXPECT_LT(max_diff(y, expect), 1e-14 * k);
    }
  Mat c = random(3, 2, 6u);
  const Mat c0 = c;
  dense::gemm('N', 'N', 3, 2, 0, 1.0, {}, 1, {}, 1, 2.0, c.v, c.ld);
  for (int j = 0; j < 2; ++j)
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c(i, j), 2.0 * c0(i, j));
}
