// The project's own small dense kernels (see dense.hpp for the formulas and extents).
#include "base/dense.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace planebem::dense {

namespace {

using idx = std::ptrdiff_t;

// Columns factorised together before the columns to their right receive their updates. getrf and
// getrf_parallel share it, so that both give every entry the same operations.
constexpr int panel = 32;

// Below this many multiply-adds in one panel's column updates the threads would cost more than
// the work.
constexpr double parallel_work = 2.0e5;

// Unblocked LU of the columns j0 .. j0 + nb - 1 of the m-row matrix a (steps j0 .. j0 + nb - 1):
// pivot search, interchange and scaling of each column, and the updates of the panel's columns
// to its right. Returns info updated with the first zero pivot.
int panel_lu(int m, int j0, int nb, double* a, idx lda, int* ipiv, int info) {
  const int j1 = j0 + nb;
  for (int j = j0; j < j1; ++j) {
    double* __restrict lj = a + j * lda;
    int p = j;
    double amax = std::fabs(lj[j]);
    for (int i = j + 1; i < m; ++i)
      if (std::fabs(lj[i]) > amax) {
        amax = std::fabs(lj[i]);
        p = i;
      }
    ipiv[j] = p + 1;
    if (lj[p] != 0.0) {
      if (p != j)
        for (int k = j0; k < j1; ++k) std::swap(a[j + k * lda], a[p + k * lda]);
      const double piv = lj[j];
      if (std::fabs(piv) >= std::numeric_limits<double>::min()) {
        const double r = 1.0 / piv;
        for (int i = j + 1; i < m; ++i) lj[i] *= r;
      } else {
        for (int i = j + 1; i < m; ++i) lj[i] /= piv;
      }
    } else if (info == 0) {
      info = j + 1;
    }
    for (int k = j + 1; k < j1; ++k) {
      double* __restrict ck = a + k * lda;
      const double t = ck[j];
      for (int i = j + 1; i < m; ++i) ck[i] -= lj[i] * t;
    }
  }
  return info;
}

// Column k (outside the panel j0 .. j0 + nb - 1) receives the panel's interchanges and, when it
// lies to the panel's right, its updates: for each step j in order, col(i) -= L(i, j) col(j) for
// the rows i > j. Four steps share one pass over the rows below them; each entry still subtracts
// its terms in the order of the steps.
void update_column(int m, int j0, int nb, const double* a, idx lda, const int* ipiv, double* col,
                   bool right) {
  for (int j = j0; j < j0 + nb; ++j) {
    const int p = ipiv[j] - 1;
    if (p != j) std::swap(col[j], col[p]);
  }
  if (!right) return;
  const int j1 = j0 + nb;
  int j = j0;
  for (; j + 4 <= j1; j += 4) {
    const double* __restrict l0 = a + j * lda;
    const double* __restrict l1 = l0 + lda;
    const double* __restrict l2 = l1 + lda;
    const double* __restrict l3 = l2 + lda;
    // The rows of the four steps themselves, in the order of the unblocked factorisation.
    const double t0 = col[j];
    col[j + 1] -= l0[j + 1] * t0;
    col[j + 2] -= l0[j + 2] * t0;
    col[j + 3] -= l0[j + 3] * t0;
    const double t1 = col[j + 1];
    col[j + 2] -= l1[j + 2] * t1;
    col[j + 3] -= l1[j + 3] * t1;
    const double t2 = col[j + 2];
    col[j + 3] -= l2[j + 3] * t2;
    const double t3 = col[j + 3];
    double* __restrict c = col;
    for (int i = j + 4; i < m; ++i) {
      double v = c[i];
      v -= l0[i] * t0;
      v -= l1[i] * t1;
      v -= l2[i] * t2;
      v -= l3[i] * t3;
      c[i] = v;
    }
  }
  for (; j < j1; ++j) {
    const double* __restrict lj = a + j * lda;
    double* __restrict c = col;
    const double t = c[j];
    for (int i = j + 1; i < m; ++i) c[i] -= lj[i] * t;
  }
}

// Blocked right-looking LU shared by getrf and getrf_parallel: each panel is factorised on the
// calling thread, then every other column receives the panel's interchanges and updates; the
// columns are independent, so that loop may be shared among threads without changing any bit.
int lu(int m, int n, double* a, idx lda, int* ipiv, bool threaded) {
  const int kmin = std::min(m, n);
  int info = 0;
  for (int j0 = 0; j0 < kmin; j0 += panel) {
    const int nb = std::min(panel, kmin - j0);
    info = panel_lu(m, j0, nb, a, lda, ipiv, info);
    const int ncol = n - nb;
    const double work = static_cast<double>(n - j0 - nb) * nb * (m - j0);
#pragma omp parallel for schedule(static) if (threaded && work >= parallel_work)
    for (int q = 0; q < ncol; ++q) {
      const int k = q < j0 ? q : q + nb;
      update_column(m, j0, nb, a, lda, ipiv, a + k * lda, k > j0);
    }
  }
  return info;
}

// Sum of squares of x(0 .. n-1) in a fixed order (four running sums, then added pairwise).
double sumsq(const double* x, int n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i] * x[i];
    s1 += x[i + 1] * x[i + 1];
    s2 += x[i + 2] * x[i + 2];
    s3 += x[i + 3] * x[i + 3];
  }
  for (; i < n; ++i) s0 += x[i] * x[i];
  return (s0 + s1) + (s2 + s3);
}

