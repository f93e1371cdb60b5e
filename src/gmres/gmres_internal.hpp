// Internals of the GMRES solver, shared by the driver, the restart cycle and the stopping test
// (and reachable by the tests).
//
//   gmres_work_length  length of rgw that n and nkry need
//   gmres_work         the segments of rgw
//   GMRES_CYCLE        one restart cycle: Arnoldi steps, Givens updates, stopping tests, correction
//   ORTHOGONALIZE      modified Gram-Schmidt of the new vector against the last korth vectors
//   HESS_QR            Givens QR of the Hessenberg matrix: new factorisation or one-column update
//   HESS_SOLVE         least-squares solve with the factors
//   residual_direction the unscaled residual direction rebuilt from the basis and the rotations
//   CYCLE_RESIDUAL     residual of the current iterate rebuilt from the basis (or the carried one)
//   cycle_correction   the correction M^-1 S_x^-1 V y of the first k steps
//   GMRES_STOP_TEST    error estimate of the tolerance mode, report line, converged or not
//   CYCLE_SOLUTION     trial solution x + the correction the cycle would make if it stopped now
//
// Conventions: vectors have n entries; v_i is vbas(n (i-1) + 1 .. n i); hmat is column-major with
// leading dimension nkry + 1; rot holds (cos, sin) of rotation i at rot(2i-1), rot(2i). Every
// routine overwrites its outputs.
#pragma once

#include <cstdint>
#include <span>

#include "base/vector.hpp"
#include "gmres/gmres.hpp"

