// The hierarchical factorization's storage and its tuning (internal to precond).
//
// A step is the elimination of the redundant positions R of one cell against its skeleton S:
// with T from the interpolative decomposition (A(out, R) ~ A(out, S) T, A(R, out) ~ T' A(S, out)),
// Bsr = Msr - Mss T, Brs = Mrs - T' Mss, Brr = Mrr - Mrs T - T' Bsr; the step keeps T, LU(Brr),
// Bsr and Y = Brr^-1 Brs, and the cell's skeleton goes up with the self block Mss - Bsr Y.
//
// A leaf of the deepest level holding more than leaf_max elements (the tree stops at levmx
// however crowded a leaf is) is divided further for the elimination alone, by the tree's rule
// (children while more than maxl elements, at most sub_depth_max levels down): its sub-cells are
// eliminated level by level before the tree's deepest level, which then takes the leaf from its
// sub-cells' skeletons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "precond/precond.hpp"

namespace planebem {

struct HierTuning {
  int top_max = 600;          // stop eliminating once at most this many positions are active
  double near_radius = 1.0;   // neighbours taken exactly: within this many cell widths of the centre
  double proxy_inner = 0.8;   // radii of the two proxy circles, in cell widths
  double proxy_outer = 1.0;
  int nproxy = 32;            // points on each proxy circle
  int min_level = 2;          // the shallowest level eliminated
  int leaf_max = 2048;        // a leaf holding more elements is divided further for the elimination
  int sub_depth_max = 30;     // levels below a crowded leaf at most
  double max_bytes = 1e300;   // storage the factorization may claim (beyond it: the memory error)
  // Loops over fewer active positions or elements than parallel_positions, and the moves of
  // fewer steps than parallel_keep into the factorization, stay on the calling thread: a
  // parallel region costs more than their work, far more on a busy machine, where it waits for
  // its slowest thread. (The results do not depend on them.)
  int parallel_positions = 32768;
  int parallel_keep = 4096;
  // A level has stopped compressing when its cells, holding stall_size positions or more on
  // average, keep at least the fraction stall_kept of them as skeletons. The levels above it do
  // no better, each costing several times the last, and what stays active ends in the dense top
  // block: with more than stall_top positions still active the build ends with one line.
  double stall_kept = 0.85;
  int stall_size = 128;
  int stall_top = 8192;
};

struct HierStep {
  int k = 0, nr = 0;       // skeleton and redundant counts
  std::vector<int> idx;    // (k + nr + nr): S positions, R positions (0-based tree positions), pivots of Brr
  std::vector<double> v;   // T (k x nr), LU(Brr) (nr x nr), Bsr (k x nr), Y (nr x k), column-major
  const int* s() const { return idx.data(); }
  const int* r() const { return idx.data() + k; }
  const int* piv() const { return idx.data() + k + nr; }
  const double* t() const { return v.data(); }
  const double* lu() const { return v.data() + std::size_t(k) * nr; }
  const double* bsr() const { return lu() + std::size_t(nr) * nr; }
  const double* y() const { return bsr() + std::size_t(k) * nr; }
};

// Built for a run shared out among processes (HIER_BUILD_SHARED), `steps` holds the process's
// own cells' steps (their positions in its range lo .. lo + nlocal - 1, tree positions), and the
// steps of the shared cells, the same on every process, are in `shared_steps`, by the levels of
// `shared_level_start`; those and the top act on the cut: the positions still active once every
// process's own cells are eliminated, each process's in its range, concatenated in rank order
// (so in increasing position). Their positions, and `top`, are indices into the cut.
struct HierFactor::Data {
  int n = 0;
  std::vector<HierStep> steps;      // by level, deepest first, then by cell number
  std::vector<int> level_start;     // steps of eliminated level b: [level_start[b], level_start[b + 1])
  std::vector<int> top;             // positions of the top system, increasing
  std::vector<double> top_lu;       // LU of the top system
  std::vector<int> top_piv;
  double bytes = 0;                 // the whole factorization's (every process's steps counted once)

  bool shared = false;
  std::int64_t lo = 0;              // the process's first position, and how many it holds
  int nlocal = 0;
  std::vector<HierStep> shared_steps;
  std::vector<int> shared_level_start;
  std::vector<int> cut_local;       // the process's cut positions, less lo, increasing
  std::vector<int> cut_counts;      // every process's number of them
  int cut_first = 0;                // the process's first index in the cut
  int cut_total = 0;
  double held = 0;                  // bytes of the steps and the top this process holds
};

// HIER_BUILD with explicit tuning (tests take a small top block to exercise the elimination).
HierStats HIER_BUILD_TUNED(const ModelView& m, const TreeView& t, const HierParams& p, const HierTuning& tune,
                           HierFactor& f);
HierStats HIER_BUILD_SHARED_TUNED(const Comm& comm, const Ownership& own, const ModelView& m, const TreeView& t,
                                  const HierParams& p, const HierTuning& tune, HierFactor& f);

}  // namespace planebem
