// The solver's own vector work: one modified Gram-Schmidt step of the Arnoldi loop (ORTHOGONALIZE
// of a new vector against 30 basis vectors: 30 dot products, 30 axpys and two norms) on 10^5
// and 10^6 entries, at 1, 2, 4 and 8 threads. On a quiet machine the time should fall with the
// threads like a memory-bound loop; on a busy one every parallel region waits for its slowest
// thread, which the `load` counter (the one-minute load average at the end) helps to read.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdio>
#include <random>
#include <vector>

#include "base/vector.hpp"
#include "gmres/gmres_internal.hpp"

namespace {

using namespace planebem;

double load_average() {
  double l = 0.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0.0;
    std::fclose(f);
  }
  return l;
}

void BM_Orthogonalize(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0)), threads = static_cast<int>(state.range(1)), l = 30;
  const auto nn = static_cast<std::size_t>(n);
  std::mt19937_64 gen(1);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // An orthonormal-enough basis is not needed for the cost: random unit vectors will do.
  std::vector<double> vbas(nn * (l + 1)), hmat(static_cast<std::size_t>((l + 1) * l)), w0(nn), w(nn);
  for (double& v : vbas) v = u(gen);
  for (int i = 0; i < l; ++i) {
    const std::span<double> vi(vbas.data() + nn * static_cast<std::size_t>(i), nn);
    vec::scal(1.0 / vec::nrm2(vi), vi);
  }
  for (double& v : w0) v = u(gen);
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  for (auto _ : state) {
    state.PauseTiming();
    w = w0;
    state.ResumeTiming();
    benchmark::DoNotOptimize(ORTHOGONALIZE(w, vbas, hmat, n, l, l + 1, l));
  }
  omp_set_num_threads(saved);
  state.counters["load"] = load_average();
  state.counters["GB/s"] = benchmark::Counter(8.0 * (3.0 * l + 2.0) * n, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Orthogonalize)
    ->ArgsProduct({{100000, 1000000}, {1, 2, 4, 8}})
    ->ArgNames({"n", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
