// Setting a run up: the block, its scalars, the geometry of the elements and the tree. The
// program, the benchmarks and the test fixtures all go through these routines, so that what they
// measure or check is the program's own set-up.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/model.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"

namespace planebem {

BlockLayout lay_out_block(const RunParams& p) {
  // Only the first 42 entries of the table are ever used, however large maxia is.
  BlockLayout b;
  b.ia.assign(static_cast<std::size_t>(std::clamp(p.maxia, 0, nslots)), 0);
  b.m = 1;
  SET_ARRAYS(b.m, p.maxia, b.ia, layout_counts(p));
  return b;
}

namespace {

// Fewer elements than this take their geometry on the calling thread, and fewer points their
// move to the frame and its test.
constexpr int geometry_parallel_min = 20000;
constexpr std::int64_t frame_parallel_min = 20000;

// Whether x - c is exact: the rounding error of the difference by Knuth's two-sum, zero exactly
// when the rounded difference is the true one.
bool difference_is_exact(double x, double c) {
  const double s = x - c;
  const double bb = s - x;
  return (x - (s - bb)) + (-c - bb) == 0.0;
}

// The origin of one axis: the middle of the coordinates' range rounded to a multiple of the
// grid g, kept only when it moves every coordinate exactly (0 otherwise, and always 0 for a
// range that is not finite).
double axis_origin(double lo, double hi, double g, std::span<const double> a, std::span<const double> b) {
  const double mid = 0.5 * lo + 0.5 * hi;
  if (!std::isfinite(mid) || !(g > 0.0) || !std::isfinite(g)) return 0.0;
  const double c = std::nearbyint(mid / g) * g;
  for (const std::span<const double> v : {a, b}) {
    const auto n = static_cast<std::int64_t>((v.size() + 1) / 2);
    bool exact = true;
#pragma omp parallel for schedule(static) if (n >= frame_parallel_min) reduction(&& : exact)
    for (std::int64_t i = 0; i < n; ++i) exact = exact && difference_is_exact(v[2 * static_cast<std::size_t>(i)], c);
    if (!exact) return 0.0;
  }
  return c;
}

}  // namespace

Frame choose_frame(std::span<const double> xyn, std::span<const double> xyf) {
  if (xyn.size() < 2) return {};
  double xlo = xyn[0], xhi = xyn[0], ylo = xyn[1], yhi = xyn[1];
  for (std::size_t i = 2; i + 1 < xyn.size(); i += 2) {
    xlo = std::fmin(xlo, xyn[i]);
    xhi = std::fmax(xhi, xyn[i]);
    ylo = std::fmin(ylo, xyn[i + 1]);
    yhi = std::fmax(yhi, xyn[i + 1]);
  }
  const double extent = std::fmax(xhi - xlo, yhi - ylo);
  if (!(extent > 0.0) || !std::isfinite(extent)) return {};
  // The grid: the power of two at or above four times the extent.
  const double g = std::ldexp(1.0, std::ilogb(extent) + 3);
  return {axis_origin(xlo, xhi, g, xyn, xyf), axis_origin(ylo, yhi, g, xyn.subspan(1), xyf.empty() ? xyf : xyf.subspan(1))};
}

void move_to_frame(const Frame& f, std::span<double> xy) {
  const auto n = static_cast<std::int64_t>(xy.size() / 2);
#pragma omp parallel for schedule(static) if (n >= frame_parallel_min)
  for (std::int64_t i = 0; i < n; ++i) {
    const auto k = 2 * static_cast<std::size_t>(i);
    xy[k] -= f.x0;
    xy[k + 1] -= f.y0;
  }
}

void element_geometry(const WorkspaceView& ws) {
  const auto xyn = ws.xyn();
  const auto lnod = ws.lnod();
  const auto xym = ws.xym();
  const auto vnorm = ws.vnorm();
  const int nelem = ws.nelem();
  // The normal is the direction from node a to node b turned clockwise by a right angle
  // (outward for a counter-clockwise boundary). Each element on its own, on all threads; the
  // first element of zero length, as a minimum, is the one the run stops at.
  int first_zero = nelem;
#pragma omp parallel for schedule(static) if (nelem >= geometry_parallel_min) reduction(min : first_zero)
  for (int e = 0; e < nelem; ++e) {
    const auto eu = static_cast<std::size_t>(e);
    const std::size_t a = at1(lnod[2 * eu]), b = at1(lnod[2 * eu + 1]);
    const double xa = xyn[2 * a], ya = xyn[2 * a + 1], xb = xyn[2 * b], yb = xyn[2 * b + 1];
    xym[2 * eu] = (xa + xb) * 0.5;
    xym[2 * eu + 1] = (ya + yb) * 0.5;
    const double len = std::sqrt((yb - ya) * (yb - ya) + (xa - xb) * (xa - xb));
    if (!(len > 0)) {
      first_zero = std::min(first_zero, e);
      continue;
    }
    vnorm[2 * eu] = (yb - ya) / len;
    vnorm[2 * eu + 1] = (xa - xb) / len;
  }
  if (first_zero < nelem) {
    const auto eu = static_cast<std::size_t>(first_zero);
    throw RunError(" input.dat, element record " + std::to_string(first_zero + 1) + ": zero length (nodes " +
                   std::to_string(lnod[2 * eu]) + " and " + std::to_string(lnod[2 * eu + 1]) +
                   " are at the same place)");
  }
}

Square enclosing_square(std::span<const double> xym) {
  // Centred on the midpoints' extent, 5 % larger than half its larger side.
  double xs = xym[0], xl = xym[0], ys = xym[1], yl = xym[1];
  for (std::size_t e = 1; e < xym.size() / 2; ++e) {
    const double x = xym[2 * e], y = xym[2 * e + 1];
    if (x <= xs) xs = x;
    else if (x >= xl) xl = x;
    if (y <= ys) ys = y;
    else if (y >= yl) yl = y;
  }
  const double xc = (xs + xl) * 0.5, yc = (ys + yl) * 0.5;
  const double h = 0.525 * std::max(xl - xs, yl - ys);
  return {xc - h, xc + h, yc - h, yc + h};
}

void store_square(const WorkspaceView& ws) {
  const Square sq = enclosing_square(ws.xym().first(2 * static_cast<std::size_t>(ws.nelem())));
  ws.xmin() = sq.xmin;
  ws.xmax() = sq.xmax;
  ws.ymin() = sq.ymin;
  ws.ymax() = sq.ymax;
}

TreeCounts build_tree(const WorkspaceView& ws, Report& rep) {
  const TreeCounts tc = BUILD_TREE(ws.nelem(), ws.xym(), ws.square(),
                                   {ws.maxl(), ws.levmx(), ws.ncellmx(), ws.nleafmx(), ws.nwksz(), ws.nwksz() > 0},
                                   {ws.ielem(), ws.icode(), ws.ilev(), ws.ifirst(), ws.ncnt(), ws.iparent(), ws.iblk()},
                                   rep);
  ws.nlev() = tc.nlev;
  return tc;
}

}  // namespace planebem
