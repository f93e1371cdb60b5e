// planebem as a library: two-dimensional potential (Laplace) problems by the boundary element
// method with a fast multipole product, from arrays or from a case folder.
//
//   Case           the boundary model: title, nodes, elements with their prescribed values, field
//                  points (read_case reads one from input.dat)
//   Settings       the parameters of input.fmm (records 1 to 3) and the thread count
//                  (read_settings reads them from input.fmm)
//   solve          the whole solution: tree, right-hand side, GMRES, boundary values, field
//   Result         what a solve gives back: both boundary values of every element, the field (and
//                  with igrad 1 the gradients), the iteration history, the status and the report
//   write_results  the result files of a solved case, the same bytes as the program's
//   Error          every failure; what() is the one line the program prints for it
//
// Numbering. Everything in a Case and a Result is 0-based and in the user's order: node k is
// nodes[2k], nodes[2k+1]; element e joins nodes elements[2e] and elements[2e+1] (0-based node
// numbers), and potential[e], flux[e] belong to it. The files are 1-based; read_case converts.
//
// Arrays of points are (count, 2) arrays stored row by row (x0, y0, x1, y1, ...), the layout of
// a C-ordered NumPy array of shape (count, 2).
//
// Threads. Settings::threads sets the number of OpenMP threads of one solve (0: OpenMP's default
// for the calling thread, e.g. OMP_NUM_THREADS). It applies to the calling thread only and is
// restored when the solve returns, so solves on different threads of one process, each with its
// own count, do not disturb one another. A solve keeps all its state (its workspace block, the
// solver's state) to itself: two solves may run at the same time on two threads, and each gives
// the bits it gives alone. The results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(PLANEBEM_STATIC) || !defined(__GNUC__)
#define PLANEBEM_API
#else
#define PLANEBEM_API __attribute__((visibility("default")))
#endif

namespace planebem {

// The library's version, "major.minor.patch" (the program's --version prints the same).
PLANEBEM_API std::string version();

// A failure of reading, checking or solving: what() is the one console line the program prints
// for it, exactly (most begin with a blank, as the program writes them), e.g.
// " input.dat, line 49, element record 5: node number 99 is outside 1..40". Out of memory is one
// too: " Not enough memory for this run (reduce the model or the capacities of input.fmm)".
class PLANEBEM_API Error : public std::runtime_error {
 public:
  explicit Error(const std::string& line, std::string hint = {}, int status = 1);
  // Advice on what to change (the program writes it to the error stream; empty: none), e.g. the
  // record-2 capacities that would hold a tree that did not fit.
  const std::string& hint() const noexcept { return hint_; }
  // The program's exit status for this failure (1).
  int status() const noexcept { return status_; }

 private:
  std::string hint_;
  int status_;
};

// Prescribed kinds of Case::kind.
inline constexpr int potential_prescribed = 1;
inline constexpr int flux_prescribed = 2;

// The boundary model. The boundary is cut into n straight elements; there are as many nodes as
// elements (each node starts one element and ends one on a closed boundary; input.dat has the
// same rule). The domain lies to the left of each element (counter-clockwise outer boundaries,
// clockwise holes); the flux is the derivative along the normal out of the domain.
//
// solve refuses, with an Error, arrays whose lengths disagree (elements 2n, nodes 2n, kind n,
// value n, field an even number), an element node number outside 0..n-1 and a kind other than 1
// and 2.
struct Case {
  std::string title;           // one line of the report (input.dat keeps 80 characters of it)
  std::vector<double> nodes;   // (n, 2): x and y of every node
  std::vector<int> elements;   // (n, 2): first and second node of every element, 0-based
  std::vector<int> kind;       // (n): 1 the potential is prescribed, 2 the flux is
  std::vector<double> value;   // (n): the prescribed potential or flux
  std::vector<double> field;   // (m, 2): interior points where the potential is wanted (may be empty)

