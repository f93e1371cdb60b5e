// Preconditioners of the solver: the leaf blocks and the hierarchical factorization.
//
//   BLOCK_SOLVE  z = M^-1 r, M the exact diagonal blocks of the quadtree's leaves. The first call
//                factorises every open block (status 1 -> 2, LU with partial pivoting by the
//                project's own dense kernels, pivots in iblk after the leaf table); every call
//                solves leaf by leaf, the leaves shared among the threads.
//   HIER_BUILD   recursive skeletonization of the whole matrix on the quadtree: an approximate
//                inverse F^-1 of A to a relative skeleton tolerance, held in a HierFactor
//   HIER_SOLVE   z = F^-1 r, one pass over the stored elimination steps and the top block
//   HIER_BUILD_SHARED, HIER_SOLVE_SHARED  the same factorization and solve shared out among the
//                processes of a run: each eliminates its own cells, every one the shared cells
//                above the cuts and the top block; the one-process figures and bits
//
// Vectors are in tree order. A bad status word, a factorised block whose pivots are not a pivot
// sequence or an exactly singular block ends the run with " dluax error, icon =" and the code
// (30000 for a bad status word, 30001 for bad pivots, the first zero pivot's column for a
// singular block; the first failing leaf in table order is the one reported).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/comm.hpp"
#include "base/model.hpp"
#include "tree/tree.hpp"
#include "base/workspace.hpp"

namespace planebem {

// The solver's preconditioner callback: finds `ifirst` and `ncnt` through (pidx, pdata).
void BLOCK_SOLVE(int n, std::span<const double> rin, std::span<double> zout, const PassThrough& pt,
                 std::span<double> pwork, std::span<int> piwork);

// BLOCK_SOLVE for a solve shared out among the processes of comm, process r holding the tree
// positions starts[r] .. starts[r + 1] - 1 (whole leaves: Ownership::start): rin and zout are
// its part, and only its leaves are factorised and solved. Collective: a failure on any process
// ends the run on every one, with the line of the first failing leaf in table order, as
// BLOCK_SOLVE reports it.
void BLOCK_SOLVE_SHARED(const Comm& comm, std::span<const std::int64_t> starts, std::span<const double> rin,
                        std::span<double> zout, const PassThrough& pt, std::span<double> pwork,
                        std::span<int> piwork);

struct HierParams {
  double peps = 1e-4;  // relative skeleton tolerance (<= 0: 1e-4)
};

// The skeleton tolerances the factorization is made for (input.fmm record 3 refuses others with
// iprec 1): below hier_peps_min the compression meets the rounding of the matrix entries and the
// skeletons stop shrinking; above hier_peps_max it can precondition worse than the leaf blocks
// (with potential and flux on alternate elements 1e-3 already does).
inline constexpr double hier_peps_min = 1e-12;
inline constexpr double hier_peps_max = 1e-4;

// The skeleton tolerance for the GMRES tolerance tol (> 0), what record 3's peps <= 0 takes:
// sqrt(tol), at most hier_peps_default_max (docs/parameters.md has the measurements).
inline constexpr double hier_peps_default_max = 1e-5;
double hier_peps_for(double tol);

// Wall time of one phase of the build (for the benchmarks; the report line does not show it).
struct HierPhase {
  char what = 'l';     // 'b' the start (lengths, tables), 'c' crowded-leaf check, 's' sub-cells, 'l' a tree
                       // level, 't' the top block
  int level = 0;       // the level eliminated (sub-cells: below the tree's deepest)
  int cells = 0;       // cells of the level (the top block: its order)
  int active = 0;      // active positions before the level
  double keys = 0;     // seconds: bucketing the active positions (the top block: gathering its entries)
  double work = 0;     // seconds: the cells' compressions and eliminations (the top block: its LU)
  double keep = 0;     // seconds: collecting the level's steps (shared out: and agreeing them)
  double received = 0; // shared out: bytes received from the other processes for the level
};

// Figures of a built factorization, for the report line that follows it.
struct HierStats {
  int levels = 0;        // levels eliminated
  int rank_max = 0;      // largest skeleton rank
  double rank_mean = 0;  // mean skeleton rank over the compressed cells
  int top = 0;           // unknowns of the dense top block
  double mbytes = 0;     // memory of the factorization, 10^6 bytes (shared out: of every process's part)
  double mbytes_held = 0;  // what this process holds of it, 10^6 bytes (one process: mbytes)
  std::vector<HierPhase> phases;  // in the order run
};

// The factorization. It owns its storage (outside the workspace block: its size is known only
// once it is built); movable, not copyable.
class HierFactor {
 public:
  struct Data;
  HierFactor();
  ~HierFactor();
  HierFactor(HierFactor&&) noexcept;
  HierFactor& operator=(HierFactor&&) noexcept;
  HierFactor(const HierFactor&) = delete;
  HierFactor& operator=(const HierFactor&) = delete;
  std::unique_ptr<Data> data;
};

// Builds the factorization of A (the matrix of FMM_MATVEC, tree order, with the model's kernel:
// its blocks and proxy potentials use ln(r/R) when the model has it) from the model and the
// tree, replacing what f held. Throws RunError with one line when its memory cannot be obtained
// or when a block is exactly singular.
HierStats HIER_BUILD(const ModelView& m, const TreeView& t, const HierParams& p, HierFactor& f);

// z = F^-1 r (both nelem, tree order); r is only read. Results do not depend on the number of
// threads.
void HIER_SOLVE(const HierFactor& f, std::span<const double> r, std::span<double> z);

// The factorization shared out among the processes of comm, process r holding the tree positions
// own.start[r] .. own.start[r + 1] - 1 (OWN_LEAVES of the same tree): each eliminates the cells
// it owns (and the sub-cells of its crowded leaves); the shared cells, the top block and every
// decision of the build (the levels, the stall, the memory limit) are the same on every process.
// The stats and the report line are the one-process build's, bit for bit, at any number of
// processes and threads (mbytes_held is the process's own part). Collective: a singular block,
// the stall or the memory limit ends every process with the line of the one-process build (its
// first failing cell); memory that one process cannot obtain outside a level's cells ends every
// process through Comm::abort_with_line.
HierStats HIER_BUILD_SHARED(const Comm& comm, const Ownership& own, const ModelView& m, const TreeView& t,
                            const HierParams& p, HierFactor& f);

// z = F^-1 r on the process's part (rin, zout: its positions of own.start, tree order): the
// bits of HIER_SOLVE's z there. Collective: one all-gather of the cut per call.
void HIER_SOLVE_SHARED(const Comm& comm, const HierFactor& f, std::span<const double> r, std::span<double> z);

}  // namespace planebem
