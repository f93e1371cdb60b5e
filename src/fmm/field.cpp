// The potential at the interior field points by exact summation over the boundary elements.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <string>

#include "fmm/fmm.hpp"
#include "base/format.hpp"
#include "fmm/near.hpp"

namespace planebem {

namespace {

// Field points per share of the parallel loop: each share takes the elements once for all of
// its points, whose coordinates are gathered into contiguous arrays on the stack.
constexpr int field_block = 64;
static_assert(field_block % near_lane_max == 0);

// Fewer point-element pairs than this are summed on the calling thread.
constexpr double field_parallel_min_pairs = 2e5;

}  // namespace

// Shares of points run in parallel, each element integrated over a share's points by the
// vector loop field_run; every point sums the elements in increasing order, so the result does
// not depend on the number of threads.
void DOMAIN_FIELD(int nfield, std::span<const double> xyf, std::span<double> phif, const ModelView& m,
                  std::span<const double> solution, std::ostream& plt) {
  if (nfield < 1) return;
  const int nblock = (nfield + field_block - 1) / field_block;
  const bool parallel = static_cast<double>(nfield) * m.nelem >= field_parallel_min_pairs;

#pragma omp parallel for schedule(dynamic, 1) if (parallel)
  for (int ib = 0; ib < nblock; ++ib) {
    const int j0 = ib * field_block;
    const int n = std::min(nfield - j0, field_block);
    std::array<double, field_block> x0, y0, phi;
    for (int j = 0; j < field_block; ++j) {
      const auto jj = static_cast<std::size_t>(j0 + std::min(j, n - 1));
      x0[static_cast<std::size_t>(j)] = xyf[2 * jj];
      y0[static_cast<std::size_t>(j)] = xyf[2 * jj + 1];
      phi[static_cast<std::size_t>(j)] = 0.0;
    }
    for (int ie = 0; ie < m.nelem; ++ie) {
      const auto e = static_cast<std::size_t>(ie);
      const double type = m.bc[2 * e];
      double u = 0.0;
      double q = 0.0;
      if (type == 1.0) {
        u = m.bc[2 * e + 1];
        q = solution[e];
      } else if (type == 2.0) {
        u = solution[e];
        q = m.bc[2 * e + 1];
      } else {
        continue;
      }
      const NearSource s = near_source(m, e);
      field_run(s, q, u, x0, y0, n, phi);
    }
    for (int j = 0; j < n; ++j) phif[static_cast<std::size_t>(j0 + j)] = phi[static_cast<std::size_t>(j)];
  }

  for (int j = 0; j < nfield; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    plt << ' ' << fmt_e(xyf[2 * jj], 18, 8) << fmt_e(phif[jj], 18, 8) << '\n';
  }
}

}  // namespace planebem
