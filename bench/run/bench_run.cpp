// Whole solves of large generated boundaries, phase by phase, and the dense baseline.
//
//   bench_run gen SHAPE N DIR [--maxl M] [--levmx L] [--nexp P] [--nfield K] [--nkrylov K] [--tol T]
//                             [--smallest H]
//       writes DIR/input.fmm, DIR/input.dat and DIR/exact.dat (the exact unknown of every
//       element; DIR is created when missing) for SHAPE = ellipse, star, plate or corners, with N
//       elements; levmx defaults to the depth at which the tree stops dividing (at most 15), the
//       capacities to 0 (the program's defaults) when those hold the tree. corners is the unit
//       square with N / 8 elements on each half side, graded geometrically from its middle into
//       the corner, where the smallest is --smallest H (default 8e-12): its corner leaves on
//       level 15 hold thousands of elements.
//   bench_run solve DIR [--dense] [--lapack LIB]
//       reads DIR as the program does and runs its steps one by one, timing each, then prints
//       one line of key=value pairs; --dense adds the dense baseline: the full matrix from the
//       closed forms, LU factorisation and solve with the LAPACK of LIB (a shared library
//       opened by its path, such as a threaded OpenBLAS) or with the one the program links
//
// The boundary values come from u = exp(x) cos(y): potential prescribed on the upper half of
// the ellipse and the star, on the outer edge of the plate; flux (du/dn at the midpoint)
// elsewhere. Wall times are from omp_get_wtime; the peak resident memory is the process's
// high-water mark (getrusage), read before the dense baseline allocates anything.
#include <dlfcn.h>
#include <omp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "fmm/fmm.hpp"
#include "gmres/gmres.hpp"
#include "base/model.hpp"
#include "base/reader.hpp"
#include "base/report.hpp"
#include "bench_clock.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"
#include "base/workspace.hpp"

