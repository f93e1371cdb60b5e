// Run parameters and the program flow.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <initializer_list>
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

namespace {

// Record 3's values, refused with `where` (the file, line and record) in front of the line:
// iprec first, then igrad, then (with iprec 1) peps.
void check_record3(const Settings& s, const std::string& where) {
  if (s.iprec != 0 && s.iprec != 1)
    refuse(where, "iprec = " + std::to_string(s.iprec) + " must be 0 (leaf blocks) or 1 (hierarchical factorization)");
  if (s.igrad != 0 && s.igrad != 1)
    refuse(where, "igrad = " + std::to_string(s.igrad) +
                      " must be 0 (no gradients) or 1 (grad_domain.plt and grad_boundary.plt)");
  // Read and unused with the leaf blocks: not checked.
  if (s.iprec == 0) return;
  const double peps = s.peps;
  if (peps > 0 && (peps < hier_peps_min || peps > hier_peps_max)) {
    const std::string range = " (give " + short_real(hier_peps_min) + " to " + short_real(hier_peps_max) +
                              ", or 0 for the default from tol)";
    const std::string why =
        peps < hier_peps_min
            ? " is below " + short_real(hier_peps_min) + ", where the skeletons meet the rounding of the matrix entries"
            : " is above " + short_real(hier_peps_max) +
                  ", where the factorization can precondition worse than the leaf blocks";
    refuse(where, "peps = " + trimmed(fmt_d(peps, 12, 3)) + why + range);
  }
}

PrecChoice prec_choice(const Settings& s) {
  PrecChoice c;
  c.iprec = s.iprec;
  c.igrad = s.igrad;
  if (s.iprec != 1) {
    if (s.peps > 0) c.peps = s.peps;
    return c;
  }
  // tol 0 is the solver's default, 500 times the relative spacing of the reals.
  c.peps = s.peps > 0 ? s.peps : hier_peps_for(s.tol > 0 ? s.tol : 500.0 * D1MACH(3));
  return c;
}

}  // namespace

Settings read_settings(FreeReader& fmm) {
  Settings s;
  s.fit_capacities = false;
  fmm.read({{&s.maxl, "maxl"}, {&s.levmx, "levmx"}, {&s.nexp, "nexp"}, {&s.nloc, "nloc"}, {&s.tol, "tol"}});
  fmm.read({{&s.maxia, "maxia"},
            {&s.ncellmx, "ncellmx"},
            {&s.nleafmx, "nleafmx"},
            {&s.nkrylov, "nkrylov"},
            {&s.nwksz, "nwksz"}});
  // Record 3 is optional: a file that ends after record 2 (blank lines aside) keeps the leaf blocks.
  // Its third field, igrad, is optional too: it is read only from the line of peps, where text
  // that is not a number is the line's comment (a file of two fields asks for no gradients).
  s.iprec = 0;
  s.peps = 0;
  s.igrad = 0;
  if (fmm.only_blank_lines_left()) return s;
  fmm.read_optional_tail({{&s.iprec, "iprec"}, {&s.peps, "peps"}, {&s.igrad, "igrad"}}, 2);
  check_record3(s, "input.fmm, line " + std::to_string(fmm.line_number()) + ", record 3");
  return s;
}

RunParams run_params(const Settings& s, const CaseHead& h) {
  check_record3(s, "input.fmm, record 3");
  RunParams p;
  p.maxl = s.maxl;
  p.levmx = s.levmx;
  p.nexp = s.nexp;
  p.nloc = s.nloc;
  p.tol = s.tol;
  p.maxia = s.maxia;
  p.ncellmx = s.ncellmx;
  p.nleafmx = s.nleafmx;
  p.nkrylov = s.nkrylov;
  p.nwksz = s.nwksz;
  p.prec = prec_choice(s);
  p.title = h.title;
  p.nelem = h.nelem;
  p.nfield = h.nfield;
  return p;
}

RunParams prepared_params(const Settings& s, const CaseHead& h) {
  RunParams p = run_params(s, h);
  check_params(p);
  apply_defaults(p);
  derive_lengths(p);
  return p;
}

void read_params(FreeReader& fmm, RunParams& p) {
  const RunParams r = run_params(read_settings(fmm), {p.title, p.nelem, p.nfield});
  p = r;
}

