// The library's API against the program and against known solutions: the same files and report
// as a run of the program, a harmonic solution from arrays, one Error per refused input, solves
// side by side on two threads, the progress callback and its stop.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "planebem/planebem.hpp"
#include "run_case.hpp"

namespace planebem {
namespace {

using test::fresh_dir;
using test::read_file;
using test::run_in;
using test::source_root;
using test::without_cpu_line;

// v on a grid of 2^-30: a shift by a small integer moves it exactly.
double snap(double v) { return std::ldexp(std::nearbyint(std::ldexp(v, 30)), -30); }

// A circle of n elements, radius r, centred at (cx, cy), counter-clockwise, with u = x - cx
// prescribed on the upper half (potential) and its flux x/r on the lower half, and field points
// on a smaller circle. Every node and point is the centre plus an offset on the grid of snap.
Case circle(int n, double r, double cx = 0.0, double cy = 0.0) {
  Case c;
  c.title = "circle, u = x";
  for (int k = 0; k < n; ++k) {
    const double t = 2 * std::numbers::pi * k / n;
    c.nodes.push_back(cx + snap(r * std::cos(t)));
    c.nodes.push_back(cy + snap(r * std::sin(t)));
  }
  for (int e = 0; e < n; ++e) {
    c.elements.push_back(e);
    c.elements.push_back((e + 1) % n);
    const double tm = 2 * std::numbers::pi * (e + 0.5) / n;
    const bool upper = std::sin(tm) >= 0;
    c.kind.push_back(upper ? potential_prescribed : flux_prescribed);
    c.value.push_back(upper ? r * std::cos(tm) : std::cos(tm));
  }
  for (int j = 0; j < 12; ++j) {
    const double t = 2 * std::numbers::pi * j / 12;
    c.field.push_back(cx + snap(0.6 * r * std::cos(t)));
    c.field.push_back(cy + snap(0.6 * r * std::sin(t)));
  }
  return c;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(Api, HarmonicSolutionFromArrays) {
  const Case c = circle(400, 0.5);
  const Result r = solve(c, Settings{});
  ASSERT_EQ(r.status, status::converged) << r.report;
  ASSERT_EQ(r.potential.size(), 400u);
  ASSERT_EQ(r.flux.size(), 400u);
  ASSERT_EQ(r.field.size(), 12u);
  double worst_u = 0, worst_q = 0, worst_f = 0;
  for (int e = 0; e < 400; ++e) {
    const double tm = 2 * std::numbers::pi * (e + 0.5) / 400;
    worst_u = std::max(worst_u, std::fabs(r.potential[e] - 0.5 * std::cos(tm)));
    worst_q = std::max(worst_q, std::fabs(r.flux[e] - std::cos(tm)));
    // The prescribed half comes back as given.
    if (c.kind[e] == potential_prescribed) EXPECT_EQ(r.potential[e], c.value[e]);
    else EXPECT_EQ(r.flux[e], c.value[e]);
  }
  for (int j = 0; j < 12; ++j) worst_f = std::max(worst_f, std::fabs(r.field[j] - c.field[2 * j]));
  std::printf("largest errors: potential %.2e, flux %.2e, field %.2e\n", worst_u, worst_q, worst_f);
  EXPECT_LT(worst_u, 5e-5);
  EXPECT_LT(worst_q, 1e-3);
  EXPECT_LT(worst_f, 2e-5);
  ASSERT_EQ(r.history.size(), static_cast<std::size_t>(r.iterations) + 1);
  EXPECT_EQ(r.history.front(), 1.0);
  EXPECT_LE(r.history.back(), Settings{}.tol);
  EXPECT_NE(r.report.find(" Error indicator from GMRES:           0"), std::string::npos);
}

TEST(Api, ShiftedModelGivesTheSameBits) {
  // A shift by a multiple of the frame's grid is the same model in the solve's frame.
  const Result a = solve(circle(300, 0.5), Settings{});
  const Result b = solve(circle(300, 0.5, 64.0, -32.0), Settings{});
  EXPECT_EQ(a.potential.size(), b.potential.size());
  // u = x - cx is prescribed relative to the centre: the same values, the same solution.
  EXPECT_TRUE(same_bits(a.potential, b.potential));
  EXPECT_TRUE(same_bits(a.flux, b.flux));
  EXPECT_TRUE(same_bits(a.field, b.field));
}

// A shipped case, optionally with other input.fmm text, solved by the program in one folder and
// through read_case, read_settings, solve and write_results in another.
struct FileCase {
  const char* name;
  const char* example;
  const char* fmm;  // nullptr: the example's
  std::function<void(std::string&)> edit_dat;
  int status;
};

TEST(Api, SameFilesAndReportAsTheProgram) {
  const auto field_on_boundary = [](std::string& dat) {
    // The first field point of the square moved onto its lower side.
    const auto at = dat.find("\n1 ", dat.rfind("field"));
    dat.replace(at + 1, dat.find('\n', at + 1) - at - 1, "1 0.5 0.0");
  };
  const FileCase cases[] = {
      {"square", "square", nullptr, nullptr, 0},
      {"annulus", "annulus", nullptr, nullptr, 0},
      {"circle-hier", "circle", "30 6 20 20 1e-8\n42 0 0 30 0\n1 0\n", nullptr, 0},
      {"not-converged", "circle", "30 6 20 20 1e-15\n42 0 0 2 0\n", nullptr, 2},
      {"field-on-boundary", "square", nullptr, field_on_boundary, 1},
      // With the gradients (record 3's igrad 1), both preconditioners; a field point on the
      // boundary gives its line for the potential and none for the gradient.
      {"square-gradients", "square", "4 4 20 20 1e-8\n42 0 0 30 0\n0 0 1\n", nullptr, 0},
      {"annulus-hier-gradients", "annulus", "30 6 20 20 1e-8\n42 0 0 30 0\n1 0 1    iprec peps igrad\n", nullptr, 0},
      {"gradients-on-boundary", "square", "4 4 20 20 1e-8\n42 0 0 30 0\n0 0 1\n", field_on_boundary, 1},
  };
  for (const FileCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    const auto prog = fresh_dir(std::string(fc.name) + "-program");
    const auto lib = fresh_dir(std::string(fc.name) + "-library");
    const auto ex = source_root() / "examples" / fc.example;
    std::string dat = read_file(ex / "input.dat");
    if (fc.edit_dat) fc.edit_dat(dat);
    const std::string fmm = fc.fmm ? fc.fmm : read_file(ex / "input.fmm");
    for (const auto& d : {prog, lib}) {
      std::ofstream(d / "input.dat", std::ios::binary) << dat;
      std::ofstream(d / "input.fmm", std::ios::binary) << fmm;
    }
    const test::RunResult run = run_in(prog, 2);
    const Case c = read_case(lib);
    const Settings s = read_settings(lib);
    const Result r = solve(c, s);
    write_results(lib, c, r);
    EXPECT_EQ(r.status, fc.status);
    EXPECT_EQ(run.status, fc.status);
    EXPECT_EQ(without_cpu_line(r.report), without_cpu_line(run.console));
    EXPECT_EQ(without_cpu_line(read_file(lib / "output.dat")), without_cpu_line(read_file(prog / "output.dat")));
    for (const char* f : {"phi_boundary.plt", "xy.plt", "phi_domain.plt"})
      EXPECT_EQ(read_file(lib / f), read_file(prog / f)) << f;
    EXPECT_FALSE(read_file(lib / "phi_boundary.plt").empty());
    // The gradients: in the result and in both folders with igrad 1, nowhere without it.
    const bool gradients = s.igrad == 1;
    EXPECT_EQ(r.grad_field.size(), gradients ? c.field.size() : 0u);
    EXPECT_EQ(r.grad_boundary.size(), gradients ? c.elements.size() : 0u);
    for (const char* f : {"grad_domain.plt", "grad_boundary.plt"}) {
      EXPECT_EQ(std::filesystem::exists(prog / f), gradients) << f;
      EXPECT_EQ(std::filesystem::exists(lib / f), gradients) << f;
      if (gradients) {
        EXPECT_FALSE(read_file(prog / f).empty()) << f;
        EXPECT_EQ(read_file(lib / f), read_file(prog / f)) << f;
      }
    }
  }
}

TEST(Api, ReadErrorsAreTheProgramsLines) {
  const auto ex = source_root() / "examples" / "square";
  const std::string dat = read_file(ex / "input.dat");
  const std::string fmm = read_file(ex / "input.fmm");
  struct Bad {
    const char* name;
    std::string fmm, dat;
  };
  std::string bad_node = dat;
  bad_node.replace(bad_node.find("\n5 5 6 "), 7, "\n5 5 99 ");
  const Bad bads[] = {
      {"bad-node", fmm, bad_node},
      {"short", fmm, dat.substr(0, dat.find("\n28 "))},
      {"iprec", "4 4 20 20 1e-8\n42 0 0 30 0\n2 0\n", dat},
      {"peps", "4 4 20 20 1e-8\n42 0 0 30 0\n1 0.5\n", dat},
      {"igrad", "4 4 20 20 1e-8\n42 0 0 30 0\n0 0 2\n", dat},
      {"nelem", fmm, "title\n0 9\n"},
  };
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    const auto dir = fresh_dir(b.name);
    std::ofstream(dir / "input.dat", std::ios::binary) << b.dat;
    std::ofstream(dir / "input.fmm", std::ios::binary) << b.fmm;
    const std::string line = error_of([&] { solve(read_case(dir), read_settings(dir)); });
    const test::RunResult run = run_in(dir);
    EXPECT_EQ(run.status, 1);
    ASSERT_FALSE(run.console.empty());
    EXPECT_EQ(line + "\n", run.console.substr(run.console.rfind('\n', run.console.size() - 2) + 1));
  }
  const auto empty = fresh_dir("empty");
  EXPECT_EQ(error_of([&] { read_case(empty); }), " Cannot open input file input.dat");
  EXPECT_EQ(error_of([&] { read_settings(empty); }), " Cannot open input file input.fmm");
}

TEST(Api, RefusedCasesAndSettings) {
  const Case good = circle(40, 0.5);
  struct Bad {
    std::function<void(Case&, Settings&)> edit;
    const char* line;
  };
  const Bad bads[] = {
      {[](Case& c, Settings&) { c.elements.pop_back(); }, " Case: elements holds 79 node numbers, not two per element"},
      {[](Case& c, Settings&) { c.nodes.resize(78); }, " Case: nodes holds 78 values for 40 elements (two per element)"},
      {[](Case& c, Settings&) { c.kind.pop_back(); }, " Case: kind holds 39 values for 40 elements (one per element)"},
      {[](Case& c, Settings&) { c.value.push_back(0); }, " Case: value holds 41 values for 40 elements (one per element)"},
      {[](Case& c, Settings&) { c.field.pop_back(); }, " Case: field holds 23 values, not two per point"},
      {[](Case& c, Settings&) { c.elements[7] = 40; }, " Case, element 3: node number 40 is outside 0..39"},
      {[](Case& c, Settings&) { c.elements[0] = -1; }, " Case, element 0: node number -1 is outside 0..39"},
      {[](Case& c, Settings&) { c.kind[5] = 0; },
       " Case, element 5: kind 0 is neither 1 (potential prescribed) nor 2 (flux prescribed)"},
      {[](Case& c, Settings&) { c = Case{}; }, " Case: no elements"},
      {[](Case&, Settings& s) { s.maxl = 0; }, " input.fmm, record 1: maxl = 0 must be at least 1 (elements per leaf)"},
      {[](Case&, Settings& s) { s.iprec = 3; },
       " input.fmm, record 3: iprec = 3 must be 0 (leaf blocks) or 1 (hierarchical factorization)"},
      {[](Case&, Settings& s) { s.igrad = -1; },
       " input.fmm, record 3: igrad = -1 must be 0 (no gradients) or 1 (grad_domain.plt and grad_boundary.plt)"},
      {[](Case&, Settings& s) { s.maxia = 41; }, " !Specified # of variables maxia          41is too small"},
  };
  for (const Bad& b : bads) {
    Case c = good;
    Settings s;
    b.edit(c, s);
    EXPECT_EQ(error_of([&] { solve(c, s); }), b.line);
  }
  // A capacity that does not hold the tree names what would.
  Settings small;
  small.ncellmx = 2;
  try {
    solve(good, small);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_NE(e.hint().find("ncellmx >= "), std::string::npos) << e.hint();
  }
}

TEST(Api, TwoSolvesAtOnceGiveTheBitsOfSeparateRuns) {
  const Case a = circle(3000, 0.5);
  const Case b = circle(2000, 1.5, 0.25, 0.0);
  Settings sa, sb;
  sa.threads = 1;
  sb.threads = 3;
  sb.iprec = 1;
  // Each solve sets its thread count for its own thread and puts the caller's back.
  const int before = omp_get_max_threads();
  const Result ra = solve(a, sa), rb = solve(b, sb);
  EXPECT_EQ(omp_get_max_threads(), before);
  Result pa, pb;
  std::thread ta([&] { pa = solve(a, sa); });
  std::thread tb([&] { pb = solve(b, sb); });
  ta.join();
  tb.join();
  EXPECT_EQ(omp_get_max_threads(), before);
  for (const auto& [one, two] : {std::pair{&ra, &pa}, std::pair{&rb, &pb}}) {
    EXPECT_EQ(one->status, status::converged);
    EXPECT_TRUE(same_bits(one->potential, two->potential));
    EXPECT_TRUE(same_bits(one->flux, two->flux));
    EXPECT_TRUE(same_bits(one->field, two->field));
    EXPECT_TRUE(same_bits(one->history, two->history));
    EXPECT_EQ(without_cpu_line(one->report), without_cpu_line(two->report));
  }
  // And the thread count changes no bit.
  sa.threads = 4;
  EXPECT_TRUE(same_bits(solve(a, sa).flux, ra.flux));
}

TEST(Api, ProgressSeesEveryIterationAndCanStop) {
  const Case c = circle(400, 0.5);
  std::vector<std::pair<int, double>> seen;
  const Result all = solve(c, Settings{}, [&](int i, double e) {
    seen.emplace_back(i, e);
    return true;
  });
  ASSERT_EQ(seen.size(), all.history.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, static_cast<int>(i));
    EXPECT_EQ(seen[i].second, all.history[i]);
  }
  ASSERT_GT(all.iterations, 3);

