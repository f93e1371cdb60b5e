// The solution driver: one whole solve per run.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "fmm/fmm.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/lines.hpp"
#include "gmres/gmres.hpp"
#include "base/model.hpp"
#include "precond/precond.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"

namespace planebem {

namespace {

// Element number of the first non-finite entry of a tree-order vector, or 0 when all are finite.
int first_nonfinite(std::span<const double> v, std::span<const int> ielem) {
  for (std::size_t p = 0; p < v.size(); ++p)
    if (!std::isfinite(v[p])) return ielem[p];
  return 0;
}

// What the products of a run shared out need, made once for its right-hand side and its solve:
// the ranges `o` of OWN_LEAVES, the plan of PLAN_PRODUCT and DIST_MATVEC's scratch.
struct SharedProduct {
  SharedProduct(const Comm& c, const TreeView& t, Ownership o)
      : comm(c), own(std::move(o)), plan(PLAN_PRODUCT(c, own, t)), xfull(t.ielem.size()), yfull(t.ielem.size()) {}
  const Comm& comm;
  Ownership own;
  ProductPlan plan;
  std::vector<double> xfull, yfull;

  std::size_t lo() const { return static_cast<std::size_t>(own.start[static_cast<std::size_t>(comm.rank())]); }
  std::size_t count() const {
    return static_cast<std::size_t>(own.start[static_cast<std::size_t>(comm.rank()) + 1]) - lo();
  }
};

// SOLVE_SYSTEM's solve shared out among the processes of comm: each holds its positions of rhs
// and xsol (OWN_LEAVES), the products are DIST_MATVEC's and the preconditioner the leaf blocks
// of its own leaves, or with iprec 1 `hier` (HIER_SOLVE_SHARED on the process's part); xsol is
// then gathered whole on every process.
SolveResult solve_shared(const WorkspaceView& ws, SharedProduct& sp, const LogScale& kernel, const GmresReport& out,
                         const PrecSolve* hier) {
  const Comm& comm = sp.comm;
  const Ownership& own = sp.own;
  const auto n = static_cast<std::size_t>(ws.nelem());
  const auto lo = sp.lo(), m = sp.count();
  const Matvec matvec = [&](int, std::span<const double> x, std::span<double> y, const PassThrough&) {
    DIST_MATVEC(comm, own, sp.plan, x, y, ws, sp.xfull, sp.yfull, kernel);
  };
  const PrecSolve leaf_blocks = [&](int, std::span<const double> rin, std::span<double> z, const PassThrough& pt,
                                    std::span<double> pw, std::span<int> piw) {
    BLOCK_SOLVE_SHARED(comm, own.start, rin, z, pt, pw, piw);
  };
  const PrecSolve& precsolve = hier != nullptr ? *hier : leaf_blocks;
  const vec::Shared share{comm, own.start};
  const SolveResult sr = SOLVE_SYSTEM(ws, matvec, precsolve, out, &share);
  const std::vector<double> mine(ws.xsol().begin() + static_cast<std::ptrdiff_t>(lo),
                                 ws.xsol().begin() + static_cast<std::ptrdiff_t>(lo + m));
  std::vector<int> counts(static_cast<std::size_t>(comm.size()));
  for (std::size_t q = 0; q < counts.size(); ++q) counts[q] = static_cast<int>(own.start[q + 1] - own.start[q]);
  comm.all_gather_v(mine, ws.xsol().first(n), counts);
  return sr;
}

// Each process's first points (global numbers, nfield + 1: none), the least of each over all
// processes as the status of the whole.
FieldStatus agreed_status(const Comm& comm, int nfield, int j0, const FieldStatus& mine) {
  const std::int64_t firsts[2] = {mine.on_boundary != 0 ? j0 + mine.on_boundary : nfield + 1,
                                  mine.nonfinite != 0 ? j0 + mine.nonfinite : nfield + 1};
  const auto np = static_cast<std::size_t>(comm.size());
  std::vector<std::int64_t> all(2 * np);
  comm.all_gather_v(firsts, all, std::vector<int>(np, 2));
  FieldStatus st;
  std::int64_t on = nfield + 1, bad = nfield + 1;
  for (std::size_t r = 0; r < all.size(); r += 2) on = std::min(on, all[r]), bad = std::min(bad, all[r + 1]);
  if (on <= nfield) st.on_boundary = static_cast<int>(on);
  if (bad <= nfield) st.nonfinite = static_cast<int>(bad);
  return st;
}

// DOMAIN_FIELD shared out among the processes of comm by count of points (the cut of
// write_lines_shared): each computes its points into its part of phif (every point's value is
// formed alone, so a part of them has the bits of the whole) and formats their lines, which
// process 0 writes to plt; the first point on the boundary and the first non-finite one are the
// first over all processes. phif holds only this process's points.
FieldStatus shared_field(const Comm& comm, int nfield, std::span<const double> xyf, std::span<double> phif,
                         const ModelView& m, std::span<const double> solution, std::ostream& plt, const Frame& frame) {
  if (nfield < 1) return DOMAIN_FIELD(nfield, xyf, phif, m, solution, plt, frame);
  const auto j0 = static_cast<int>(shared_first(comm, nfield)), j1 = static_cast<int>(shared_end(comm, nfield));
  const std::span<double> part = phif.subspan(static_cast<std::size_t>(j0), static_cast<std::size_t>(j1 - j0));
  std::ostream unwritten(nullptr);
  FieldStatus mine;
  if (j1 > j0)
    mine = DOMAIN_FIELD(j1 - j0, xyf.subspan(2 * static_cast<std::size_t>(j0)), part, m, solution, unwritten, frame);
  const FieldStatus st = agreed_status(comm, nfield, j0, mine);
  write_field_lines(nfield, xyf, part, plt, frame, &comm);
  return st;
}

}  // namespace

int first_nonfinite_shared(const Comm& comm, std::span<const std::int64_t> starts, std::span<const double> part,
                           std::span<const int> ielem) {
  const std::int64_t lo = starts[static_cast<std::size_t>(comm.rank())], none = starts.back();
  std::int64_t first = none;
  for (std::size_t p = 0; p < part.size(); ++p)
    if (!std::isfinite(part[p])) {
      first = lo + static_cast<std::int64_t>(p);
      break;
    }
  std::vector<std::int64_t> all(static_cast<std::size_t>(comm.size()));
  comm.all_gather_v(std::span<const std::int64_t>(&first, 1), all, std::vector<int>(all.size(), 1));
  const std::int64_t p = *std::min_element(all.begin(), all.end());
  return p < none ? ielem[static_cast<std::size_t>(p)] : 0;
}

std::string hier_report_line(const HierStats& s) {
  return " Hierarchical factorization: levels" + fmt_i(s.levels, 4) + ", skeleton rank max" + fmt_i(s.rank_max, 5) +
         ", mean" + fmt_f(s.rank_mean, 7, 1) + ", top block" + fmt_i(s.top, 8) + "," + fmt_f(s.mbytes, 10, 1) + " Mb";
}

PrecSolve preconditioner_for(const PrecChoice& prec, const WorkspaceView& ws, Report& rep, HierFactor& factor,
                             const LogScale& scale, const Comm* comm, const Ownership* own) {
  if (prec.iprec != 1) return BLOCK_SOLVE;
  ModelView m = model_of(ws);
  m.scale = scale;
  const bool shared = comm != nullptr && comm->size() > 1;
  const HierStats st = shared ? HIER_BUILD_SHARED(*comm, *own, m, tree_of(ws), HierParams{prec.peps}, factor)
                              : HIER_BUILD(m, tree_of(ws), HierParams{prec.peps}, factor);
  rep.both(hier_report_line(st));
  // The factorization has its own copy of every block it needs: the products need not write the
  // leaf blocks (a run laid out for iprec 1 has none; one laid out with them leaves their pages
  // untouched).
  const LeafTable leaves = blocks_of(ws).leaves();
  for (int k = 1; k <= leaves.count(); ++k) leaves.set_status(k, LeafTable::unused);
  if (shared)
    return [&factor, comm](int, std::span<const double> r, std::span<double> z, const PassThrough&, std::span<double>,
                           std::span<int>) { HIER_SOLVE_SHARED(*comm, factor, r, z); };
  return [&factor](int, std::span<const double> r, std::span<double> z, const PassThrough&, std::span<double>,
                   std::span<int>) { HIER_SOLVE(factor, r, z); };
}

void append_solution_line(std::string& line, std::int64_t e, double v) {
  line += ' ';
  append_fmt_i(line, e + 1, 12);
  append_free_real(line, v);
}

void write_solution(Report& rep, std::ostream* listing, std::ostream* phi_boundary, std::span<const double> solution,
                    const Comm* comm) {
  rep.file(FreeLine().text(" Fast multipole BEM Solution:").str());
  const LineFormatter line = [&](std::int64_t e, std::string& text) {
    append_solution_line(text, e, solution[static_cast<std::size_t>(e)]);
  };
  const auto n = static_cast<std::int64_t>(solution.size());
  if (comm != nullptr)
    write_lines_shared(*comm, {listing, phi_boundary}, n, line);
  else
    write_lines({listing, phi_boundary}, n, line);
  rep.flush();
}

SolveResult SOLVE_SYSTEM(const WorkspaceView& ws, const Matvec& matvec, const PrecSolve& precsolve,
                         const GmresReport& out, const vec::Shared* share) {
  double tol = ws.tol();
  const int nkry = std::max(ws.nkrylov(), 0);
  const auto igw = ws.igw();
  igw[0] = nkry;
  igw[1] = nkry;
  igw[2] = 0;
  igw[3] = 1;
  igw[4] = 10;
  const auto xsol = ws.xsol();
  std::fill(xsol.begin(), xsol.end(), 0.0);
  int placeholder = 0;
  const PassThrough pt{1, ws.ia(), std::span<int>(&placeholder, 1), ws.am(), 0};
  const int ITOL = 0, itlim = 0;
  SolveResult r;
  if (share != nullptr) {
    const auto rank = static_cast<std::size_t>(share->comm.rank());
    const auto lo = static_cast<std::size_t>(share->starts[rank]);
    const auto m = static_cast<std::size_t>(share->starts[rank + 1]) - lo;
    GMRES_SOLVE(static_cast<int>(m), ws.rhs().subspan(lo, m), xsol.subspan(lo, m), pt, matvec, precsolve, ITOL, tol,
                itlim, r.ITER, r.errest, r.istat, out, ws.sclb(), ws.sclx(), ws.rgw(), ws.nrgw(), igw, ws.nigw(),
                ws.blk(), ws.iblk(), {}, share);
    return r;
  }
  GMRES_SOLVE(ws.nelem(), ws.rhs(), xsol, pt, matvec, precsolve, ITOL, tol, itlim, r.ITER, r.errest, r.istat, out,
              ws.sclb(), ws.sclx(), ws.rgw(), ws.nrgw(), igw, ws.nigw(), ws.blk(), ws.iblk());
  return r;
}

BemOutcome FMM_BEM(const WorkspaceView& ws, FreeReader& dat, Report& rep, const ResultFiles& files,
                   const PrecChoice& prec) {
  std::ostringstream unused;
  const Frame frame = READ_MODEL(dat, ws, rep, files.xy != nullptr ? *files.xy : unused, prec);
  return solve_model(ws, rep, files, prec, frame).outcome;
}

ModelSolution solve_model(const WorkspaceView& ws, Report& rep, const ResultFiles& files, const PrecChoice& prec,
                          const Frame& frame, const IterationHook* iteration, Gradients* gradients,
                          const Comm* comm) {
  BemOutcome outcome;
  build_tree(ws, rep);
  // At the degenerate scale every part of the solve takes the kernel ln(r/R): the right-hand
  // side, the products, both preconditioners and the interior field.
  ModelView model = model_of(ws);
  const ScaleChoice scale = choose_log_scale(model);
  if (scale.scale.active()) rep.both(log_scale_line(scale));
  model.scale = scale.scale;
  const bool shared = comm != nullptr && comm->size() > 1;
  // Shared out, the ranges of the factorization, the right-hand side and the solve.
  std::optional<Ownership> own;
  if (shared) own.emplace(OWN_LEAVES(tree_of(ws), comm->size()));
  HierFactor factor;
  const PrecSolve precsolve = preconditioner_for(prec, ws, rep, factor, model.scale, comm, own ? &*own : nullptr);

  const TreeView tree = tree_of(ws);
  // Shared out, each process forms the right-hand side at its own positions only (all that its
  // part of the solve reads).
  std::optional<SharedProduct> sp;
  int rhs_bad = 0;
  if (shared) {
    sp.emplace(*comm, tree, std::move(*own));
    const auto part = [&](std::span<double> v) { return v.subspan(sp->lo(), sp->count()); };
    DIST_FORM_RHS(*comm, sp->own, sp->plan, ws, part(ws.rhs()), part(ws.xsol()), sp->xfull, sp->yfull, model.scale);
    rhs_bad = first_nonfinite_shared(*comm, sp->own.start, part(ws.rhs()), ws.ielem());
  } else {
    FORM_RHS(model, tree, expansions_of(ws), blocks_of(ws), ws.rhs(), ws.xsol());
    rhs_bad = first_nonfinite(ws.rhs(), ws.ielem());
  }
  // A non-finite right-hand side (from degenerate geometry) would make every result meaningless.
  if (const int e = rhs_bad) {
    rep.console(FreeLine().text(" Non-finite value in the right-hand side at element").integer(e).str());
    outcome.nonfinite = true;
  }

  rep.console(FreeLine().text("Call Equation Solver GMRES ...").str());
  const LogScale kernel = model.scale;
  const Matvec matvec = [kernel](int n, std::span<const double> x, std::span<double> y, const PassThrough& pt) {
    FMM_MATVEC_SCALED(n, x, y, pt, kernel);
  };
  const SolveResult sr = shared ? solve_shared(ws, *sp, kernel, {3, &rep, iteration},
                                               prec.iprec == 1 ? &precsolve : nullptr)
                                : SOLVE_SYSTEM(ws, matvec, precsolve, {3, &rep, iteration});
  const int istat = sr.istat;
  const auto xsol = ws.xsol();
  rep.both(FreeLine().text(" Error indicator from GMRES:").integer(istat).str());
  outcome.istat = istat;
  // One line for the first non-finite value of the run: the right-hand side (above), the solution,
  // or else the solver's estimate, which turns non-finite when the products are (overlapping or
  // coincident elements) while the iterate keeps its finite starting value.
  if (const int e = first_nonfinite(xsol, ws.ielem()); e != 0 && !outcome.nonfinite) {
    rep.console(FreeLine().text(" Non-finite value in the solution at element").integer(e).str());
    outcome.nonfinite = true;
  }
  if (!std::isfinite(sr.errest) && !outcome.nonfinite) {
    rep.console(FreeLine()
                    .text(" Non-finite error estimate from GMRES: the products are not finite"
                          " (overlapping or coincident elements?)")
                    .str());
    outcome.nonfinite = true;
  }

  // Back to element order: position p holds element ielem(p), each element at one position.
  const auto rhs = ws.rhs();
  const auto ielem = ws.ielem();
  const int nelem = ws.nelem();
#pragma omp parallel for schedule(static) if (nelem >= 200000)
  for (int p = 0; p < nelem; ++p) rhs[at1(ielem[static_cast<std::size_t>(p)])] = xsol[static_cast<std::size_t>(p)];

  std::ostream* const listing = files.listing_in_output ? &rep.file_stream() : nullptr;
  const Comm* const lines_shared = shared ? comm : nullptr;
  write_solution(rep, listing, files.phi_boundary, rhs.first(static_cast<std::size_t>(nelem)), lines_shared);
  const std::int64_t listing_at = listing == nullptr ? static_cast<std::int64_t>(rep.file_stream().tellp()) : -1;

  std::ostream unwritten(nullptr);
  std::ostream& plt = files.phi_domain != nullptr ? *files.phi_domain : unwritten;
  const FieldStatus field = shared ? shared_field(*comm, ws.nfield(), ws.xyf(), ws.phif(), model, rhs, plt, frame)
                                   : DOMAIN_FIELD(ws.nfield(), ws.xyf(), ws.phif(), model, rhs, plt, frame);
  if (field.on_boundary != 0)
    rep.console(FreeLine().text(" Field point").integer(field.on_boundary)
                    .text(" lies on the boundary: its potential is not defined").str());
  else if (field.nonfinite != 0)
    rep.console(FreeLine().text(" Non-finite potential at field point").integer(field.nonfinite).str());
  outcome.nonfinite = outcome.nonfinite || field.on_boundary != 0 || field.nonfinite != 0;

  if (prec.igrad == 1) {
    const FieldStatus grad =
        write_gradients(ws, model, rhs.first(static_cast<std::size_t>(nelem)), frame, files, gradients, lines_shared);
    if (!outcome.nonfinite && grad.on_boundary != 0)
      rep.console(FreeLine().text(" Field point").integer(grad.on_boundary)
                      .text(" lies on the boundary: its gradient is not defined").str());
    else if (!outcome.nonfinite && grad.nonfinite != 0)
      rep.console(FreeLine().text(" Non-finite gradient at field point").integer(grad.nonfinite).str());
    outcome.nonfinite = outcome.nonfinite || grad.on_boundary != 0 || grad.nonfinite != 0;
  }
  return {outcome, sr, listing_at};
}

FieldStatus write_gradients(const WorkspaceView& ws, const ModelView& model, std::span<const double> solution,
                            const Frame& frame, const ResultFiles& files, Gradients* kept, const Comm* comm) {
  const int nfield = ws.nfield();
  if (comm != nullptr) {
    // This process's share of the points and of the elements, each line formatted where it is
    // computed.
    const auto j0 = static_cast<int>(shared_first(*comm, nfield)), j1 = static_cast<int>(shared_end(*comm, nfield));
    const auto e0 = static_cast<int>(shared_first(*comm, model.nelem));
    const auto e1 = static_cast<int>(shared_end(*comm, model.nelem));
    std::vector<double> part(2 * static_cast<std::size_t>(std::max(j1 - j0, e1 - e0)));
    std::ostream unwritten(nullptr);
    FieldStatus mine;
    if (j1 > j0)
      mine = GRADIENT_FIELD(j1 - j0, ws.xyf().subspan(2 * static_cast<std::size_t>(j0)),
                            std::span<double>(part).first(2 * static_cast<std::size_t>(j1 - j0)), model, tree_of(ws),
                            expansions_of(ws), solution);
    const FieldStatus st = nfield < 1 ? FieldStatus{} : agreed_status(*comm, nfield, j0, mine);
    write_gradient_lines(nfield, ws.xyf(), part, files.grad_domain != nullptr ? *files.grad_domain : unwritten, frame,
                         comm);
    BOUNDARY_GRADIENT(model, solution, std::span<double>(part).first(2 * static_cast<std::size_t>(e1 - e0)), e0, e1);
    write_boundary_gradient_lines(model.nelem, part,
                                  files.grad_boundary != nullptr ? *files.grad_boundary : unwritten, comm);
    return st;
  }
  const auto nf = static_cast<std::size_t>(nfield);
  const auto nelem = static_cast<std::size_t>(model.nelem);
  // Kept, the two gradients have their own arrays; else one array serves both in turn.
  std::vector<double> shared;
  if (kept != nullptr) {
    kept->field.assign(2 * nf, 0.0);
    kept->boundary.assign(2 * nelem, 0.0);
  } else {
    shared.resize(2 * std::max(nf, nelem));
  }
  const std::span<double> gf = kept != nullptr ? std::span<double>(kept->field) : std::span<double>(shared);
  const std::span<double> gb = kept != nullptr ? std::span<double>(kept->boundary) : std::span<double>(shared);
  const FieldStatus st =
      GRADIENT_FIELD(nfield, ws.xyf(), gf.first(2 * nf), model, tree_of(ws), expansions_of(ws), solution);
  if (files.grad_domain != nullptr) write_gradient_lines(nfield, ws.xyf(), gf, *files.grad_domain, frame);
  BOUNDARY_GRADIENT(model, solution, gb.first(2 * nelem));
  if (files.grad_boundary != nullptr) write_boundary_gradient_lines(model.nelem, gb, *files.grad_boundary);
  return st;
}

}  // namespace planebem