namespace {

using namespace planebem;

using bench::now;
using bench::peak_rss_kb;
using bench::Timer;

// ---------------------------------------------------------------------------------------------
// Case generation.

struct Chain {
  std::vector<double> xy;  // (2, n) nodes, the domain on the left of each element
};

// n nodes of x(t), y(t) at equal steps of t over one turn, counter-clockwise for dir = 1.
template <class F>
Chain curve(int n, int dir, F&& at) {
  Chain c;
  c.xy.resize(2 * static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    const double t = dir * 2.0 * std::numbers::pi * k / n;
    double x, y;
    at(t, x, y);
    c.xy[2 * static_cast<std::size_t>(k)] = x;
    c.xy[2 * static_cast<std::size_t>(k) + 1] = y;
  }
  return c;
}

// The positions along [0, 1] of the nodes of m elements graded geometrically from h0 at 0 to
// the largest at 1 (ratio r with h0 (r^m - 1) / (r - 1) = 1, found by bisection); m + 1 values,
// from 0 to 1.
std::vector<double> graded(int m, double h0) {
  double lo = 1.0, hi = 2.0;
  const auto length = [&](double r) {
    double sum = 0.0, h = h0;
    for (int k = 0; k < m; ++k, h *= r) sum += h;
    return sum;
  };
  while (length(hi) < 1.0) hi *= 2.0;
  for (int it = 0; it < 200; ++it) {
    const double r = 0.5 * (lo + hi);
    (length(r) > 1.0 ? hi : lo) = r;
  }
  std::vector<double> t(static_cast<std::size_t>(m) + 1, 0.0);
  double h = h0;
  for (int k = 0; k < m; ++k, h *= lo) t[static_cast<std::size_t>(k) + 1] = t[static_cast<std::size_t>(k)] + h;
  const double total = t.back();
  for (double& v : t) v /= total;
  return t;
}

// The unit square, counter-clockwise from the origin, each half side of m elements graded from
// its middle into its corner (smallest element h0).
Chain graded_square(int m, double h0) {
  const std::vector<double> t = graded(m, 2.0 * h0);
  // Along one side: the first half from the corner (0.5 t), the second half back from the far
  // corner (1 - 0.5 t), 2m elements.
  std::vector<double> side;
  for (int k = 0; k < m; ++k) side.push_back(0.5 * t[static_cast<std::size_t>(k)]);
  for (int k = m; k > 0; --k) side.push_back(1.0 - 0.5 * t[static_cast<std::size_t>(k)]);
  Chain c;
  for (const double s : side) c.xy.insert(c.xy.end(), {s, 0.0});
  for (const double s : side) c.xy.insert(c.xy.end(), {1.0, s});
  for (const double s : side) c.xy.insert(c.xy.end(), {1.0 - s, 1.0});
  for (const double s : side) c.xy.insert(c.xy.end(), {0.0, 1.0 - s});
  return c;
}

// Rectangle [0, w] x [0, h], counter-clockwise from the origin, n elements shared by the sides
// in proportion to their lengths.
Chain rectangle(int n, double w, double h) {
  const double per = 2.0 * (w + h);
  const int nw = std::max(1, static_cast<int>(std::lround(n * w / per)));
  const int nh = std::max(1, n / 2 - nw);
  Chain c;
  const auto side = [&](double x0, double y0, double dx, double dy, int m) {
    for (int k = 0; k < m; ++k) {
      c.xy.push_back(x0 + dx * k / m);
      c.xy.push_back(y0 + dy * k / m);
    }
  };
  side(0.0, 0.0, w, 0.0, nw);
  side(w, 0.0, 0.0, h, nh);
  side(w, h, -w, 0.0, nw);
  side(0.0, h, 0.0, -h, nh);
  return c;
}

struct Generated {
  std::vector<Chain> chains;
  std::vector<double> field;  // (2, nfield)
  int outer_chains = 1;       // chains before this index are outer boundaries
  bool potential_on_outer = false;
};

Generated make_shape(const std::string& shape, int n, int nfield, double smallest) {
  Generated g;
  const auto line = [&](double x0, double y0, double x1, double y1) {
    for (int k = 0; k < nfield; ++k) {
      const double s = (k + 0.5) / nfield;
      g.field.push_back(x0 + (x1 - x0) * s);
      g.field.push_back(y0 + (y1 - y0) * s);
    }
  };
  if (shape == "ellipse") {
    g.chains.push_back(curve(n, 1, [](double t, double& x, double& y) {
      x = 2.0 * std::cos(t);
      y = std::sin(t);
    }));
    line(-1.5, -0.2, 1.5, 0.2);
  } else if (shape == "star") {
    g.chains.push_back(curve(n, 1, [](double t, double& x, double& y) {
      const double r = 2.0 * (1.0 + 0.35 * std::cos(7.0 * t));
      x = r * std::cos(t);
      y = r * std::sin(t);
    }));
    line(-1.0, -0.3, 1.0, 0.3);
  } else if (shape == "plate") {
    // 4 x 2 plate with 8 x 4 round holes of radius 0.15, elements in proportion to perimeter.
    const double w = 4.0, h = 2.0, rh = 0.15;
    const double per_out = 2.0 * (w + h), per_hole = 2.0 * std::numbers::pi * rh;
    const int nholes = 32;
    const int nh = std::max(8, static_cast<int>(n * per_hole / (per_out + nholes * per_hole)));
    g.chains.push_back(rectangle(n - nholes * nh, w, h));
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 8; ++i) {
        const double cx = 0.25 + 0.5 * i, cy = 0.25 + 0.5 * j;
        g.chains.push_back(curve(nh, -1, [&](double t, double& x, double& y) {
          x = cx + rh * std::cos(t);
          y = cy + rh * std::sin(t);
        }));
      }
    g.potential_on_outer = true;
    line(0.1, 0.5, 3.9, 0.5);
  } else if (shape == "corners") {
    g.chains.push_back(graded_square(std::max(1, n / 8), smallest));
    line(0.1, 0.2, 0.9, 0.8);
  } else {
    throw std::runtime_error("unknown shape '" + shape + "' (ellipse, star, plate, corners)");
  }
  return g;
}

// Depth and capacities of the tree of the midpoints for maxl, found by building it.
struct TreeNeeds {
  int levmx = 2, ncell = 0, nleaf = 0;
  std::int64_t blocks = 0;
  bool defaults_hold = false;
};

