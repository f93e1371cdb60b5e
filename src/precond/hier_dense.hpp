// Small dense kernels of the hierarchical factorization (column-major, pivots 1-based), with the
// interface of the project's dense kernels so that the factorization can switch to those once
// they are in the tree: LU with partial pivoting and its solve, column-pivoted QR stopped at a
// relative tolerance, an upper triangular solve, and the matrix products the elimination needs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>

namespace planebem::hier_dense {

inline std::size_t ix(int i, int j, int ld) {
  return static_cast<std::size_t>(j) * static_cast<std::size_t>(ld) + static_cast<std::size_t>(i);
}

// LU of the m x n matrix a with partial pivoting: a = P L U. Returns 0, or the 1-based column of
// the first exactly zero pivot (the factorization is then completed without it).
inline int getrf(int m, int n, std::span<double> a, int lda, std::span<int> ipiv) {
  int info = 0;
  const int kn = std::min(m, n);
  for (int k = 0; k < kn; ++k) {
    int p = k;
    double big = std::fabs(a[ix(k, k, lda)]);
    for (int i = k + 1; i < m; ++i)
      if (std::fabs(a[ix(i, k, lda)]) > big) {
        big = std::fabs(a[ix(i, k, lda)]);
        p = i;
      }
    ipiv[static_cast<std::size_t>(k)] = p + 1;
    if (big == 0.0) {
      if (info == 0) info = k + 1;
      continue;
    }
    if (p != k)
      for (int j = 0; j < n; ++j) std::swap(a[ix(k, j, lda)], a[ix(p, j, lda)]);
    const double inv = 1.0 / a[ix(k, k, lda)];
    double* ck = a.data() + ix(0, k, lda);
    for (int i = k + 1; i < m; ++i) ck[i] *= inv;
    for (int j = k + 1; j < n; ++j) {
      double* cj = a.data() + ix(0, j, lda);
      const double f = cj[k];
      if (f == 0.0) continue;
      for (int i = k + 1; i < m; ++i) cj[i] -= f * ck[i];
    }
  }
  return info;
}

// Solves A X = B with the factors of getrf (n x n); b is n x nrhs.
inline void getrs(int n, int nrhs, std::span<const double> a, int lda, std::span<const int> ipiv,
                  std::span<double> b, int ldb) {
  for (int j = 0; j < nrhs; ++j) {
    double* x = b.data() + ix(0, j, ldb);
    for (int k = 0; k < n; ++k) {
      const int p = ipiv[static_cast<std::size_t>(k)] - 1;
      if (p != k) std::swap(x[k], x[p]);
    }
    for (int k = 0; k < n; ++k) {
      const double xk = x[k];
      if (xk == 0.0) continue;
      const double* ck = a.data() + ix(0, k, lda);
      for (int i = k + 1; i < n; ++i) x[i] -= xk * ck[i];
    }
    for (int k = n - 1; k >= 0; --k) {
      const double* ck = a.data() + ix(0, k, lda);
      x[k] /= ck[k];
      const double xk = x[k];
      for (int i = 0; i < k; ++i) x[i] -= xk * ck[i];
    }
  }
}

// Householder QR of the m x n matrix a with column pivoting, stopped before the step whose
// largest remaining column norm is at most eps_rel |R11|, or after kmax steps. Returns the number
// k of steps taken; a holds R (rows 0 .. k-1) and the reflectors below it, jpvt the 1-based
// original column of each column, tau the reflectors' factors. work: 2n.
inline int geqp3_trunc(int m, int n, std::span<double> a, int lda, std::span<int> jpvt, std::span<double> tau,
                       double eps_rel, int kmax, std::span<double> work) {
  double* nrm = work.data();
  double* nrm0 = work.data() + n;
  for (int j = 0; j < n; ++j) {
    double s = 0.0;
    const double* c = a.data() + ix(0, j, lda);
    for (int i = 0; i < m; ++i) s += c[i] * c[i];
    nrm[j] = nrm0[j] = std::sqrt(s);
    jpvt[static_cast<std::size_t>(j)] = j + 1;
  }
  const int kend = std::min({kmax, m, n});
  const double tol3z = std::sqrt(2.220446049250313e-16);
  double r11 = 0.0;
  int k = 0;
  for (; k < kend; ++k) {
    int p = k;
    for (int j = k + 1; j < n; ++j)
      if (nrm[j] > nrm[p]) p = j;
    if (k == 0) r11 = nrm[p];
    if (nrm[p] == 0.0 || (k > 0 && nrm[p] <= eps_rel * r11)) break;
    if (p != k) {
      double* cp = a.data() + ix(0, p, lda);
      double* ck = a.data() + ix(0, k, lda);
      for (int i = 0; i < m; ++i) std::swap(cp[i], ck[i]);
      std::swap(jpvt[static_cast<std::size_t>(p)], jpvt[static_cast<std::size_t>(k)]);
      std::swap(nrm[p], nrm[k]);
      std::swap(nrm0[p], nrm0[k]);
    }
    double* v = a.data() + ix(0, k, lda);
    double xn = 0.0;
    for (int i = k + 1; i < m; ++i) xn += v[i] * v[i];
    const double alpha = v[k];
    double t = 0.0;
    if (xn > 0.0) {
      const double beta = -std::copysign(std::sqrt(alpha * alpha + xn), alpha);
      t = (beta - alpha) / beta;
      const double sc = 1.0 / (alpha - beta);
      for (int i = k + 1; i < m; ++i) v[i] *= sc;
      v[k] = beta;
    }
    tau[static_cast<std::size_t>(k)] = t;
    for (int j = k + 1; j < n; ++j) {
      double* c = a.data() + ix(0, j, lda);
      if (t != 0.0) {
        double w = c[k];
        for (int i = k + 1; i < m; ++i) w += v[i] * c[i];
        w *= t;
        c[k] -= w;
        for (int i = k + 1; i < m; ++i) c[i] -= w * v[i];
      }
      if (nrm[j] != 0.0) {
        double q = std::fabs(c[k]) / nrm[j];
        q = std::max(0.0, (1.0 + q) * (1.0 - q));
        const double r = nrm[j] / nrm0[j];
        if (q * r * r <= tol3z) {
          double s = 0.0;
          for (int i = k + 1; i < m; ++i) s += c[i] * c[i];
          nrm[j] = nrm0[j] = std::sqrt(s);
        } else {
          nrm[j] *= std::sqrt(q);
        }
      }
    }
  }
  return k;
}

// Solves R X = B for the k x k upper triangle R held in a; b is k x nrhs.
inline void trsm_upper(int k, int nrhs, std::span<const double> a, int lda, std::span<double> b, int ldb) {
  for (int j = 0; j < nrhs; ++j) {
    double* x = b.data() + ix(0, j, ldb);
    for (int i = k - 1; i >= 0; --i) {
      const double* ci = a.data() + ix(0, i, lda);
      x[i] /= ci[i];
      const double xi = x[i];
      for (int l = 0; l < i; ++l) x[l] -= xi * ci[l];
    }
  }
}

// C = alpha op(A) op(B) + beta C, op = the matrix ('N') or its transpose ('T'); C is m x n.
inline void gemm(char ta, char tb, int m, int n, int k, double alpha, std::span<const double> a, int lda,
                 std::span<const double> b, int ldb, double beta, std::span<double> c, int ldc) {
  for (int j = 0; j < n; ++j) {
    double* cj = c.data() + ix(0, j, ldc);
    if (beta == 0.0)
      for (int i = 0; i < m; ++i) cj[i] = 0.0;
    else if (beta != 1.0)
      for (int i = 0; i < m; ++i) cj[i] *= beta;
    if (ta == 'N') {
      for (int l = 0; l < k; ++l) {
        const double bl = alpha * (tb == 'N' ? b[ix(l, j, ldb)] : b[ix(j, l, ldb)]);
        if (bl == 0.0) continue;
        const double* al = a.data() + ix(0, l, lda);
        for (int i = 0; i < m; ++i) cj[i] += bl * al[i];
      }
    } else {
      for (int i = 0; i < m; ++i) {
        const double* ai = a.data() + ix(0, i, lda);
        double s = 0.0;
        for (int l = 0; l < k; ++l) s += ai[l] * (tb == 'N' ? b[ix(l, j, ldb)] : b[ix(j, l, ldb)]);
        cj[i] += alpha * s;
      }
    }
  }
}

// y = alpha op(A) x + beta y for the m x n matrix A.
inline void gemv(char ta, int m, int n, double alpha, std::span<const double> a, int lda, std::span<const double> x,
                 double beta, std::span<double> y) {
  const int ny = ta == 'N' ? m : n;
  for (int i = 0; i < ny; ++i) y[static_cast<std::size_t>(i)] = beta == 0.0 ? 0.0 : beta * y[static_cast<std::size_t>(i)];
  if (ta == 'N') {
    for (int j = 0; j < n; ++j) {
      const double xj = alpha * x[static_cast<std::size_t>(j)];
      const double* cj = a.data() + ix(0, j, lda);
      for (int i = 0; i < m; ++i) y[static_cast<std::size_t>(i)] += xj * cj[i];
    }
  } else {
    for (int j = 0; j < n; ++j) {
      const double* cj = a.data() + ix(0, j, lda);
      double s = 0.0;
      for (int i = 0; i < m; ++i) s += cj[i] * x[static_cast<std::size_t>(i)];
      y[static_cast<std::size_t>(j)] += alpha * s;
    }
  }
}

}  // namespace planebem::hier_dense