namespace planebem {

// The solve as the cycle and the stopping test see it: the problem, the callbacks and the
// effective settings (after the driver's defaults).
struct GmresSolve {
  int n;                          // number of unknowns
  std::span<const double> b;      // right-hand side (n)
  std::span<const double> x;      // current solution, without the running cycle's correction (n)
  const PassThrough& pt;          // handed unchanged to both callbacks
  const Matvec& matvec;           // y = A x
  const PrecSolve& precsolve;     // z = M^-1 r
  std::span<const double> sclb;   // residual weights (n), read when iscale is 2 or 3
  std::span<const double> sclx;   // solution weights (n), read when iscale is 1 or 3
  std::span<double> pwork;        // handed to precsolve only
  std::span<int> piwork;          // handed to precsolve only
  int nkry;                       // Arnoldi steps per cycle
  int korth;                      // orthogonalisation depth (korth = nkry: full)
  int iscale;                     // 0 none, 1 sclx, 2 sclb, 3 both
  int iprec;                      // < 0 left, 0 none, > 0 right preconditioning
  int maxrst;                     // restart limit
  int ITOL;                       // tolerance mode 0, 1, 2, 3 or 11
  double tol;                     // convergence tolerance
  double bnorm;                   // norm of the (weighted, preconditioned) right-hand side
  GmresReport out;                // report destination
  std::span<const double> xtrue{};  // exact solution (n), read in tolerance mode 11 only
  double xtnorm = 0.0;            // norm of xtrue (weighted by sclx when iscale is 1 or 3), mode 11
  const vec::Shared* share = nullptr;  // the processes the vectors are shared out among (none: one)
};

// The solver's reductions over its vectors of n entries: of the whole vectors when they are
// shared out (collective then), of these alone otherwise.
inline double solve_dot(const vec::Shared* share, std::span<const double> x, std::span<const double> y) {
  return share ? vec::dot(*share, x, y) : vec::dot(x, y);
}
inline double solve_nrm2(const vec::Shared* share, std::span<const double> x) {
  return share ? vec::nrm2(*share, x) : vec::nrm2(x);
}

// xtnorm of tolerance mode 11: |xtrue|, or |sclx . xtrue| with solution weights; dz (n) is scratch.
double exact_solution_norm(const GmresSolve& s, std::span<double> dz);

// The segments of rgw, k = nkry, one after another in this order.
struct GmresWork {
  std::span<double> vbas;  // n (k+1): basis vectors v_1 .. v_{k+1}
  std::span<double> rvec;  // max(n, k) + 1: residual handed to a cycle, later the small right-hand side
  std::span<double> hmat;  // (k+1) k: Hessenberg matrix; R in its upper triangle once factorised
  std::span<double> rot;   // 2 k: Givens rotations
  std::span<double> dres;  // n: residual carried from one cycle to the next
  std::span<double> wvec;  // n: scratch
  std::span<double> xtry;  // n: trial solution of tolerance mode 11
  std::span<double> zcor;  // n: correction of a cycle
};

// n k + 5 n + max(n, k) + k^2 + 3 k + 1 (n k + 6 n + k^2 + 3 k + 1 when k <= n), in 64 bits.
std::int64_t gmres_work_length(int n, int nkry);
// The segments of rgw (which must hold gmres_work_length(n, nkry) reals).
GmresWork gmres_work(std::span<double> rgw, int n, int nkry);

// The quantities of the running cycle that the stopping test reads.
struct CycleState {
  int kcyc = 0;         // Arnoldi steps taken (0 at the start test)
  double hnext = 0.0;   // norm of the newest basis vector after orthogonalisation
  double prod = 1.0;    // product of the sines of the cycle's rotations
  double r0norm = 0.0;  // norm of the cycle's start residual
};

// How a cycle ended: the driver stops, restarts or reports no progress.
enum class CycleEnd { converged = 0, restart = 1, stalled = 2 };

// What one cycle returns to the driver (the correction itself is left in zcor).
struct CycleResult {
  int kcyc = 0;                          // Arnoldi steps taken
  int nprec = 0;                         // precsolve calls made by the cycle and its stopping tests
  CycleEnd iflag = CycleEnd::converged;  // how the cycle ended
  double rho = 0.0;                      // last residual-norm estimate (r0norm when no step ran)
};

// GMRES_CYCLE: one restart cycle on the residual in w.rvec (nrst = 0 for the first cycle, which
// preconditions and weights it; later cycles receive the frame's residual from the previous one).
// Leaves the correction in w.zcor (zero when stalled) and, on a restart with maxrst > 0, the next
// cycle's residual in w.dres. `errest` is overwritten by every stopping test that computes one.
CycleResult GMRES_CYCLE(const GmresSolve& s, const GmresWork& w, int nrst, double& errest);

// ORTHOGONALIZE: orthogonalises w = v_{l+1} (n) in place against v_i, i = max(1, l-korth+1) .. l,
// by modified Gram-Schmidt: hmat(i, l) = v_i . w, w = w - hmat(i, l) v_i. When the result has all
// but vanished (vnorm + 0.001 hnext == vnorm), one more pass corrects hmat and w. Returns hnext =
// |w| (after a second pass, corrected from the dot products).
double ORTHOGONALIZE(std::span<double> w, std::span<const double> vbas, std::span<double> hmat, int n, int l,
                     int ldh, int korth, const vec::Shared* share = nullptr);

// HESS_QR: Givens QR of the (m+1) x m Hessenberg matrix a (leading dimension lda). job < 2
// factorises all m columns; job >= 2 applies rotations 1 .. m-1 to column m and computes rotation
// m. R overwrites the upper triangle; info = a column whose diagonal came out exactly 0, else 0.
void HESS_QR(std::span<double> a, int lda, int m, std::span<double> rot, int& info, int job);

// HESS_SOLVE: y (m+1) holds the right-hand side; on return y(1 .. m) minimises |y - H y'|, solved
// as Q^T y followed by back substitution with R. a and rot are only read.
void HESS_SOLVE(std::span<const double> a, int lda, int m, std::span<const double> rot, std::span<double> y);

// residual_direction: rl = s_l (... (s_1 v_1 + c_1 v_2) ...) + (c_l / hnext) v_{l+1} (the last
// term is left out when hnext is exactly 0), the direction of the residual after l steps. v_1 ..
// v_l are normalised, v_{l+1} not yet. The cycle builds its carried direction with it, and
// CYCLE_RESIDUAL scales it to the residual.
void residual_direction(int n, int l, std::span<const double> vbas, std::span<const double> rot, std::span<double> rl,
                        double hnext);

// CYCLE_RESIDUAL: rl = r0norm prod (s_l (... (s_1 v_1 + c_1 v_2) ...) + (c_l / hnext) v_{l+1}),
// the residual of the current iterate after l steps in the cycle's weighted, preconditioned frame.
// With truncated orthogonalisation (korth < nkry) after step korth, rl already holds the carried
// direction and is only scaled; during the first korth steps the basis is still orthonormal, so
// rl is rebuilt as in the full case. v_{l+1} is not yet normalised; when hnext is exactly 0 it is
// the zero vector and contributes nothing.
void CYCLE_RESIDUAL(int n, int korth, int l, int nkry, std::span<const double> vbas, std::span<const double> rot,
                    std::span<double> rl, double hnext, double prod, double r0norm);

// GMRES_STOP_TEST: error estimate of mode s.ITOL for the test after c.kcyc steps at iteration
// ITER (r: v_1 at the start of a cycle, dres after a step; rnrm: r0norm or rho), report line, and
// 1 when errest <= tol (0 otherwise; a NaN never passes). Mode 3 also sets IELMAX. Counts its
// precsolve calls in nprec. Mode 11 reads s.xtrue and s.xtnorm. The estimate of each mode is
// computed apart from the report, which only writes what the estimate gave.
int GMRES_STOP_TEST(const GmresSolve& s, const GmresWork& w, std::span<double> r, const CycleState& c, int ITER,
                    double rnrm, int& nprec, double& errest, int& IELMAX);

// cycle_correction: z = M^-1 (S_x^-1 (sum_i y_i v_i)), i = 1 .. k, with y the least-squares
// solution for r0norm e_1 after k steps (M^-1 only with right preconditioning, S_x only with
// solution weights): the correction that the cycle hands the driver and that CYCLE_SOLUTION adds
// to x. y (k+1) and dz (n) are scratch; hmat, rot and vbas are only read.
void cycle_correction(const GmresSolve& s, int k, std::span<double> z, std::span<const double> hmat,
                      std::span<const double> rot, std::span<const double> vbas, double r0norm, std::span<double> y,
                      std::span<double> dz, int& nprec);

// CYCLE_SOLUTION: xtry = x + M^-1 (S_x^-1 (sum_i y_i v_i)), with y the least-squares solution for
// r0norm e_1 after k steps (M^-1 only with right preconditioning, S_x only with solution weights).
// y (k+1) and dz (n) are scratch; hmat, rot and vbas are only read.
void CYCLE_SOLUTION(const GmresSolve& s, int k, std::span<double> xtry, std::span<const double> hmat,
                    std::span<const double> rot, std::span<const double> vbas, double r0norm, std::span<double> y,
                    std::span<double> dz, int& nprec);

}  // namespace planebem
