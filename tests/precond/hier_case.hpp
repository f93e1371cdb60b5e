// Small boundaries with their quadtree, for the hierarchical factorization's tests: closed
// chains of straight elements, a type per element, BUILD_TREE over the midpoints, and the views
// the factorization takes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "base/model.hpp"
#include "base/report.hpp"
#include "tree/tree.hpp"

namespace planebem::test {

struct HierCase {
  std::vector<double> xyn, xym, vnorm, bc;
  std::vector<int> lnod;
  std::vector<int> ielem, icode, ilev, ifirst, ncnt, iparent, iblk;
  Square sq{};
  int nelem = 0, nlev = 0, maxl = 0;

  // Appends a closed chain through the nodes (x, y) pairs; type(e midpoint x, y) gives 1 or 2.
  template <class Type>
  void chain(const std::vector<double>& xy, Type&& type) {
    const int nn = static_cast<int>(xy.size() / 2);
    const int base = static_cast<int>(xyn.size() / 2);
    xyn.insert(xyn.end(), xy.begin(), xy.end());
    for (int k = 0; k < nn; ++k) {
      const int a = base + k, b = base + (k + 1) % nn;
      lnod.push_back(a + 1);
      lnod.push_back(b + 1);
      const double x1 = xyn[2 * a], y1 = xyn[2 * a + 1], x2 = xyn[2 * b], y2 = xyn[2 * b + 1];
      const double L = std::hypot(x2 - x1, y2 - y1);
      xym.push_back(0.5 * (x1 + x2));
      xym.push_back(0.5 * (y1 + y2));
      vnorm.push_back((y2 - y1) / L);
      vnorm.push_back(-(x2 - x1) / L);
      bc.push_back(type(0.5 * (x1 + x2), 0.5 * (y1 + y2)));
      bc.push_back(0.0);
    }
    nelem = static_cast<int>(lnod.size() / 2);
  }

  void build_tree(int maxl_, int levmx = 12) {
    maxl = maxl_;
    double xs = 1e300, xl = -1e300, ys = 1e300, yl = -1e300;
    for (int e = 0; e < nelem; ++e) {
      xs = std::min(xs, xym[2 * e]);
      xl = std::max(xl, xym[2 * e]);
      ys = std::min(ys, xym[2 * e + 1]);
      yl = std::max(yl, xym[2 * e + 1]);
    }
    const double half = 0.525 * std::max(xl - xs, yl - ys);
    sq = {0.5 * (xs + xl) - half, 0.5 * (xs + xl) + half, 0.5 * (ys + yl) - half, 0.5 * (ys + yl) + half};
    const int ncellmx = 8 * nelem + 100;
    ielem.assign(nelem, 0);
    icode.assign(ncellmx, 0);
    ilev.assign(levmx + 2, 0);
    ifirst.assign(ncellmx, 0);
    ncnt.assign(ncellmx, 0);
    iparent.assign(ncellmx, 0);
    iblk.assign(3 * ncellmx + 1, 0);
    std::ostringstream sink;
    Report rep(sink, sink);
    const TreeCounts tc = BUILD_TREE(nelem, xym, sq, TreeParams{maxl, levmx, ncellmx, ncellmx, 2147483647},
                                     TreeArrays{ielem, icode, ilev, ifirst, ncnt, iparent, iblk}, rep);
    nlev = tc.nlev;
  }

