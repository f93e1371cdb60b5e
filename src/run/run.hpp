// Run control, model input and results.
//
//   read_settings             the records of input.fmm (the third optional, its values checked:
//                             iprec, then the optional igrad, then peps)
//   read_params / read_head   the same into RunParams (peps, when <= 0, taken from tol); the title
//                             and counts of input.dat
//   run_params                RunParams of Settings and the head of a case (record 3 checked)
//   prepared_params           run_params, checked, with the defaults and the lengths
//   read_case_head / _records input.dat into a CaseHead and a Case
//   check_params              refuses parameters outside the model (one line naming file and record)
//   apply_defaults            default capacities, in table order (ncellmx, nleafmx, nwksz); with
//                             iprec 1 nwksz is 0 (no leaf blocks)
//   derive_lengths            niwksz, nrgw, nigw (64-bit lengths; a length or product that
//                             would overflow them is refused by name)
//   layout_counts             the counts that size the 42 slots
//   memory_line               "  Memory size of the large block am  =" ... " Mb"
//   lay_out_block             the index table and the size of the block for the run's counts
//   store_scalars             copies the scalar parameters into their slots
//   choose_frame              the origin of the frame the arithmetic works in
//   move_to_frame             coordinates moved to that frame
//   element_geometry          midpoints and unit normals of the elements, from nodes and lnod
//   enclosing_square          the square the tree subdivides; store_square puts it in its slots
//   build_tree                BUILD_TREE on the workspace's slots; stores nlev
//   outer_boundary            the elements of the model's outer boundary, when it has one
//   outer_capacity            its logarithmic capacity, estimated on a coarsened copy
//   choose_log_scale          the kernel of the single layer: ln(r/R) at the degenerate scale
//   log_scale_line            the report line that says so
//   read_records              the node, element and field point records of input.dat
//   write_midpoints           xy.plt
//   READ_MODEL                parameter echo, nodes, elements, field points, midpoints, normals,
//                             the enclosing square, xy.plt
//   preconditioner_for        the preconditioner callback the run's iprec asks for
//   SOLVE_SYSTEM              sets the solver up as this program uses it and runs GMRES
//   write_solution            the solution listing of output.dat and phi_boundary.plt
//   write_gradients           the gradients (igrad 1): grad_domain.plt, grad_boundary.plt, the arrays
//   solve_model               the solution of a model read into the workspace: tree,
//                             preconditioner, right-hand side, GMRES, results, field (and the
//                             gradients when record 3 asks for them)
//   FMM_BEM                   READ_MODEL and solve_model
//   solve_run                 a whole solve as the library and the program run it: parameters,
//                             block, model, solution, the report's last lines
//   run_program               the program flow in a directory; returns the exit status
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <filesystem>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/comm.hpp"
#include "fmm/fmm.hpp"
#include "gmres/gmres.hpp"
#include "precond/precond.hpp"
#include "base/reader.hpp"
#include "base/report.hpp"
#include "base/workspace.hpp"
#include "tree/tree.hpp"
#include "planebem/planebem.hpp"

