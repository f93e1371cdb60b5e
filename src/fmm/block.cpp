// Blocks of the boundary element matrix, entry by entry, for the hierarchical preconditioner.
#include <algorithm>
#include <array>
#include <cstddef>

#include "fmm/fmm.hpp"
#include "fmm/near.hpp"

namespace planebem {

namespace {

// Points taken at a time: gathered once into contiguous arrays and met by every source.
constexpr int point_chunk = 256;
static_assert(point_chunk % near_lane_max == 0);

// Column j of the block for the run of points (x0, y0) of n entries: -g for a source of type
// 1, f for type 2 (1/2 where the point is the source's own collocation point, self[i] == source),
// zero for any other type.
void source_column(const ModelView& m, int jn, const double* x0, const double* y0, const int* self, int n,
                   std::span<double> v, double* col) {
  const auto je = static_cast<std::size_t>(jn - 1);
  const double type = m.bc[2 * je];
  if (type != 1.0 && type != 2.0) {
    std::fill(col, col + n, 0.0);
    return;
  }
  const NearSource s = near_source(m, je);
  std::span<const double> xs(x0, static_cast<std::size_t>(near_padded(n)));
  std::span<const double> ys(y0, static_cast<std::size_t>(near_padded(n)));
  if (type == 1.0) {
    single_layer_run(s, xs, ys, n, v);
    for (int i = 0; i < n; ++i) col[i] = -v[static_cast<std::size_t>(i)];
  } else {
    double_layer_run(s, xs, ys, n, v);
    for (int i = 0; i < n; ++i) col[i] = self && self[i] == jn ? 0.5 : v[static_cast<std::size_t>(i)];
  }
}

template <class Point>
void block_over_points(int np, Point&& point, const int* self_all, std::span<const int> cols, const ModelView& m,
                       std::span<double> a, int lda) {
  std::array<double, point_chunk> x0, y0, v;
  for (int i0 = 0; i0 < np; i0 += point_chunk) {
    const int n = std::min(point_chunk, np - i0);
    const int npad = near_padded(n);
    for (int i = 0; i < npad; ++i) {
      const int k = i0 + std::min(i, n - 1);
      point(k, x0[static_cast<std::size_t>(i)], y0[static_cast<std::size_t>(i)]);
    }
    const int* self = self_all ? self_all + i0 : nullptr;
    for (std::size_t j = 0; j < cols.size(); ++j)
      source_column(m, cols[j], x0.data(), y0.data(), self, n, v,
                    a.data() + j * static_cast<std::size_t>(lda) + static_cast<std::size_t>(i0));
  }
}

}  // namespace

void MATRIX_BLOCK(std::span<const int> rows, std::span<const int> cols, const ModelView& m, std::span<double> a,
                  int lda) {
  if (rows.empty() || cols.empty()) return;
  block_over_points(
      static_cast<int>(rows.size()),
      [&](int k, double& x, double& y) {
        const auto o = static_cast<std::size_t>(rows[static_cast<std::size_t>(k)] - 1);
        x = m.xym[2 * o];
        y = m.xym[2 * o + 1];
      },
      rows.data(), cols, m, a, lda);
}

void POINT_BLOCK(std::span<const double> xy, std::span<const int> cols, const ModelView& m, std::span<double> a,
                 int lda) {
  if (xy.size() < 2 || cols.empty()) return;
  block_over_points(
      static_cast<int>(xy.size() / 2),
      [&](int k, double& x, double& y) {
        x = xy[2 * static_cast<std::size_t>(k)];
        y = xy[2 * static_cast<std::size_t>(k) + 1];
      },
      nullptr, cols, m, a, lda);
}

}  // namespace planebem
