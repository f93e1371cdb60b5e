// Closed-form integrals of one straight source element over a run of collocation points: the
// inner loops of DIRECT, computed in lanes of the widest vector unit the processor offers.
//
//   NearSource        one source element: its two nodes, unit normal and length
//   single_layer_run  g(j) = (s1 ln r1 + L - s2 ln r2 - |h| theta) / 2 pi, j = 0 .. n - 1
//   double_layer_run  f(j) = -sigma theta / 2 pi, j = 0 .. n - 1 (the self term is the caller's)
//   field_run         phi(j) = (phi(j) + q g(j)) - u f(j): one element's share of the interior
//                     potential, value q of the flux and u of the potential
//   near_padded       n rounded up to whole lanes
//   near_lanes        how many points the vector loops take at a time on this processor
//
// With (X0, Y0) the point, a1 = X1 - X0, b1 = Y1 - Y0 (a2, b2 for the second node):
// h = nx a1 + ny b1 (signed distance from the element's line), s1 = nx b1 - ny a1 and s2 the
// same for the second node (positions along the element from the foot of the perpendicular),
// r1, r2 the distances to the nodes, theta = atan2(L |h|, s1 s2 + h^2) the angle under which
// the element is seen, and sigma = -1 where h < 0, +1 elsewhere. ln r is taken as ln(r^2) / 2.
//
// The loops read and write whole lanes: x0, y0 and the output have near_padded(n) entries, the
// points behind n holding finite coordinates (copies of a real point), the values behind n
// being scratch. Which lanes are used is decided once per process from the processor, so every
// run on one machine computes the same bits whatever the number of threads.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "base/model.hpp"

namespace planebem {

inline constexpr int near_lane_max = 8;

struct NearSource {
  double x1, y1, x2, y2;  // nodes
  double nx, ny;          // unit normal
  double len;             // length
};

// Element e (0-based) of the model as a source.
inline NearSource near_source(const ModelView& m, std::size_t e) {
  const auto n1 = static_cast<std::size_t>(m.lnod[2 * e] - 1);
  const auto n2 = static_cast<std::size_t>(m.lnod[2 * e + 1] - 1);
  NearSource s{};
  s.x1 = m.xyn[2 * n1];
  s.y1 = m.xyn[2 * n1 + 1];
  s.x2 = m.xyn[2 * n2];
  s.y2 = m.xyn[2 * n2 + 1];
  s.nx = m.vnorm[2 * e];
  s.ny = m.vnorm[2 * e + 1];
  s.len = std::sqrt((s.x2 - s.x1) * (s.x2 - s.x1) + (s.y2 - s.y1) * (s.y2 - s.y1));
  return s;
}

inline int near_padded(int n) { return (n + near_lane_max - 1) / near_lane_max * near_lane_max; }

// x0, y0, g, f: (near_padded(n)).
void single_layer_run(const NearSource& s, std::span<const double> x0, std::span<const double> y0, int n,
                      std::span<double> g);
void double_layer_run(const NearSource& s, std::span<const double> x0, std::span<const double> y0, int n,
                      std::span<double> f);

// x0, y0, phi: (near_padded(n)); phi accumulates.
void field_run(const NearSource& s, double q, double u, std::span<const double> x0, std::span<const double> y0,
               int n, std::span<double> phi);

int near_lanes();

}  // namespace planebem
