// The text input and output of a whole run, step by step: reading input.dat, the frame, the
// element geometry, the enclosing square, xy.plt, the tree, the solution listing (output.dat and
// phi_boundary.plt), the lines of phi_domain.plt and the interior field with them.
//
//   bench_io DIR [--repeat R]
//
// reads DIR/input.fmm and DIR/input.dat with the program's routines and prints one line of
// key=value wall times (seconds) per repetition. The result files go to DIR/bench-io-*.plt and
// DIR/bench-io-output.dat; the listing shows each element's prescribed value and the field
// lines each point's x, which format like a solution; the files of the repetition before are
// removed before the clock starts. `OMP_NUM_THREADS` sets the threads.
#include <omp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/model.hpp"
#include "base/reader.hpp"
#include "base/report.hpp"
#include "base/workspace.hpp"
#include "bench_clock.hpp"
#include "fmm/fmm.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"

namespace {

using namespace planebem;
using bench::now;

void one_run(const std::string& dir) {
  // The files of the run before go first, untimed: truncating a file of hundreds of megabytes
  // that is still in the page cache takes a good part of a second.
  for (const char* f : {"xy.plt", "output.dat", "phi_boundary.plt", "phi_domain.plt"})
    std::filesystem::remove(dir + "/bench-io-" + f);
  double t = now();
  const double t_start = t;
  const auto lap = [&t] {
    const double s = now();
    const double d = s - t;
    t = s;
    return d;
  };
  FreeReader fmm(dir + "/input.fmm", "input.fmm");
  FreeReader dat(dir + "/input.dat", "input.dat");
  const RunParams p = prepared_params(read_settings(fmm), read_case_head(dat));
  BlockLayout lay = lay_out_block(p);
  Workspace block(std::move(lay.ia), lay.m);
  const WorkspaceView ws = block.view();
  store_scalars(p, ws);
  const double t_setup = lap();

  read_records(dat, ws);
  const double t_read = lap();
  const auto n = static_cast<std::size_t>(ws.nelem());
  const auto nodes = ws.xyn().first(2 * n);
  const auto points = ws.xyf().first(2 * static_cast<std::size_t>(ws.nfield()));
  const Frame frame = choose_frame(nodes, points);
  move_to_frame(frame, nodes);
  move_to_frame(frame, points);
  const double t_frame = lap();
  element_geometry(ws);
  const double t_geometry = lap();
  store_square(ws);
  const double t_square = lap();
  {
    std::ofstream xy(dir + "/bench-io-xy.plt");
    write_midpoints(ws, frame, xy);
  }
  const double t_xy = lap();
  std::ostringstream sink;
  Report quiet(sink, sink);
  const TreeCounts tc = build_tree(ws, quiet);
  const double t_tree = lap();

  std::vector<double> values(n);
  for (std::size_t e = 0; e < n; ++e) values[e] = ws.bc()[2 * e + 1];
  std::vector<double> field(points.size() / 2);
  for (std::size_t j = 0; j < field.size(); ++j) field[j] = points[2 * j];
  lap();
  {
    std::ofstream out(dir + "/bench-io-output.dat"), phib(dir + "/bench-io-phi_boundary.plt");
    Report rep(out, sink);
    write_solution(rep, &rep.file_stream(), &phib, values);
  }
  const double t_listing = lap();
  {
    std::ofstream phid(dir + "/bench-io-phi_domain.plt");
    write_field_lines(ws.nfield(), points, field, phid, frame);
  }
  const double t_field_lines = lap();
  {
    // The interior field with the prescribed values as the solution: the summation of the run's
    // last phase, with its lines.
    std::ofstream phid(dir + "/bench-io-phi_domain.plt");
    DOMAIN_FIELD(ws.nfield(), points, ws.phif(), model_of(ws), values, phid, frame);
  }
  const double t_field = lap();

  std::cout << std::setprecision(4) << "nelem=" << n << " nfield=" << ws.nfield()
            << " threads=" << omp_get_max_threads() << " leaves=" << tc.nleaf << " setup=" << t_setup
            << " read=" << t_read << " frame=" << t_frame << " geometry=" << t_geometry << " square=" << t_square
            << " xy=" << t_xy << " tree=" << t_tree << " listing=" << t_listing << " field_lines=" << t_field_lines
            << " field=" << t_field << " total=" << now() - t_start << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || (args.size() != 1 && !(args.size() == 3 && args[1] == "--repeat"))) {
    std::cerr << "usage: bench_io DIR [--repeat R]\n";
    return 2;
  }
  try {
    const int repeat = args.size() == 3 ? std::stoi(args[2]) : 1;
    for (int r = 0; r < repeat; ++r) one_run(args[0]);
  } catch (const RunError& e) {
    std::cerr << "bench_io:" << e.message() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_io: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