TreeNeeds replay_tree(const std::vector<double>& xym, int maxl, int levmx_wanted) {
  const int n = static_cast<int>(xym.size() / 2);
  // The program's enclosing square of the midpoints.
  const Square sq = enclosing_square(xym);
  // Built once to the deepest level allowed (or the one asked for): the depth it reaches is the
  // smallest levmx that gives the same tree.
  const int levmx = levmx_wanted > 0 ? levmx_wanted : level_max;
  const int ncellmx = 8 * n + 100;
  std::vector<int> ielem(static_cast<std::size_t>(n)), icode(static_cast<std::size_t>(ncellmx)),
      ilev(static_cast<std::size_t>(levmx) + 2), ifirst(icode.size()), ncnt(icode.size()), iparent(icode.size()),
      iblk(3 * icode.size() + 1);
  std::ostringstream sink;
  Report rep(sink, sink);
  const TreeCounts tc = BUILD_TREE(n, xym, sq, TreeParams{maxl, levmx, ncellmx, ncellmx, INT64_MAX},
                                   TreeArrays{ielem, icode, ilev, ifirst, ncnt, iparent, iblk}, rep);
  std::int64_t blocks = 0;
  const LeafTable leaves{iblk};
  for (int k = 1; k <= tc.nleaf; ++k) {
    const int nb = ncnt[at1(leaves.cell(k))];
    blocks += std::int64_t{nb} * nb;
  }
  TreeNeeds need{levmx_wanted > 0 ? levmx_wanted : std::max(2, tc.nlev), tc.ncell, tc.nleaf, blocks, false};
  const std::int64_t ncell_def = std::max<std::int64_t>(100, 4 * std::int64_t{n} / maxl);
  const std::int64_t nleaf_def = std::max<std::int64_t>(100, ncell_def / 2);
  need.defaults_hold = need.ncell <= ncell_def && need.nleaf <= nleaf_def &&
                       need.blocks <= std::int64_t{maxl} * maxl * nleaf_def;
  return need;
}

int generate(const std::string& shape, int n, const std::string& dir, int maxl, int levmx, int nexp, int nfield,
             int nkrylov, double tol, double smallest) {
  const Generated g = make_shape(shape, n, nfield, smallest);
  std::vector<double> xy;
  for (const Chain& c : g.chains) xy.insert(xy.end(), c.xy.begin(), c.xy.end());
  const int ne = static_cast<int>(xy.size() / 2);

  // Elements, midpoints, normals, types and values; the exact unknowns.
  std::vector<int> n1(static_cast<std::size_t>(ne)), n2(n1.size()), type(n1.size());
  std::vector<double> xym(2 * n1.size()), value(n1.size()), exact(n1.size());
  double ymid = 0.0;
  {
    double lo = 1e300, hi = -1e300;
    for (int k = 0; k < ne; ++k) {
      lo = std::min(lo, xy[2 * static_cast<std::size_t>(k) + 1]);
      hi = std::max(hi, xy[2 * static_cast<std::size_t>(k) + 1]);
    }
    ymid = 0.5 * (lo + hi);
  }
  int first = 0;
  for (std::size_t ci = 0; ci < g.chains.size(); ++ci) {
    const int m = static_cast<int>(g.chains[ci].xy.size() / 2);
    for (int k = 0; k < m; ++k) {
      const auto e = static_cast<std::size_t>(first + k);
      n1[e] = first + k + 1;
      n2[e] = first + (k + 1) % m + 1;
      const double x1 = xy[2 * static_cast<std::size_t>(n1[e] - 1)], y1 = xy[2 * static_cast<std::size_t>(n1[e] - 1) + 1];
      const double x2 = xy[2 * static_cast<std::size_t>(n2[e] - 1)], y2 = xy[2 * static_cast<std::size_t>(n2[e] - 1) + 1];
      const double xm = 0.5 * (x1 + x2), ym = 0.5 * (y1 + y2);
      const double len = std::hypot(x2 - x1, y2 - y1);
      const double nx = (y2 - y1) / len, ny = (x1 - x2) / len;
      const double u = std::exp(xm) * std::cos(ym);
      const double q = std::exp(xm) * std::cos(ym) * nx - std::exp(xm) * std::sin(ym) * ny;
      const bool pot = g.potential_on_outer ? static_cast<int>(ci) < g.outer_chains : ym >= ymid;
      type[e] = pot ? 1 : 2;
      value[e] = pot ? u : q;
      exact[e] = pot ? q : u;
      xym[2 * e] = xm;
      xym[2 * e + 1] = ym;
    }
    first += m;
  }

  const TreeNeeds need = replay_tree(xym, maxl, levmx);
  std::filesystem::create_directories(dir);
  std::ofstream fmm(dir + "/input.fmm");
  fmm << maxl << ' ' << need.levmx << ' ' << nexp << ' ' << nexp << ' ' << tol << "    maxl levmx nexp nloc tol\n";
  if (need.defaults_hold)
    fmm << "42 0 0 " << nkrylov << " 0    maxia ncellmx nleafmx nkrylov nwksz\n";
  else
    fmm << "42 " << need.ncell << ' ' << need.nleaf << ' ' << nkrylov << ' ' << need.blocks
        << "    maxia ncellmx nleafmx nkrylov nwksz\n";

  std::ofstream dat(dir + "/input.dat");
  dat << std::setprecision(17);
  dat << "bench " << shape << ' ' << ne << " elements, u = exp(x) cos(y)\n";
  dat << ne << ' ' << nfield << '\n' << "nodes\n";
  for (int k = 0; k < ne; ++k)
    dat << k + 1 << ' ' << xy[2 * static_cast<std::size_t>(k)] << ' ' << xy[2 * static_cast<std::size_t>(k) + 1] << '\n';
  dat << "elements\n";
  for (int k = 0; k < ne; ++k) {
    const auto e = static_cast<std::size_t>(k);
    dat << k + 1 << ' ' << n1[e] << ' ' << n2[e] << ' ' << type[e] << ' ' << value[e] << '\n';
  }
  if (nfield > 0) {
    dat << "field points\n";
    for (int k = 0; k < nfield; ++k)
      dat << k + 1 << ' ' << g.field[2 * static_cast<std::size_t>(k)] << ' ' << g.field[2 * static_cast<std::size_t>(k) + 1]
          << '\n';
  }
  std::ofstream ex(dir + "/exact.dat");
  ex << std::setprecision(17);
  for (int k = 0; k < ne; ++k) ex << k + 1 << ' ' << exact[static_cast<std::size_t>(k)] << '\n';
  std::cout << "case=" << shape << " nelem=" << ne << " maxl=" << maxl << " levmx=" << need.levmx
            << " cells=" << need.ncell << " leaves=" << need.nleaf << " defaults=" << (need.defaults_hold ? 1 : 0)
            << '\n';
  if (!(fmm && dat && ex)) throw std::runtime_error("cannot write the case files in " + dir);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The dense baseline.

extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t trans_len);
}

