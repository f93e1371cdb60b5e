// The logarithmic capacity of a closed polygon, by constant elements and a dense solve.
#include <cmath>
#include <cstddef>
#include <vector>

#include "base/dense.hpp"
#include "fmm/fmm.hpp"
#include "fmm/near.hpp"

namespace planebem {

// The polygon's sides are the elements, their midpoints (first node plus half the side, as the
// near field takes collocation points) the collocation points. With g(i, j) the single-layer
// integral of side j at midpoint i (ln r, near.hpp), the equilibrium density s of unit total
// charge and its constant potential c solve
//   sum_j g(i, j) s_j - c = 0 (every i),   sum_j L_j s_j = 1,
// and c = -ln(capacity) / 2 pi.
double POLYGON_CAPACITY(std::span<const double> xy) {
  const int n = static_cast<int>(xy.size() / 2);
  if (n < 3) return 0.0;
  const auto sz = [](int i) { return static_cast<std::size_t>(i); };
  const auto node = [&](int k, int c) { return xy[2 * sz(k % n) + sz(c)]; };
  const int np = near_padded(n);
  std::vector<double> xa(sz(np)), ya(sz(np)), hx(sz(np)), hy(sz(np)), v(sz(np));
  for (int i = 0; i < np; ++i) {
    const int k = i < n ? i : n - 1;
    xa[sz(i)] = node(k, 0);
    ya[sz(i)] = node(k, 1);
    hx[sz(i)] = 0.5 * (node(k + 1, 0) - xa[sz(i)]);
    hy[sz(i)] = 0.5 * (node(k + 1, 1) - ya[sz(i)]);
  }
  const NearPoints pts{xa.data(), ya.data(), hx.data(), hy.data()};

  const int dim = n + 1;
  std::vector<double> a(sz(dim) * sz(dim), 0.0), b(sz(dim), 0.0);
  std::vector<int> piv(sz(dim));
  for (int j = 0; j < n; ++j) {
    NearSource s{node(j, 0), node(j, 1), node(j + 1, 0), node(j + 1, 1), 0.0, 0.0, 0.0};
    s.len = std::sqrt((s.x2 - s.x1) * (s.x2 - s.x1) + (s.y2 - s.y1) * (s.y2 - s.y1));
    if (!(s.len > 0.0) || !std::isfinite(s.len)) return 0.0;
    s.nx = (s.y2 - s.y1) / s.len;
    s.ny = (s.x1 - s.x2) / s.len;
    single_layer_run(s, pts, n, v);
    double* col = a.data() + sz(j) * sz(dim);
    for (int i = 0; i < n; ++i) col[i] = v[sz(i)];
    col[n] = s.len;
  }
  for (int i = 0; i < n; ++i) a[sz(n) * sz(dim) + sz(i)] = -1.0;
  b[sz(n)] = 1.0;
  if (dense::getrf(dim, dim, a, dim, piv) != 0) return 0.0;
  dense::getrs(dim, 1, a, dim, piv, b, dim);
  const double cap = std::exp(-twopi * b[sz(n)]);
  return std::isfinite(cap) ? cap : 0.0;
}

}  // namespace planebem
