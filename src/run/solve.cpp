// The library's entry points: a whole solve from a Case and Settings, the case and settings read
// from a folder, the result files written from a Result.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/lines.hpp"
#include "base/model.hpp"
#include "fmm/fmm.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"

namespace planebem {

// The line becomes the what() text; the hint and the status travel beside it, so a caller can show
// or act on them separately.
Error::Error(const std::string& line, std::string hint, int status)
    : std::runtime_error(line), hint_(std::move(hint)), status_(status) {}

std::string version() { return PLANEBEM_VERSION; }

namespace {

constexpr const char* out_of_memory = " Not enough memory for this run (reduce the model or the capacities of input.fmm)";

// The OpenMP thread count of the calling thread for the life of a solve (0: left alone), then
// the count it had before. Only the calling thread's own setting changes.
class ThreadCount {
 public:
  // The old count is read before the body changes it, so the destructor has the true earlier
  // value. With n of 0 or less, set_ is false and neither end touches OpenMP.
  explicit ThreadCount(int n) : saved_(omp_get_max_threads()), set_(n > 0) {
    if (set_) omp_set_num_threads(n);
  }
  ~ThreadCount() {
    if (set_) omp_set_num_threads(saved_);
  }
  // A copy would restore the saved count a second time, at the end of its own life.
  ThreadCount(const ThreadCount&) = delete;
  ThreadCount& operator=(const ThreadCount&) = delete;

