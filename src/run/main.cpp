// planebem: two-dimensional potential problems by the fast multipole boundary element method.
// Reads input.fmm and input.dat from the working directory and writes output.dat,
// phi_boundary.plt, xy.plt and phi_domain.plt there.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>

#include "base/comm.hpp"
#include "run/run.hpp"

namespace {

constexpr const char* usage =
    "Usage: planebem [--help | --version]\n"
    "\n"
    "Solves a two-dimensional potential (Laplace) problem by the boundary element method with a\n"
    "fast multipole product and restarted GMRES. planebem takes no arguments: it reads input.fmm\n"
    "(tree, expansion and solver parameters) and input.dat (title, nodes, elements with their\n"
    "boundary conditions, interior field points) from the working directory, and writes\n"
    "output.dat (report and boundary solution), phi_boundary.plt, xy.plt and phi_domain.plt there.\n"
    "\n"
    "Exit status: 0 solved, 1 failed (the console says why), 2 the solver did not converge (the\n"
    "result files hold its last approximation). OMP_NUM_THREADS sets the number of threads.\n"
    "Built with MPI, mpirun -np P planebem runs the case as P processes (docs/distributed.md).\n";

// The one console line of a failure that reached main. It goes through C's stdout, which needs
// no allocation and works even when the console stream could not get its buffer.
void last_line(const char* text, const char* detail) {
  std::cout.flush();
  std::fputs(text, stdout);
  std::fputs(detail, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const planebem::MpiSession mpi(argc, argv);
  // Copies of a build without MPI cannot share a run: each would solve the whole case and write
  // the same files. Every one of them stops, and the first says why.
  if (mpi.launched() > 1 && !mpi.active()) {
    if (mpi.launch_rank() == 0)
      last_line(" This planebem was built without MPI: start it as one process, or build it with MPI", "");
    return 1;
  }
  const planebem::Comm world = planebem::Comm::world();
  if (argc > 1) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::cout << usage;
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::cout << "planebem " << planebem::version() << '\n';
      return 0;
    }
    std::cerr << "planebem: unexpected argument '" << argv[1]
              << "' (the program takes none; it reads input.fmm and input.dat from the working directory)\n";
    return 1;
  }
  // run_program turns every failure into its console line; anything that still gets out (an
  // exception while writing that line, or while the console's buffers are set up) ends the run
  // the same way, never in std::terminate.
  try {
    std::ios::sync_with_stdio(false);
    const int status =
        planebem::run_program(".", std::cout, planebem::RunStage::complete, world.size() > 1 ? &world : nullptr);
    std::cout.flush();
    return status;
  } catch (const std::bad_alloc&) {
    last_line(" Not enough memory for this run (reduce the model or the capacities of input.fmm)", "");
  } catch (const std::exception& e) {
    last_line(" Internal error: ", e.what());
  } catch (...) {
    last_line(" Internal error: unknown exception", "");
  }
  return 1;
}
