// The potential at the interior field points by exact summation over the boundary elements.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "fmm.hpp"
#include "format.hpp"

namespace planebem {

namespace {

// Field points per share of the parallel loop: each share takes the elements once for all of
// its points.
constexpr int field_block = 64;

}  // namespace

// DOMAIN_FIELD: phif(j) = sum over e = 1..nelem of q_e g(j, e) + phi_e f(j, e), with
//   g = (((s1 ln r1 + L) - s2 ln r2) - |h| dtheta) / 2 pi,  f = dtheta / 2 pi (h >= 0), -dtheta / 2 pi (h < 0),
// where h = n . (P1 - P), s1, s2 the nodes' positions along the element from the foot of the
// perpendicular, r1, r2 their distances from P and dtheta = atan2(s2, |h|) - atan2(s1, |h|).
// (phi_e, q_e) = (bc(2, e), rhs(e)) for type 1 and (rhs(e), bc(2, e)) for type 2; an element of
// any other type adds nothing. xyf: (2, nfield); phif: (nfield), overwritten; rhs: (nelem) in
// element order. When nfield >= 1, writes one line " x phi" (E18.8 twice) per point to plt.
//
// Shares of points run in parallel; every point sums the elements in increasing order, so the
// result does not depend on the number of threads.
void DOMAIN_FIELD(int nfield, std::span<const double> xyf, std::span<double> phif, const ModelView& m,
                  std::span<const double> rhs, std::ostream& plt) {
  if (nfield < 1) return;
  const int nblock = (nfield + field_block - 1) / field_block;

#pragma omp parallel for schedule(static)
  for (int ib = 0; ib < nblock; ++ib) {
    const int j0 = ib * field_block;
    const int j1 = std::min(nfield, j0 + field_block);
    for (int j = j0; j < j1; ++j) phif[static_cast<std::size_t>(j)] = 0.0;
    for (int ie = 0; ie < m.nelem; ++ie) {
      const auto e = static_cast<std::size_t>(ie);
      const double type = m.bc[2 * e];
      double phi = 0.0;
      double q = 0.0;
      if (type == 1.0) {
        phi = m.bc[2 * e + 1];
        q = rhs[e];
      } else if (type == 2.0) {
        phi = rhs[e];
        q = m.bc[2 * e + 1];
      } else {
        continue;
      }
      const auto n1 = static_cast<std::size_t>(m.lnod[2 * e] - 1);
      const auto n2 = static_cast<std::size_t>(m.lnod[2 * e + 1] - 1);
      const double x1 = m.xyn[2 * n1];
      const double y1 = m.xyn[2 * n1 + 1];
      const double x2 = m.xyn[2 * n2];
      const double y2 = m.xyn[2 * n2 + 1];
      const double nx = m.vnorm[2 * e];
      const double ny = m.vnorm[2 * e + 1];
      const double len = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
      for (int j = j0; j < j1; ++j) {
        const auto jj = static_cast<std::size_t>(j);
        const double a1 = x1 - xyf[2 * jj];
        const double b1 = y1 - xyf[2 * jj + 1];
        const double a2 = x2 - xyf[2 * jj];
        const double b2 = y2 - xyf[2 * jj + 1];
        const double h = nx * a1 + ny * b1;
        const double s1 = nx * b1 - ny * a1;
        const double s2 = nx * b2 - ny * a2;
        const double dth = std::atan2(s2, std::fabs(h)) - std::atan2(s1, std::fabs(h));
        const double r1 = std::sqrt(a1 * a1 + b1 * b1);
        const double r2 = std::sqrt(a2 * a2 + b2 * b2);
        const double g = (((s1 * std::log(r1) + len) - s2 * std::log(r2)) - std::fabs(h) * dth) / twopi;
        const double f = h >= 0.0 ? dth / twopi : -dth / twopi;
        phif[jj] = phif[jj] + q * g + phi * f;
      }
    }
  }

  for (int j = 0; j < nfield; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    plt << ' ' << fmt_e(xyf[2 * jj], 18, 8) << fmt_e(phif[jj], 18, 8) << '\n';
  }
}

}  // namespace planebem