using getrf_t = void(const int*, const int*, double*, const int*, int*, int*);
using getrs_t = void(const char*, const int*, const int*, const double*, const int*, const int*, double*,
                     const int*, int*, std::size_t);

struct Lapack {
  getrf_t* getrf = nullptr;
  getrs_t* getrs = nullptr;
  std::string name = "linked";
};

Lapack open_lapack(const std::string& path) {
  Lapack lp;
  if (path.empty()) {
    lp.getrf = [](const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info) {
      dgetrf_(m, n, a, lda, ipiv, info);
    };
    lp.getrs = [](const char* tr, const int* n, const int* nrhs, const double* a, const int* lda, const int* ipiv,
                  double* b, const int* ldb, int* info, std::size_t len) {
      dgetrs_(tr, n, nrhs, a, lda, ipiv, b, ldb, info, len);
    };
    return lp;
  }
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (h == nullptr) throw std::runtime_error("cannot open " + path + ": " + dlerror());
  lp.getrf = reinterpret_cast<getrf_t*>(dlsym(h, "dgetrf_"));
  lp.getrs = reinterpret_cast<getrs_t*>(dlsym(h, "dgetrs_"));
  if (lp.getrf == nullptr || lp.getrs == nullptr) throw std::runtime_error(path + " has no dgetrf_/dgetrs_");
  if (auto* set = reinterpret_cast<void (*)(int)>(dlsym(h, "openblas_set_num_threads"))) set(omp_get_max_threads());
  lp.name = path;
  return lp;
}

struct DenseResult {
  double fill = 0, lu = 0, solve = 0, diff = 0;
};

