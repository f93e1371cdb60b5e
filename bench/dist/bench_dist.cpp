// What the processes of a shared run exchange and hold, for one case directory.
//
//   mpirun -np P bench_dist DIR [--peps E]
//       every process reads DIR (input.fmm, input.dat as the program reads them), builds the
//       tree, OWN_LEAVES's ranges, the product's plan (PLAN_PRODUCT) and the hierarchical
//       factorization shared out (HIER_BUILD_SHARED, record 3's peps or E); process 0 prints
//       the factorization's report line, then one line per process (its positions, the bytes it
//       receives per product, the wall time of its build, its peak resident memory after the
//       build, the part of the factorization it holds) and one line per phase of the build
//       with the bytes each process received in it and its seconds of bucketing the positions,
//       of the cells' work and of keeping the steps (with the level's exchanges). Started by
//       hand it is the one process.
//
// Wall times are from omp_get_wtime; the peak resident memory is the process's high-water mark
// (the whole workspace of the run included, as every process holds it).
#include <omp.h>

#include <cstdint>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/comm.hpp"
#include "base/error.hpp"
#include "base/model.hpp"
#include "base/reader.hpp"
#include "base/report.hpp"
#include "base/workspace.hpp"
#include "bench_clock.hpp"
#include "fmm/fmm.hpp"
#include "precond/precond.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"

namespace {

using namespace planebem;

int run(const Comm& comm, const std::string& dir, double peps) {
  FreeReader fmm(dir + "/input.fmm", "input.fmm");
  FreeReader dat(dir + "/input.dat", "input.dat");
  std::ostringstream out, console, xy;
  Report rep(out, console);
  Settings settings = read_settings(fmm);
  settings.iprec = 1;
  if (peps > 0) settings.peps = peps;
  const RunParams p = prepared_params(settings, read_case_head(dat));
  BlockLayout lay = lay_out_block(p);
  Workspace block(std::move(lay.ia), lay.m);
  const WorkspaceView ws = block.view();
  store_scalars(p, ws);
  READ_MODEL(dat, ws, rep, xy);
  build_tree(ws, rep);
  ModelView model = model_of(ws);
  model.scale = choose_log_scale(model).scale;
  const TreeView tree = tree_of(ws);

  const Ownership own = OWN_LEAVES(tree, comm.size());
  const ProductPlan plan = PLAN_PRODUCT(comm, own, tree);
  HierFactor f;
  const double t0 = bench::now();
  const HierStats hs = HIER_BUILD_SHARED(comm, own, model, tree, HierParams{p.prec.peps}, f);
  const double build = bench::now() - t0;

  // Every process's figures, then its bytes per phase (the phases are the same on all).
  const auto r = static_cast<std::size_t>(comm.rank());
  std::vector<double> mine = {static_cast<double>(own.start[r]), static_cast<double>(own.start[r + 1]),
                              static_cast<double>(plan.bytes_received(ws.nexp())), build,
                              static_cast<double>(bench::peak_rss_kb()), hs.mbytes_held};
  const std::size_t head = mine.size();
  for (const HierPhase& ph : hs.phases) {
    mine.push_back(ph.received);
    mine.push_back(ph.keys);
    mine.push_back(ph.work);
    mine.push_back(ph.keep);
  }
  const auto np = static_cast<std::size_t>(comm.size());
  std::vector<double> all(np * mine.size());
  comm.all_gather_v(mine, all, std::vector<int>(np, static_cast<int>(mine.size())));
  if (comm.rank() != 0) return 0;

  std::cout << hier_report_line(hs) << '\n';
  std::cout << std::fixed;
  for (std::size_t q = 0; q < np; ++q) {
    const double* v = all.data() + q * mine.size();
    std::cout << "process=" << q << " positions=" << static_cast<std::int64_t>(v[0]) << ".."
              << static_cast<std::int64_t>(v[1]) << " product_bytes=" << static_cast<std::int64_t>(v[2])
              << std::setprecision(3) << " build_s=" << v[3] << std::setprecision(1) << " peak_mb=" << v[4] / 1024.0
              << " factor_held_mb=" << v[5] << '\n';
  }
  for (std::size_t k = 0; k < hs.phases.size(); ++k) {
    const HierPhase& ph = hs.phases[k];
    std::cout << "phase=" << ph.what << " level=" << ph.level << " cells=" << ph.cells << " active=" << ph.active
              << " received_bytes=";
    for (std::size_t q = 0; q < np; ++q)
      std::cout << (q > 0 ? "," : "") << static_cast<std::int64_t>(all[q * mine.size() + head + 4 * k]);
    std::cout << std::setprecision(3) << " keys_work_keep_s=";
    for (std::size_t q = 0; q < np; ++q) {
      const double* v = all.data() + q * mine.size() + head + 4 * k;
      std::cout << (q > 0 ? "," : "") << v[1] << "/" << v[2] << "/" << v[3];
    }
    std::cout << '\n';
  }
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const MpiSession mpi(argc, argv);
  const Comm comm = Comm::world();
  if (argc < 2) {
    if (comm.rank() == 0) std::cerr << "usage: mpirun -np P bench_dist DIR [--peps E]\n";
    return 2;
  }
  double peps = 0;
  for (int i = 2; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--peps") peps = std::stod(argv[i + 1]);
  try {
    return run(comm, argv[1], peps);
  } catch (const RunError& e) {
    if (comm.rank() == 0) std::cout << e.message() << '\n';
    return e.status();
  }
}
