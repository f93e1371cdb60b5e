// Restarted, preconditioned GMRES.
//
//   GMRES_SOLVE      driver: settings and defaults, work-array layout, initial residual, restart
//                    loop, status codes
//   GMRES_CYCLE      one restart cycle (Arnoldi steps, Givens updates, correction)
//   ORTHOGONALIZE    modified Gram-Schmidt with conditional re-orthogonalisation
//   HESS_QR          Givens factorisation / update of the Hessenberg matrix
//   HESS_SOLVE       least-squares solve with the factors
//   CYCLE_RESIDUAL   residual vector rebuilt from the basis
//   GMRES_STOP_TEST  stopping test and iteration report
//   CYCLE_SOLUTION   trial solution of tolerance mode 11
//   D1MACH           the five machine constants
//
// The solver never sees the matrix: it calls `matvec` and `precsolve`, handing them the
// pass-through arguments unchanged. It allocates nothing; all its vectors live in `rgw`, and it
// keeps nothing between calls. Its vector operations are the project's own kernels (base/vector),
// so its results do not depend on the thread count or on the BLAS the program is linked with.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/report.hpp"
#include "base/vector.hpp"
#include "base/workspace.hpp"

namespace planebem {

// matvec(n, xin, yout, pass-through): overwrite yout with A xin.
using Matvec = std::function<void(int, std::span<const double>, std::span<double>, const PassThrough&)>;
// precsolve(n, rin, zout, pass-through, pwork, piwork): overwrite zout with M^-1 rin.
using PrecSolve = std::function<void(int, std::span<const double>, std::span<double>, const PassThrough&,
                                     std::span<double>, std::span<int>)>;

// Called after each iteration's report line with the iteration number and its error estimate
// (again, with the same number, where a restart repeats the line). It may throw to end the solve.
using IterationHook = std::function<void(int, double)>;

// Destination of the iteration report: iout = 0 writes nothing; any other unit writes each line
// to `rep`'s file and then to its console (the mode-3 line to the file only), and then calls
// `iteration` when it is set.
struct GmresReport {
  int iout = 0;
  Report* rep = nullptr;
  const IterationHook* iteration = nullptr;
};

// Values of GMRES_SOLVE's istat.
namespace gmres_status {
inline constexpr int converged = 0;      // the stopping test was met
inline constexpr int restart_limit = 1;  // maxrst + 1 cycles ran without meeting it
inline constexpr int stalled = 2;        // a cycle made no progress
inline constexpr int short_work = -1;    // rgw too short (igw word 6 holds the length needed)
inline constexpr int invalid = -2;       // settings that cannot be used
}  // namespace gmres_status

// xtrue (n) is the exact solution that tolerance mode 11 measures the error against; it is read
// only in that mode, and a mode-11 call without it is refused as invalid.
//
// With `share`, the vectors are shared out among the processes of share->comm and the call is
// collective: n, b, x, sclb, sclx, xtrue and the vectors the callbacks see are this process's
// part (n may be 0), the reductions are those of the whole vectors (base/vector.hpp), and the
// small Hessenberg work is repeated on every process, so that every process takes the same steps
// and x ends as the one-process solve's part, bit for bit. Mode 3 (the largest ratio of a single
// entry) is refused as invalid there.
void GMRES_SOLVE(int n, std::span<const double> b, std::span<double> x, const PassThrough& pt,
                 const Matvec& matvec, const PrecSolve& precsolve, int ITOL, double& tol, int itlim,
                 int& ITER, double& errest, int& istat, const GmresReport& out, std::span<const double> sclb,
                 std::span<const double> sclx, std::span<double> rgw, std::int64_t nrgw, std::span<int> igw, int nigw,
                 std::span<double> pwork, std::span<int> piwork, std::span<const double> xtrue = {},
                 const vec::Shared* share = nullptr);

double D1MACH(int i);

}  // namespace planebem