// A (element order, column-major) from the closed forms, by DIRECT over all targets for
// columns in parallel; then A x = b by LU.
DenseResult dense_baseline(const ModelView& m, std::span<const double> b, std::span<const double> xfmm,
                           const Lapack& lp) {
  const int n = m.nelem;
  const auto nz = static_cast<std::size_t>(n);
  DenseResult r;
  std::vector<int> all(nz);
  for (int e = 0; e < n; ++e) all[static_cast<std::size_t>(e)] = e + 1;
  auto a = std::make_unique_for_overwrite<double[]>(nz * nz);
  double t0 = now();
  constexpr int cols = 32;
#pragma omp parallel
  {
    std::vector<double> scratch(nz, 0.0), xs(cols, 0.0);
#pragma omp for schedule(dynamic, 1)
    for (int j0 = 0; j0 < n; j0 += cols) {
      const int nc = std::min(cols, n - j0);
      DIRECT(all, std::span<const int>(all).subspan(static_cast<std::size_t>(j0), static_cast<std::size_t>(nc)), m,
             scratch, std::span<const double>(xs).first(static_cast<std::size_t>(nc)), 1, 1,
             std::span<double>(a.get() + static_cast<std::size_t>(j0) * nz, static_cast<std::size_t>(nc) * nz), 1);
    }
  }
  r.fill = now() - t0;
  std::vector<int> ipiv(nz);
  int info = 0;
  t0 = now();
  lp.getrf(&n, &n, a.get(), &n, ipiv.data(), &info);
  r.lu = now() - t0;
  if (info != 0) throw std::runtime_error("dgetrf info " + std::to_string(info));
  std::vector<double> x(b.begin(), b.end());
  const int one = 1;
  t0 = now();
  lp.getrs("N", &n, &one, a.get(), &n, ipiv.data(), x.data(), &n, &info, 1);
  r.solve = now() - t0;
  double d = 0, s = 0;
  for (std::size_t e = 0; e < nz; ++e) {
    d += (x[e] - xfmm[e]) * (x[e] - xfmm[e]);
    s += x[e] * x[e];
  }
  r.diff = std::sqrt(d / s);
  return r;
}

// ---------------------------------------------------------------------------------------------
// The solve, step by step as the solution driver takes them.


