// The solve of a case directory with the leaf blocks and with the hierarchical factorization.
//
//   bench_precond DIR [--prec leaf|hier] [--peps E] [--tol T] [--dump FILE]
//   bench_precond DIR --build R [--peps E] [--phases]
//       reads DIR (input.fmm, input.dat, exact.dat as `bench_run gen` or `planebem-mesh shapes`
//       write them) as the program does, builds the tree and the right-hand side, sets up the
//       preconditioner, runs GMRES to tol T (the file's when not given) and prints one line of
//       key=value pairs: iterations, set-up time, time per application, time per product, peak
//       memory per element, the factorization's figures and the boundary error against the
//       exact solution; --dump writes the solution (element order, 17 digits) to FILE, and
//       with the factorization F^-1 r for r(q) = sin(q) after it (tree order), to compare runs
//       at different thread counts
//   --build R builds the factorization R times and solves nothing: one line with the least and
//       every build's wall time, and with --phases the least build's phases, one line each (the
//       level, its cells, its active positions, and the seconds of bucketing the positions, of
//       the cells' work and of collecting the steps; the top block: gathering and its LU)
//
// Wall times are from omp_get_wtime; the peak resident memory is the process's high-water mark.
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/model.hpp"
#include "base/reader.hpp"
#include "base/report.hpp"
#include "base/workspace.hpp"
#include "fmm/fmm.hpp"
#include "gmres/gmres.hpp"
#include "precond/precond.hpp"
#include "bench_clock.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"

namespace {

using namespace planebem;

using bench::now;
using bench::peak_rss_kb;
using bench::Timer;


// Exact unknowns in element order: lines "element value", after '#' comments and, in the
// shapes tool's files, a first line "nelem nfield".
std::vector<double> read_exact(const std::string& path, int nelem) {
  std::ifstream in(path);
  std::vector<double> v;
  std::string line;
  bool first = true;
  while (std::getline(in, line) && static_cast<int>(v.size()) < nelem) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream s(line);
    double a = 0, b = 0;
    if (!(s >> a >> b)) continue;
    if (first && static_cast<int>(a) == nelem && nelem > 1) {
      first = false;
      continue;
    }
    first = false;
    v.push_back(b);
  }
  return v;
}

void print_phases(const HierStats& hs) {
  for (const HierPhase& ph : hs.phases)
    std::cout << std::setprecision(4) << "phase=" << ph.what << " level=" << ph.level << " cells=" << ph.cells
              << " active=" << ph.active << " keys=" << ph.keys << " work=" << ph.work << " keep=" << ph.keep
              << " total=" << ph.keys + ph.work + ph.keep << '\n';
}

// The factorization built `repeat` times on the tree of the case.
int builds(const ModelView& model, const TreeView& tree, double peps, int repeat, bool phases) {
  std::vector<double> secs;
  HierStats best;
  for (int r = 0; r < repeat; ++r) {
    HierFactor f;
    const double t0 = now();
    HierStats hs = HIER_BUILD(model, tree, HierParams{peps}, f);
    secs.push_back(now() - t0);
    if (secs.back() <= *std::min_element(secs.begin(), secs.end())) best = std::move(hs);
  }
  std::cout << std::setprecision(4) << "nelem=" << model.nelem << " threads=" << omp_get_max_threads()
            << " setup_min=" << *std::min_element(secs.begin(), secs.end()) << " setup_all=";
  for (std::size_t r = 0; r < secs.size(); ++r) std::cout << (r > 0 ? "," : "") << secs[r];
  std::cout << " levels=" << best.levels << " rank_max=" << best.rank_max << " rank_mean=" << best.rank_mean
            << " top=" << best.top << " factor_mb=" << best.mbytes << std::endl;
  if (phases) print_phases(best);
  return 0;
}

