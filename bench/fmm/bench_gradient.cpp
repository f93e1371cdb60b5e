// The cost of the gradients against the cost of one product, and the tree's gradient against the
// direct sum on a sample of the points.
//
//   bench_gradient [ELEMENTS [POINTS [TERMS [MAXL [LAYOUT]]]]]   (defaults 1000000 100000 20 30 disc)
//
// The boundary is bench_fmm's wavy curve (r = 1 + 0.3 cos 5t + 0.02 cos 97t), types alternating
// between potential and flux prescribed, the unknowns cos 3t; the field points are spread over
// the disc of radius 0.6, which lies inside it (LAYOUT disc), or over the whole domain up to
// 0.5 % of the radius from the boundary, on rays through the centre (LAYOUT full). Prints, in seconds of wall time at
// the run's thread count: one product (FMM_MATVEC, the leaf blocks factorised as in the solve;
// the least of three after a first), GRADIENT_FIELD and BOUNDARY_GRADIENT (the least of two),
// the ratio of the gradients to the product, and the largest difference of GRADIENT_FIELD from
// GRADIENT_DIRECT over 200 of the points relative to the largest gradient there.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "base/report.hpp"
#include "base/workspace.hpp"
#include "fmm/fmm.hpp"
#include "run/run.hpp"
#include "bench_params.hpp"
#include "tree/tree.hpp"

namespace {

using namespace planebem;

void node(int k, int n, double& x, double& y) {
  const double t = 2.0 * std::numbers::pi * k / n;
  const double r = 1.0 + 0.3 * std::cos(5.0 * t) + 0.02 * std::cos(97.0 * t);
  x = r * std::cos(t);
  y = r * std::sin(t);
}

template <class F>
double least_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const double t0 = omp_get_wtime();
    f();
    best = std::min(best, omp_get_wtime() - t0);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
  const int nf = argc > 2 ? std::atoi(argv[2]) : 100000;
  const int p = argc > 3 ? std::atoi(argv[3]) : 20;
  const int maxl = argc > 4 ? std::atoi(argv[4]) : 30;
  const bool full = argc > 5 && std::string(argv[5]) == "full";

  const RunParams rp = product_params(n, nf, p, maxl);
  BlockLayout lay = lay_out_block(rp);
  Workspace ws(std::move(lay.ia), lay.m);
  const WorkspaceView v = ws.view();
  store_scalars(rp, v);
  for (int k = 0; k < n; ++k) {
    const auto e = static_cast<std::size_t>(k);
    node(k, n, v.xyn()[2 * e], v.xyn()[2 * e + 1]);
    v.lnod()[2 * e] = k + 1;
    v.lnod()[2 * e + 1] = (k + 1) % n + 1;
    v.bc()[2 * e] = k % 2 == 0 ? 1.0 : 2.0;
    v.bc()[2 * e + 1] = std::sin(0.001 * k);
  }
  for (int j = 0; j < nf; ++j) {
    const double rho = std::sqrt((j + 0.5) / nf), t = 2.399963229728653 * j;
    const double r = full ? 0.995 * rho * (1.0 + 0.3 * std::cos(5.0 * t) + 0.02 * std::cos(97.0 * t)) : 0.6 * rho;
    v.xyf()[2 * static_cast<std::size_t>(j)] = r * std::cos(t);
    v.xyf()[2 * static_cast<std::size_t>(j) + 1] = r * std::sin(t);
  }
  element_geometry(v);
  store_square(v);
  std::ostringstream sink;
  Report rep(sink, sink);
  const TreeCounts tc = build_tree(v, rep);

  std::vector<double> x(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = std::cos(0.37 * i);
  const PassThrough pt{1, v.ia(), {}, v.am(), 0};
  FMM_MATVEC(n, x, y, pt);
  const LeafTable leaves = blocks_of(v).leaves();
  for (int k = 1; k <= leaves.count(); ++k) leaves.set_status(k, LeafTable::factorised);
  const double product = least_of(3, [&] { FMM_MATVEC(n, x, y, pt); });

  const ModelView m = model_of(v);
  // Element order: smooth values along the curve.
  std::vector<double> solution(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) solution[static_cast<std::size_t>(i)] = std::cos(6.0 * std::numbers::pi * i / n);
  std::vector<double> grad(2 * static_cast<std::size_t>(nf)), gb(2 * static_cast<std::size_t>(n));
  FieldStatus st;
  const double field = least_of(2, [&] { st = GRADIENT_FIELD(nf, v.xyf(), grad, m, tree_of(v), expansions_of(v), solution); });
  const double boundary = least_of(2, [&] { BOUNDARY_GRADIENT(m, solution, gb); });

  const int ns = std::min(nf, 200);
  std::vector<double> sample, ref(2 * static_cast<std::size_t>(ns));
  for (int i = 0; i < ns; ++i) {
    const auto j = static_cast<std::size_t>(i) * static_cast<std::size_t>(nf / ns);
    sample.insert(sample.end(), {v.xyf()[2 * j], v.xyf()[2 * j + 1]});
  }
  const double direct = least_of(1, [&] { GRADIENT_DIRECT(ns, sample, ref, m, solution); });
  double worst = 0, scale = 0;
  for (int i = 0; i < ns; ++i) {
    const auto j = static_cast<std::size_t>(i) * static_cast<std::size_t>(nf / ns);
    const auto k = static_cast<std::size_t>(i);
    worst = std::max(worst, std::hypot(grad[2 * j] - ref[2 * k], grad[2 * j + 1] - ref[2 * k + 1]));
    scale = std::max(scale, std::hypot(ref[2 * k], ref[2 * k + 1]));
  }
  std::printf("elements %d, field points %d (%s), terms %d, maxl %d, threads %d; tree: %d levels, %d leaves\n", n,
              nf, full ? "full" : "disc", p, maxl, omp_get_max_threads(), tc.nlev, tc.nleaf);
  std::printf("product %.3f s, GRADIENT_FIELD %.3f s, BOUNDARY_GRADIENT %.3f s: gradients / product = %.2f\n",
              product, field, boundary, (field + boundary) / product);
  std::printf("GRADIENT_DIRECT on %d points %.3f s (%.3g s for all %d); GRADIENT_FIELD against it: %.2e "
              "relative; on the boundary %d, non-finite %d\n",
              ns, direct, direct * nf / ns, nf, worst / scale, st.on_boundary, st.nonfinite);
  return 0;
}