int solve(const std::string& dir, bool dense, const std::string& lapack) {
  const double t_start = now();
  FreeReader fmm(dir + "/input.fmm", "input.fmm");
  FreeReader dat(dir + "/input.dat", "input.dat");
  std::ofstream out(dir + "/bench-output.dat"), xy(dir + "/xy.plt"), phid(dir + "/phi_domain.plt");
  std::ostringstream console;
  Report rep(out, console);
  const RunParams p = prepared_params(read_settings(fmm), read_case_head(dat));
  BlockLayout lay = lay_out_block(p);
  const std::int64_t units = lay.m;
  Workspace block(std::move(lay.ia), lay.m);
  const WorkspaceView ws = block.view();
  store_scalars(p, ws);
  const Frame frame = READ_MODEL(dat, ws, rep, xy, p.prec);
  const double t_read = now() - t_start;

  double t0 = now();
  const TreeCounts tc = build_tree(ws, rep);
  const double t_tree = now() - t0;

  // The kernel the program's run takes (ln(r/8) at the degenerate scale).
  ModelView model = model_of(ws);
  model.scale = choose_log_scale(model).scale;
  const TreeView tree = tree_of(ws);
  t0 = now();
  FORM_RHS(model, tree, expansions_of(ws), blocks_of(ws), ws.rhs(), ws.xsol());
  const double t_rhs = now() - t0;
  // The right-hand side in element order, for the dense baseline (the driver later reuses rhs).
  std::vector<double> b_elem(static_cast<std::size_t>(ws.nelem()));
  for (int q = 0; q < ws.nelem(); ++q) b_elem[static_cast<std::size_t>(ws.ielem()[q] - 1)] = ws.rhs()[q];

  Timer products, precond;
  const Matvec matvec = [&](int n, std::span<const double> x, std::span<double> y, const PassThrough& pt) {
    const double s = now();
    FMM_MATVEC_SCALED(n, x, y, pt, model.scale);
    products.add(now() - s);
  };
  HierFactor factor;
  const PrecSolve chosen = preconditioner_for(p.prec, ws, rep, factor, model.scale);
  const PrecSolve prec = [&](int n, std::span<const double> r, std::span<double> z, const PassThrough& pt,
                             std::span<double> pw, std::span<int> piw) {
    const double s = now();
    chosen(n, r, z, pt, pw, piw);
    precond.add(now() - s);
  };
  t0 = now();
  const SolveResult solved = SOLVE_SYSTEM(ws, matvec, prec, {3, &rep});
  const int iter = solved.ITER, istat = solved.istat;
  const auto xsol = ws.xsol();
  const double t_gmres = now() - t0;

  // Back to element order, as the driver does, then the interior field.
  std::vector<double> sol(static_cast<std::size_t>(ws.nelem()));
  for (int q = 0; q < ws.nelem(); ++q) sol[static_cast<std::size_t>(ws.ielem()[q] - 1)] = xsol[q];
  const auto rhs = ws.rhs();
  std::copy(sol.begin(), sol.end(), rhs.begin());
  t0 = now();
  DOMAIN_FIELD(ws.nfield(), ws.xyf(), ws.phif(), model, rhs, phid, frame);
  const double t_field = now() - t0;
  const double t_solve = t_tree + t_rhs + t_gmres + t_field;
  const long rss = peak_rss_kb();

  // Error against the exact unknowns, when the case has them.
  double err = -1;
  if (std::ifstream ex(dir + "/exact.dat"); ex) {
    double d = 0, s = 0, v;
    int k;
    for (std::size_t e = 0; e < sol.size() && (ex >> k >> v); ++e) {
      d += (sol[e] - v) * (sol[e] - v);
      s += v * v;
    }
    err = std::sqrt(d / s);
  }

  const int n = ws.nelem();
  std::cout << std::setprecision(4) << "nelem=" << n << " threads=" << omp_get_max_threads() << " maxl=" << ws.maxl()
            << " levmx=" << ws.levmx() << " nexp=" << ws.nexp() << " nlev=" << tc.nlev << " leaves=" << tc.nleaf
            << " cells=" << tc.ncell << " nfield=" << ws.nfield() << " read=" << t_read << " tree=" << t_tree
            << " rhs=" << t_rhs << " product=" << products.mean_after_first() << " products=" << products.calls
            << " precond1=" << precond.first << " precond=" << precond.mean_after_first()
            << " precond_min=" << precond.least << " gmres=" << t_gmres
            << " gmres_own=" << t_gmres - products.total - precond.total
            << " iters=" << iter << " istat=" << istat << " field=" << t_field << " solve=" << t_solve
            << " rss_mb=" << static_cast<double>(rss) / 1024.0 << " bytes_per_elem=" << 1024.0 * static_cast<double>(rss) / n
            << " block_mb=" << static_cast<double>(16 * units) / 1e6 << " err=" << err;
  if (dense) {
    const Lapack lp = open_lapack(lapack);
    const DenseResult d = dense_baseline(model, b_elem, sol, lp);
    const double total = d.fill + d.lu + d.solve;
    std::cout << " dense_fill=" << d.fill << " dense_lu=" << d.lu << " dense_solve=" << d.solve
              << " dense_total=" << total << " ratio=" << total / t_solve << " dense_diff=" << d.diff;
  }
  std::cout << std::endl;
  return 0;
}

int usage() {
  std::cerr << "usage: bench_run gen SHAPE N DIR [--maxl M] [--levmx L] [--nexp P] [--nfield K] [--nkrylov K] [--tol T]\n"
               "                          [--smallest H]\n"
               "       bench_run solve DIR [--dense] [--lapack LIB]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto opt = [&](const std::string& name, const std::string& dflt) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == name) return args[i + 1];
    return dflt;
  };
  const auto flag = [&](const std::string& name) { return std::find(args.begin(), args.end(), name) != args.end(); };
  try {
    if (args.size() >= 4 && args[0] == "gen")
      return generate(args[1], std::stoi(args[2]), args[3], std::stoi(opt("--maxl", "30")),
                      std::stoi(opt("--levmx", "0")), std::stoi(opt("--nexp", "20")), std::stoi(opt("--nfield", "200")),
                      std::stoi(opt("--nkrylov", "30")), std::stod(opt("--tol", "1e-8")),
                      std::stod(opt("--smallest", "8e-12")));
    if (args.size() >= 2 && args[0] == "solve") return solve(args[1], flag("--dense"), opt("--lapack", ""));
  } catch (const planebem::RunError& e) {
    std::cerr << "bench_run:" << e.message() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_run: " << e.what() << '\n';
    return 1;
  }
  return usage();
}