  std::int64_t element_count() const { return static_cast<std::int64_t>(elements.size() / 2); }
  std::int64_t field_count() const { return static_cast<std::int64_t>(field.size() / 2); }
};

// The parameters of a solve: the fields of input.fmm's three records (docs/input.md and
// docs/parameters.md say what each does), and the thread count. The defaults are those
// planebem-mesh writes for a small case; levmx 15 lets the tree divide as deep as it needs
// (cells holding at most maxl elements are not divided). Record 2's zeros are the program's
// defaults (capacities from the element count, raised to what the tree needs with
// fit_capacities); nkrylov 0 would be the solver's default 10.
struct Settings {
  // record 1
  int maxl = 30;      // most elements in a leaf
  int levmx = 15;     // deepest tree level (2 .. 15)
  int nexp = 20;      // terms of the multipole expansions
  int nloc = 20;      // terms of the local expansions
  double tol = 1e-8;  // relative residual at which GMRES stops (0: 500 times the spacing of the reals)
  // record 2
  int maxia = 42;         // length of the workspace's index table (at least 42)
  int ncellmx = 0;        // most cells of the tree (0: from the element count)
  int nleafmx = 0;        // most leaves (0: from ncellmx)
  int nkrylov = 30;       // Krylov dimension of a GMRES cycle (below 1: 10)
  std::int64_t nwksz = 0; // reals of the leaf blocks (0: maxl * maxl * nleafmx)
  // record 3 (absent in input.fmm: iprec 0, igrad 0)
  int iprec = 0;      // preconditioner: 0 the leaf blocks, 1 the hierarchical factorization
  double peps = 0.0;  // skeleton tolerance of the factorization, 1e-12 .. 1e-4 (0: from tol)
  int igrad = 0;      // 1: the gradients too, at the field points and along the boundary
                      // (Result::grad_field, grad_boundary; record 3's optional third field)
  // not in input.fmm
  int threads = 0;    // OpenMP threads of the solve (0: OpenMP's default for the calling thread)
  // The capacities of record 2 left at 0 (ncellmx, nleafmx, nwksz) become what the case's tree
  // needs (counted before the block is laid out) where that is more than the program's default,
  // as planebem-mesh chooses them. false keeps the program's defaults from the element count,
  // which a deep tree overflows (" nleafmx error"). read_settings sets it false, so that a case
  // read from its files runs as the program runs it.
  bool fit_capacities = true;
};

// Called once per GMRES iteration (0 first, the start residual) with its error estimate (the
// relative residual): true goes on, false stops the solve. A stopped solve returns at once with
// status stopped, the history and the report so far, and no boundary values or field. An
// exception the callback throws comes out of solve as it was thrown.
using Progress = std::function<bool(int iteration, double estimate)>;

// Where a solve writes its text as it happens. A stream left null is not written: the console
// text is then collected into Result::report and output.dat's into Result::output; the plot
// files are left to write_results. The program hands its console and its open files here,
// so that each console line appears as it happens, output.dat is never behind the console (each
// console line flushes both) and a stopped run keeps its report so far.
struct Streams {
  std::ostream* console = nullptr;       // the console lines (flushed one by one)
  std::ostream* output = nullptr;        // output.dat
  std::ostream* phi_boundary = nullptr;  // phi_boundary.plt
  std::ostream* xy = nullptr;            // xy.plt (written before the solve starts)
  std::ostream* phi_domain = nullptr;    // phi_domain.plt
  std::ostream* grad_domain = nullptr;   // grad_domain.plt (written only with Settings::igrad 1)
  std::ostream* grad_boundary = nullptr; // grad_boundary.plt (written only with Settings::igrad 1)
};

// Values of Result::status. converged, failed and not_converged are the program's exit statuses.
namespace status {
inline constexpr int converged = 0;      // GMRES met the tolerance
inline constexpr int failed = 1;         // a non-finite value or a field point on the boundary (the
                                         // report says which; the arrays hold what was computed)
inline constexpr int not_converged = 2;  // the arrays hold GMRES's last approximation
inline constexpr int stopped = 3;        // the progress callback asked to stop
}  // namespace status

struct Result {
  int status = status::converged;
  std::vector<double> potential;  // (n): per element, prescribed or solved
  std::vector<double> flux;       // (n): per element, prescribed or solved
  std::vector<double> field;      // (m): the potential at every field point
  // With Settings::igrad 1 (else empty): the gradient (du/dx, du/dy) of the potential at every
  // field point, and along the boundary at every element's midpoint (from its flux and the
  // potentials of its neighbours along the boundary; docs/output.md says how accurate each is).
  std::vector<double> grad_field;     // (m, 2)
  std::vector<double> grad_boundary;  // (n, 2): per element
  std::vector<double> history;    // the error estimate of iterations 0, 1, ..., iterations
  int iterations = 0;             // GMRES iterations made
  std::string report;             // the console text (when Streams::console was null)
  // output.dat's text without its solution listing (when Streams::output was null), and the
  // offset in it where the listing belongs (-1: no listing, the solve stopped). write_results
  // writes the listing from potential and flux.
  std::string output;
  std::int64_t listing_at = -1;
};

// The whole solution. Throws Error for a refused Case or Settings and for a run-ending failure
// (a capacity too small, out of memory); every other outcome is a Result. `progress` may be
// empty.
PLANEBEM_API Result solve(const Case& c, const Settings& s, const Progress& progress = {}, const Streams& streams = {});

// input.dat of `folder` as the program reads it (the node numbers turned 0-based). Throws Error
// with the program's line for a file that cannot be opened or read, for counts the program
// refuses and for a refused record.
PLANEBEM_API Case read_case(const std::filesystem::path& folder);

// input.fmm of `folder` as the program reads it (a peps of 0 stays 0; a record 3 of two fields
// gives igrad 0; threads 0). Throws Error with the program's line for a file that cannot be
// opened or read and for a refused record 3.
PLANEBEM_API Settings read_settings(const std::filesystem::path& folder);

// output.dat, phi_boundary.plt, xy.plt and phi_domain.plt in `folder`, for the Result of
// solve(c, ...) with Streams::output null, and grad_domain.plt and grad_boundary.plt when the
// Result holds the gradients: the same bytes as the program writes for that case (the CPU time
// line aside). Throws Error when a file cannot be written or when `r` holds no
// output.dat text, or arrays of other lengths than c asks.
PLANEBEM_API void write_results(const std::filesystem::path& folder, const Case& c, const Result& r);

}  // namespace planebem
