// The product of a run shared out among several processes.
#include <algorithm>
#include <numeric>
#include <utility>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "fmm/fmm.hpp"
#include "fmm/kernel.hpp"
#include "fmm/near.hpp"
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

// The pieces of positions a .. b - 1 that lie in other processes' ranges, added to want[owner].
void add_positions(const Ownership& own, int me, std::int64_t a, std::int64_t b,
                   std::vector<std::vector<std::int64_t>>& want) {
  while (a < b) {
    const int o = own.owner_of_position(a);
    const std::int64_t e = std::min(b, own.start[static_cast<std::size_t>(o) + 1]);
    if (o != me) want[static_cast<std::size_t>(o)].insert(want[static_cast<std::size_t>(o)].end(), {a, e});
    a = e;
  }
}

// Sorted, with touching or overlapping ranges (pairs a, b) merged.
void merge_ranges(std::vector<std::int64_t>& r) {
  std::vector<std::pair<std::int64_t, std::int64_t>> p;
  for (std::size_t i = 0; i < r.size(); i += 2) p.emplace_back(r[i], r[i + 1]);
  std::sort(p.begin(), p.end());
  r.clear();
  for (const auto& [a, b] : p) {
    if (!r.empty() && a <= r.back())
      r.back() = std::max(r.back(), b);
    else
      r.insert(r.end(), {a, b});
  }
}

// The lists of every rank, concatenated in rank order, with their lengths.
struct ByRank {
  std::vector<std::int64_t> items;
  std::vector<int> counts;
};

ByRank concatenate(const std::vector<std::vector<std::int64_t>>& lists) {
  ByRank b;
  for (const auto& l : lists) {
    b.items.insert(b.items.end(), l.begin(), l.end());
    b.counts.push_back(static_cast<int>(l.size()));
  }
  return b;
}

// What every rank asked of this one, for what this one asks of every rank.
ByRank exchange_requests(const Comm& comm, const ByRank& asked) {
  ByRank got;
  got.counts.assign(asked.counts.size(), 0);
  comm.all_to_all(asked.counts, got.counts);
  std::int64_t total = 0;
  for (const int c : got.counts) total += c;
  got.items.resize(static_cast<std::size_t>(total));
  comm.all_to_all_v(asked.items, asked.counts, got.items, got.counts);
  return got;
}

std::int64_t range_length(std::span<const std::int64_t> r) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < r.size(); i += 2) n += r[i + 1] - r[i];
  return n;
}

}  // namespace

std::int64_t ProductPlan::bytes_received(int nexp) const {
  return 8 * range_length(x_in) + 16 * (static_cast<std::int64_t>(nexp) + 1) * static_cast<std::int64_t>(m_in.size());
}

