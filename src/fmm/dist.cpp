// The product of a run shared out among several processes.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "fmm/fmm.hpp"
#include "fmm/kernel.hpp"
#include "fmm/passes.hpp"
#include "tree/tree.hpp"

namespace planebem {

namespace {

// The cells of levels 2 .. nlev, by owner: mine (owner == rank), shared (owner -1), and every
// process's count of owned cells, from the replicated tree and share.
struct CellShare {
  std::vector<int> owner;            // (ncell) owner of cell c at c - 1; -1 shared, levels 0, 1 too
  std::vector<int> owned;            // (nproc) cells of levels 2 .. nlev each process owns
};

CellShare cell_share(const TreeView& t, const Ownership& own) {
  CellShare s;
  const int ncell = cell_count(t);
  s.owner.assign(static_cast<std::size_t>(ncell), -1);
  s.owned.assign(static_cast<std::size_t>(own.nproc()), 0);
  if (t.nlev < 2) return s;
  for (int c = t.level_first(2); c <= ncell; ++c) {
    const int o = own.owner(t, c);
    s.owner[at1(c)] = o;
    if (o >= 0) ++s.owned[static_cast<std::size_t>(o)];
  }
  return s;
}

// Moments of cell pc from its children on level l, in increasing cell number: what the
// one-process upward pass does for a parent (moments.cpp).
void gather_children(const TreeView& t, const Expansions& ex, int pc, int l) {
  for (cplx& v : ex.moments(pc)) v = 0.0;
  const int lo = t.level_first(l), end = t.level_end(l);
  for (int c = first_child(t, lo, end, pc); c < end && t.parent(c) == pc; ++c) {
    const CellPos p = cell_centre(t, c, l);
    const cplx z0 = cplx(p.xc, p.yc) - parent_centre(t.sq, p);
    M2M_ADD(ex.moments(c), ex.moments(pc), z0, ex.nexp(), scale_exponent(p.dx, p.dy),
            scale_exponent((t.sq.xmax - t.sq.xmin) / (1 << (l - 1)), (t.sq.ymax - t.sq.ymin) / (1 << (l - 1))));
  }
}

void leaf_moments(std::span<const double> a, const ModelView& m, const TreeView& t, const Expansions& ex, int c,
                  int l) {
  for (cplx& v : ex.moments(c)) v = 0.0;
  const CellPos p = cell_centre(t, c, l);
  ELEMENT_MOMENTS(ex.moments(c), m, t.elements(c), ex.nexp(), p.xc, p.yc, a.subspan(t.first_position(c), t.count(c)),
                  scale_exponent(p.dx, p.dy));
}

}  // namespace

void DIST_MATVEC(const Comm& comm, const Ownership& own, std::span<const double> x, std::span<double> y,
                 const WorkspaceView& ws, std::span<double> xfull, std::span<double> yfull, const LogScale& scale) {
  ModelView m = model_of(ws);
  m.scale = scale;
  const TreeView t = tree_of(ws);
  const Expansions ex = expansions_of(ws);
  const BlockView b = blocks_of(ws);
  const auto n = t.ielem.size();
  const auto rank = static_cast<std::size_t>(comm.rank());
  if (own.nproc() != comm.size() || own.start.back() != static_cast<std::int64_t>(n) || xfull.size() < n ||
      yfull.size() < n || static_cast<std::int64_t>(x.size()) != own.start[rank + 1] - own.start[rank] ||
      y.size() != x.size())
    throw std::invalid_argument("DIST_MATVEC: the share does not match the communicator, the tree or the vectors");
  const LeafLevels kl = leaf_levels(t, b);
  const CellShare cs = cell_share(t, own);
  const int me = comm.rank();
  const auto mine = [&](int c) { return cs.owner[at1(c)] == me; };
  const auto shared = [&](int c) { return cs.owner[at1(c)] < 0; };
  const bool threads = threads_worth(t);

  // x whole on every process: the near cells and the log-scale term read entries of others.
  std::vector<int> counts(static_cast<std::size_t>(comm.size()));
  for (std::size_t r = 0; r < counts.size(); ++r) counts[r] = static_cast<int>(own.start[r + 1] - own.start[r]);
  comm.all_gather_v(x, xfull.first(n), counts);
  const std::span<const double> xa = xfull.first(n);

  // Upward pass over the owned cells, deepest level first.
  const int top = t.nlev >= 2 ? t.level_first(2) : cell_count(t) + 1;
  for (int c = 1; c < top; ++c) {
    for (cplx& v : ex.moments(c)) v = 0.0;
    for (cplx& v : ex.locals(c)) v = 0.0;
  }
  for (int l = t.nlev; l >= 2; --l) {
    const int first = t.level_first(l), end = t.level_end(l);
#pragma omp parallel for schedule(dynamic, 4) if (threads)
    for (int c = first; c < end; ++c) {
      if (!mine(c)) continue;
      if (is_leaf(t, c, l))
        leaf_moments(xa, m, t, ex, c, l);
      else
        gather_children(t, ex, c, l + 1);
    }
  }

  // Every owned cell's moments on every process, each process's in increasing cell number; then
  // the shared cells' from their children, as one process forms them.
  const auto ncoef = static_cast<std::size_t>(ex.nexp()) + 1;
  const auto ncell = static_cast<std::size_t>(cell_count(t));
  {
    std::vector<double> part;
    part.reserve(2 * ncoef * static_cast<std::size_t>(cs.owned[rank]));
    for (std::size_t c = at1(top); c < ncell; ++c)
      if (cs.owner[c] == me)
        for (const cplx& v : ex.moments(static_cast<int>(c) + 1)) part.insert(part.end(), {v.real(), v.imag()});
    std::vector<int> mcounts(counts.size());
    std::vector<std::size_t> at(counts.size()), from(counts.size());
    std::size_t total = 0;
    for (std::size_t r = 0; r < counts.size(); ++r) {
      mcounts[r] = static_cast<int>(2 * ncoef * static_cast<std::size_t>(cs.owned[r]));
      from[r] = total;
      total += static_cast<std::size_t>(mcounts[r]);
    }
    std::vector<double> all(total);
    comm.all_gather_v(part, all, mcounts);
    for (std::size_t c = at1(top); c < ncell; ++c) {
      const int o = cs.owner[c];
      if (o < 0 || o == me) continue;
      const auto ou = static_cast<std::size_t>(o);
      for (cplx& v : ex.moments(static_cast<int>(c) + 1)) {
        const std::size_t k = from[ou] + at[ou];
        v = cplx(all[k], all[k + 1]);
        at[ou] += 2;
      }
    }
  }
  for (int l = t.nlev - 1; l >= 2; --l)
    for (int c = t.level_first(l); c < t.level_end(l); ++c)
      if (shared(c)) gather_children(t, ex, c, l + 1);

  // Downward pass over the shared and the owned cells, level by level; a shared cell's near
  // field only at this process's positions.
  const auto lo = static_cast<std::size_t>(own.start[rank]), hi = static_cast<std::size_t>(own.start[rank + 1]);
  std::fill(yfull.begin(), yfull.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
  const DownwardSteps steps(xa, yfull.first(n), m, t, ex, b, kl);
  for (int l = 2; l <= t.nlev; ++l) {
    const int first = t.level_first(l), end = t.level_end(l);
#pragma omp parallel for schedule(dynamic, 4) if (threads)
    for (int c1 = first; c1 < end; ++c1) {
      if (mine(c1)) {
        steps.run_cell(c1, l);
      } else if (shared(c1)) {
        steps.shift_local(c1, l);
        const Interactions in = interactions_of(t, l, c1);
        steps.add_interaction_list(c1, l, in);
        const std::size_t q0 = t.first_position(c1), q1 = q0 + t.count(c1);
        if (std::max(q0, lo) < std::min(q1, hi)) steps.add_near_field(c1, l, in, std::max(q0, lo), std::min(q1, hi));
      }
    }
  }
  add_log_scale_term(xa, yfull.first(n), m, t);
  std::copy(yfull.begin() + static_cast<std::ptrdiff_t>(lo), yfull.begin() + static_cast<std::ptrdiff_t>(hi), y.begin());
}

}  // namespace planebem
