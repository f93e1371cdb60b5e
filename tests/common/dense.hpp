// Dense reference for the boundary element matrix and the interior field, built directly from
// the antiderivatives of the two kernels over a straight element. It shares no code with the
// fast multipole routines: the element frame, the normal and the integrals are derived here.
//
//   int_G(P, e)    integral over element e of (1/2 pi) ln(1/|Q - P|) ds_Q (int_G_of: the same
//                  for e seen in a frame, as frame_at_midpoint gives it for a collocation point)
//   int_F(P, e)    integral over element e of the normal derivative of that kernel at Q (the
//                  principal value, zero, when P lies on the element)
//   matrix(...)    A(o, J) in element order, row-major: -int_G for a column of type 1,
//                  int_F (+1/2 on the diagonal) for type 2, zero for any other type; with
//                  `exchanged`, type 1 is read as 2 and every other code as 1
//   field(...)     interior potential sum_e q_e int_G - phi_e int_F
//
// Elements run from their first node to their second; the normal is that direction turned
// clockwise, so a counter-clockwise contour has outward normals.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace planebem::test::dense {

struct Segment {
  double x1, y1, x2, y2;
};

// Element e seen from P: u1, u2 the nodes' coordinates along the element, measured from the
// foot of the perpendicular from P; d = (first node - P) . normal, the signed distance of the
// element's line from P.
struct Frame {
  double u1, u2, d, len;
};

// (ax, ay) is the first node minus P.
inline Frame frame_from(double ax, double ay, const Segment& e) {
  const double len = std::hypot(e.x2 - e.x1, e.y2 - e.y1);
  const double tx = (e.x2 - e.x1) / len;
  const double ty = (e.y2 - e.y1) / len;
  // Clockwise normal (ty, -tx).
  const double u1 = ax * tx + ay * ty;
  return {u1, u1 + len, ax * ty - ay * tx, len};
}

inline Frame frame(double px, double py, const Segment& e) { return frame_from(e.x1 - px, e.y1 - py, e); }

// e seen from the midpoint of element o, the point o's first node plus half its vector: the
// first node of e minus that point is taken from node differences, so that the midpoint's own
// rounding never enters.
inline Frame frame_at_midpoint(const Segment& o, const Segment& e) {
  return frame_from((e.x1 - o.x1) - 0.5 * (o.x2 - o.x1), (e.y1 - o.y1) - 0.5 * (o.y2 - o.y1), e);
}

// Antiderivative of -ln sqrt(u^2 + d^2) in u.
inline double neg_log_prim(double u, double d) {
  const double r2 = u * u + d * d;
  const double ulog = r2 > 0.0 ? 0.5 * u * std::log(r2) : 0.0;
  const double at = d != 0.0 ? std::fabs(d) * std::atan(u / std::fabs(d)) : 0.0;
  return -(ulog - u + at);
}

inline double int_G_of(const Frame& f) {
  return (neg_log_prim(f.u2, f.d) - neg_log_prim(f.u1, f.d)) / (2.0 * std::numbers::pi);
}
inline double int_G(double px, double py, const Segment& e) { return int_G_of(frame(px, py, e)); }

// dG/dn_Q = -(1/2 pi) (Q - P).n / |Q - P|^2 = -(1/2 pi) d / (u^2 + d^2); its integral in u is
// -(1/2 pi) (atan(u2/d) - atan(u1/d)).
inline double int_F_of(const Frame& f) {
  if (f.d == 0.0) return 0.0;
  return -(std::atan(f.u2 / f.d) - std::atan(f.u1 / f.d)) / (2.0 * std::numbers::pi);
}
inline double int_F(double px, double py, const Segment& e) { return int_F_of(frame(px, py, e)); }

inline Segment segment(std::span<const double> xyn, std::span<const int> lnod, std::size_t e) {
  const auto a = static_cast<std::size_t>(lnod[2 * e] - 1);
  const auto b = static_cast<std::size_t>(lnod[2 * e + 1] - 1);
  return {xyn[2 * a], xyn[2 * a + 1], xyn[2 * b], xyn[2 * b + 1]};
}

// A (or A' when exchanged), n x n row-major in element order: entry (o, J) at o n + J.
inline std::vector<double> matrix(std::span<const double> xyn, std::span<const int> lnod,
                                  std::span<const double> bc, bool exchanged) {
  const std::size_t n = lnod.size() / 2;
  std::vector<double> a(n * n, 0.0);
  for (std::size_t jc = 0; jc < n; ++jc) {
    double type = bc[2 * jc];
    if (exchanged) type = type == 1.0 ? 2.0 : 1.0;
    if (type != 1.0 && type != 2.0) continue;
    const Segment s = segment(xyn, lnod, jc);
    for (std::size_t o = 0; o < n; ++o) {
      const Frame f = frame_at_midpoint(segment(xyn, lnod, o), s);
      if (type == 1.0)
        a[o * n + jc] = -int_G_of(f);
      else
        a[o * n + jc] = o == jc ? 0.5 : int_F_of(f);
    }
  }
  return a;
}

// y = A x for a row-major n x n matrix.
inline std::vector<double> apply(const std::vector<double>& a, std::span<const double> x) {
  const std::size_t n = x.size();
  std::vector<double> y(n, 0.0);
  for (std::size_t o = 0; o < n; ++o) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += a[o * n + j] * x[j];
    y[o] = s;
  }
  return y;
}

// The system the program solves, in element order: A (row-major) and b = -A' z, z the
// prescribed values bc(2, e), A' the matrix with the types exchanged.
struct System {
  std::vector<double> a, b;
};
inline System program_system(std::span<const double> xyn, std::span<const int> lnod, std::span<const double> bc) {
  const std::size_t n = lnod.size() / 2;
  System s{matrix(xyn, lnod, bc, false), {}};
  std::vector<double> z(n);
  for (std::size_t e = 0; e < n; ++e) z[e] = bc[2 * e + 1];
  s.b = planebem::test::dense::apply(matrix(xyn, lnod, bc, true), z);
  for (double& v : s.b) v = -v;
  return s;
}

// Interior potential at the points xyf (2, nfield) from the boundary solution sol (element
// order: the flux of type-1 elements, the potential of type-2 elements).
inline std::vector<double> field(std::span<const double> xyf, std::span<const double> xyn,
                                 std::span<const int> lnod, std::span<const double> bc,
                                 std::span<const double> sol) {
  const std::size_t n = lnod.size() / 2;
  const std::size_t nf = xyf.size() / 2;
  std::vector<double> phi(nf, 0.0);
  for (std::size_t j = 0; j < nf; ++j) {
    double s = 0.0;
    for (std::size_t e = 0; e < n; ++e) {
      const double type = bc[2 * e];
      if (type != 1.0 && type != 2.0) continue;
      const double u = type == 1.0 ? bc[2 * e + 1] : sol[e];
      const double q = type == 1.0 ? sol[e] : bc[2 * e + 1];
      const Segment se = segment(xyn, lnod, e);
      s += q * int_G(xyf[2 * j], xyf[2 * j + 1], se) - u * int_F(xyf[2 * j], xyf[2 * j + 1], se);
    }
    phi[j] = s;
  }
  return phi;
}

}  // namespace planebem::test::dense
