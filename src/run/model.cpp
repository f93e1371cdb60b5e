// Boundary model input and geometry.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"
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
  rep.console_first(FreeLine().str());

  const auto xyn = ws.xyn();
  const auto lnod = ws.lnod();
  const auto bc = ws.bc();
  const auto xyf = ws.xyf();

  int ignored = 0;
  dat.skip_line("the heading before the node records");
  for (int i = 0; i < nelem; ++i) {
    const std::string what = "node record " + std::to_string(i + 1);
    dat.read({{&ignored, what}, {&xyn[2 * i], what}, {&xyn[2 * i + 1], what}});
  }
  dat.skip_line("the heading before the element records");
  for (int e = 0; e < nelem; ++e) {
    const std::string what = "element record " + std::to_string(e + 1);
    dat.read({{&ignored, what}, {&lnod[2 * e], what}, {&lnod[2 * e + 1], what}, {&bc[2 * e], what},
              {&bc[2 * e + 1], what}});
    const auto where = [&] { return " input.dat, line " + std::to_string(dat.line_number()) + ", " + what + ": "; };
    for (int j = 0; j < 2; ++j) {
      const int node = lnod[2 * e + j];
      if (node < 1 || node > nelem)
        throw RunError(where() + "node number " + std::to_string(node) + " is outside 1.." + std::to_string(nelem));
    }
    if (bc[2 * e] != 1.0 && bc[2 * e] != 2.0)
      throw RunError(where() + "type code " + short_real(bc[2 * e]) +
                     " is neither 1 (potential prescribed) nor 2 (flux prescribed)");
  }
  if (nfield > 0) {
    dat.skip_line("the heading before the field point records");
    for (int j = 0; j < nfield; ++j) {
      const std::string what = "field point record " + std::to_string(j + 1);
      dat.read({{&ignored, what}, {&xyf[2 * j], what}, {&xyf[2 * j + 1], what}});
    }
  }

  const auto nodes = xyn.first(2 * static_cast<std::size_t>(nelem));
  const auto points = xyf.first(2 * static_cast<std::size_t>(std::max(nfield, 0)));
  const Frame frame = choose_frame(nodes, points);
  move_to_frame(frame, nodes);
  move_to_frame(frame, points);
  element_geometry(ws);
  store_square(ws);

  // The user's midpoints: the frame's nodes plus the origin are the nodes as read (the move was
  // exact), halved as always.
  for (int e = 0; e < nelem; ++e) {
    const auto a = static_cast<std::size_t>(lnod[2 * e] - 1), b = static_cast<std::size_t>(lnod[2 * e + 1] - 1);
    const double xm = ((xyn[2 * a] + frame.x0) + (xyn[2 * b] + frame.x0)) * 0.5;
    const double ym = ((xyn[2 * a + 1] + frame.y0) + (xyn[2 * b + 1] + frame.y0)) * 0.5;
    xy << FreeLine().real(xm).real(ym).str() << '\n';
  }
  return frame;
}

}  // namespace planebem
