// Run parameters and the program flow.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "gmres/gmres.hpp"
#include "precond/precond.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"

namespace planebem {

namespace {

[[noreturn]] void refuse(const std::string& where, const std::string& what) {
  throw RunError(" " + where + ": " + what);
}

std::string trimmed(const std::string& s) { return s.substr(std::min(s.size(), s.find_first_not_of(' '))); }

// A power-of-ten bound as it is written in the docs (1e-12, 1e-4).
std::string short_real(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0e", v);
  std::string s = buf;
  const std::size_t e = s.find('e');
  std::size_t d = e + 2;
  while (d + 1 < s.size() && s[d] == '0') ++d;
  return s.substr(0, e + 1) + (s[e + 1] == '-' ? "-" : "") + s.substr(d);
}

// A count that must fit the 32-bit integers of the model.
int fit32(std::int64_t v, const std::string& where, const std::string& what) {
  if (v > max_int32)
    refuse(where, what + " = " + std::to_string(v) + " exceeds 2147483647 (reduce the counts or capacities)");
  return static_cast<int>(v);
}

// a * b + c (all >= 0) as a length of the workspace: refused by name, before the arithmetic
// could overflow, when it would pass the largest block.
std::int64_t length(std::int64_t a, std::int64_t b, std::int64_t c, const std::string& where, const std::string& what) {
  if (c > max_units || (b != 0 && a > (max_units - c) / b))
    refuse(where, what + " exceeds " + std::to_string(max_units) + " (reduce the counts or capacities)");
  return a * b + c;
}

}  // namespace

void read_params(FreeReader& fmm, RunParams& p) {
  fmm.read({{&p.maxl, "maxl"}, {&p.levmx, "levmx"}, {&p.nexp, "nexp"}, {&p.nloc, "nloc"}, {&p.tol, "tol"}});
  fmm.read({{&p.maxia, "maxia"},
            {&p.ncellmx, "ncellmx"},
            {&p.nleafmx, "nleafmx"},
            {&p.nkrylov, "nkrylov"},
            {&p.nwksz, "nwksz"}});
  // Record 3 is optional: a file that ends after record 2 (blank lines aside) keeps the leaf blocks.
  p.prec = PrecChoice{};
  if (fmm.only_blank_lines_left()) return;
  double peps = 0;
  fmm.read_optional_tail({{&p.prec.iprec, "iprec"}, {&peps, "peps"}, {&p.prec.igrad, "igrad"}}, 2);
  const std::string r3 = "input.fmm, line " + std::to_string(fmm.line_number()) + ", record 3";
  if (p.prec.iprec != 0 && p.prec.iprec != 1)
    refuse(r3, "iprec = " + std::to_string(p.prec.iprec) +
                   " must be 0 (leaf blocks) or 1 (hierarchical factorization)");
  if (p.prec.igrad != 0 && p.prec.igrad != 1)
    refuse(r3, "igrad = " + std::to_string(p.prec.igrad) +
                   " must be 0 (no gradients) or 1 (grad_domain.plt and grad_boundary.plt)");
  if (p.prec.iprec == 0) {
    // Read and unused with the leaf blocks: not checked.
    if (peps > 0) p.prec.peps = peps;
    return;
  }
  if (peps > 0 && (peps < hier_peps_min || peps > hier_peps_max)) {
    const std::string range = " (give " + short_real(hier_peps_min) + " to " + short_real(hier_peps_max) +
                              ", or 0 for the default from tol)";
    const std::string why =
        peps < hier_peps_min
            ? " is below " + short_real(hier_peps_min) + ", where the skeletons meet the rounding of the matrix entries"
            : " is above " + short_real(hier_peps_max) +
                  ", where the factorization can precondition worse than the leaf blocks";
    refuse(r3, "peps = " + trimmed(fmt_d(peps, 12, 3)) + why + range);
  }
  // tol 0 is the solver's default, 500 times the relative spacing of the reals.
  p.prec.peps = peps > 0 ? peps : hier_peps_for(p.tol > 0 ? p.tol : 500.0 * D1MACH(3));
}

void read_head(FreeReader& dat, RunParams& p) {
  p.title = dat.read_text(80, "the title");
  dat.read({{&p.nelem, "nelem"}, {&p.nfield, "nfield"}});
}

void check_params(const RunParams& p) {
  const std::string r1 = "input.fmm, record 1";
  if (p.maxl < 1) refuse(r1, "maxl = " + std::to_string(p.maxl) + " must be at least 1 (elements per leaf)");
  if (p.levmx < 2 || p.levmx > level_max)
    refuse(r1, "levmx = " + std::to_string(p.levmx) + " must be between 2 and " + std::to_string(level_max) +
                   " (leaves start on level 2; cell codes hold " + std::to_string(level_max) + " levels)");
  if (p.nexp < 0) refuse(r1, "nexp = " + std::to_string(p.nexp) + " must not be negative");
  if (p.nloc < 0) refuse(r1, "nloc = " + std::to_string(p.nloc) + " must not be negative");
  if (!(p.tol >= 0)) refuse(r1, "tol = " + fmt_d(p.tol, 10, 3) + " must not be negative");
  const std::string h = "input.dat, line 2";
  if (p.nelem < 1) refuse(h, "nelem = " + std::to_string(p.nelem) + " must be at least 1");
  if (p.nfield < 0) refuse(h, "nfield = " + std::to_string(p.nfield) + " must not be negative");
}

void apply_defaults(RunParams& p) {
  const std::string r2 = "input.fmm, record 2";
  if (p.ncellmx < 1)
    p.ncellmx = fit32(std::max<std::int64_t>(100, (4 * static_cast<std::int64_t>(p.nelem)) / p.maxl), r2,
                      "the default ncellmx");
  if (p.nleafmx < 1) p.nleafmx = std::max(100, p.ncellmx / 2);
  // A run whose leaves keep no blocks reserves none, whatever record 2 says.
  if (!keeps_leaf_blocks(p))
    p.nwksz = 0;
  else if (p.nwksz < 1)
    p.nwksz = length(std::int64_t{p.maxl} * p.maxl, p.nleafmx, 0, r2, "the default nwksz = maxl * maxl * nleafmx");
}

void derive_lengths(RunParams& p) {
  const std::string r2 = "input.fmm, record 2";
  const std::int64_t n = p.nelem;
  // Element and field point coordinates are indexed by 32-bit arithmetic.
  fit32(2 * n, "input.dat, line 2", "2 * nelem");
  fit32(2 * static_cast<std::int64_t>(p.nfield), "input.dat, line 2", "2 * nfield");
  // A Krylov dimension below 1 is replaced by the solver's default 10: size the work array for it.
  const std::int64_t k = p.nkrylov < 1 ? 10 : p.nkrylov;
  // The leaf table, then (with leaf blocks) one pivot per tree position.
  const std::int64_t table = 3 * std::int64_t{p.nleafmx} + 1;
  p.niwksz = keeps_leaf_blocks(p) ? n + table : table;
  const std::string work = "the GMRES work length nelem * (nkrylov + 6) + nkrylov * (nkrylov + 3) + 1";
  p.nrgw = length(1, length(n, k + 6, 0, r2, work), length(k, k + 3, 1, r2, work), r2, work);
  p.nigw = 20;
}

LayoutCounts layout_counts(const RunParams& p) {
  return {p.nelem, p.nexp, p.nloc, p.ncellmx, p.levmx, p.nigw, p.nrgw, p.nwksz, p.niwksz, p.nfield};
}

std::string memory_line(std::int64_t m) {
  const double mb = static_cast<double>(16 * m) / 1e6;
  return "  Memory size of the large block am  =" + fmt_f(mb, 12, 1) + " Mb";
}

void store_scalars(const RunParams& p, const WorkspaceView& ws) {
  ws.nelem() = p.nelem;
  ws.maxl() = p.maxl;
  ws.levmx() = p.levmx;
  ws.nexp() = p.nexp;
  ws.nloc() = p.nloc;
  ws.tol() = p.tol;
  ws.ncellmx() = p.ncellmx;
  ws.nleafmx() = p.nleafmx;
  ws.nkrylov() = p.nkrylov;
  ws.nigw() = p.nigw;
  ws.nrgw() = p.nrgw;
  ws.nwksz() = p.nwksz;
  ws.niwksz() = p.niwksz;
  ws.nfield() = p.nfield;
  ws.nlev() = 1;
}

namespace {

void open_result(std::ofstream& f, const std::filesystem::path& dir, const char* name) {
  f.open(dir / name, std::ios::out | std::ios::trunc);
  if (!f) throw RunError(std::string(" Cannot create output file ") + name);
}

}  // namespace

int run_program(const std::filesystem::path& dir, std::ostream& console, RunStage stage) {
  const std::clock_t t0 = std::clock();
  std::ofstream out, phib, xy, phid, gradd, gradb;
  try {
    FreeReader fmm((dir / "input.fmm").string(), "input.fmm");
    FreeReader dat((dir / "input.dat").string(), "input.dat");
    open_result(out, dir, "output.dat");
    open_result(phib, dir, "phi_boundary.plt");
    open_result(xy, dir, "xy.plt");
    open_result(phid, dir, "phi_domain.plt");
    Report rep(out, console);

    RunParams p;
    read_params(fmm, p);
    if (p.prec.igrad == 1) {
      open_result(gradd, dir, "grad_domain.plt");
      open_result(gradb, dir, "grad_boundary.plt");
    }
    read_head(dat, p);
    check_params(p);
    rep.both(p.title);
    apply_defaults(p);
    derive_lengths(p);

    BlockLayout lay = lay_out_block(p);
    rep.both(memory_line(lay.m));
    rep.both(FreeLine().str());

    Workspace block(std::move(lay.ia), lay.m);
    store_scalars(p, block.view());
    BemOutcome outcome;
    if (stage == RunStage::input_only)
      READ_MODEL(dat, block.view(), rep, xy, p.prec);
    else
      outcome = FMM_BEM(block.view(), dat, rep, {phib, xy, phid, &gradd, &gradb}, p.prec);

    const double cpu = static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
    rep.both(FreeLine().str());
    rep.both(FreeLine().text(" Total CPU time used =").real(cpu).text("(sec)").str());
    const std::pair<std::ofstream*, const char*> results[] = {
        {&out, "output.dat"}, {&phib, "phi_boundary.plt"}, {&xy, "xy.plt"}, {&phid, "phi_domain.plt"}};
    for (const auto& [f, name] : results) {
      f->flush();
      if (!*f) throw RunError(std::string(" Error writing output file ") + name + " (disk full?)");
    }
    const std::pair<std::ofstream*, const char*> gradients[] = {{&gradd, "grad_domain.plt"},
                                                                {&gradb, "grad_boundary.plt"}};
    for (const auto& [f, name] : gradients) {
      if (!f->is_open()) continue;
      f->flush();
      if (!*f) throw RunError(std::string(" Error writing output file ") + name + " (disk full?)");
    }
    if (outcome.nonfinite) return exit_failed;
    return outcome.istat == 0 ? exit_ok : exit_not_converged;
  } catch (const RunError& e) {
    if (!e.report().empty() && out.is_open()) out << e.report() << '\n';
    console << e.message() << std::endl;
    if (!e.hint().empty()) std::cerr << e.hint() << '\n';
    return e.status();
  } catch (const std::bad_alloc&) {
    console << " Not enough memory for this run (reduce the model or the capacities of input.fmm)"
            << std::endl;
    return exit_failed;
  } catch (const std::exception& e) {
    console << " Internal error: " << e.what() << std::endl;
    return exit_failed;
  }
}

}  // namespace planebem
