// Boundary data of known harmonic functions for the interior potential's and gradient's tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "case.hpp"

namespace planebem::test {

// A harmonic function and its gradient.
struct Harmonic {
  const char* name;
  std::function<double(double, double)> u;
  std::function<void(double, double, double&, double&)> grad;
};

// The exact values of h at the midpoints, with random types (or all `type` when it is 1 or 2);
// returns the unknowns in element order.
inline std::vector<double> harmonic_data(Boundary& bd, const Harmonic& h, double type = 0.0) {
  bd.random_bc(5);
  std::vector<double> sol(static_cast<std::size_t>(bd.n()));
  for (std::size_t e = 0; e < sol.size(); ++e) {
    const auto a = static_cast<std::size_t>(bd.lnod[2 * e] - 1), b = static_cast<std::size_t>(bd.lnod[2 * e + 1] - 1);
    const double x1 = bd.xyn[2 * a], y1 = bd.xyn[2 * a + 1], x2 = bd.xyn[2 * b], y2 = bd.xyn[2 * b + 1];
    const double len = std::hypot(x2 - x1, y2 - y1);
    const double xm = 0.5 * (x1 + x2), ym = 0.5 * (y1 + y2);
    double gx = 0, gy = 0;
    h.grad(xm, ym, gx, gy);
    const double u = h.u(xm, ym), q = gx * (y2 - y1) / len + gy * (x1 - x2) / len;
    if (type != 0.0) bd.bc[2 * e] = type;
    bd.bc[2 * e + 1] = bd.bc[2 * e] == 1.0 ? u : q;
    sol[e] = bd.bc[2 * e] == 1.0 ? q : u;
  }
  return sol;
}

// Points of the disc of radius rmax about (cx, cy), spread by the golden angle.
inline std::vector<double> disc_points(int nf, double cx, double cy, double rmax) {
  std::vector<double> xyf;
  for (int j = 0; j < nf; ++j) {
    const double r = rmax * std::sqrt((j + 0.5) / nf), th = 2.4 * j;
    xyf.push_back(cx + r * std::cos(th));
    xyf.push_back(cy + r * std::sin(th));
  }
  return xyf;
}

}  // namespace planebem::test