  ModelView model() { return {nelem, xym, xyn, lnod, vnorm, bc}; }
  TreeView tree() const { return {ielem, icode, ilev, ifirst, ncnt, iparent, nlev, maxl, sq}; }
};

// n nodes on x(t), y(t), t over one turn, counter-clockwise for dir = 1.
template <class F>
std::vector<double> curve(int n, int dir, F&& at) {
  std::vector<double> xy;
  for (int k = 0; k < n; ++k) {
    double x, y;
    at(dir * 2.0 * std::numbers::pi * k / n, x, y);
    xy.push_back(x);
    xy.push_back(y);
  }
  return xy;
}

// Rectangle [0, w] x [0, h], counter-clockwise, about n elements spread by length.
inline std::vector<double> rectangle(int n, double w, double h) {
  const int nw = std::max(1, static_cast<int>(std::lround(n * w / (2.0 * (w + h)))));
  const int nh = std::max(1, n / 2 - nw);
  std::vector<double> xy;
  const auto side = [&](double x0, double y0, double dx, double dy, int m) {
    for (int k = 0; k < m; ++k) {
      xy.push_back(x0 + dx * k / m);
      xy.push_back(y0 + dy * k / m);
    }
  };
  side(0.0, 0.0, w, 0.0, nw);
  side(w, 0.0, 0.0, h, nh);
  side(w, h, -w, 0.0, nw);
  side(0.0, h, 0.0, -h, nh);
  return xy;
}

// The unit square, counter-clockwise, with m elements on each half side graded geometrically
// from the middle of the side into its corner, the smallest h0 long.
inline std::vector<double> graded_square(int m, double h0) {
  // Ratio r of the half side's elements (h0 (r^m - 1) / (r - 1) = 1/2), by bisection.
  const auto length = [&](double r) {
    double sum = 0.0, h = h0;
    for (int k = 0; k < m; ++k, h *= r) sum += h;
    return sum;
  };
  double lo = 1.0, hi = 2.0;
  for (int it = 0; it < 200; ++it) ((length(0.5 * (lo + hi)) > 0.5) ? hi : lo) = 0.5 * (lo + hi);
  std::vector<double> t(1, 0.0);
  double h = h0;
  for (int k = 0; k < m; ++k, h *= lo) t.push_back(t.back() + h);
  const double total = t.back();
  std::vector<double> side;
  for (int k = 0; k < m; ++k) side.push_back(0.5 * t[static_cast<std::size_t>(k)] / total);
  for (int k = m; k > 0; --k) side.push_back(1.0 - 0.5 * t[static_cast<std::size_t>(k)] / total);
  std::vector<double> xy;
  for (const double v : side) xy.insert(xy.end(), {v, 0.0});
  for (const double v : side) xy.insert(xy.end(), {1.0, v});
  for (const double v : side) xy.insert(xy.end(), {1.0 - v, 1.0});
  for (const double v : side) xy.insert(xy.end(), {0.0, 1.0 - v});
  return xy;
}

// The boundaries of the tests, with about n elements:
//   ellipse  2 x 1 ellipse, potential on the upper half, flux on the lower (mixed)
//   star     seven-pointed star, mixed the same way
//   circle   circle of radius 1/2 (off the degenerate scale of radius 1), potential everywhere
//   square   unit square, flux everywhere
//   plate    4 x 2 plate with nx x ny round holes, potential on the outer edge, flux on the holes
//   corners  unit square graded into its corners down to 1e-9 (its corner leaves crowd on the
//            deepest level), potential on the upper half, flux on the lower
inline HierCase hier_case(const std::string& shape, int n, int holes_x = 3, int holes_y = 3) {
  HierCase c;
  const auto mixed = [](double, double y) { return y > 0.0 ? 1.0 : 2.0; };
  if (shape == "ellipse") {
    c.chain(curve(n, 1, [](double t, double& x, double& y) { x = 2.0 * std::cos(t), y = std::sin(t); }), mixed);
  } else if (shape == "star") {
    c.chain(curve(n, 1,
                  [](double t, double& x, double& y) {
                    const double r = 2.0 * (1.0 + 0.35 * std::cos(7.0 * t));
                    x = r * std::cos(t), y = r * std::sin(t);
                  }),
            mixed);
  } else if (shape == "circle") {
    c.chain(curve(n, 1, [](double t, double& x, double& y) { x = 0.5 * std::cos(t), y = 0.5 * std::sin(t); }),
            [](double, double) { return 1.0; });
  } else if (shape == "square") {
    c.chain(rectangle(n, 1.0, 1.0), [](double, double) { return 2.0; });
  } else if (shape == "corners") {
    c.chain(graded_square(n / 8, 1e-9), [](double, double y) { return y > 0.5 ? 1.0 : 2.0; });
  } else if (shape == "plate") {
    const double w = 4.0, h = 2.0, rh = 0.15 * 3.0 / std::max(holes_x, 2 * holes_y) * 1.6;
    const int nholes = holes_x * holes_y;
    const double per_out = 2.0 * (w + h), per_hole = 2.0 * std::numbers::pi * rh;
    const int nh = std::max(8, static_cast<int>(n * per_hole / (per_out + nholes * per_hole)));
    c.chain(rectangle(n - nholes * nh, w, h), [](double, double) { return 1.0; });
    for (int j = 0; j < holes_y; ++j)
      for (int i = 0; i < holes_x; ++i) {
        const double cx = w * (i + 0.5) / holes_x, cy = h * (j + 0.5) / holes_y;
        c.chain(curve(nh, -1, [&](double t, double& x, double& y) { x = cx + rh * std::cos(t), y = cy + rh * std::sin(t); }),
                [](double, double) { return 2.0; });
      }
  }
  return c;
}

}  // namespace planebem::test
