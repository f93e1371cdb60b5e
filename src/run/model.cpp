// Boundary model input and geometry.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/lines.hpp"
#include "base/model.hpp"
#include "run/run.hpp"

namespace planebem {

namespace {

std::string echo_line(const char* label, std::int64_t v) { return std::string(label) + fmt_i(v, 12); }

std::string short_real(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

}  // namespace

void read_records(FreeReader& dat, const WorkspaceView& ws) {
  const int nelem = ws.nelem();
  const int nfield = ws.nfield();
  const auto n = static_cast<std::size_t>(nelem);
  const auto xyn = ws.xyn().first(2 * n);
  const auto lnod = ws.lnod().first(2 * n);
  const auto bc = ws.bc().first(2 * n);
  // The record numbers are read (they must be integers) and dropped.
  const std::span<int> dropped;
  using Column = FreeReader::Column;

  dat.skip_line("the heading before the node records");
  const Column nodes[] = {{dropped, 1}, {xyn, 2}, {xyn.subspan(1), 2}};
  dat.read_section(nelem, nodes, "node record");

  dat.skip_line("the heading before the element records");
  const Column elements[] = {{dropped, 1}, {lnod, 2}, {lnod.subspan(1), 2}, {bc, 2}, {bc.subspan(1), 2}};
  const auto check = [&](std::int64_t r, long line) {
    const auto e = static_cast<std::size_t>(r);
    const auto where = [&] {
      return " input.dat, line " + std::to_string(line) + ", element record " + std::to_string(r + 1) + ": ";
    };
    for (std::size_t j = 0; j < 2; ++j) {
      const int node = lnod[2 * e + j];
      if (node < 1 || node > nelem)
        throw RunError(where() + "node number " + std::to_string(node) + " is outside 1.." + std::to_string(nelem));
    }
    if (bc[2 * e] != 1.0 && bc[2 * e] != 2.0)
      throw RunError(where() + "type code " + short_real(bc[2 * e]) +
                     " is neither 1 (potential prescribed) nor 2 (flux prescribed)");
  };
  dat.read_section(nelem, elements, "element record", check);

  if (nfield > 0) {
    const auto xyf = ws.xyf().first(2 * static_cast<std::size_t>(nfield));
    dat.skip_line("the heading before the field point records");
    const Column points[] = {{dropped, 1}, {xyf, 2}, {xyf.subspan(1), 2}};
    dat.read_section(nfield, points, "field point record");
  }
  // Nothing after the records is read.
  dat.close();
}

void write_midpoints(const WorkspaceView& ws, const Frame& frame, std::ostream& xy) {
  const auto xyn = ws.xyn();
  const auto lnod = ws.lnod();
  // The user's midpoints: the frame's nodes plus the origin are the nodes as read (the move was
  // exact), halved as always.
  write_lines({&xy}, ws.nelem(), [&](std::int64_t e, std::string& out) {
    const auto eu = static_cast<std::size_t>(e);
    const auto a = at1(lnod[2 * eu]), b = at1(lnod[2 * eu + 1]);
    const double xm = ((xyn[2 * a] + frame.x0) + (xyn[2 * b] + frame.x0)) * 0.5;
    const double ym = ((xyn[2 * a + 1] + frame.y0) + (xyn[2 * b + 1] + frame.y0)) * 0.5;
    out += ' ';
    append_free_real(out, xm);
    append_free_real(out, ym);
  });
}

Frame READ_MODEL(FreeReader& dat, const WorkspaceView& ws, Report& rep, std::ostream& xy, const PrecChoice& prec) {
  const int nelem = ws.nelem();
  const int nfield = ws.nfield();

  // Parameter echo: console first, then output.dat.
  rep.console_first(echo_line("  Total number of elements           =", nelem));
  rep.console_first(echo_line("  Max. number of elements in a leaf  =", ws.maxl()));
  rep.console_first(echo_line("  Max. number of tree levels         =", ws.levmx()));
  rep.console_first(echo_line("  Number of terms used in expansions =", ws.nexp()));
  rep.console_first("  Tolerance for convergence          =" + fmt_d(ws.tol(), 12, 3));
  if (prec.iprec == 1) rep.console_first("  Hierarchical precond., tolerance   =" + fmt_d(prec.peps, 12, 3));
  if (prec.igrad == 1) rep.console_first(echo_line("  Gradients written (igrad)          =", prec.igrad));
  rep.console_first(FreeLine().str());

  read_records(dat, ws);
  const auto xyn = ws.xyn();
  const auto xyf = ws.xyf();
  const auto nodes = xyn.first(2 * static_cast<std::size_t>(nelem));
  const auto points = xyf.first(2 * static_cast<std::size_t>(std::max(nfield, 0)));
  const Frame frame = choose_frame(nodes, points);
  move_to_frame(frame, nodes);
  move_to_frame(frame, points);
  element_geometry(ws);
  store_square(ws);

  write_midpoints(ws, frame, xy);
  return frame;
}

}  // namespace planebem
