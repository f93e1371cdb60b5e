// What the interior potential and its gradient share: an element's boundary values, and whether
// field points lie on an element (where both have no value).
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>

#include "fmm/near.hpp"

namespace planebem {

// A point closer to an element than this many rounding units of the element's length and
// coordinates lies on it: there the two limits of the potential differ and the formula gives no
// value of the interior solution (on a node it is not even a number).
inline constexpr double on_boundary_ulps = 16.0;

// The element of s with its distance of rounding (relative to its length and to the size of its
// coordinates, which the differences of coordinates carry) and the box of the points within it.
struct ElementBox {
  double tol, xlo, xhi, ylo, yhi;
};

inline ElementBox element_box(const NearSource& s) {
  const double size = std::fmax(std::fmax(s.len, std::fmax(std::fabs(s.x1), std::fabs(s.y1))),
                                std::fmax(std::fabs(s.x2), std::fabs(s.y2)));
  const double tol = on_boundary_ulps * std::numeric_limits<double>::epsilon() * size;
  return {tol, std::fmin(s.x1, s.x2) - tol, std::fmax(s.x1, s.x2) + tol, std::fmin(s.y1, s.y2) - tol,
          std::fmax(s.y1, s.y2) + tol};
}

// The box of the points (x0[j], y0[j]), j < x0.size() (at least one), without a margin.
inline ElementBox points_box(std::span<const double> x0, std::span<const double> y0) {
  ElementBox pb{0.0, x0[0], x0[0], y0[0], y0[0]};
  for (std::size_t j = 1; j < x0.size(); ++j) {
    pb.xlo = std::fmin(pb.xlo, x0[j]);
    pb.xhi = std::fmax(pb.xhi, x0[j]);
    pb.ylo = std::fmin(pb.ylo, y0[j]);
    pb.yhi = std::fmax(pb.yhi, y0[j]);
  }
  return pb;
}

// The potential u and flux q of element e (0-based) as the run has them, the solved unknown from
// `solution` (element order); false for an element of a type other than 1 or 2 (it adds nothing).
inline bool boundary_values(const ModelView& m, std::span<const double> solution, std::size_t e, double& u,
                            double& q) {
  const double type = m.bc[2 * e];
  if (type == 1.0) {
    u = m.bc[2 * e + 1];
    q = solution[e];
    return true;
  }
  if (type == 2.0) {
    u = solution[e];
    q = m.bc[2 * e + 1];
    return true;
  }
  return false;
}

// Whether (x0, y0), a point inside the box, lies within tol of the element.
inline bool on_element(const NearSource& s, double tol, double x0, double y0) {
  const double ex = s.x2 - s.x1, ey = s.y2 - s.y1;
  const double dx = x0 - s.x1, dy = y0 - s.y1;
  const double l2 = ex * ex + ey * ey;
  double t = l2 > 0.0 ? (dx * ex + dy * ey) / l2 : 0.0;
  t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
  const double rx = dx - t * ex, ry = dy - t * ey;
  return rx * rx + ry * ry <= tol * tol;
}

// Whether the point (x0, y0) lies on the element of s (the box test first).
inline bool point_on_element(const NearSource& s, double x0, double y0) {
  const ElementBox b = element_box(s);
  return x0 >= b.xlo && x0 <= b.xhi && y0 >= b.ylo && y0 <= b.yhi && on_element(s, b.tol, x0, y0);
}

// Marks in `on` the points x0, y0 (inside the box pb) that lie on the element of s. Most
// elements' boxes miss the points' box, and are done with one test. x0, y0, on: (n).
inline void mark_on_element(const NearSource& s, const ElementBox& pb, std::span<const double> x0,
                            std::span<const double> y0, std::span<bool> on) {
  const ElementBox b = element_box(s);
  if (b.xlo > pb.xhi || b.xhi < pb.xlo || b.ylo > pb.yhi || b.yhi < pb.ylo) return;
  for (std::size_t j = 0; j < on.size(); ++j)
    if (x0[j] >= b.xlo && x0[j] <= b.xhi && y0[j] >= b.ylo && y0[j] <= b.yhi && on_element(s, b.tol, x0[j], y0[j]))
      on[j] = true;
}

}  // namespace planebem
