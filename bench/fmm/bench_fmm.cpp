// Time of one fast multipole product per element, at 1e4, 1e5 and 1e6 elements.
//
// The boundary is a closed wavy curve (five lobes with a finer ripple), so that the tree has
// dense and sparse regions; types alternate between potential and flux prescribed. The product
// runs through FMM_MATVEC on a workspace laid out as the main program lays it out. The leaf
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

namespace {

using namespace planebem;

constexpr int levmx = 15;

struct Bench {
  std::vector<int> ia;
  std::int64_t m = 0;
};

// Node k of n on the curve r = 1 + 0.3 cos 5t + 0.02 cos 97t.
void node(int k, int n, double& x, double& y) {
  const double t = 2.0 * std::numbers::pi * k / n;
  const double r = 1.0 + 0.3 * std::cos(5.0 * t) + 0.02 * std::cos(97.0 * t);
  x = r * std::cos(t);
  y = r * std::sin(t);
}

void fill_model(const WorkspaceView& v, int n) {
  for (int k = 0; k < n; ++k) {
    const auto e = static_cast<std::size_t>(k);
    node(k, n, v.xyn()[2 * e], v.xyn()[2 * e + 1]);
    v.lnod()[2 * e] = k + 1;
    v.lnod()[2 * e + 1] = (k + 1) % n + 1;
    v.bc()[2 * e] = k % 3 == 0 ? 1.0 : 2.0;
    v.bc()[2 * e + 1] = std::sin(0.001 * k);
  }
  double xs = 1e300, xl = -1e300, ys = 1e300, yl = -1e300;
  for (int k = 0; k < n; ++k) {
    const auto e = static_cast<std::size_t>(k);
    double x1, y1, x2, y2;
    node(k, n, x1, y1);
    node((k + 1) % n, n, x2, y2);
    const double len = std::hypot(x2 - x1, y2 - y1);
    v.xym()[2 * e] = 0.5 * (x1 + x2);
    v.xym()[2 * e + 1] = 0.5 * (y1 + y2);
    v.vnorm()[2 * e] = (y2 - y1) / len;
    v.vnorm()[2 * e + 1] = (x1 - x2) / len;
    xs = std::min(xs, v.xym()[2 * e]);
    xl = std::max(xl, v.xym()[2 * e]);
    ys = std::min(ys, v.xym()[2 * e + 1]);
    yl = std::max(yl, v.xym()[2 * e + 1]);
  }
  const double h = 0.525 * std::max(xl - xs, yl - ys);
  v.xmin() = 0.5 * (xs + xl) - h;
  v.xmax() = 0.5 * (xs + xl) + h;
  v.ymin() = 0.5 * (ys + yl) - h;
  v.ymax() = 0.5 * (ys + yl) + h;
}

void BM_product(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int p = static_cast<int>(state.range(1));
  const int maxl = static_cast<int>(state.range(2));
  const int ncellmx = std::max(100, 8 * n / maxl);
  const int nleafmx = ncellmx;
  const std::int64_t nwksz = std::int64_t{maxl} * maxl * nleafmx / 4;
  const std::int64_t niwksz = n + 3 * std::int64_t{nleafmx} + 1;
  std::vector<int> ia(nslots, 0);
  std::int64_t counter = 1;
  SET_ARRAYS(counter, nslots, ia, LayoutCounts{n, p, p, ncellmx, levmx, 1, 1, nwksz, niwksz, 0});
  Workspace ws(ia, counter);
  const WorkspaceView v = ws.view();
  v.nelem() = n;
  v.maxl() = maxl;
  v.levmx() = levmx;
  v.nexp() = p;
  v.nloc() = p;
  v.ncellmx() = ncellmx;
  v.nleafmx() = nleafmx;
  v.nwksz() = static_cast<int>(nwksz);
  v.niwksz() = static_cast<int>(niwksz);
  v.nfield() = 0;
  fill_model(v, n);
  std::ostringstream sink;
  Report rep(sink, sink);
  const TreeCounts tc = BUILD_TREE(n, v.xym(), v.square(), TreeParams{maxl, levmx, ncellmx, nleafmx, v.nwksz()},
                                   TreeArrays{v.ielem(), v.icode(), v.ilev(), v.ifirst(), v.ncnt(), v.iparent(), v.iblk()},
                                   rep);
  v.nlev() = tc.nlev;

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
