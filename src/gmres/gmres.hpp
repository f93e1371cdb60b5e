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
// pass-through arguments unchanged. It allocates nothing; all its vectors live in `rgw`.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "base/report.hpp"
#include "base/workspace.hpp"

namespace planebem {

// matvec(n, xin, yout, pass-through): overwrite yout with A xin.
using Matvec = std::function<void(int, std::span<const double>, std::span<double>, const PassThrough&)>;
// precsolve(n, rin, zout, pass-through, pwork, piwork): overwrite zout with M^-1 rin.
using PrecSolve = std::function<void(int, std::span<const double>, std::span<double>, const PassThrough&,
                                     std::span<double>, std::span<int>)>;

// Destination of the iteration report: iout = 0 writes nothing; any other unit writes each line
// to `rep`'s file and then to its console (the mode-3 line to the file only).
struct GmresReport {
  int iout = 0;
  Report* rep = nullptr;
};

void GMRES_SOLVE(int n, std::span<const double> b, std::span<double> x, const PassThrough& pt,
                 const Matvec& matvec, const PrecSolve& precsolve, int ITOL, double& tol, int itlim,
                 int& ITER, double& errest, int& istat, const GmresReport& out, std::span<const double> sclb,
                 std::span<const double> sclx, std::span<double> rgw, int nrgw, std::span<int> igw, int nigw,
                 std::span<double> pwork, std::span<int> piwork);

double D1MACH(int i);

// Storage of the exact solution for tolerance mode 11 (the caller fills it before such a solve).
std::vector<double>& gmres_xtrue();

}  // namespace planebem