namespace planebem {

// The preconditioner a run asks for (input.fmm, record 3; absent: the leaf blocks).
struct PrecChoice {
  int iprec = 0;       // 0 the leaf blocks, 1 the hierarchical factorization
  double peps = 1e-4;  // relative skeleton tolerance of the hierarchical factorization
  int igrad = 0;       // record 3's optional third field: 1 writes the gradients (solve_model)
};

struct RunParams {
  // input.fmm, record 1
  int maxl = 0, levmx = 0, nexp = 0, nloc = 0;
  double tol = 0;
  // input.fmm, record 2 (nwksz read as a 64-bit integer, the others as 32-bit ones)
  int maxia = 0, ncellmx = 0, nleafmx = 0, nkrylov = 0;
  std::int64_t nwksz = 0;
  // input.fmm, record 3 (optional); it has no workspace slot and is handed to FMM_BEM
  PrecChoice prec;
  // input.dat, lines 1 and 2
  std::string title;
  int nelem = 0, nfield = 0;
  // derived
  std::int64_t niwksz = 0, nrgw = 0;
  int nigw = 20;
};

// Whether the run's leaves keep their dense blocks in the workspace: only the leaf-block
// preconditioner uses them (the hierarchical factorization keeps its own).
inline bool keeps_leaf_blocks(const RunParams& p) { return p.prec.iprec != 1; }

// The title and counts of input.dat (lines 1 and 2).
struct CaseHead {
  std::string title;
  int nelem = 0, nfield = 0;
};

// input.fmm as the program reads it: records 1 and 2, and record 3 when the file has more than
// blank lines after record 2, whose iprec and (with iprec 1) peps are checked here. Settings
// keeps the peps read (0: from tol); threads is 0.
Settings read_settings(FreeReader& fmm);
// read_settings into p, with p.prec as the run uses it (a peps <= 0 taken from tol).
void read_params(FreeReader& fmm, RunParams& p);
void read_head(FreeReader& dat, RunParams& p);
CaseHead read_case_head(FreeReader& dat);
// The records of input.dat after its counts into c (node numbers turned 0-based), each section
// after its heading line; a record refused by read_records stops with its line. Nothing is read
// for counts check_params refuses. The reader is closed afterwards.
void read_case_records(FreeReader& dat, const CaseHead& h, Case& c);
// The parameters of a solve of s on a case with head h. A record 3 that read_settings would
// refuse is refused here too (" input.fmm, record 3: ..."); peps <= 0 is taken from tol.
RunParams run_params(const Settings& s, const CaseHead& h);
// run_params, then check_params, apply_defaults and derive_lengths: the parameters the program
// lays its block out for (the benchmarks' and tests' way to the program's set-up).
RunParams prepared_params(const Settings& s, const CaseHead& h);
void check_params(const RunParams& p);
// The counts of input.dat's line 2 as check_params and derive_lengths refuse them.
void check_counts(const CaseHead& h);
void apply_defaults(RunParams& p);
void derive_lengths(RunParams& p);
LayoutCounts layout_counts(const RunParams& p);
std::string memory_line(std::int64_t m);
void store_scalars(const RunParams& p, const WorkspaceView& ws);

// The index table (maxia entries, at most 42 of them used) and m, one past the last unit of the
// block, as SET_ARRAYS lays them out for the counts of `p`. The block itself is obtained by the
// caller (Workspace(std::move(ia), m)), after it has reported the memory.
struct BlockLayout {
  std::vector<std::int64_t> ia;
  std::int64_t m = 1;
};
BlockLayout lay_out_block(const RunParams& p);

// The origin of the model's frame (base/model.hpp) for the nodes xyn and field points xyf (2, n
// each): per axis, the middle of the nodes' range rounded to a multiple of the power of two at or
// above four times the model's larger extent, or 0 where that would not move every node and
// field point exactly. So the move is exact, a model near the origin stays where it is, and two
// models that differ by a shift on that grid are the same model in their frames.
Frame choose_frame(std::span<const double> xyn, std::span<const double> xyf);
// xy (2, n) -= (f.x0, f.y0).
void move_to_frame(const Frame& f, std::span<double> xy);

// xym (2, nelem) the midpoints and vnorm (2, nelem) the unit normals from xyn and lnod; the normal
// is the element's direction turned clockwise. An element of zero length stops the run.
void element_geometry(const WorkspaceView& ws);

// The square around the midpoints xym (2, n), n >= 1: centred on their extent, with half side
// 0.525 times its larger side.
Square enclosing_square(std::span<const double> xym);
// enclosing_square of the workspace's midpoints into xmin, xmax, ymin, ymax.
void store_square(const WorkspaceView& ws);

// BUILD_TREE on the slots of `ws` with the capacities stored there (a block store of nwksz = 0
// reals: leaves without blocks); stores nlev and returns the counts. The tree's report lines go
// to `rep`.
TreeCounts build_tree(const WorkspaceView& ws, Report& rep);

// The degenerate scale (docs/parameters.md). With the potential prescribed on the whole outer
// boundary, the single layer with ln r is singular when that boundary's logarithmic capacity is
// 1, and the fluxes are wrong near it while the solver converges. Within degenerate_margin of 1
// the run solves with ln(r/R), R = 2^degenerate_exponent, whose singular capacity is R.
inline constexpr double degenerate_margin = 0.1;
inline constexpr int degenerate_exponent = 3;
// Elements of the coarsened copy the capacity is estimated on (at most).
inline constexpr int capacity_elements = 256;

// The elements (1-based, in chain order) of the model's outer boundary: when the elements form
// closed chains (every node starts one element and ends one), the chain of largest area, if it
// runs counter-clockwise and encloses the first node of every other chain. Empty when there is
// none: an element off a closed chain, an outer chain listed clockwise (the domain outside it),
// chains side by side.
std::vector<int> outer_boundary(const ModelView& m);

// The logarithmic capacity of the closed chain (elements in chain order) by POLYGON_CAPACITY on
// the polygon through the first node of every step-th element, step = ceil(n / most): at most
// `most` sides. 0 when there is no estimate.
double outer_capacity(const ModelView& m, std::span<const int> chain, int most);

struct ScaleChoice {
  double capacity = 0.0;  // the outer boundary's estimated capacity (0: none estimated)
  LogScale scale;         // the kernel to solve with
};

// The capacity is estimated only for an outer boundary whose every element has its potential
// prescribed; within degenerate_margin of 1 the scale is 2^degenerate_exponent, else ln r.
ScaleChoice choose_log_scale(const ModelView& m);

// " Potential prescribed on an outer boundary of logarithmic capacity  0.99998 (within 10 % of 1,
// the degenerate scale): solved with ln(r/8) in place of ln r", for an active choice.
std::string log_scale_line(const ScaleChoice& c);

// The open result files of a run (null: not written); the two gradient files are written only
// when igrad asks for them.
struct ResultFiles {
  std::ostream* phi_boundary = nullptr;
  std::ostream* xy = nullptr;
  std::ostream* phi_domain = nullptr;
  bool listing_in_output = true;  // the solution listing goes to output.dat too
  std::ostream* grad_domain = nullptr;
  std::ostream* grad_boundary = nullptr;
};

// The records of input.dat after its counts, each section after its heading line, into xyn, lnod,
// bc and xyf; an element record with a node number outside 1..nelem or a type code other than 1
// and 2 stops the run with its line. The reader is closed afterwards.
void read_records(FreeReader& dat, const WorkspaceView& ws);
// xy.plt: the user's midpoint of every element (the frame's nodes plus its origin, halved).
// With `comm` (collective), the lines are formatted by the processes of comm and written by
// process 0 (write_lines_shared).
void write_midpoints(const WorkspaceView& ws, const Frame& frame, std::ostream& xy, const Comm* comm = nullptr);
// The same lines for nodes xyn (2, n) in the frame and node numbers lnod (2, n) counted from
// `first` (1 in the workspace, 0 in a Case).
void write_midpoints(std::span<const double> xyn, std::span<const int> lnod, int first, const Frame& frame,
                     std::ostream& xy, const Comm* comm = nullptr);

// The parameter echo of READ_MODEL (to the console first); it names the hierarchical
// preconditioner and its tolerance when `prec` asks for it.
void echo_params(const WorkspaceView& ws, Report& rep, const PrecChoice& prec);
// The rest of READ_MODEL once the records are in the workspace: the nodes and field points moved
// to the model's frame (choose_frame) before any arithmetic, the elements' geometry, the
// enclosing square, xy.plt (the user's midpoints; not written when `xy` is null). Returns the
// frame.
// With `comm` of a run shared out (collective), xy.plt's lines are shared out as write_midpoints
// does with it.
Frame place_model(const WorkspaceView& ws, std::ostream* xy, const Comm* comm = nullptr);
// echo_params, read_records, place_model.
Frame READ_MODEL(FreeReader& dat, const WorkspaceView& ws, Report& rep, std::ostream& xy, const PrecChoice& prec = {});

// The preconditioner callback for the run's choice, after the tree is built: BLOCK_SOLVE for
// iprec 0 (the products write its blocks with their kernel); for iprec 1 the hierarchical
// factorization of the matrix with the kernel of `scale` is built into `factor` (which must
// outlive the solve), its report line written (output.dat, then the console), the leaf blocks
// marked unused so that the products no longer write them, and HIER_SOLVE on `factor` returned.
// Given the processes of a run shared out among several (`comm`, which must outlive the solve)
// and their ranges (`own`, OWN_LEAVES of the run's tree for comm->size() processes), the
// factorization is HIER_BUILD_SHARED's over those ranges, and the callback HIER_SOLVE_SHARED on
// the process's part of the vectors.
PrecSolve preconditioner_for(const PrecChoice& prec, const WorkspaceView& ws, Report& rep, HierFactor& factor,
                             const LogScale& scale = {}, const Comm* comm = nullptr, const Ownership* own = nullptr);

// The report line of a built factorization: levels, largest and mean skeleton rank, top block,
// memory.
std::string hier_report_line(const HierStats& s);

// What the solver returns.
struct SolveResult {
  int istat = 0;
  int ITER = 0;
  double errest = 0;
};

// Solves A x = rhs from a zero initial guess into xsol (tree order): Krylov dimension and full
// orthogonalisation from nkrylov (a value below 1 leaves the solver's default of 10), no scaling,
// right preconditioning, at most 10 restarts, tolerance mode 0 with a copy of tol.
// With `share`, the vectors are shared out among share->comm's processes (collective): rhs and
// xsol are read and written at this process's positions only.
SolveResult SOLVE_SYSTEM(const WorkspaceView& ws, const Matvec& matvec, const PrecSolve& precsolve,
                         const GmresReport& out, const vec::Shared* share = nullptr);

// The solution listing (element order): its heading to output.dat, one line per element to
// `listing` (output.dat's stream, or null to leave the lines out) and to phi_boundary (null: not
// written); then output.dat and the console are flushed.
// With `comm` (collective), the lines are formatted by the processes of comm and written by
// process 0 (write_lines_shared); only process 0's streams are written.
void write_solution(Report& rep, std::ostream* listing, std::ostream* phi_boundary, std::span<const double> solution,
                    const Comm* comm = nullptr);
// The listing line of element e (0-based) of solved value v, appended to `line`.
void append_solution_line(std::string& line, std::int64_t e, double v);

// Outcome of a solve: the solver's status code, and whether a non-finite value turned up in the
// right-hand side, the solution or the field, or a field point lies on the boundary (the files
// are written all the same; the run then fails).
struct BemOutcome {
  int istat = 0;
  bool nonfinite = false;
};

// The element number ielem(p) of the first non-finite entry p of a tree-order vector shared out
// by `starts` (OWN_LEAVES's ranges), the first in tree order over all processes as one process
// finds it in the whole, or 0 when every entry is finite. `part` is this process's part
// (positions starts[r] .. starts[r + 1] - 1). Collective.
int first_nonfinite_shared(const Comm& comm, std::span<const std::int64_t> starts, std::span<const double> part,
                           std::span<const int> ielem);

// The gradients of a solve (igrad 1), in the user's order: at the field points and at the
// elements' midpoints, (du/dx, du/dy) each.
struct Gradients {
  std::vector<double> field;     // (2, nfield)
  std::vector<double> boundary;  // (2, nelem)
};

// The gradients after the field (igrad 1): GRADIENT_FIELD at the field points, then
// BOUNDARY_GRADIENT, from the solution in element order, their lines written to the gradient
// files of `files` (null: not written) and the arrays kept in `kept` (null: not kept); returns
// GRADIENT_FIELD's status. Overwrites cmom and cloc.
// With `comm` (collective; `kept` is not read), each process computes the gradient at its share
// of the points and BOUNDARY_GRADIENT at its share of the elements (both by count, the cut of
// write_lines_shared) and formats their lines, which process 0 writes to its files; the status is
// the first point over all processes, as one process finds it. The moments of GRADIENT_FIELD are
// formed whole by every process that has points.
FieldStatus write_gradients(const WorkspaceView& ws, const ModelView& model, std::span<const double> solution,
                            const Frame& frame, const ResultFiles& files, Gradients* kept,
                            const Comm* comm = nullptr);

// The solution of the model in the workspace (placed in `frame`): the solution in element
// order is left in rhs(1 .. nelem), the field in phif. `iteration` (may be null) is called after
// each GMRES report line. With prec.igrad 1, write_gradients follows DOMAIN_FIELD, keeping the
// arrays in `gradients` when it is not null; a point on the boundary or a non-finite gradient is
// reported (one line, unless one was already).
struct ModelSolution {
  BemOutcome outcome;
  SolveResult solver;
  std::int64_t listing_at = -1;  // output.dat's position after the listing's heading, when the
                                 // listing is left out of it
};
// With `comm` of more than one process (collective then), every process holds the model, the
// tree and the workspace, and the right-hand side (DIST_FORM_RHS, rhs then holds only the
// process's positions), the products, the leaf blocks and GMRES are shared out among them by
// OWN_LEAVES; the solution is gathered whole on every process; the field points, the gradients
// and the lines of every result file are shared out by count (phif holds the process's points
// only), and process 0 writes the lines. Only the leaf blocks run shared (prec.iprec 0).
ModelSolution solve_model(const WorkspaceView& ws, Report& rep, const ResultFiles& files, const PrecChoice& prec,
                          const Frame& frame, const IterationHook* iteration = nullptr,
                          Gradients* gradients = nullptr, const Comm* comm = nullptr);

BemOutcome FMM_BEM(const WorkspaceView& ws, FreeReader& dat, Report& rep, const ResultFiles& files,
                   const PrecChoice& prec = {});

// How far run_program goes: the whole run, or only the input (parameters, layout and the model,
// for checking input files and for fuzzing the input layer).
enum class RunStage { complete, input_only };

// Fills the model slots of the block (xyn, lnod, bc, xyf) for the counts of the head.
using RecordReader = std::function<void(const WorkspaceView&)>;

// A whole solve of c, whose counts and title are `head`. With `records` set, the model slots are
// filled by it in place of c (which is then not read, and the Result gets no arrays): the program
// reads input.dat's records straight into the block, after the parameter echo, as it always
// has. The report's last line gives the CPU time since t0.
struct SolveRequest {
  const Case& c;
  const CaseHead& head;
  const Settings& settings;
  const Progress& progress;
  const Streams& streams;
  std::clock_t t0 = 0;
  RunStage stage = RunStage::complete;
  const RecordReader* records = nullptr;
  const Comm* comm = nullptr;  // the processes of a run shared out among several (solve_model)
};
// Throws RunError (the program's failures) and bad_alloc; an exception of `progress` itself is
// carried out to solve, which rethrows it as it was.
Result solve_run(const SolveRequest& q);

// Runs the program on input.fmm and input.dat of `dir`, writing the result files there and the
// console lines to `console`: read_settings and read_case_head, then solve_run with read_records
// as its RecordReader and `console` and the four open files as its streams. Returns the exit status (0 converged, 1 failed, 2 not converged).
//
// With `comm` of more than one process (collective then), every process reads the input and
// solves its share, and only process 0 opens, writes and reports: the others write nothing.
int run_program(const std::filesystem::path& dir, std::ostream& console, RunStage stage = RunStage::complete,
                const Comm* comm = nullptr);

}  // namespace planebem
