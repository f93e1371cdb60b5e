// The degenerate scale: the outer boundary, its logarithmic capacity, and the kernel the run
// solves with.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "base/format.hpp"
#include "fmm/fmm.hpp"
#include "run/run.hpp"

namespace planebem {

namespace {

using std::size_t;

size_t sz(int i) { return static_cast<size_t>(i); }

// Node (0-based) at which element e (0-based) starts, and where it ends.
int first_node(const ModelView& m, int e) { return m.lnod[2 * sz(e)] - 1; }
int second_node(const ModelView& m, int e) { return m.lnod[2 * sz(e) + 1] - 1; }

// Twice the signed area enclosed by the chain (positive counter-clockwise), relative to its first
// node.
double twice_area(const ModelView& m, const std::vector<int>& chain) {
  const int o = first_node(m, chain.front());
  const double x0 = m.xyn[2 * sz(o)], y0 = m.xyn[2 * sz(o) + 1];
  double s = 0.0;
  for (const int e : chain) {
    const int a = first_node(m, e), b = second_node(m, e);
    const double xa = m.xyn[2 * sz(a)] - x0, ya = m.xyn[2 * sz(a) + 1] - y0;
    const double xb = m.xyn[2 * sz(b)] - x0, yb = m.xyn[2 * sz(b) + 1] - y0;
    s += xa * yb - xb * ya;
  }
  return s;
}

// Whether (px, py) lies inside the chain, by the parity of the sides crossing the ray towards
// +x.
bool encloses(const ModelView& m, const std::vector<int>& chain, double px, double py) {
  bool inside = false;
  for (const int e : chain) {
    const int a = first_node(m, e), b = second_node(m, e);
    const double xa = m.xyn[2 * sz(a)], ya = m.xyn[2 * sz(a) + 1];
    const double xb = m.xyn[2 * sz(b)], yb = m.xyn[2 * sz(b) + 1];
    if ((ya > py) != (yb > py) && px < xa + (py - ya) * (xb - xa) / (yb - ya)) inside = !inside;
  }
  return inside;
}

}  // namespace

std::vector<int> outer_boundary(const ModelView& m) {
  const int n = m.nelem;
  if (n < 3) return {};
  // Closed chains: every node starts exactly one element and ends exactly one.
  std::vector<int> starts(sz(n), -1), ends(sz(n), 0);
  for (int e = 0; e < n; ++e) {
    const int a = first_node(m, e), b = second_node(m, e);
    if (a < 0 || a >= n || b < 0 || b >= n || starts[sz(a)] >= 0 || ends[sz(b)]++ > 0) return {};
    starts[sz(a)] = e;
  }
  std::vector<std::vector<int>> chains;
  std::vector<char> seen(sz(n), 0);
  for (int e0 = 0; e0 < n; ++e0) {
    if (seen[sz(e0)]) continue;
    std::vector<int> chain;
    for (int e = e0; !seen[sz(e)]; e = starts[sz(second_node(m, e))]) {
      seen[sz(e)] = 1;
      chain.push_back(e);
    }
    chains.push_back(std::move(chain));
  }
  // The outer one: the largest area, counter-clockwise, around a node of every other chain.
  std::size_t outer = 0;
  double best = 0.0;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    const double a = std::fabs(twice_area(m, chains[c]));
    if (a > best) {
      best = a;
      outer = c;
    }
  }
  if (!(best > 0.0) || !(twice_area(m, chains[outer]) > 0.0)) return {};
  for (std::size_t c = 0; c < chains.size(); ++c) {
    if (c == outer) continue;
    const int a = first_node(m, chains[c].front());
    if (!encloses(m, chains[outer], m.xyn[2 * sz(a)], m.xyn[2 * sz(a) + 1])) return {};
  }
  std::vector<int> elems(chains[outer].size());
  std::transform(chains[outer].begin(), chains[outer].end(), elems.begin(), [](int e) { return e + 1; });
  return elems;
}

double outer_capacity(const ModelView& m, std::span<const int> chain, int most) {
  const int n = static_cast<int>(chain.size());
  if (n < 3 || most < 3) return 0.0;
  const int step = (n + most - 1) / most;
  std::vector<double> xy;
  for (int k = 0; k < n; k += step) {
    const int a = first_node(m, chain[sz(k)] - 1);
    xy.push_back(m.xyn[2 * sz(a)]);
    xy.push_back(m.xyn[2 * sz(a) + 1]);
  }
  return POLYGON_CAPACITY(xy);
}

ScaleChoice choose_log_scale(const ModelView& m) {
  ScaleChoice c;
  const std::vector<int> outer = outer_boundary(m);
  if (outer.empty()) return c;
  for (const int e : outer)
    if (m.bc[2 * sz(e - 1)] != 1.0) return c;
  c.capacity = outer_capacity(m, outer, capacity_elements);
  if (std::fabs(c.capacity - 1.0) < degenerate_margin) c.scale.e = degenerate_exponent;
  return c;
}

std::string log_scale_line(const ScaleChoice& c) {
  return " Potential prescribed on an outer boundary of logarithmic capacity" + fmt_f(c.capacity, 9, 5) +
         " (within " + std::to_string(static_cast<int>(std::lround(100 * degenerate_margin))) +
         " % of 1, the degenerate scale): solved with ln(r/" + std::to_string(1 << c.scale.e) +
         ") in place of ln r";
}

}  // namespace planebem