  const Result stopped = solve(c, Settings{}, [](int i, double) { return i < 2; });
  EXPECT_EQ(stopped.status, status::stopped);
  EXPECT_EQ(stopped.history.size(), 3u);
  EXPECT_EQ(stopped.iterations, 2);
  EXPECT_TRUE(stopped.potential.empty() && stopped.flux.empty() && stopped.field.empty());
  // The report so far ends with the iteration line that stopped it.
  const auto lines = test::lines_of(stopped.report);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().substr(0, 5), "    2");
  EXPECT_EQ(stopped.listing_at, -1);
  const auto dir = fresh_dir("stopped");
  write_results(dir, c, stopped);
  EXPECT_EQ(read_file(dir / "output.dat"), stopped.output);
  EXPECT_TRUE(read_file(dir / "phi_boundary.plt").empty());
  EXPECT_EQ(test::lines_of(read_file(dir / "xy.plt")).size(), 400u);

  // The callback's own exception comes out of the solve unchanged.
  struct Mine {};
  EXPECT_THROW(solve(c, Settings{}, [](int i, double) -> bool {
                 if (i == 1) throw Mine{};
                 return true;
               }),
               Mine);
}

TEST(Api, StreamsTakeTheTextAsItHappens) {
  const Case c = circle(200, 0.5);
  Settings s;
  s.igrad = 1;
  const Result plain = solve(c, s);
  std::ostringstream console, output, phib, xy, phid, gradd, gradb;
  const Result streamed = solve(c, s, {}, {&console, &output, &phib, &xy, &phid, &gradd, &gradb});
  EXPECT_TRUE(streamed.report.empty());
  EXPECT_TRUE(streamed.output.empty());
  EXPECT_EQ(without_cpu_line(console.str()), without_cpu_line(plain.report));
  EXPECT_TRUE(same_bits(streamed.flux, plain.flux));
  const auto dir = fresh_dir("streams");
  write_results(dir, c, plain);
  EXPECT_EQ(without_cpu_line(output.str()), without_cpu_line(read_file(dir / "output.dat")));
  EXPECT_EQ(phib.str(), read_file(dir / "phi_boundary.plt"));
  EXPECT_EQ(xy.str(), read_file(dir / "xy.plt"));
  EXPECT_EQ(phid.str(), read_file(dir / "phi_domain.plt"));
  EXPECT_EQ(gradd.str(), read_file(dir / "grad_domain.plt"));
  EXPECT_EQ(gradb.str(), read_file(dir / "grad_boundary.plt"));
  EXPECT_TRUE(same_bits(streamed.grad_field, plain.grad_field));
  EXPECT_TRUE(same_bits(streamed.grad_boundary, plain.grad_boundary));
  Result cut = plain;
  cut.grad_boundary.resize(2);
  EXPECT_NE(error_of([&] { write_results(dir, c, cut); }).find("arrays do not match the case"), std::string::npos);
  // A result whose output.dat went to a stream cannot be written again.
  EXPECT_NE(error_of([&] { write_results(dir, c, streamed); }).find("holds no text of output.dat"), std::string::npos);
}

}  // namespace
}  // namespace planebem
