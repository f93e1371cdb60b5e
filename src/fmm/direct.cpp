// Exact integration of constant straight elements over the collocation points of a nearby cell.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "fmm/fmm.hpp"
#include "fmm/near.hpp"

namespace planebem {

namespace {

// Targets taken at a time: their collocation points (first node and half the element vector,
// near.hpp) are gathered once into contiguous arrays on the stack and met by every source of
// the pair.
constexpr int target_chunk = 256;
static_assert(target_chunk % near_lane_max == 0);

}  // namespace

// The targets are taken in runs of target_chunk whose points are gathered once; each source
// element is then integrated over the whole run by the vector loops of near.hpp.
void DIRECT(std::span<const int> targets, std::span<const int> sources, const ModelView& m,
            std::span<double> yt, std::span<const double> xs, int c1, int c2, std::span<double> block,
            int status) {
  const std::size_t nt = targets.size();
  if (sources.empty() || nt == 0) return;
  const bool write = c1 == c2 && status == LeafTable::open;
  std::array<double, target_chunk> xa, ya, hx, hy, v;
  const NearPoints pts{xa.data(), ya.data(), hx.data(), hy.data()};

  for (std::size_t j0 = 0; j0 < nt; j0 += target_chunk) {
    const int n = static_cast<int>(std::min<std::size_t>(target_chunk, nt - j0));
    const int np = near_padded(n);
    for (int j = 0; j < np; ++j) {
      const auto ju = static_cast<std::size_t>(j);
      collocation_point(m, at1(targets[j0 + static_cast<std::size_t>(std::min(j, n - 1))]), xa[ju], ya[ju], hx[ju],
                        hy[ju]);
    }
    double* y = yt.data() + j0;

    for (std::size_t i = 0; i < sources.size(); ++i) {
      const int jn = sources[i];
      const std::size_t je = at1(jn);
      const double type = m.bc[2 * je];
      if (type != 1.0 && type != 2.0) continue;
      const NearSource s = near_source(m, je);
      const double xi = xs[i];
      double* col = write ? block.data() + i * nt + j0 : nullptr;

      if (type == 1.0) {
        single_layer_run(s, pts, n, v);
        for (int j = 0; j < n; ++j) y[j] -= xi * v[static_cast<std::size_t>(j)];
        // The block holds the entries of the model's kernel; y gets the kernel's constant from
        // the product (add_log_scale_term). With ln r the shift is +0, and x - 0 is x.
        const double shift = s.len * m.scale.per_length();
        if (col)
          for (int j = 0; j < n; ++j) col[j] = -v[static_cast<std::size_t>(j)] - shift;
      } else {
        double_layer_run(s, pts, n, v);
        // The element's own midpoint: the free term 1/2 and a principal value of zero.
        for (int j = 0; j < n; ++j)
          if (targets[j0 + static_cast<std::size_t>(j)] == jn) v[static_cast<std::size_t>(j)] = 0.5;
        for (int j = 0; j < n; ++j) y[j] += v[static_cast<std::size_t>(j)] * xi;
        if (col)
          for (int j = 0; j < n; ++j) col[j] = v[static_cast<std::size_t>(j)];
      }
    }
  }
}

}  // namespace planebem
