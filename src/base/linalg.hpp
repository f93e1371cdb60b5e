// Thin, const-correct wrappers of the BLAS level-1 operations the program uses (Fortran
// interfaces of the system's BLAS library, unit stride). The leaf blocks are factorised by the
// project's own kernels (base/dense.hpp), not by LAPACK.
//
//   dcopy(x, y)        y = x
//   dnrm2(x)           Euclidean norm of x
//   ddot(x, y)         x . y
//   daxpy(a, x, y)     y = y + a x
//   dscal(a, x)        x = a x
#pragma once

#include <cstddef>
#include <span>

extern "C" {
void dcopy_(const int* n, const double* x, const int* incx, double* y, const int* incy);
double dnrm2_(const int* n, const double* x, const int* incx);
double ddot_(const int* n, const double* x, const int* incx, const double* y, const int* incy);
void daxpy_(const int* n, const double* a, const double* x, const int* incx, double* y, const int* incy);
void dscal_(const int* n, const double* a, double* x, const int* incx);
}

namespace planebem::la {

inline void dcopy(std::span<const double> x, std::span<double> y) {
  const int n = static_cast<int>(x.size()), one = 1;
  dcopy_(&n, x.data(), &one, y.data(), &one);
}
inline double dnrm2(std::span<const double> x) {
  const int n = static_cast<int>(x.size()), one = 1;
  return dnrm2_(&n, x.data(), &one);
}
inline double ddot(std::span<const double> x, std::span<const double> y) {
  const int n = static_cast<int>(x.size()), one = 1;
  return ddot_(&n, x.data(), &one, y.data(), &one);
}
inline void daxpy(double a, std::span<const double> x, std::span<double> y) {
  const int n = static_cast<int>(x.size()), one = 1;
  daxpy_(&n, &a, x.data(), &one, y.data(), &one);
}
inline void dscal(double a, std::span<double> x) {
  const int n = static_cast<int>(x.size()), one = 1;
  dscal_(&n, &a, x.data(), &one);
}

}  // namespace planebem::la