CaseHead read_case_head(FreeReader& dat) {
  CaseHead h;
  h.title = dat.read_text(80, "the title");
  dat.read({{&h.nelem, "nelem"}, {&h.nfield, "nfield"}});
  return h;
}

void read_head(FreeReader& dat, RunParams& p) {
  CaseHead h = read_case_head(dat);
  p.title = std::move(h.title);
  p.nelem = h.nelem;
  p.nfield = h.nfield;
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

void check_counts(const CaseHead& h) {
  const std::string where = "input.dat, line 2";
  if (h.nelem < 1) refuse(where, "nelem = " + std::to_string(h.nelem) + " must be at least 1");
  if (h.nfield < 0) refuse(where, "nfield = " + std::to_string(h.nfield) + " must not be negative");
  fit32(2 * std::int64_t{h.nelem}, where, "2 * nelem");
  fit32(2 * std::int64_t{h.nfield}, where, "2 * nfield");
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

// What the processes other than the first write to: nothing.
class Discard : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

int run_program(const std::filesystem::path& dir, std::ostream& console_stream, RunStage stage, const Comm* comm) {
  const std::clock_t t0 = std::clock();
  const bool shared = comm != nullptr && comm->size() > 1;
  const bool writes = !shared || comm->rank() == 0;
  Discard discard_buffer;
  std::ostream discard(&discard_buffer);
  std::ostream& console = writes ? console_stream : discard;
  std::ofstream out, phib, xy, phid, gradd, gradb;
  try {
    FreeReader fmm((dir / "input.fmm").string(), "input.fmm");
    FreeReader dat((dir / "input.dat").string(), "input.dat");
    // Only the first process creates the files; the others learn whether it could.
    const auto open_agreed = [&](std::initializer_list<std::pair<std::ofstream*, const char*>> files) {
      int cannot = 0;
      std::string why;
      if (writes) {
        try {
          for (const auto& [f, name] : files) open_result(*f, dir, name);
        } catch (const RunError& e) {
          cannot = 1;
          why = e.message();
        }
      }
      if (shared) cannot = comm->max(cannot);
      if (cannot != 0) throw RunError(why);
    };
    open_agreed({{&out, "output.dat"}, {&phib, "phi_boundary.plt"}, {&xy, "xy.plt"}, {&phid, "phi_domain.plt"}});

    const Settings settings = read_settings(fmm);
    if (settings.igrad == 1) open_agreed({{&gradd, "grad_domain.plt"}, {&gradb, "grad_boundary.plt"}});
    const CaseHead head = read_case_head(dat);
    // The records go straight into the block when the solve comes to them, after the checks of
    // the counts and the report's first lines: no second copy of the model, and a refused record
    // is reported after what came before it.
    const RecordReader records = [&dat](const WorkspaceView& ws) { read_records(dat, ws); };
    Streams streams = writes ? Streams{&console, &out, &phib, &xy, &phid}
                             : Streams{&discard, &discard, &discard, &discard, &discard};
    if (writes && settings.igrad == 1) {
      streams.grad_domain = &gradd;
      streams.grad_boundary = &gradb;
    }
    const Case unread;
    const Result r = solve_run({unread, head, settings, {}, streams, t0, stage, &records, shared ? comm : nullptr});
    if (!writes) return r.status;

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
    return r.status;
  } catch (const RunError& e) {
    if (!e.report().empty() && out.is_open()) out << e.report() << '\n';
    console << e.message() << std::endl;
    if (!e.hint().empty() && writes) std::cerr << e.hint() << '\n';
    return e.status();
  } catch (const std::bad_alloc&) {
    // One process short of memory cannot tell the others, which may be waiting for it: it ends
    // them all.
    const char* line = " Not enough memory for this run (reduce the model or the capacities of input.fmm)";
    // The lines before it first: the abort ends the process without flushing the console.
    console.flush();
    if (shared) comm->abort_with_line(line, exit_failed);
    console << line << std::endl;
    return exit_failed;
  } catch (const std::exception& e) {
    console.flush();
    if (shared) comm->abort_with_line(std::string(" Internal error: ") + e.what(), exit_failed);
    console << " Internal error: " << e.what() << std::endl;
    return exit_failed;
  }
}

}  // namespace planebem