// The cells this process works on in the downward pass are its own and the shared ones; it
// needs the moments of their interaction lists and (for the shared cells, which every process
// forms) of their children, and the x of their near cells (a shared cell's only when its near
// field reaches this process's positions), wherever another process owns them.
ProductPlan PLAN_PRODUCT(const Comm& comm, const Ownership& own, const TreeView& t) {
  const CellShare cs = cell_share(t, own);
  const int me = comm.rank();
  const auto np = static_cast<std::size_t>(comm.size());
  const auto lo = own.start[static_cast<std::size_t>(me)], hi = own.start[static_cast<std::size_t>(me) + 1];
  std::vector<std::vector<std::int64_t>> xwant(np), mwant(np);
  std::vector<char> wanted(cs.owner.size(), 0);
  const auto want_cell = [&](int c) {
    const int o = cs.owner[at1(c)];
    if (o >= 0 && o != me && !wanted[at1(c)]) {
      wanted[at1(c)] = 1;
      mwant[static_cast<std::size_t>(o)].push_back(c);
    }
  };
  for (int l = 2; l <= t.nlev; ++l)
    for (int c1 = t.level_first(l); c1 < t.level_end(l); ++c1) {
      const int o1 = cs.owner[at1(c1)];
      if (o1 != me && o1 >= 0) continue;
      const Interactions in = interactions_of(t, l, c1);
      for (int i = 0; i < in.nfar; ++i) want_cell(in.far[static_cast<std::size_t>(i)]);
      const auto q0 = static_cast<std::int64_t>(t.first_position(c1));
      const auto q1 = q0 + static_cast<std::int64_t>(t.count(c1));
      if (o1 == me || std::max(q0, lo) < std::min(q1, hi))
        for (int i = 0; i < in.nnear; ++i) {
          const int c2 = in.near[static_cast<std::size_t>(i)];
          const auto f = static_cast<std::int64_t>(t.first_position(c2));
          add_positions(own, me, f, f + static_cast<std::int64_t>(t.count(c2)), xwant);
        }
      if (o1 < 0 && l < t.nlev) {
        const int cfirst = t.level_first(l + 1), cend = t.level_end(l + 1);
        for (int c = first_child(t, cfirst, cend, c1); c < cend && t.parent(c) == c1; ++c) want_cell(c);
      }
    }
  for (auto& r : xwant) merge_ranges(r);
  for (auto& c : mwant) std::sort(c.begin(), c.end());

  ProductPlan p;
  const ByRank xin = concatenate(xwant), min = concatenate(mwant);
  const ByRank xout = exchange_requests(comm, xin), mout = exchange_requests(comm, min);
  p.x_in = xin.items;
  p.x_out = xout.items;
  for (std::size_t q = 0; q < np; ++q) {
    const auto ranges_in = std::span<const std::int64_t>(xin.items).subspan(
        static_cast<std::size_t>(std::accumulate(xin.counts.begin(), xin.counts.begin() + static_cast<std::ptrdiff_t>(q), 0)),
        static_cast<std::size_t>(xin.counts[q]));
    const auto ranges_out = std::span<const std::int64_t>(xout.items).subspan(
        static_cast<std::size_t>(std::accumulate(xout.counts.begin(), xout.counts.begin() + static_cast<std::ptrdiff_t>(q), 0)),
        static_cast<std::size_t>(xout.counts[q]));
    p.x_in_n.push_back(static_cast<int>(range_length(ranges_in)));
    p.x_out_n.push_back(static_cast<int>(range_length(ranges_out)));
  }
  for (const auto c : min.items) p.m_in.push_back(static_cast<int>(c));
  for (const auto c : mout.items) p.m_out.push_back(static_cast<int>(c));
  p.m_in_n = min.counts;
  p.m_out_n = mout.counts;
  return p;
}