// x . y over n entries in a fixed order (four running sums, then added pairwise).
double dot(const double* x, const double* y, int n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  for (; i < n; ++i) s0 += x[i] * y[i];
  return (s0 + s1) + (s2 + s3);
}

double norm2(const double* x, int n) { return std::sqrt(sumsq(x, n)); }

}  // namespace

int getrf(int m, int n, std::span<double> a, int lda, std::span<int> ipiv) {
  if (m <= 0 || n <= 0) return 0;
  return lu(m, n, a.data(), lda, ipiv.data(), false);
}

int getrf_parallel(int n, std::span<double> a, int lda, std::span<int> ipiv) {
  if (n <= 0) return 0;
  return lu(n, n, a.data(), lda, ipiv.data(), true);
}

void getrs(int n, int nrhs, std::span<const double> a, int lda, std::span<const int> ipiv,
           std::span<double> b, int ldb) {
  if (n <= 0) return;
  const double* u = a.data();
  for (int r = 0; r < nrhs; ++r) {
    double* __restrict x = b.data() + static_cast<idx>(r) * ldb;
    for (int i = 0; i < n; ++i) {
      const int p = ipiv[static_cast<std::size_t>(i)] - 1;
      if (p != i) std::swap(x[i], x[p]);
    }
    for (int j = 0; j < n; ++j) {
      const double* __restrict lj = u + static_cast<idx>(j) * lda;
      const double t = x[j];
      for (int i = j + 1; i < n; ++i) x[i] -= lj[i] * t;
    }
    for (int j = n - 1; j >= 0; --j) {
      const double* __restrict uj = u + static_cast<idx>(j) * lda;
      x[j] /= uj[j];
      const double t = x[j];
      for (int i = 0; i < j; ++i) x[i] -= uj[i] * t;
    }
  }
}

int geqp3_trunc(int m, int n, std::span<double> a, int lda, std::span<int> jpvt,
                std::span<double> tau, double eps_rel, int kmax, std::span<double> work) {
  for (int j = 0; j < n; ++j) jpvt[static_cast<std::size_t>(j)] = j + 1;
  const int kend = std::min({m, n, kmax});
  if (kend <= 0) return 0;
  double* q = a.data();
  const auto col = [&](int j) { return q + static_cast<idx>(j) * lda; };
  double* vn1 = work.data();
  double* vn2 = work.data() + n;
  for (int j = 0; j < n; ++j) vn2[j] = vn1[j] = norm2(col(j), m);
  // A partial norm is recomputed when its downdate would keep less than half the digits.
  const double tol3z = std::sqrt(std::numeric_limits<double>::epsilon());
  double r11 = 0.0;
  int k = 0;
  for (int i = 0; i < kend; ++i) {
    int pvt = i;
    for (int j = i + 1; j < n; ++j)
      if (vn1[j] > vn1[pvt]) pvt = j;
    if (i == 0) {
      r11 = vn1[pvt];
      if (r11 == 0.0) return 0;
    } else if (vn1[pvt] <= eps_rel * r11) {
      break;
    }
    if (pvt != i) {
      std::swap_ranges(col(pvt), col(pvt) + m, col(i));
      std::swap(jpvt[static_cast<std::size_t>(pvt)], jpvt[static_cast<std::size_t>(i)]);
      vn1[pvt] = vn1[i];
      vn2[pvt] = vn2[i];
    }
    // Reflector H = I - tau v v^T with H x = (beta, 0, ..., 0) for x = a(i:m, i).
    double* __restrict v = col(i);
    const double alpha = v[i];
    const double xnorm = norm2(v + i + 1, m - i - 1);
    double t = 0.0;
    if (xnorm != 0.0) {
      const double beta = -std::copysign(std::hypot(alpha, xnorm), alpha);
      t = (beta - alpha) / beta;
      const double s = 1.0 / (alpha - beta);
      for (int r = i + 1; r < m; ++r) v[r] *= s;
      v[i] = beta;
    }
    tau[static_cast<std::size_t>(i)] = t;
    // Applies H to the columns on the right: c -= tau (v . c) v, v(i) = 1.
    if (t != 0.0)
      for (int j = i + 1; j < n; ++j) {
        double* __restrict c = col(j);
        const double w = t * (c[i] + dot(v + i + 1, c + i + 1, m - i - 1));
        c[i] -= w;
        for (int r = i + 1; r < m; ++r) c[r] -= w * v[r];
      }
    for (int j = i + 1; j < n; ++j) {
      if (vn1[j] == 0.0) continue;
      const double ratio = std::fabs(col(j)[i]) / vn1[j];
      const double temp = std::max(0.0, (1.0 + ratio) * (1.0 - ratio));
      const double rel = vn1[j] / vn2[j];
      if (temp * rel * rel <= tol3z) {
        vn1[j] = i + 1 < m ? norm2(col(j) + i + 1, m - i - 1) : 0.0;
        vn2[j] = vn1[j];
      } else {
        vn1[j] *= std::sqrt(temp);
      }
    }
    k = i + 1;
  }
  return k;
}

