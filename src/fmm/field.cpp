// The potential at the interior field points by exact summation over the boundary elements.
#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>

#include "fmm/fmm.hpp"
#include "base/format.hpp"
#include "base/lines.hpp"
#include "fmm/near.hpp"
#include "fmm/on_element.hpp"

namespace planebem {

namespace {

// Field points per share of the parallel loop, at most: each share takes the elements once for
// all of its points, whose coordinates are gathered into contiguous arrays on the stack.
constexpr int field_block = 64;
static_assert(field_block % near_lane_max == 0);

// Fewer point-element pairs than this are summed on the calling thread.
constexpr double field_parallel_min_pairs = 2e5;

// The kernel ln(r/R) adds (ln R / 2 pi) sum_e q_e L_e to every point's potential (the fluxes
// q_e as the run has them, known or solved): the sum over the elements in element order.
double log_scale_constant(const ModelView& m, std::span<const double> solution) {
  double sum = 0.0;
  for (int ie = 0; ie < m.nelem; ++ie) {
    const auto e = static_cast<std::size_t>(ie);
    const double type = m.bc[2 * e];
    if (type != 1.0 && type != 2.0) continue;
    sum += (type == 1.0 ? solution[e] : m.bc[2 * e + 1]) * near_source(m, e).len;
  }
  return sum * m.scale.per_length();
}

}  // namespace

// Shares of points run in parallel, each element integrated over a share's points by the
// vector loop field_run; every point sums the elements in increasing order (and then the
// constant of the kernel ln(r/R), when the model has one), so the result does not depend on the
// number of threads.
FieldStatus DOMAIN_FIELD(int nfield, std::span<const double> xyf, std::span<double> phif, const ModelView& m,
                         std::span<const double> solution, std::ostream& plt, const Frame& frame) {
  FieldStatus st;
  if (nfield < 1) return st;
  const bool parallel = static_cast<double>(nfield) * m.nelem >= field_parallel_min_pairs;
  // Shares of field_block points, or fewer when that would leave fewer than two shares per
  // thread: a few hundred points on many threads. A share is whole lanes of the widest kind, and
  // a point's sum is the same whatever share holds it.
  int share = field_block;
  if (parallel) {
    const int shares = 2 * std::max(1, omp_get_max_threads());
    const int per = (nfield + shares - 1) / shares;
    share = std::clamp((per + near_lane_max - 1) / near_lane_max * near_lane_max, near_lane_max, field_block);
  }
  const int nblock = (nfield + share - 1) / share;
  const bool shifted = m.scale.active();
  const double kernel_constant = shifted ? log_scale_constant(m, solution) : 0.0;

  // The first points found, as minima: the same whatever share finds them first.
  int first_on = nfield + 1, first_bad = nfield + 1;
#pragma omp parallel for schedule(dynamic, 1) if (parallel) reduction(min : first_on, first_bad)
  for (int ib = 0; ib < nblock; ++ib) {
    const int j0 = ib * share;
    const int n = std::min(nfield - j0, share);
    std::array<double, field_block> x0, y0, phi;
    // Field points are plain points: no offsets.
    const std::array<double, field_block> zero{};
    const NearPoints pts{x0.data(), y0.data(), zero.data(), zero.data()};
    std::array<bool, field_block> on{};
    for (int j = 0; j < share; ++j) {
      const auto jj = static_cast<std::size_t>(j0 + std::min(j, n - 1));
      x0[static_cast<std::size_t>(j)] = xyf[2 * jj];
      y0[static_cast<std::size_t>(j)] = xyf[2 * jj + 1];
      phi[static_cast<std::size_t>(j)] = 0.0;
    }
    const auto nu = static_cast<std::size_t>(n);
    const ElementBox pb = points_box(std::span(x0).first(nu), std::span(y0).first(nu));
    for (int ie = 0; ie < m.nelem; ++ie) {
      const auto e = static_cast<std::size_t>(ie);
      double u = 0.0, q = 0.0;
      if (!boundary_values(m, solution, e, u, q)) continue;
      const NearSource s = near_source(m, e);
      field_run(s, q, u, pts, n, phi);
      mark_on_element(s, pb, std::span(x0).first(nu), std::span(y0).first(nu), std::span(on).first(nu));
    }
    if (shifted)
      for (int j = 0; j < n; ++j) phi[static_cast<std::size_t>(j)] += kernel_constant;
    for (int j = 0; j < n; ++j) {
      const auto ju = static_cast<std::size_t>(j);
      phif[static_cast<std::size_t>(j0 + j)] = phi[ju];
      if (on[ju]) first_on = std::min(first_on, j0 + j + 1);
      if (!on[ju] && !std::isfinite(phi[ju])) first_bad = std::min(first_bad, j0 + j + 1);
    }
  }
  if (first_on <= nfield) st.on_boundary = first_on;
  if (first_bad <= nfield) st.nonfinite = first_bad;

  write_field_lines(nfield, xyf, phif, plt, frame);
  return st;
}

void write_field_lines(int nfield, std::span<const double> xyf, std::span<const double> phif, std::ostream& plt,
                       const Frame& frame, const Comm* comm) {
  const std::int64_t first = comm != nullptr ? shared_first(*comm, nfield) : 0;
  const LineFormatter line = [&](std::int64_t j, std::string& text) {
    const auto jj = static_cast<std::size_t>(j);
    text += ' ';
    text += fmt_e(xyf[2 * jj] + frame.x0, 18, 8);
    text += fmt_e(phif[static_cast<std::size_t>(j - first)], 18, 8);
  };
  if (comm != nullptr)
    write_lines_shared(*comm, {&plt}, nfield, line);
  else
    write_lines({&plt}, nfield, line);
}

}  // namespace planebem
