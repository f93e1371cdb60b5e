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

// Column j of the block for the run of n points: -g for a source of type 1 (with the model's
// kernel: -g - L ln R / 2 pi), f for type 2 (1/2 where the point is the source's own collocation
// point, self[i] == source), zero for any other type.
void source_column(const ModelView& m, int jn, const NearPoints& p, const int* self, int n, std::span<double> v,
                   double* col) {
  const auto je = static_cast<std::size_t>(jn - 1);
  const double type = m.bc[2 * je];
  if (type != 1.0 && type != 2.0) {
    std::fill(col, col + n, 0.0);
    return;
  }
  const NearSource s = near_source(m, je);
  if (type == 1.0) {
    single_layer_run(s, p, n, v);
    // With ln r the shift is +0, and x - 0 is x.
    const double shift = s.len * m.scale.per_length();
    for (int i = 0; i < n; ++i) col[i] = -v[static_cast<std::size_t>(i)] - shift;
  } else {
    double_layer_run(s, p, n, v);
    for (int i = 0; i < n; ++i) col[i] = self && self[i] == jn ? 0.5 : v[static_cast<std::size_t>(i)];
  }
}

// point(k, xa, ya, hx, hy) gives point k of the rows as base point and offset (near.hpp).
template <class Point>
void block_over_points(int np, Point&& point, const int* self_all, std::span<const int> cols, const ModelView& m,
                       std::span<double> a, int lda) {
  std::array<double, point_chunk> xa, ya, hx, hy, v;
  const NearPoints pts{xa.data(), ya.data(), hx.data(), hy.data()};
  for (int i0 = 0; i0 < np; i0 += point_chunk) {
    const int n = std::min(point_chunk, np - i0);
    const int npad = near_padded(n);
    for (int i = 0; i < npad; ++i) {
      const int k = i0 + std::min(i, n - 1);
      const auto iu = static_cast<std::size_t>(i);
      point(k, xa[iu], ya[iu], hx[iu], hy[iu]);
    }
    const int* self = self_all ? self_all + i0 : nullptr;
    for (std::size_t j = 0; j < cols.size(); ++j)
      source_column(m, cols[j], pts, self, n, v,
                    a.data() + j * static_cast<std::size_t>(lda) + static_cast<std::size_t>(i0));
  }
}

}  // namespace

void MATRIX_BLOCK(std::span<const int> rows, std::span<const int> cols, const ModelView& m, std::span<double> a,
                  int lda) {
  if (rows.empty() || cols.empty()) return;
  block_over_points(
      static_cast<int>(rows.size()),
      [&](int k, double& xa, double& ya, double& hx, double& hy) {
        collocation_point(m, at1(rows[static_cast<std::size_t>(k)]), xa, ya, hx, hy);
      },
      rows.data(), cols, m, a, lda);
}

void POINT_BLOCK(std::span<const double> xy, std::span<const int> cols, const ModelView& m, std::span<double> a,
                 int lda) {
  if (xy.size() < 2 || cols.empty()) return;
  block_over_points(
      static_cast<int>(xy.size() / 2),
      [&](int k, double& xa, double& ya, double& hx, double& hy) {
        xa = xy[2 * static_cast<std::size_t>(k)];
        ya = xy[2 * static_cast<std::size_t>(k) + 1];
        hx = hy = 0.0;
      },
      nullptr, cols, m, a, lda);
}

}  // namespace planebem