void DIST_MATVEC(const Comm& comm, const Ownership& own, const ProductPlan& plan, std::span<const double> x,
                 std::span<double> y, const WorkspaceView& ws, std::span<double> xfull, std::span<double> yfull,
                 const LogScale& scale) {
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

  // This process's x and the near cells' entries that others hold.
  const auto lo = static_cast<std::size_t>(own.start[rank]), hi = static_cast<std::size_t>(own.start[rank + 1]);
  std::copy(x.begin(), x.end(), xfull.begin() + static_cast<std::ptrdiff_t>(lo));
  {
    std::vector<double> out;
    out.reserve(static_cast<std::size_t>(std::accumulate(plan.x_out_n.begin(), plan.x_out_n.end(), std::int64_t{0})));
    for (std::size_t i = 0; i < plan.x_out.size(); i += 2)
      out.insert(out.end(), x.begin() + (plan.x_out[i] - static_cast<std::int64_t>(lo)),
                 x.begin() + (plan.x_out[i + 1] - static_cast<std::int64_t>(lo)));
    std::vector<double> in(static_cast<std::size_t>(std::accumulate(plan.x_in_n.begin(), plan.x_in_n.end(), std::int64_t{0})));
    comm.all_to_all_v(out, plan.x_out_n, in, plan.x_in_n);
    auto it = in.begin();
    for (std::size_t i = 0; i < plan.x_in.size(); i += 2) {
      const auto len = plan.x_in[i + 1] - plan.x_in[i];
      std::copy(it, it + len, xfull.begin() + plan.x_in[i]);
      it += len;
    }
  }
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

  // The moments others need of this process's cells, and those it needs of theirs; then the
  // shared cells' from their children, as one process forms them.
  const auto ncoef = static_cast<std::size_t>(ex.nexp()) + 1;
  {
    const auto width = static_cast<int>(2 * ncoef);
    std::vector<double> out;
    out.reserve(plan.m_out.size() * 2 * ncoef);
    for (const int c : plan.m_out)
      for (const cplx& v : ex.moments(c)) out.insert(out.end(), {v.real(), v.imag()});
    std::vector<int> nout(plan.m_out_n.size()), nin(plan.m_in_n.size());
    for (std::size_t q = 0; q < nout.size(); ++q) nout[q] = plan.m_out_n[q] * width;
    for (std::size_t q = 0; q < nin.size(); ++q) nin[q] = plan.m_in_n[q] * width;
    std::vector<double> in(plan.m_in.size() * 2 * ncoef);
    comm.all_to_all_v(out, nout, in, nin);
    std::size_t k = 0;
    for (const int c : plan.m_in)
      for (cplx& v : ex.moments(c)) {
        v = cplx(in[k], in[k + 1]);
        k += 2;
      }
  }
  for (int l = t.nlev - 1; l >= 2; --l)
    for (int c = t.level_first(l); c < t.level_end(l); ++c)
      if (shared(c)) gather_children(t, ex, c, l + 1);

  // Downward pass over the shared and the owned cells, level by level; a shared cell's near
  // field only at this process's positions.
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
  std::copy(yfull.begin() + static_cast<std::ptrdiff_t>(lo), yfull.begin() + static_cast<std::ptrdiff_t>(hi), y.begin());
  // The kernel ln(r/R)'s term: one sum in tree order, carried from each process to the next.
  if (m.scale.active()) {
    double sum = 0.0;
    if (me > 0) comm.recv(std::span<double>(&sum, 1), me - 1);
    for (std::size_t q = lo; q < hi; ++q) {
      const std::size_t e = at1(t.ielem[q]);
      if (m.bc[2 * e] == 1.0) sum += near_source(m, e).len * x[q - lo];
    }
    if (me + 1 < comm.size()) comm.send(std::span<const double>(&sum, 1), me + 1);
    comm.broadcast(std::span<double>(&sum, 1), comm.size() - 1);
    const double d = sum * m.scale.per_length();
    for (double& v : y) v -= d;
  }
}

// The prescribed values of this process's positions into b, the product of A' (the types
// exchanged for it on this process's copy of the model) and b = -y: FORM_RHS's steps on the part.
void DIST_FORM_RHS(const Comm& comm, const Ownership& own, const ProductPlan& plan, const WorkspaceView& ws,
                   std::span<double> b, std::span<double> y, std::span<double> xfull, std::span<double> yfull,
                   const LogScale& scale) {
  const auto rank = static_cast<std::size_t>(comm.rank());
  const auto lo = static_cast<std::size_t>(own.start[rank]), hi = static_cast<std::size_t>(own.start[rank + 1]);
  if (b.size() != hi - lo || y.size() != b.size())
    throw std::invalid_argument("DIST_FORM_RHS: the parts do not match the share");
  const ModelView m = model_of(ws);
  const std::span<const int> ielem = ws.ielem();
  std::fill(y.begin(), y.end(), 0.0);
  const TypesExchanged exchanged(m.bc, m.nelem);
  for (std::size_t q = lo; q < hi; ++q) b[q - lo] = m.bc[2 * at1(ielem[q]) + 1];
  DIST_MATVEC(comm, own, plan, b, y, ws, xfull, yfull, scale);
  for (std::size_t q = 0; q < b.size(); ++q) b[q] = -y[q];
}

}  // namespace planebem