void trsm_upper(int k, int nrhs, std::span<const double> a, int lda, std::span<double> b, int ldb) {
  const double* r = a.data();
  for (int c = 0; c < nrhs; ++c) {
    double* __restrict x = b.data() + static_cast<idx>(c) * ldb;
    for (int j = k - 1; j >= 0; --j) {
      const double* __restrict rj = r + static_cast<idx>(j) * lda;
      x[j] /= rj[j];
      const double t = x[j];
      for (int i = 0; i < j; ++i) x[i] -= rj[i] * t;
    }
  }
}

void gemm(char ta, char tb, int m, int n, int k, double alpha, std::span<const double> a, int lda,
          std::span<const double> b, int ldb, double beta, std::span<double> c, int ldc) {
  if (m <= 0 || n <= 0) return;
  const bool at = ta == 'T' || ta == 't', bt = tb == 'T' || tb == 't';
  const double* pa = a.data();
  const double* pb = b.data();
  // op(B)(l, j)
  const auto bl = [&](int l, int j) {
    return bt ? pb[j + static_cast<idx>(l) * ldb] : pb[l + static_cast<idx>(j) * ldb];
  };
  for (int j = 0; j < n; ++j) {
    double* __restrict cj = c.data() + static_cast<idx>(j) * ldc;
    if (at) {
      // C(i, j) = beta C(i, j) + alpha sum_l A(l, i) op(B)(l, j): a dot product down column i.
      for (int i = 0; i < m; ++i) {
        const double* __restrict ai = pa + static_cast<idx>(i) * lda;
        double s = 0.0;
        for (int l = 0; l < k; ++l) s += ai[l] * bl(l, j);
        cj[i] = beta == 0.0 ? alpha * s : beta * cj[i] + alpha * s;
      }
    } else {
      if (beta == 0.0)
        std::fill(cj, cj + m, 0.0);
      else if (beta != 1.0)
        for (int i = 0; i < m; ++i) cj[i] *= beta;
      for (int l = 0; l < k; ++l) {
        const double t = alpha * bl(l, j);
        const double* __restrict al = pa + static_cast<idx>(l) * lda;
        for (int i = 0; i < m; ++i) cj[i] += t * al[i];
      }
    }
  }
}

void gemv(char ta, int m, int n, double alpha, std::span<const double> a, int lda,
          std::span<const double> x, double beta, std::span<double> y) {
  const bool at = ta == 'T' || ta == 't';
  const int ny = at ? n : m;
  if (ny <= 0) return;
  double* __restrict py = y.data();
  const double* pa = a.data();
  if (at) {
    for (int j = 0; j < n; ++j) {
      const double s = m > 0 ? dot(pa + static_cast<idx>(j) * lda, x.data(), m) : 0.0;
      py[j] = beta == 0.0 ? alpha * s : beta * py[j] + alpha * s;
    }
    return;
  }
  if (beta == 0.0)
    std::fill(py, py + m, 0.0);
  else if (beta != 1.0)
    for (int i = 0; i < m; ++i) py[i] *= beta;
  for (int j = 0; j < n; ++j) {
    const double t = alpha * x[static_cast<std::size_t>(j)];
    const double* __restrict aj = pa + static_cast<idx>(j) * lda;
    for (int i = 0; i < m; ++i) py[i] += t * aj[i];
  }
}

}  // namespace planebem::dense
