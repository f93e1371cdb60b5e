// The system's LAPACK as an independent oracle for the tests (the program itself factorises with
// its own dense kernels, base/dense.hpp).
//
//   dgetrf(n, a, ipiv)     LU with partial pivoting of the n x n column-major a, in place;
//                          returns LAPACK's info
//   dgetrs(n, a, ipiv, b)  solves A z = b with those factors (no transpose, one right-hand side),
//                          in place in b; returns LAPACK's info
//   solve_row_major(a, b)  solves A z = b for the n x n row-major a (entry (i, j) at i n + j) by
//                          LU with partial pivoting, in place in b; returns the first nonzero
//                          info of the two calls
#pragma once

#include <cstddef>
#include <span>
#include <vector>

extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t trans_len);
}

namespace planebem::test::la {

inline int dgetrf(int n, std::span<double> a, std::span<int> ipiv) {
  int info = 0;
  dgetrf_(&n, &n, a.data(), &n, ipiv.data(), &info);
  return info;
}
inline int dgetrs(int n, std::span<const double> a, std::span<const int> ipiv, std::span<double> b) {
  int info = 0;
  const int nrhs = 1;
  dgetrs_("N", &n, &nrhs, a.data(), &n, ipiv.data(), b.data(), &n, &info, 1);
  return info;
}

inline int solve_row_major(std::span<const double> a, std::span<double> b) {
  const std::size_t n = b.size();
  // Row-major A is A^T in LAPACK's column-major view: transpose it.
  std::vector<double> col(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) col[j * n + i] = a[i * n + j];
  std::vector<int> piv(n);
  const int info = dgetrf(static_cast<int>(n), col, piv);
  return info != 0 ? info : dgetrs(static_cast<int>(n), col, piv, b);
}

}  // namespace planebem::test::la
