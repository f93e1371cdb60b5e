// Setting a run up: the block, its scalars, the geometry of the elements and the tree. The
// program, the benchmarks and the test fixtures all go through these routines, so that what they
// measure or check is the program's own set-up.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.hpp"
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

void element_geometry(const WorkspaceView& ws) {
  const auto xyn = ws.xyn();
  const auto lnod = ws.lnod();
  const auto xym = ws.xym();
  const auto vnorm = ws.vnorm();
  // The normal is the direction from node a to node b turned clockwise by a right angle
  // (outward for a counter-clockwise boundary).
  for (int e = 0; e < ws.nelem(); ++e) {
    const int a = lnod[2 * e] - 1, b = lnod[2 * e + 1] - 1;
    const double xa = xyn[2 * a], ya = xyn[2 * a + 1], xb = xyn[2 * b], yb = xyn[2 * b + 1];
    xym[2 * e] = (xa + xb) * 0.5;
    xym[2 * e + 1] = (ya + yb) * 0.5;
    const double len = std::sqrt((yb - ya) * (yb - ya) + (xa - xb) * (xa - xb));
    if (!(len > 0))
      throw RunError(" input.dat, element record " + std::to_string(e + 1) + ": zero length (nodes " +
                     std::to_string(a + 1) + " and " + std::to_string(b + 1) + " are at the same place)");
    vnorm[2 * e] = (yb - ya) / len;
    vnorm[2 * e + 1] = (xa - xb) / len;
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
                                   {ws.maxl(), ws.levmx(), ws.ncellmx(), ws.nleafmx(), ws.nwksz()},
                                   {ws.ielem(), ws.icode(), ws.ilev(), ws.ifirst(), ws.ncnt(), ws.iparent(), ws.iblk()},
                                   rep);
  ws.nlev() = tc.nlev;
  return tc;
}

}  // namespace planebem
