// Closed-form integrals of one straight source element over a run of points: the inner loops of
// DIRECT, MATRIX_BLOCK and DOMAIN_FIELD, computed in lanes of the widest vector unit the
// processor offers.
//
//   NearSource        one source element: its two nodes, unit normal and length
//   NearPoints        the run of points, each a base point and an offset from it
//   collocation_point a collocation point as a NearPoints entry: first node, half the element
//   single_layer_run  g(j) = (s1 ln r1 + L - s2 ln r2 - |h| theta) / 2 pi, j = 0 .. n - 1
//   double_layer_run  f(j) = -sigma theta / 2 pi, j = 0 .. n - 1 (the self term is the caller's)
//   field_run         phi(j) = (phi(j) + q g(j)) - u f(j): one element's share of the interior
//                     potential, value q of the flux and u of the potential
//   near_padded       n rounded up to whole lanes
//   near_lanes        how many points the vector loops take at a time on this processor
//
// Point j is (xa + hx, ya + hy). A collocation point is held as its element's first node plus
// half the element vector, never as a rounded midpoint: its differences to the source's nodes
// are then formed as (X1 - xa) - hx, from a difference of two nodes, which nearby elements make
// small and exact or nearly so. A rounded midpoint would instead move the point by up to half a
// rounding unit of its coordinates, a fraction of its own element that grows with the number of
// elements and with the model's distance from the origin, differently in every row. Points that
// are not collocation points (field points, proxy points) have zero offsets.
//
// With (X0, Y0) the point, a1 = X1 - X0, b1 = Y1 - Y0 (a2, b2 for the second node):
// h = nx a1 + ny b1 (signed distance from the element's line), s1 = nx b1 - ny a1 and s2 the
// same for the second node (positions along the element from the foot of the perpendicular),
// r1, r2 the distances to the nodes, theta = atan2(L |h|, s1 s2 + h^2) the angle under which
// the element is seen, and sigma = -1 where h < 0, +1 elsewhere. ln r is taken as ln(r^2) / 2.
//
// The loops read and write whole lanes: the four arrays of the points and the output have
// near_padded(n) entries, the points behind n holding finite coordinates (copies of a real
// point), the values behind n being scratch. Which lanes are used is decided once per process from the processor, so every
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

// A run of points: point j is (xa[j] + hx[j], ya[j] + hy[j]); each array has near_padded(n)
// entries.
struct NearPoints {
  const double* xa;
  const double* ya;
  const double* hx;
  const double* hy;
};

// The collocation point of element e (0-based) as base point and offset: node a of the element
// and half the vector from node a to node b. Half of a difference is exact, so the point is
// node a + (node b - node a) / 2 up to the one rounding of that difference.
inline void collocation_point(const ModelView& m, std::size_t e, double& xa, double& ya, double& hx, double& hy) {
  const auto n1 = static_cast<std::size_t>(m.lnod[2 * e] - 1);
  const auto n2 = static_cast<std::size_t>(m.lnod[2 * e + 1] - 1);
  xa = m.xyn[2 * n1];
  ya = m.xyn[2 * n1 + 1];
  hx = 0.5 * (m.xyn[2 * n2] - xa);
  hy = 0.5 * (m.xyn[2 * n2 + 1] - ya);
}

// g, f: (near_padded(n)).
void single_layer_run(const NearSource& s, const NearPoints& p, int n, std::span<double> g);
void double_layer_run(const NearSource& s, const NearPoints& p, int n, std::span<double> f);

// phi: (near_padded(n)); phi accumulates.
void field_run(const NearSource& s, double q, double u, const NearPoints& p, int n, std::span<double> phi);

int near_lanes();

}  // namespace planebem
