// Time of one fast multipole product per element, at 1e4, 1e5 and 1e6 elements.
//
// The boundary is a closed wavy curve (five lobes with a finer ripple), so that the tree has
// dense and sparse regions; types alternate between potential and flux prescribed. The product
// runs through FMM_MATVEC on a workspace set up by the program's own set-up routines. The leaf
// blocks are marked factorised after the first product, as they are during the solve, so the
// timed products are the solver's steady state; a second benchmark times the downward pass's
// steps one by one, and a third the degenerate-scale check of a run on the same curve.
// Arguments: elements, terms (nexp = nloc), elements per leaf (maxl).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <sstream>
#include <utility>
#include <vector>

#include "fmm/fmm.hpp"
#include "fmm/passes.hpp"
#include "base/report.hpp"
#include "tree/tree.hpp"
#include "base/workspace.hpp"
#include "run/run.hpp"
#include "bench_params.hpp"

namespace {

using namespace planebem;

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

// A workspace set up by the program's own routines, the model filled and the tree built.
struct ProductCase {
  Workspace ws;
  TreeCounts tc;
};

ProductCase set_up(int n, int p, int maxl) {
  const RunParams rp = product_params(n, 0, p, maxl);
  BlockLayout lay = lay_out_block(rp);
  Workspace ws(std::move(lay.ia), lay.m);
  const WorkspaceView v = ws.view();
  store_scalars(rp, v);
  fill_model(v, n);
  std::ostringstream sink;
  Report rep(sink, sink);
  const TreeCounts tc = build_tree(v, rep);
  return {std::move(ws), tc};
}

// One product, then every leaf block marked factorised, as during the solve.
void first_product(const WorkspaceView& v, std::span<const double> x, std::span<double> y) {
  FMM_MATVEC(v.nelem(), x, y, PassThrough{1, v.ia(), {}, v.am(), 0});
  const LeafTable leaves = blocks_of(v).leaves();
  for (int k = 1; k <= leaves.count(); ++k) leaves.set_status(k, LeafTable::factorised);
}

std::vector<double> input(int n) {
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = std::cos(0.37 * i);
  return x;
}

void BM_product(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ProductCase pc = set_up(n, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  const WorkspaceView v = pc.ws.view();
  const std::vector<double> x = input(n);
  std::vector<double> y(static_cast<std::size_t>(n));
  const PassThrough pt{1, v.ia(), {}, v.am(), 0};
  first_product(v, x, y);

  for (auto _ : state) {
    FMM_MATVEC(n, x, y, pt);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }
  state.counters["levels"] = pc.tc.nlev;
  state.counters["leaves"] = pc.tc.nleaf;
  state.counters["s_per_elem"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The downward pass on the calling thread, step by step and level by level: the seconds per
// product spent in the local-to-local shifts, in finding the interaction lists and near cells,
// in the interaction lists' moment-to-local translations, in the near field (with the blocks
// factorised, so not written) and in the leaf evaluations. A cell needs only its parent, which
// lies one level up, so running one step for a whole level before the next gives the same y.
void BM_downward_steps(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const int n = static_cast<int>(state.range(0));
  ProductCase pc = set_up(n, static_cast<int>(state.range(1)), static_cast<int>(state.range(2)));
  const WorkspaceView v = pc.ws.view();
  const std::vector<double> x = input(n);
  std::vector<double> y(static_cast<std::size_t>(n));
  first_product(v, x, y);

  const ModelView m = model_of(v);
  const TreeView t = tree_of(v);
  const Expansions ex = expansions_of(v);
  const BlockView b = blocks_of(v);
  const LeafLevels kl = leaf_levels(t, b);
  std::vector<double> yd(static_cast<std::size_t>(n));
  const DownwardSteps steps(x, yd, m, t, ex, b, kl);
  std::vector<Interactions> lists;
  std::array<double, 5> sec{};
  const auto timed = [&](int step, auto&& work) {
    const auto t0 = clock::now();
    work();
    sec[static_cast<std::size_t>(step)] += std::chrono::duration<double>(clock::now() - t0).count();
  };

  for (auto _ : state) {
    std::fill(yd.begin(), yd.end(), 0.0);
    for (int l = 2; l <= t.nlev; ++l) {
      const int first = t.level_first(l), end = t.level_end(l);
      lists.resize(static_cast<std::size_t>(end - first));
      const auto list = [&](int c) -> const Interactions& { return lists[static_cast<std::size_t>(c - first)]; };
      timed(0, [&] {
        for (int c = first; c < end; ++c) steps.shift_local(c, l);
      });
      timed(1, [&] {
        for (int c = first; c < end; ++c) lists[static_cast<std::size_t>(c - first)] = interactions_of(t, l, c);
      });
      timed(2, [&] {
        for (int c = first; c < end; ++c) steps.add_interaction_list(c, l, list(c));
      });
      timed(3, [&] {
        for (int c = first; c < end; ++c) steps.add_near_field(c, l, list(c));
      });
      timed(4, [&] {
        for (int c = first; c < end; ++c)
          if (is_leaf(t, c, l)) steps.evaluate_leaf(c, l);
      });
    }
    benchmark::DoNotOptimize(yd.data());
    benchmark::ClobberMemory();
  }
  // The steps reproduce the pass's product.
  if (yd != y) state.SkipWithError("the steps' product differs from FMM_MATVEC's");
  const char* names[] = {"shift_s", "lists_s", "m2l_s", "near_s", "leaf_s"};
  for (std::size_t i = 0; i < sec.size(); ++i)
    state.counters[names[i]] = benchmark::Counter(sec[i], benchmark::Counter::kAvgIterations);
}

// With --benchmark_repetitions, the least of the repetitions as well (the figure a busy machine
// disturbs least).
double least(const std::vector<double>& v) { return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end()); }

// The degenerate-scale check of a run (choose_log_scale): the closed chains, the outer one, and
// its capacity estimated on a copy of at most capacity_elements elements, with the potential
// prescribed all round so that the estimate is made.
void BM_degenerate_check(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ProductCase pc = set_up(n, 10, 30);
  const WorkspaceView v = pc.ws.view();
  for (int e = 0; e < n; ++e) v.bc()[2 * static_cast<std::size_t>(e)] = 1.0;
  const ModelView m = model_of(v);
  ScaleChoice c;
  for (auto _ : state) {
    c = choose_log_scale(m);
    benchmark::DoNotOptimize(c);
  }
  if (!(c.capacity > 0.0)) state.SkipWithError("no capacity estimated");
  state.counters["capacity"] = c.capacity;
}

}  // namespace

BENCHMARK(BM_degenerate_check)
    ->ArgNames({"nelem"})
    ->Args({10000})
    ->Args({1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_product)
    ->ArgNames({"nelem", "terms", "maxl"})
    ->ArgsProduct({{10000, 100000, 1000000}, {20}, {20, 30, 40}})
    ->Args({1000000, 10, 30})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", least);

BENCHMARK(BM_downward_steps)
    ->ArgNames({"nelem", "terms", "maxl"})
    ->Args({100000, 20, 30})
    ->Args({1000000, 20, 30})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
