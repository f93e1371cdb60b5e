// Clocks of the whole-run benchmarks (bench_run, bench_precond): wall time, the process's peak
// memory, and a timer that keeps the first call apart (a preconditioner's first call factorises).
#pragma once

#include <sys/resource.h>

#include <omp.h>

namespace planebem::bench {

inline double now() { return omp_get_wtime(); }

// High-water mark of the process's resident memory, in kB.
inline long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Sums the durations of repeated calls: the first, the least of the later ones, and the total.
struct Timer {
  int calls = 0;
  double first = 0, total = 0, least = 0;
  void add(double t) {
    if (calls == 0) first = t;
    if (calls == 1 || (calls > 1 && t < least)) least = t;
    total += t;
    ++calls;
  }
  double mean() const { return calls > 0 ? total / calls : 0.0; }
  double mean_after_first() const { return calls > 1 ? (total - first) / (calls - 1) : first; }
};

}  // namespace planebem::bench
