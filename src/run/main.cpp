// planebem: two-dimensional potential problems by the fast multipole boundary element method.
// Reads input.fmm and input.dat from the working directory and writes output.dat,
// phi_boundary.plt, xy.plt and phi_domain.plt there.
#include <cstring>
#include <exception>
#include <iostream>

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
    "result files hold its last approximation). OMP_NUM_THREADS sets the number of threads.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
      std::cout << usage;
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::cout << "planebem " << PLANEBEM_VERSION << '\n';
      return 0;
    }
    std::cerr << "planebem: unexpected argument '" << argv[1]
              << "' (the program takes none; it reads input.fmm and input.dat from the working directory)\n";
    return 1;
  }
  std::ios::sync_with_stdio(false);
  // run_program turns every failure into its console line; anything that still gets out (an
  // exception while writing that line) ends the run the same way, never in std::terminate.
  try {
    const int status = planebem::run_program(".", std::cout);
    std::cout.flush();
    return status;
  } catch (const std::exception& e) {
    std::cout << " Internal error: " << e.what() << std::endl;
  } catch (...) {
    std::cout << " Internal error: unknown exception" << std::endl;
  }
  return 1;
}