int run(const std::string& dir, const std::string& kind, double peps, double tol, const std::string& dump, int repeat,
        bool phases) {
  FreeReader fmm(dir + "/input.fmm", "input.fmm");
  FreeReader dat(dir + "/input.dat", "input.dat");
  std::ofstream out(dir + "/bench-output.dat"), xy(dir + "/xy.plt");
  std::ostringstream console;
  Report rep(out, console);
  Settings settings = read_settings(fmm);
  // Laid out as the program lays out a run of the preconditioner measured: with the
  // factorization no leaf blocks are reserved, and the products write none.
  settings.iprec = kind == "hier" ? 1 : 0;
  const RunParams p = prepared_params(settings, read_case_head(dat));
  BlockLayout lay = lay_out_block(p);
  Workspace block(std::move(lay.ia), lay.m);
  const WorkspaceView ws = block.view();
  store_scalars(p, ws);
  if (tol > 0) ws.tol() = tol;
  READ_MODEL(dat, ws, rep, xy);

  build_tree(ws, rep);
  const ModelView model = model_of(ws);
  const TreeView tree = tree_of(ws);
  FORM_RHS(model, tree, expansions_of(ws), blocks_of(ws), ws.rhs(), ws.xsol());
  if (repeat > 0) return builds(model, tree, peps, repeat, phases);

  HierFactor f;
  HierStats hs;
  double t_setup = 0;
  if (kind == "hier") {
    const double t0 = now();
    hs = HIER_BUILD(model, tree, HierParams{peps}, f);
    t_setup = now() - t0;
  }
  Timer products, precond;
  const Matvec matvec = [&](int n, std::span<const double> x, std::span<double> y, const PassThrough& pt) {
    const double s = now();
    FMM_MATVEC(n, x, y, pt);
    products.add(now() - s);
  };
  const PrecSolve prec = [&](int n, std::span<const double> r, std::span<double> z, const PassThrough& pt,
                             std::span<double> pw, std::span<int> piw) {
    const double s = now();
    if (kind == "hier")
      HIER_SOLVE(f, r, z);
    else
      BLOCK_SOLVE(n, r, z, pt, pw, piw);
    precond.add(now() - s);
  };
  const double t0 = now();
  const SolveResult solved = SOLVE_SYSTEM(ws, matvec, prec, {3, &rep});
  const double t_gmres = now() - t0;
  // The leaf blocks factorise on their first call: that is their set-up.
  double t_apply = precond.mean();
  if (kind != "hier") {
    t_setup = precond.first;
    t_apply = precond.calls > 1 ? (precond.total - precond.first) / (precond.calls - 1) : 0.0;
  }
  const long rss = peak_rss_kb();

  const int n = ws.nelem();
  std::vector<double> sol(static_cast<std::size_t>(n));
  for (int q = 0; q < n; ++q) sol[static_cast<std::size_t>(ws.ielem()[q] - 1)] = ws.xsol()[q];
  if (!dump.empty()) {
    std::ofstream d(dump);
    d << std::setprecision(17);
    for (double v : sol) d << v << '\n';
    if (kind == "hier") {
      std::vector<double> r(static_cast<std::size_t>(n)), z(r.size());
      for (int q = 0; q < n; ++q) r[static_cast<std::size_t>(q)] = std::sin(static_cast<double>(q));
      HIER_SOLVE(f, r, z);
      for (double v : z) d << v << '\n';
    }
  }
  double err = -1;
  const std::vector<double> ex = read_exact(dir + "/exact.dat", n);
  if (static_cast<int>(ex.size()) == n) {
    double d = 0, s = 0;
    for (std::size_t e = 0; e < sol.size(); ++e) {
      d += (sol[e] - ex[e]) * (sol[e] - ex[e]);
      s += ex[e] * ex[e];
    }
    err = std::sqrt(d / s);
  }
  std::cout << std::setprecision(4) << "nelem=" << n << " prec=" << kind << " threads=" << omp_get_max_threads()
            << " tol=" << ws.tol() << " nexp=" << ws.nexp() << " maxl=" << ws.maxl() << " iters=" << solved.ITER
            << " istat=" << solved.istat << " setup=" << t_setup << " apply=" << t_apply
            << " product=" << products.mean() << " gmres=" << t_gmres << " setup_products=" << t_setup / products.mean()
            << " apply_products=" << t_apply / products.mean()
            << " bytes_per_elem=" << 1024.0 * static_cast<double>(rss) / n;
  if (kind == "hier")
    std::cout << " levels=" << hs.levels << " rank_max=" << hs.rank_max << " rank_mean=" << hs.rank_mean
              << " top=" << hs.top << " factor_mb=" << hs.mbytes << " factor_bytes_per_elem=" << hs.mbytes * 1e6 / n;
  std::cout << " err=" << err << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto opt = [&](const std::string& name, const std::string& dflt) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == name) return args[i + 1];
    return dflt;
  };
  if (args.empty()) {
    std::cerr << "usage: bench_precond DIR [--prec leaf|hier] [--peps E] [--tol T] [--dump FILE]\n"
                 "       bench_precond DIR --build R [--peps E] [--phases]\n";
    return 2;
  }
  try {
    return run(args[0], opt("--prec", "hier"), std::stod(opt("--peps", "1e-4")), std::stod(opt("--tol", "0")),
               opt("--dump", ""), std::stoi(opt("--build", "0")),
               std::find(args.begin(), args.end(), "--phases") != args.end());
  } catch (const planebem::RunError& e) {
    std::cerr << "bench_precond:" << e.message() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_precond: " << e.what() << '\n';
    return 1;
  }
}
