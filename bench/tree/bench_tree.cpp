// Build time of the quadtree for midpoints along a closed curve, 10^5 and 10^6 elements.
// The time per element should stay nearly flat: each level costs three passes over its cells'
// ranges of ielem, and a boundary curve gives a depth that grows only like log n.
#include <benchmark/benchmark.h>

#include <climits>
#include <cmath>
#include <ostream>
#include <vector>

#include "tree/tree.hpp"

namespace {

using namespace planebem;

// Midpoints of a wavy closed curve; the square around it is enlarged slightly.
std::vector<double> curve(int n) {
  std::vector<double> xy;
  xy.reserve(2 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = 6.283185307179586 * (i + 0.5) / n;
    const double r = 1.0 + 0.3 * std::cos(7 * t);
    xy.push_back(r * std::cos(t));
    xy.push_back(0.8 * r * std::sin(t));
  }
  return xy;
}

void BM_BuildTree(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const int maxl = static_cast<int>(state.range(1));
  const std::vector<double> xym = curve(n);
  const Square sq{-1.35, 1.35, -1.35, 1.35};
  const TreeParams p{maxl, level_max, 8 * n, 8 * n, INT_MAX};
  const auto cells = static_cast<std::size_t>(p.ncellmx);
  std::vector<int> ielem(static_cast<std::size_t>(n)), icode(cells), ilev(level_max + 2), ifirst(cells), ncnt(cells),
      iparent(cells), iblk(1 + 3 * static_cast<std::size_t>(p.nleafmx) + static_cast<std::size_t>(n));
  const TreeArrays t{ielem, icode, ilev, ifirst, ncnt, iparent, iblk};
  std::ostream null(nullptr);
  Report rep(null, null);

  TreeCounts c;
  for (auto _ : state) {
    c = BUILD_TREE(n, xym, sq, p, t, rep);
    benchmark::DoNotOptimize(ielem.data());
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["levels"] = c.nlev;
  state.counters["leaves"] = c.nleaf;
  state.counters["cells"] = c.ncell;
}

}  // namespace

BENCHMARK(BM_BuildTree)
    ->ArgsProduct({{100000, 1000000}, {20}})
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

BENCHMARK_MAIN();