 private:
  int saved_;
  bool set_;
};

// Thrown out of the solver when the progress callback asks to stop or fails itself (`error`).
struct Stop {
  // Null when the callback merely returned false, otherwise the exception it threw; solve_run
  // tells a stopped result from a failure by this.
  std::exception_ptr error;
};

// The progress callback's own exception, carried out of solve_run to the caller unchanged.
struct CallerError {
  // A type of its own lets as_library recognise it first, so even a callback's std::runtime_error
  // is not reworded as an internal error.
  std::exception_ptr error;
};

// The case's arrays into the workspace's model slots (node numbers 1-based there).
void put_case(const Case& c, const WorkspaceView& ws) {
  const auto n = c.kind.size();
  const auto xyn = ws.xyn();
  const auto lnod = ws.lnod();
  const auto bc = ws.bc();
  const auto xyf = ws.xyf();
  // The model has as many nodes as elements, so both arrays hold 2n entries and share one loop. An
  // element given as nodes 0, 1 is stored as 1, 2.
  for (std::size_t k = 0; k < 2 * n; ++k) {
    xyn[k] = c.nodes[k];
    lnod[k] = c.elements[k] + 1;
  }
  for (std::size_t e = 0; e < n; ++e) {
    bc[2 * e] = static_cast<double>(c.kind[e]);
    bc[2 * e + 1] = c.value[e];
  }
  for (std::size_t k = 0; k < c.field.size(); ++k) xyf[k] = c.field[k];
}

// The capacities that s leaves at 0 raised to what the tree of c needs, where that is more than
// the defaults already in p: the midpoints as the solve forms them (in the model's frame), the
// tree counted on them.
void fit_capacities(const Case& c, const Settings& s, RunParams& p) {
  // A setting below 1 counts as left open; one the caller did give is not changed here.
  const bool cells = s.ncellmx < 1, leaves = s.nleafmx < 1, reals = keeps_leaf_blocks(p) && s.nwksz < 1;
  if (!cells && !leaves && !reals) return;
  // Copies, because move_to_frame shifts in place and the case must stay as given. The field
  // points only take part in choosing the frame.
  std::vector<double> xyn(c.nodes), xyf(c.field);
  // The shift has to come before the midpoints are formed: rounding differs between shifted and
  // unshifted coordinates, and a midpoint near a cell edge could then be counted in another cell.
  move_to_frame(choose_frame(xyn, xyf), xyn);
  const std::size_t n = c.kind.size();
  std::vector<double> xym(2 * n);
  for (std::size_t e = 0; e < n; ++e) {
    const auto a = static_cast<std::size_t>(c.elements[2 * e]), b = static_cast<std::size_t>(c.elements[2 * e + 1]);
    xym[2 * e] = (xyn[2 * a] + xyn[2 * b]) * 0.5;
    xym[2 * e + 1] = (xyn[2 * a + 1] + xyn[2 * b + 1]) * 0.5;
  }
  TreeParams tp;
  tp.maxl = p.maxl;
  tp.levmx = p.levmx;
  tp.blocks = keeps_leaf_blocks(p);
  const TreeNeeds nd = count_tree(xym, enclosing_square(xym), tp);
  // Tree counts are 64-bit; clamping before the cast keeps a huge count from wrapping to a
  // negative capacity.
  const auto fit = [](std::int64_t v) { return static_cast<int>(std::min<std::int64_t>(v, max_int32)); };
  if (cells) p.ncellmx = std::max(p.ncellmx, fit(nd.cells));
  if (leaves) p.nleafmx = std::max(p.nleafmx, fit(nd.leaves));
  if (reals) {
    // The program's default for the final nleafmx (the block's layout refuses a length beyond
    // the largest block by name).
    const std::int64_t per_leaf = std::int64_t{p.maxl} * p.maxl;
    // Dividing first avoids forming a product beyond max_units. With maxl 20 and nleafmx 1000,
    // per_leaf is 400 and the default 400000. This needs the nleafmx already raised above, and not
    // zero.
    const std::int64_t dflt = per_leaf > max_units / p.nleafmx ? max_units : per_leaf * p.nleafmx;
    p.nwksz = std::max({p.nwksz, nd.reals, dflt});
  }
}

// Each text passed in starts with its own punctuation, giving " Case: no elements" or " Case,
// element 3: ...". As it never returns, head_of can rely on every earlier check having held.
[[noreturn]] void refuse_case(const std::string& what) { throw Error(" Case" + what); }

// The checks of a Case built from arrays; returns its head.
CaseHead head_of(const Case& c) {
  // The length of elements fixes n, and the other arrays are measured against it. Lengths are
  // settled before the loop below indexes elements and kind.
  const std::size_t ne = c.elements.size();
  if (ne % 2 != 0) refuse_case(": elements holds " + std::to_string(ne) + " node numbers, not two per element");
  const std::size_t n = ne / 2;
  if (n == 0) refuse_case(": no elements");
  // Tested while still a size_t, since the casts to int further down would otherwise lose the
  // value.
  if (n > static_cast<std::size_t>(max_int32))
    refuse_case(": " + std::to_string(n) + " elements exceed 2147483647");
  const auto count = [&](const char* name, std::size_t have, std::size_t per) {
    if (have != per * n)
      refuse_case(std::string(": ") + name + " holds " + std::to_string(have) + " values for " + std::to_string(n) +
                  " elements (" + (per == 2 ? "two" : "one") + " per element)");
  };
  count("nodes", c.nodes.size(), 2);
  count("kind", c.kind.size(), 1);
  count("value", c.value.size(), 1);
  if (c.field.size() % 2 != 0) refuse_case(": field holds " + std::to_string(c.field.size()) + " values, not two per point");
  if (c.field.size() / 2 > static_cast<std::size_t>(max_int32))
    refuse_case(": " + std::to_string(c.field.size() / 2) + " field points exceed 2147483647");
  // One node per element makes n - 1 the highest 0-based node number: 4 elements allow 0 to 3.
  const int last = static_cast<int>(n) - 1;
  for (std::size_t e = 0; e < n; ++e) {
    const std::string where = ", element " + std::to_string(e) + ": ";
    for (std::size_t j = 0; j < 2; ++j) {
      const int node = c.elements[2 * e + j];
      if (node < 0 || node > last)
        refuse_case(where + "node number " + std::to_string(node) + " is outside 0.." + std::to_string(last));
    }
    if (c.kind[e] != potential_prescribed && c.kind[e] != flux_prescribed)
      refuse_case(where + "kind " + std::to_string(c.kind[e]) +
                  " is neither 1 (potential prescribed) nor 2 (flux prescribed)");
  }
  return {c.title, static_cast<int>(n), static_cast<int>(c.field.size() / 2)};
}

// The program's failures as the library's: the RunError's line (and its output.dat line to the
// caller's output stream), an allocation that failed, anything else as an internal error.
template <class F>
auto as_library(const Streams& streams, F&& f) -> decltype(f()) {
  // Handlers are tried in order, so the specific types must stand before std::exception. Error
  // derives from std::runtime_error and would otherwise be wrapped a second time as an internal
  // error.
  try {
    return f();
  } catch (const CallerError& e) {
    std::rethrow_exception(e.error);
  } catch (const Error&) {
    throw;
  } catch (const RunError& e) {
    if (!e.report().empty() && streams.output != nullptr) *streams.output << e.report() << '\n';
    throw Error(e.message(), e.hint(), e.status());
  } catch (const std::bad_alloc&) {
    throw Error(out_of_memory);
  } catch (const std::exception& e) {
    throw Error(std::string(" Internal error: ") + e.what());
  }
}

// An existing file of that name is emptied. The folder must already exist, as opening a stream
// does not create directories.
std::ofstream open_file(const std::filesystem::path& folder, const char* name) {
  std::ofstream f(folder / name, std::ios::out | std::ios::trunc);
  if (!f) throw Error(std::string(" Cannot create output file ") + name);
  return f;
}

}  // namespace

Result solve_run(const SolveRequest& q) {
  Result res;
  // These collect the report and the output text when the caller gives no stream; they are copied
  // into the result at each return.
  std::ostringstream console_text, output_text;
  const Streams& st = q.streams;
  Report rep(st.output != nullptr ? *st.output : output_text, st.console != nullptr ? *st.console : console_text);
  // Lives until solve_run is left, so the caller's thread count comes back on a return and on an
  // exception alike.
  const ThreadCount threads(q.settings.threads);

  // The order matters: fit_capacities raises values that apply_defaults has put in p, and the
  // lengths and the block layout are derived from the final capacities.
  RunParams p = run_params(q.settings, q.head);
  check_params(p);
  rep.both(p.title);
  apply_defaults(p);
  // Fitting needs the geometry in advance. With q.records the model is written only once the block
  // exists, so the capacities stay as set.
  if (q.settings.fit_capacities && q.records == nullptr) fit_capacities(q.c, q.settings, p);
  derive_lengths(p);

  BlockLayout lay = lay_out_block(p);
  rep.both(memory_line(lay.m));
  rep.both(FreeLine().str());

  // The table is moved out of lay here; only lay.m may still be used afterwards.
  Workspace block(std::move(lay.ia), lay.m);
  const WorkspaceView ws = block.view();
  store_scalars(p, ws);
  echo_params(ws, rep, p.prec);
  if (q.records != nullptr)
    (*q.records)(ws);
  else
    put_case(q.c, ws);
  const bool arrays = q.records == nullptr;
  const Frame frame = place_model(ws, st.xy, q.comm != nullptr && q.comm->size() > 1 ? q.comm : nullptr);

  if (q.stage == RunStage::complete) {
    // One history entry per iteration: a restart repeats its cycle's last line, not an iteration.
    int last = -1;
    // For calls with iterations 0, 1, 2, 2, 3 the second 2 is dropped: it adds no history entry
    // and does not reach the progress callback. Starting last at -1 lets iteration 0 through.
    const IterationHook hook = [&](int iter, double estimate) {
      if (iter <= last) return;
      last = iter;
      res.history.push_back(estimate);
      res.iterations = iter;
      if (!q.progress) return;
      bool go_on = false;
      try {
        go_on = q.progress(iter, estimate);
      } catch (...) {
        // Whatever the callback throws is wrapped, so one catch around solve_model handles both a
        // request to stop and a failure.
        throw Stop{std::current_exception()};
      }
      if (!go_on) throw Stop{};
    };
    const ResultFiles files{st.phi_boundary,         st.xy,          st.phi_domain,
                            st.output != nullptr, st.grad_domain, st.grad_boundary};
    ModelSolution ms;
    Gradients gradients;
    try {
      ms = solve_model(ws, rep, files, p.prec, frame, &hook, arrays ? &gradients : nullptr, q.comm);
    } catch (const Stop& s) {
      // Without an exception the stop is an ordinary result: it keeps the history and the text so
      // far, but has no solution arrays and no CPU time line.
      if (s.error) throw CallerError{s.error};
      res.status = status::stopped;
      if (st.console == nullptr) res.report = console_text.str();
      if (st.output == nullptr) res.output = output_text.str();
      return res;
    }
    // The offset refers to the text kept in res.output, so it is set only when that text is
    // collected here.
    if (st.output == nullptr) res.listing_at = ms.listing_at;
    res.iterations = ms.solver.ITER;
    // A nonfinite outcome is tested first and counts as failed even if istat is 0.
    res.status = ms.outcome.nonfinite ? status::failed
                 : ms.outcome.istat == 0 ? status::converged
                                         : status::not_converged;
    if (arrays) {
      const auto n = q.c.kind.size();
      const auto solution = ws.rhs().first(n);
      res.potential.resize(n);
      res.flux.resize(n);
      for (std::size_t e = 0; e < n; ++e) {
        // The solution holds whichever quantity was not prescribed. Kind 1 with value 5 and
        // solution -0.3 gives potential 5 and flux -0.3.
        const bool potential_given = q.c.kind[e] == potential_prescribed;
        res.potential[e] = potential_given ? q.c.value[e] : solution[e];
        res.flux[e] = potential_given ? solution[e] : q.c.value[e];
      }
      const auto phif = ws.phif().first(q.c.field.size() / 2);
      res.field.assign(phif.begin(), phif.end());
      res.grad_field = std::move(gradients.field);
      res.grad_boundary = std::move(gradients.boundary);
    }
  }

  const double cpu = static_cast<double>(std::clock() - q.t0) / CLOCKS_PER_SEC;
  rep.both(FreeLine().str());
  rep.both(FreeLine().text(" Total CPU time used =").real(cpu).text("(sec)").str());
  // Copied only after the last line has gone to the report, or the CPU time would be missing from
  // the text.
  if (st.console == nullptr) res.report = console_text.str();
  if (st.output == nullptr) res.output = output_text.str();
  return res;
}

Result solve(const Case& c, const Settings& s, const Progress& progress, const Streams& streams) {
  // Taken before the checks, so the reported CPU time includes them.
  const std::clock_t t0 = std::clock();
  return as_library(streams, [&] {
    // Runs inside as_library and before anything is indexed; put_case and fit_capacities rely on
    // the lengths and node ranges it has checked.
    const CaseHead head = head_of(c);
    return solve_run({c, head, s, progress, streams, t0, RunStage::complete});
  });
}

Case read_case(const std::filesystem::path& folder) {
  return as_library({}, [&] {
    FreeReader dat((folder / "input.dat").string(), "input.dat");
    const CaseHead head = read_case_head(dat);
    // The counts are checked before any record is read by them.
    check_counts(head);
    Case c;
    read_case_records(dat, head, c);
    return c;
  });
}

Settings read_settings(const std::filesystem::path& folder) {
  return as_library({}, [&] {
    FreeReader fmm((folder / "input.fmm").string(), "input.fmm");
    return read_settings(fmm);
  });
}

void write_results(const std::filesystem::path& folder, const Case& c, const Result& r) {
  const auto n = c.kind.size();
  const auto m = c.field.size() / 2;
  const bool stopped = r.status == status::stopped;
  // A stopped result needs no listing position, as no solution lines are inserted. Otherwise the
  // offset must lie within the text, because substr throws beyond its end.
  if (r.output.empty() || (!stopped && (r.listing_at < 0 || r.listing_at > static_cast<std::int64_t>(r.output.size()))))
    throw Error(" write_results: the result holds no text of output.dat (its solve wrote output.dat to a stream)");
  if (c.elements.size() != 2 * n || c.nodes.size() != 2 * n)
    throw Error(" write_results: the case's elements, nodes and kinds disagree in length");
  // The gradients are written when the result has them: both arrays or neither.
  const bool gradients = !r.grad_boundary.empty() || !r.grad_field.empty();
  if (!stopped && (r.potential.size() != n || r.flux.size() != n || r.field.size() != m ||
                   (gradients && (r.grad_boundary.size() != 2 * n || r.grad_field.size() != 2 * m))))
    throw Error(" write_results: the result's arrays do not match the case (" + std::to_string(n) + " elements, " +
                std::to_string(m) + " field points)");
  // All checks on the result come before this point, so a refused one leaves existing files in the
  // folder untouched.
  as_library({}, [&] {
    std::ofstream out = open_file(folder, "output.dat");
    std::ofstream phib = open_file(folder, "phi_boundary.plt");
    std::ofstream xy = open_file(folder, "xy.plt");
    std::ofstream phid = open_file(folder, "phi_domain.plt");
    // The solved value of every element, as the listing has it.
    const auto solved = [&](std::size_t e) {
      // The reverse of the split in solve_run: it picks the computed quantity, not the prescribed
      // one.
      return c.kind[e] == potential_prescribed ? r.flux[e] : r.potential[e];
    };
    const std::string_view text(r.output);
    // The solution lines go in at this offset. With 900 characters of text and listing_at 700, the
    // first 700 are written, then n lines, then the other 200. A stopped result writes its text
    // whole.
    const std::size_t at = stopped ? text.size() : static_cast<std::size_t>(r.listing_at);
    out << text.substr(0, at);
    if (!stopped) {
      write_lines({&out, &phib}, static_cast<std::int64_t>(n), [&](std::int64_t e, std::string& line) {
        append_solution_line(line, e, solved(static_cast<std::size_t>(e)));
      });
      out << text.substr(at);
    }
    // The case's coordinates were never shifted, so an empty frame goes with them.
    write_midpoints(c.nodes, c.elements, 0, Frame{}, xy);
    if (!stopped) write_field_lines(static_cast<int>(m), c.field, r.field, phid, Frame{});
    // Declared outside the block so that the closing loop can tell by is_open whether they were
    // written.
    std::ofstream gradd, gradb;
    if (!stopped && gradients) {
      gradd = open_file(folder, "grad_domain.plt");
      gradb = open_file(folder, "grad_boundary.plt");
      write_gradient_lines(static_cast<int>(m), c.field, r.grad_field, gradd, Frame{});
      write_boundary_gradient_lines(static_cast<int>(n), r.grad_boundary, gradb);
    }
    const std::pair<std::ofstream*, const char*> files[] = {
        {&out, "output.dat"},     {&phib, "phi_boundary.plt"},  {&xy, "xy.plt"},
        {&phid, "phi_domain.plt"}, {&gradd, "grad_domain.plt"}, {&gradb, "grad_boundary.plt"}};
    for (const auto& [f, name] : files) {
      if (!f->is_open()) continue;
      // Buffered text may fail only when it reaches the disk, so the stream is flushed before its
      // state is tested.
      f->flush();
      if (!*f) throw Error(std::string(" Error writing output file ") + name + " (disk full?)");
    }
  });
}

}  // namespace planebem
