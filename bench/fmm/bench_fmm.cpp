// Time of one fast multipole product per element, at 1e4, 1e5 and 1e6 elements.
//
// The boundary is a closed wavy curve (five lobes with a finer ripple), so that the tree has
// dense and sparse regions; types alternate between potential and flux prescribed. The product
// runs through FMM_MATVEC on a workspace set up by the program's own set-up routines. The leaf
// blocks are marked factorised after the first product, as they are during the solve, so the
// timed products are the solver's steady state. Arguments: elements, terms (nexp = nloc),
// elements per leaf (maxl).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <sstream>
#include <vector>

#include "fmm/fmm.hpp"
#include "base/report.hpp"
#include "tree/tree.hpp"
#include "base/workspace.hpp"
#include "run/run.hpp"

namespace {

using namespace planebem;

constexpr int levmx = 15;

// Node k of n on the curve r = 1 + 0.3 cos 5t + 0.02 cos 97t.
void node(int k, int n, double& x, double& y) {
  const double t = 2.0 * std::numbers::pi * k / n;
  const double r = 1.0 + 0.3 * std::cos(5.0 * t) + 0.02 * std::cos(97.0 * t);
  x = r * std::cos(t);
  y = r * std::sin(t);
}

// Nodes, elements and boundary conditions; midpoints, normals and the square as the program
// derives them.
void fill_model(const WorkspaceView& v, int n) {
  for (int k = 0; k < n; ++k) {
    const auto e = static_cast<std::size_t>(k);
    node(k, n, v.xyn()[2 * e], v.xyn()[2 * e + 1]);
    v.lnod()[2 * e] = k + 1;
    v.lnod()[2 * e + 1] = (k + 1) % n + 1;
    v.bc()[2 * e] = k % 3 == 0 ? 1.0 : 2.0;
    v.bc()[2 * e + 1] = std::sin(0.001 * k);
  }
  element_geometry(v);
  store_square(v);
}

void BM_product(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int p = static_cast<int>(state.range(1));
  const int maxl = static_cast<int>(state.range(2));
  RunParams rp;
  rp.nelem = n;
  rp.maxl = maxl;
  rp.levmx = levmx;
  rp.nexp = rp.nloc = p;
  rp.maxia = nslots;
  rp.ncellmx = std::max(100, 8 * n / maxl);
  rp.nleafmx = rp.ncellmx;
  rp.nwksz = static_cast<int>(std::int64_t{maxl} * maxl * rp.nleafmx / 4);
  rp.niwksz = static_cast<int>(n + 3 * std::int64_t{rp.nleafmx} + 1);
  rp.nigw = rp.nrgw = 1;
  BlockLayout lay = lay_out_block(rp);
  Workspace ws(std::move(lay.ia), lay.m);
  const WorkspaceView v = ws.view();
  store_scalars(rp, v);
  fill_model(v, n);
  std::ostringstream sink;
  Report rep(sink, sink);
  const TreeCounts tc = build_tree(v, rep);

  std::vector<double> x(static_cast<std::size_t>(n)), y(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = std::cos(0.37 * i);
  const PassThrough pt{1, v.ia(), {}, v.am(), 0};
  FMM_MATVEC(n, x, y, pt);
  for (int k = 1; k <= tc.nleaf; ++k) v.iblk()[static_cast<std::size_t>(3 * k)] = 2;

  for (auto _ : state) {
    FMM_MATVEC(n, x, y, pt);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["levels"] = tc.nlev;
  state.counters["leaves"] = tc.nleaf;
  state.counters["s_per_elem"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_product)
    ->ArgNames({"nelem", "terms", "maxl"})
    ->ArgsProduct({{10000, 100000, 1000000}, {20}, {20, 30, 40}})
    ->Args({1000000, 10, 30})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
