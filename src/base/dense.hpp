// The project's own small dense kernels: LU with partial pivoting and its solve, truncated
// column-pivoted QR, an upper triangular solve, and matrix products.
//
//   getrf           LU with partial pivoting of an m x n matrix, in place
//   getrf_parallel  the same factorisation (the same bits) with the updates shared among threads
//   getrs           solves A X = B with getrf's factors
//   geqp3_trunc     column-pivoted Householder QR, stopped at a relative tolerance or a step count
//   trsm_upper      solves R X = B, R upper triangular
//   gemm            C = beta C + alpha op(A) op(B)
//   gemv            y = beta y + alpha op(A) x
//
// Conventions shared by every routine:
// - Matrices are column-major with an explicit leading dimension: entry (i, j) of a (0-based) is
//   a[i + j lda], so an m x n matrix needs at least lda (n - 1) + m entries and lda >= max(1, m).
// - Pivot indices and permutations are 1-based, as LAPACK's are.
// - Every routine is serial (except getrf_parallel), allocates nothing and performs its
//   arithmetic in one fixed order, so its result depends on its inputs only — never on the
//   thread count, the machine's BLAS or the caller. Inner loops run down columns.
// - Outputs are overwritten; with beta = 0 the products do not read C or y (NaN there is
//   not propagated).
//
// They replace the system's LAPACK for the blocks the preconditioners factorise from many threads
// at once: a threaded BLAS would start its own threads or lock its buffers there.
#pragma once

#include <span>

namespace planebem::dense {

// LU with partial pivoting of the m x n matrix a, in place: P A = L U, L unit lower trapezoid
// (m x min(m,n), below the diagonal of a), U upper trapezoid (min(m,n) x n, on and above it).
//   ipiv  (min(m,n)): row i was interchanged with row ipiv(i) (1-based) at step i
// The pivot of step i is the first entry of largest magnitude in column i at or below row i.
// Returns 0, or the 1-based index of the first exactly zero pivot; the factorisation is then
// still completed (that column is left unscaled), as LAPACK's getrf does.
int getrf(int m, int n, std::span<double> a, int lda, std::span<int> ipiv);

// The same factorisation of the n x n matrix a, with the column updates shared among the OpenMP
// threads: every entry receives the same additions in the same order as in getrf, so the factors
// and pivots are the same bits at any thread count. Meant for the one large block a solve may
// have (thousands of unknowns). Call it outside parallel regions.
int getrf_parallel(int n, std::span<double> a, int lda, std::span<int> ipiv);

// Solves A X = B with getrf's factors of the n x n matrix A (no transpose): the row interchanges,
// then L, then U. b holds the nrhs right-hand sides (n x nrhs, leading dimension ldb) and is
// overwritten with X. A zero pivot gives non-finite values, as a division by zero does.
void getrs(int n, int nrhs, std::span<const double> a, int lda, std::span<const int> ipiv,
           std::span<double> b, int ldb);

// Column-pivoted Householder QR of the m x n matrix a: A P = Q R, stopped as soon as the largest
// remaining column norm is <= eps_rel |R(1,1)| or after kmax steps. Returns k, the number of
// steps taken (0 when a is zero, or m or n is 0; at most min(m, n, kmax)).
//   a     on return R (the k x n upper trapezoid in rows 1..k) and, below the diagonal of the
//         first k columns, the reflectors v_i (v_i(i) = 1 implied); rows k+1..m of columns
//         k+1..n hold the remainder of the reduction
//   jpvt  (n): jpvt(j) = original (1-based) index of the j-th column of A P; its input is ignored
//   tau   (at least k): H_i = I - tau(i) v_i v_i^T, Q = H_1 ... H_k
//   work  (2n): scratch for the partial column norms and the norms they were last recomputed at
// The pivot of each step is the first column of largest partial norm. Partial norms are
// downdated after each step and recomputed from the entries where the downdate would have
// lost more than half the digits.
int geqp3_trunc(int m, int n, std::span<double> a, int lda, std::span<int> jpvt,
                std::span<double> tau, double eps_rel, int kmax, std::span<double> work);

// Solves R X = B for the k x k upper triangular R (the leading block of a, leading dimension lda;
// only its upper triangle is read) and the nrhs columns of b (k x nrhs, leading dimension ldb),
// overwritten with X. With geqp3_trunc's factors and b holding R12 (it may be the columns
// k+1..n of the same array), X is the interpolation matrix T = R11^-1 R12.
void trsm_upper(int k, int nrhs, std::span<const double> a, int lda, std::span<double> b, int ldb);

// C = beta C + alpha op(A) op(B), op(X) = X (t = 'N') or X^T (t = 'T'); C is m x n, op(A) m x k,
// op(B) k x n. Each entry of C adds its k products in increasing order of the inner index.
void gemm(char ta, char tb, int m, int n, int k, double alpha, std::span<const double> a, int lda,
          std::span<const double> b, int ldb, double beta, std::span<double> c, int ldc);

// y = beta y + alpha op(A) x for the m x n matrix A (op as in gemm): y has m entries for 'N' and
// n for 'T'. Each entry of y adds its products in increasing order of the inner index.
void gemv(char ta, int m, int n, double alpha, std::span<const double> a, int lda,
          std::span<const double> x, double beta, std::span<double> y);

}  // namespace planebem::dense
