// The loops of single_layer_run and double_layer_run written once for any lane type V (double,
// or a vector of doubles) and a math policy M giving M::atan2(V, V) and M::log(V) on it.
//
// This header is compiled into translation units built for different processors. Everything in
// it has internal linkage and it calls nothing but operators and builtins, so no code built for
// a wider vector unit can stand in for a function of the baseline build.
#pragma once

#include "fmm/near.hpp"

namespace planebem {
namespace {

constexpr double near_inv2pi = 1.0 / 6.283185307179586;

template <class V>
inline V lanes_load(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof(V));
  return v;
}

template <class V>
inline void lanes_store(double* p, V v) {
  __builtin_memcpy(p, &v, sizeof(V));
}

template <class V>
inline V lanes_abs(V v) {
  return v < 0.0 ? -v : v;
}

template <class V>
inline V lanes_neg_where_nonneg(V h, V t) {
  return h < 0.0 ? t : -t;
}

// g = (s1 ln r1 + L - s2 ln r2 - |h| theta) / 2 pi over n points (whole lanes).
template <class V, class M>
void single_layer_lanes(const NearSource& s, const NearPoints& p, int n, double* g) {
  constexpr int w = static_cast<int>(sizeof(V) / sizeof(double));
  for (int j = 0; j < n; j += w) {
    const V xa = lanes_load<V>(p.xa + j), ya = lanes_load<V>(p.ya + j);
    const V hx = lanes_load<V>(p.hx + j), hy = lanes_load<V>(p.hy + j);
    const V a1 = (s.x1 - xa) - hx, b1 = (s.y1 - ya) - hy;
    const V a2 = (s.x2 - xa) - hx, b2 = (s.y2 - ya) - hy;
    const V ah = lanes_abs<V>(s.nx * a1 + s.ny * b1);
    const V s1 = s.nx * b1 - s.ny * a1;
    const V s2 = s.nx * b2 - s.ny * a2;
    const V th = M::atan2(s.len * ah, s1 * s2 + ah * ah);
    const V l1 = M::log(a1 * a1 + b1 * b1);
    const V l2 = M::log(a2 * a2 + b2 * b2);
    lanes_store<V>(g + j, (0.5 * (s1 * l1 - s2 * l2) + s.len - ah * th) * near_inv2pi);
  }
}

// f = -sigma theta / 2 pi over n points (whole lanes), the self term left to the caller.
template <class V, class M>
void double_layer_lanes(const NearSource& s, const NearPoints& p, int n, double* f) {
  constexpr int w = static_cast<int>(sizeof(V) / sizeof(double));
  for (int j = 0; j < n; j += w) {
    const V xa = lanes_load<V>(p.xa + j), ya = lanes_load<V>(p.ya + j);
    const V hx = lanes_load<V>(p.hx + j), hy = lanes_load<V>(p.hy + j);
    const V a1 = (s.x1 - xa) - hx, b1 = (s.y1 - ya) - hy;
    const V h = s.nx * a1 + s.ny * b1;
    const V ah = lanes_abs<V>(h);
    const V s1 = s.nx * b1 - s.ny * a1;
    const V s2 = s1 + s.len;
    const V th = M::atan2(s.len * ah, s1 * s2 + ah * ah) * near_inv2pi;
    lanes_store<V>(f + j, lanes_neg_where_nonneg<V>(h, th));
  }
}

// phi(j) = (phi(j) + q g) + u f over n points (whole lanes), the potential at interior points:
// g as in single_layer_lanes and f = sigma theta / 2 pi, the double layer seen from the domain.
template <class V, class M>
void field_lanes(const NearSource& s, double q, double u, const NearPoints& p, int n, double* phi) {
  constexpr int w = static_cast<int>(sizeof(V) / sizeof(double));
  for (int j = 0; j < n; j += w) {
    const V xa = lanes_load<V>(p.xa + j), ya = lanes_load<V>(p.ya + j);
    const V hx = lanes_load<V>(p.hx + j), hy = lanes_load<V>(p.hy + j);
    const V a1 = (s.x1 - xa) - hx, b1 = (s.y1 - ya) - hy;
    const V a2 = (s.x2 - xa) - hx, b2 = (s.y2 - ya) - hy;
    const V h = s.nx * a1 + s.ny * b1;
    const V ah = lanes_abs<V>(h);
    const V s1 = s.nx * b1 - s.ny * a1;
    const V s2 = s.nx * b2 - s.ny * a2;
    const V th = M::atan2(s.len * ah, s1 * s2 + ah * ah);
    const V l1 = M::log(a1 * a1 + b1 * b1);
    const V l2 = M::log(a2 * a2 + b2 * b2);
    const V g = (0.5 * (s1 * l1 - s2 * l2) + s.len - ah * th) * near_inv2pi;
    const V f = -lanes_neg_where_nonneg<V>(h, th * near_inv2pi);
    lanes_store<V>(phi + j, (lanes_load<V>(phi + j) + q * g) + u * f);
  }
}

}  // namespace
}  // namespace planebem
