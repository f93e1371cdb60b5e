// Boundary model input and geometry.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

// An element record r (0-based) of input.dat's line `line` with a node number outside 1..nelem or
// a type code other than 1 and 2 stops the run with its line.
void check_element_record(std::span<const int> lnod, std::span<const double> bc, int nelem, std::int64_t r, long line) {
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
  const auto check = [&](std::int64_t r, long line) { check_element_record(lnod, bc, nelem, r, line); };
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

void read_case_records(FreeReader& dat, const CaseHead& h, Case& c) {
  c.title = h.title;
  // Counts that the solve refuses (check_params, derive_lengths) are not read at all.
  if (h.nelem < 1 || h.nfield < 0 || 2 * std::int64_t{h.nelem} > max_int32 || 2 * std::int64_t{h.nfield} > max_int32)
    return;
  const auto n = static_cast<std::size_t>(h.nelem);
  const auto m = static_cast<std::size_t>(h.nfield);
  // The records go to buffers whose pages are only touched as records arrive (a count larger than
  // the file's records costs nothing before the reader stops at the end of the file), and into the
  // case once all are read.
  const auto xyn_buf = std::make_unique_for_overwrite<double[]>(2 * n);
  const auto lnod_buf = std::make_unique_for_overwrite<int[]>(2 * n);
  const auto bc_buf = std::make_unique_for_overwrite<double[]>(2 * n);
  const auto xyf_buf = std::make_unique_for_overwrite<double[]>(2 * m);
  const std::span<double> xyn(xyn_buf.get(), 2 * n), bc(bc_buf.get(), 2 * n), xyf(xyf_buf.get(), 2 * m);
  const std::span<int> lnod(lnod_buf.get(), 2 * n);
  // The record numbers are read (they must be integers) and dropped.
  const std::span<int> dropped;
  using Column = FreeReader::Column;

  dat.skip_line("the heading before the node records");
  const Column nodes[] = {{dropped, 1}, {xyn, 2}, {xyn.subspan(1), 2}};
  dat.read_section(h.nelem, nodes, "node record");

  dat.skip_line("the heading before the element records");
  const Column elements[] = {{dropped, 1}, {lnod, 2}, {lnod.subspan(1), 2}, {bc, 2}, {bc.subspan(1), 2}};
  dat.read_section(h.nelem, elements, "element record",
                   [&](std::int64_t r, long line) { check_element_record(lnod, bc, h.nelem, r, line); });

  if (h.nfield > 0) {
    dat.skip_line("the heading before the field point records");
    const Column points[] = {{dropped, 1}, {xyf, 2}, {xyf.subspan(1), 2}};
    dat.read_section(h.nfield, points, "field point record");
  }
  // Nothing after the records is read.
  dat.close();

  c.nodes.assign(xyn.begin(), xyn.end());
  c.field.assign(xyf.begin(), xyf.end());
  c.elements.resize(2 * n);
  for (std::size_t k = 0; k < 2 * n; ++k) c.elements[k] = lnod[k] - 1;
  c.kind.resize(n);
  c.value.resize(n);
  for (std::size_t e = 0; e < n; ++e) {
    c.kind[e] = static_cast<int>(bc[2 * e]);
    c.value[e] = bc[2 * e + 1];
  }
}

void write_midpoints(std::span<const double> xyn, std::span<const int> lnod, int first, const Frame& frame,
                     std::ostream& xy, const Comm* comm) {
  // The user's midpoints: the frame's nodes plus the origin are the nodes as read (the move was
  // exact), halved as always.
  const LineFormatter line = [&](std::int64_t e, std::string& out) {
    const auto eu = static_cast<std::size_t>(e);
    const auto a = static_cast<std::size_t>(lnod[2 * eu] - first), b = static_cast<std::size_t>(lnod[2 * eu + 1] - first);
    const double xm = ((xyn[2 * a] + frame.x0) + (xyn[2 * b] + frame.x0)) * 0.5;
    const double ym = ((xyn[2 * a + 1] + frame.y0) + (xyn[2 * b + 1] + frame.y0)) * 0.5;
    out += ' ';
    append_free_real(out, xm);
    append_free_real(out, ym);
  };
  const auto n = static_cast<std::int64_t>(lnod.size() / 2);
  if (comm != nullptr)
    write_lines_shared(*comm, {&xy}, n, line);
  else
    write_lines({&xy}, n, line);
}

void write_midpoints(const WorkspaceView& ws, const Frame& frame, std::ostream& xy, const Comm* comm) {
  const auto n = static_cast<std::size_t>(ws.nelem());
  write_midpoints(ws.xyn().first(2 * n), ws.lnod().first(2 * n), 1, frame, xy, comm);
}

void echo_params(const WorkspaceView& ws, Report& rep, const PrecChoice& prec) {
  // Parameter echo: console first, then output.dat.
  rep.console_first(echo_line("  Total number of elements           =", ws.nelem()));
  rep.console_first(echo_line("  Max. number of elements in a leaf  =", ws.maxl()));
  rep.console_first(echo_line("  Max. number of tree levels         =", ws.levmx()));
  rep.console_first(echo_line("  Number of terms used in expansions =", ws.nexp()));
  rep.console_first("  Tolerance for convergence          =" + fmt_d(ws.tol(), 12, 3));
  if (prec.iprec == 1) rep.console_first("  Hierarchical precond., tolerance   =" + fmt_d(prec.peps, 12, 3));
  if (prec.igrad == 1) rep.console_first(echo_line("  Gradients written (igrad)          =", prec.igrad));
  rep.console_first(FreeLine().str());
}

Frame place_model(const WorkspaceView& ws, std::ostream* xy, const Comm* comm) {
  const int nelem = ws.nelem();
  const int nfield = ws.nfield();
  const auto nodes = ws.xyn().first(2 * static_cast<std::size_t>(nelem));
  const auto points = ws.xyf().first(2 * static_cast<std::size_t>(std::max(nfield, 0)));
  const Frame frame = choose_frame(nodes, points);
  move_to_frame(frame, nodes);
  move_to_frame(frame, points);
  element_geometry(ws);
  store_square(ws);
  if (comm != nullptr) {
    std::ostream unwritten(nullptr);
    write_midpoints(ws, frame, xy != nullptr ? *xy : unwritten, comm);
  } else if (xy != nullptr) {
    write_midpoints(ws, frame, *xy);
  }
  return frame;
}

Frame READ_MODEL(FreeReader& dat, const WorkspaceView& ws, Report& rep, std::ostream& xy, const PrecChoice& prec) {
  echo_params(ws, rep, prec);
  read_records(dat, ws);
  return place_model(ws, &xy);
}

}  // namespace planebem
