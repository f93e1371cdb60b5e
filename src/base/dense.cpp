// The project's own small dense kernels (see dense.hpp for the formulas and extents).
#include "base/dense.hpp"

#include <omp.h>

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

// Below this order getrf_parallel runs on the calling thread: starting threads would cost more
// than the work.
constexpr int parallel_order = 128;

// Columns per thread of getrf_parallel at least: each panel ends in a barrier, and with fewer
// columns a thread's share of the updates costs less than its wait there (an order of 500 on 15
// threads took several times as long as on 4, and longer than on one when the machine was busy).
constexpr int columns_per_thread = 64;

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

// The panel's interchanges (steps j0 .. j0 + nb - 1) applied to one column.
void swap_rows(int j0, int nb, const int* ipiv, double* col) {
  for (int j = j0; j < j0 + nb; ++j) {
    const int p = ipiv[j] - 1;
    if (p != j) std::swap(col[j], col[p]);
  }
}

// The nc <= 4 columns k0 .. k0 + nc - 1 to the right of the panel j0 .. j0 + nb - 1 receive its
// interchanges and updates: for each step j in order, col(i) -= L(i, j) col(j) for the rows
// i > j. The panel's own rows come first (a unit lower triangular solve), then the rows below
// it, four steps and up to four columns per pass so that each entry of L is loaded once for four
// columns. Every entry still subtracts its terms one by one in the order of the steps, so the
// result is that of the unblocked factorisation, bit for bit.
void update_right(int m, int j0, int nb, const double* a, idx lda, const int* ipiv, double* ak0, int nc) {
  const int j1 = j0 + nb;
  double* c[4] = {ak0, ak0 + lda, ak0 + 2 * lda, ak0 + 3 * lda};
  for (int q = 0; q < nc; ++q) {
    swap_rows(j0, nb, ipiv, c[q]);
    for (int j = j0; j < j1; ++j) {
      const double* __restrict lj = a + j * lda;
      double* __restrict cq = c[q];
      const double t = cq[j];
      for (int i = j + 1; i < j1; ++i) cq[i] -= lj[i] * t;
    }
  }
  int j = j0;
  for (; j + 4 <= j1; j += 4) {
    const double* __restrict l0 = a + j * lda;
    const double* __restrict l1 = l0 + lda;
    const double* __restrict l2 = l1 + lda;
    const double* __restrict l3 = l2 + lda;
    if (nc == 4) {
      double* __restrict c0 = c[0];
      double* __restrict c1 = c[1];
      double* __restrict c2 = c[2];
      double* __restrict c3 = c[3];
      const double t00 = c0[j], t10 = c0[j + 1], t20 = c0[j + 2], t30 = c0[j + 3];
      const double t01 = c1[j], t11 = c1[j + 1], t21 = c1[j + 2], t31 = c1[j + 3];
      const double t02 = c2[j], t12 = c2[j + 1], t22 = c2[j + 2], t32 = c2[j + 3];
      const double t03 = c3[j], t13 = c3[j + 1], t23 = c3[j + 2], t33 = c3[j + 3];
      for (int i = j1; i < m; ++i) {
        const double x0 = l0[i], x1 = l1[i], x2 = l2[i], x3 = l3[i];
        c0[i] = (((c0[i] - x0 * t00) - x1 * t10) - x2 * t20) - x3 * t30;
        c1[i] = (((c1[i] - x0 * t01) - x1 * t11) - x2 * t21) - x3 * t31;
        c2[i] = (((c2[i] - x0 * t02) - x1 * t12) - x2 * t22) - x3 * t32;
        c3[i] = (((c3[i] - x0 * t03) - x1 * t13) - x2 * t23) - x3 * t33;
      }
    } else {
      for (int q = 0; q < nc; ++q) {
        double* __restrict cq = c[q];
        const double t0 = cq[j], t1 = cq[j + 1], t2 = cq[j + 2], t3 = cq[j + 3];
        for (int i = j1; i < m; ++i) cq[i] = (((cq[i] - l0[i] * t0) - l1[i] * t1) - l2[i] * t2) - l3[i] * t3;
      }
    }
  }
  for (; j < j1; ++j) {
    const double* __restrict lj = a + j * lda;
    for (int q = 0; q < nc; ++q) {
      double* __restrict cq = c[q];
      const double t = cq[j];
      for (int i = j1; i < m; ++i) cq[i] -= lj[i] * t;
    }
  }
}

// Blocked right-looking LU shared by getrf and getrf_parallel: each panel is factorised by one
// thread, then the columns to its right receive the panel's interchanges and updates in groups
// of four, and those on its left the interchanges. The columns are independent and each one's
// operations are the same whichever thread does them, so sharing those loops among the threads
// (one parallel region for the whole factorisation) changes no bit. The serial form has no
// OpenMP construct at all: even an inactive parallel region costs microseconds, as much as a
// small block's whole factorisation.
int lu_serial(int m, int n, double* a, idx lda, int* ipiv) {
  const int kmin = std::min(m, n);
  int info = 0;
  for (int j0 = 0; j0 < kmin; j0 += panel) {
    const int nb = std::min(panel, kmin - j0);
    info = panel_lu(m, j0, nb, a, lda, ipiv, info);
    const int j1 = j0 + nb;
    for (int k0 = j1; k0 < n; k0 += 4) update_right(m, j0, nb, a, lda, ipiv, a + k0 * lda, std::min(4, n - k0));
    for (int k = 0; k < j0; ++k) swap_rows(j0, nb, ipiv, a + k * lda);
  }
  return info;
}

int lu_threaded(int n, double* a, idx lda, int* ipiv) {
  int info = 0;
  const int threads = std::clamp(n / columns_per_thread, 1, omp_get_max_threads());
#pragma omp parallel num_threads(threads)
  for (int j0 = 0; j0 < n; j0 += panel) {
    const int nb = std::min(panel, n - j0);
#pragma omp single
    info = panel_lu(n, j0, nb, a, lda, ipiv, info);
    // The groups are shared out as they come, since the threads may not all be running.
    const int j1 = j0 + nb;
    const int ngroup = (n - j1 + 3) / 4;
#pragma omp for schedule(dynamic, 1) nowait
    for (int g = 0; g < ngroup; ++g) {
      const int k0 = j1 + 4 * g;
      update_right(n, j0, nb, a, lda, ipiv, a + k0 * lda, std::min(4, n - k0));
    }
#pragma omp for schedule(static)
    for (int k = 0; k < j0; ++k) swap_rows(j0, nb, ipiv, a + k * lda);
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
  return lu_serial(m, n, a.data(), lda, ipiv.data());
}

int getrf_parallel(int n, std::span<double> a, int lda, std::span<int> ipiv) {
  if (n <= 0) return 0;
  return n >= parallel_order ? lu_threaded(n, a.data(), lda, ipiv.data()) : lu_serial(n, n, a.data(), lda, ipiv.data());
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
