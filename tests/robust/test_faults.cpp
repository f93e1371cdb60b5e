// Faults of the machine rather than of the input: the block cannot be obtained, a result file
// cannot be created or written. Each ends the run with one console line naming what failed and
// exit status 1, and nothing after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bad_input_case.hpp"
#include "run_case.hpp"

using namespace planebem::test;
namespace fs = std::filesystem;

namespace {

fs::path case_dir(const std::string& tag, const CaseText& c) {
  const auto dir = fresh_dir(tag);
  std::ofstream(dir / "input.fmm", std::ios::binary) << c.fmm;
  std::ofstream(dir / "input.dat", std::ios::binary) << c.dat;
  return dir;
}

const char* const result_files[] = {"output.dat", "phi_boundary.plt", "xy.plt", "phi_domain.plt"};

}  // namespace

TEST(Faults, BlockThatCannotBeObtained) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  // 12 GB of leaf blocks asked for explicitly, under a 2 GB limit of address space.
  CaseText c = square16();
  c.fmm = set_value(c.fmm, 2, 5, "1500000000");
  // At the default number of threads: the program loads no BLAS, whose thread pool and work
  // buffers would claim address space of their own under the limit.
  const std::string limit = "ulimit -v 2000000 && ";
  const RunResult r = run_under(case_dir("oom", c), limit);
  EXPECT_EQ(r.status, 1) << r.console;
  const auto con = lines_of(r.console);
  const auto out = lines_of(r.file("output.dat"));
  ASSERT_EQ(out.size(), 3u) << r.file("output.dat");
  EXPECT_EQ(out[1], "  Memory size of the large block am  =     12000.0 Mb");
  EXPECT_EQ(out[2], "");
  ASSERT_EQ(con.size(), 4u) << r.console;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(con[i], out[i]);
  EXPECT_EQ(con[3].rfind(" Out of memory: the block am of ", 0), 0u) << con[3];
  EXPECT_NE(con[3].find(" bytes cannot be obtained"), std::string::npos) << con[3];
  for (const char* f : {"phi_boundary.plt", "xy.plt", "phi_domain.plt"}) EXPECT_EQ(r.file(f), "") << f;

  // The same limit leaves room for the case with its usual capacities.
  const RunResult ok = run_under(case_dir("oom-control", square16()), limit);
  EXPECT_EQ(ok.status, 0) << ok.console;
#endif
}

TEST(Faults, SizesBeyond32BitsAreAcceptedAndStopForMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#else
  // Record 2 values and models whose lengths pass 2^31: the size checks accept them, the memory
  // line shows the whole block, and the run stops with one line when the block cannot be had,
  // having written nothing else. The 10^8-element model stops before its first node is read.
  struct Case {
    const char* name;
    std::function<void(CaseText&)> edit;
    const char* memory;  // the memory line's size, "" for any
  };
  const auto nwksz = [](const char* v) { return [=](CaseText& c) { c.fmm = set_value(c.fmm, 2, 5, v); }; };
  const auto hundred_million = [](const char* record3) {
    return [=](CaseText& c) {
      c.dat = "Large model, header only\n100000000 0\nNodes\n";
      c.fmm = "30 15 20 20 1e-8\n42 0 0 30 0\n" + std::string(record3);
    };
  };
  const std::vector<Case> cases = {
      {"nwksz 2^31", nwksz("2147483648"), "     17179.9 Mb"},
      {"nwksz 3e9", nwksz("3000000000"), "     24000.0 Mb"},
      {"nwksz 4e11", nwksz("400000000000"), "   3200000.0 Mb"},
      {"1e8 elements, leaf blocks", hundred_million(""), ""},
      {"1e8 elements, iprec 1", hundred_million("1 1e-6\n"), ""},
  };
  for (const Case& k : cases) {
    CaseText c = square16();
    k.edit(c);
    const RunResult r = run_under(case_dir("big", c), "ulimit -v 2000000 && ");
    EXPECT_EQ(r.status, 1) << k.name << ": " << r.console;
    const auto con = lines_of(r.console);
    const auto out = lines_of(r.file("output.dat"));
    ASSERT_EQ(out.size(), 3u) << k.name << ": " << r.file("output.dat");
    ASSERT_EQ(con.size(), 4u) << k.name << ": " << r.console;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(con[i], out[i]) << k.name;
    EXPECT_EQ(out[1].rfind("  Memory size of the large block am  =", 0), 0u) << out[1];
    if (*k.memory != '\0') {
      EXPECT_EQ(out[1], std::string("  Memory size of the large block am  =") + k.memory);
    }
    // The bytes named are the block of the memory line.
    long long bytes = 0;
    ASSERT_EQ(std::sscanf(con[3].c_str(), " Out of memory: the block am of %lld bytes cannot be obtained", &bytes), 1)
        << con[3];
    double mb = 0;
    ASSERT_EQ(std::sscanf(out[1].c_str(), "  Memory size of the large block am  = %lf Mb", &mb), 1) << out[1];
    EXPECT_NEAR(static_cast<double>(bytes) / 1e6, mb, 0.05) << k.name;
    EXPECT_GT(bytes, 2147483648LL * 8) << k.name;
    for (const char* f : {"phi_boundary.plt", "xy.plt", "phi_domain.plt"}) EXPECT_EQ(r.file(f), "") << k.name << " " << f;
  }
#endif
}

TEST(Faults, ResultFileThatCannotBeCreated) {
  // A directory in the place of a result file cannot be opened for writing, whoever runs it.
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string name = result_files[k];
    const auto dir = case_dir("blocked-" + std::to_string(k), square16());
    fs::create_directory(dir / name);
    const RunResult r = run_in(dir);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.console, " Cannot create output file " + name + "\n");
    // The files are opened in order: those before it exist and are empty, none after it.
    for (std::size_t j = 0; j < 4; ++j) {
      if (j < k) {
        EXPECT_EQ(r.file(result_files[j]), "") << result_files[j];
      } else if (j > k) {
        EXPECT_FALSE(r.has(result_files[j])) << result_files[j];
      }
    }
  }
}

TEST(Faults, ReadOnlyDirectory) {
  const auto dir = case_dir("readonly", square16());
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const bool writable = static_cast<bool>(std::ofstream(dir / "probe"));
  if (writable) {
    fs::permissions(dir, fs::perms::owner_all);
    GTEST_SKIP() << "the directory stays writable for this user (root ignores permissions)";
  }
  const RunResult r = run_under(dir, "");
  fs::permissions(dir, fs::perms::owner_all);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.console, " Cannot create output file output.dat\n");
  EXPECT_FALSE(r.has("output.dat"));
}

TEST(Faults, InputThatCannotBeRead) {
  // A directory opens as a file but refuses every read: a read error, not the end of the file.
  for (const char* name : {"input.fmm", "input.dat"}) {
    const auto dir = case_dir(std::string("unreadable-") + name, square16());
    fs::remove(dir / name);
    fs::create_directory(dir / name);
    const RunResult r = run_in(dir);
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.console, std::string(" Error reading ") + name + ", line 1: the file cannot be read\n");
  }
}

TEST(Faults, ResultFileThatCannotBeWritten) {
  // /dev/full opens but refuses every write: the run must not end as if the files were complete.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const char* name : {"output.dat", "phi_domain.plt"}) {
    const auto dir = case_dir(std::string("full-") + name, square16());
    fs::create_symlink("/dev/full", dir / name);
    const RunResult r = run_in(dir);
    EXPECT_EQ(r.status, 1) << name;
    const auto con = lines_of(r.console);
    ASSERT_FALSE(con.empty());
    EXPECT_EQ(con.back(), std::string(" Error writing output file ") + name + " (disk full?)");
  }
}

namespace {

// The ends a run may have when one of its allocations fails: the memory lines, and nothing else.
bool memory_line(const std::string& line) {
  return line == " Not enough memory for this run (reduce the model or the capacities of input.fmm)" ||
         line == "  hier error, not enough memory for the factorization" ||
         (line.rfind(" Out of memory: the block am of ", 0) == 0 &&
          line.size() > 25 && line.compare(line.size() - 25, 25, " bytes cannot be obtained") == 0);
}

// A 2 x 1 ellipse of n elements, the potential on one half and the flux on the other, with the
// hierarchical factorization: from n = 700 it eliminates levels below its top block.
CaseText ellipse_case(int n) {
  CaseText c;
  c.fmm = "20 12 12 12 1e-8    maxl levmx nexp nloc tol\n42 0 0 30 0    maxia ncellmx nleafmx nkrylov nwksz\n"
          "1 1e-4    iprec peps\n";
  std::ostringstream d;
  d.precision(17);
  d << "Ellipse\n" << n << " 3\nNodes\n";
  for (int i = 0; i < n; ++i) {
    const double t = 2.0 * 3.14159265358979323846 * i / n;
    d << i + 1 << ' ' << 2.0 * std::cos(t) << ' ' << std::sin(t) << '\n';
  }
  d << "Elements\n";
  for (int e = 1; e <= n; ++e) d << e << ' ' << e << ' ' << e % n + 1 << (2 * e <= n ? " 1 0.5\n" : " 2 0.0\n");
  d << "Field points\n1 0 0\n2 0.5 0.2\n3 -0.3 0.1\n";
  c.dat = d.str();
  return c;
}

// How a run ended when allocation k failed (k past the last allocation: none failed).
struct Ending {
  long k;
  int status;
  std::string last, err;
};

// The case run once per allocation of `ks`, that allocation failing, at `threads` threads; four
// runs at a time, each in its own copy of the case. Idle threads sleep rather than spin: the runs
// are short, and spinning threads would take several times their work in processor time.
std::vector<Ending> fail_each(const CaseText& c, const std::string& tag, const std::vector<long>& ks, int threads) {
  const std::string preload = "OMP_NUM_THREADS=" + std::to_string(threads) + " OMP_WAIT_POLICY=passive LD_PRELOAD='" +
                              PLANEBEM_FAIL_NEW + "' PLANEBEM_FAIL_NEW_AT=";
  constexpr int nworker = 4;
  std::vector<fs::path> dirs;
  for (int w = 0; w < nworker; ++w) dirs.push_back(case_dir(tag + "-" + std::to_string(w), c));
  std::vector<Ending> out(ks.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < nworker; ++w)
    workers.emplace_back([&, w] {
      for (std::size_t i = next++; i < ks.size(); i = next++) {
        const RunResult r = run_under(dirs[static_cast<std::size_t>(w)], preload + std::to_string(ks[i]) + " ");
        const auto con = lines_of(r.console);
        out[i] = {ks[i], r.status, con.empty() ? "(no console line)" : con.back(),
                  read_file(dirs[static_cast<std::size_t>(w)].string() + ".stderr.txt")};
      }
    });
  for (auto& t : workers) t.join();
  return out;
}

// The number of allocations of a run of the case in which none fails, and its output.dat.
long count_allocations(const CaseText& c, const std::string& tag, int threads, std::string& report) {
  const auto dir = case_dir(tag, c);
  const RunResult r = run_under(dir, "OMP_NUM_THREADS=" + std::to_string(threads) + " LD_PRELOAD='" +
                                         PLANEBEM_FAIL_NEW + "' PLANEBEM_FAIL_NEW_AT=0 ");
  EXPECT_EQ(r.status, 0) << r.console;
  report = r.file("output.dat");
  const std::string tally = read_file(dir.string() + ".stderr.txt");
  long calls = 0;
  EXPECT_EQ(std::sscanf(tally.c_str(), "operator new calls: %ld", &calls), 1) << tally;
  return calls;
}

// Each run whose allocation failed ends with exit status 1, a memory line last on the console
// and nothing on the error stream (std::terminate would write there); a run past the last
// allocation succeeds.
void expect_memory_endings(const std::vector<Ending>& ends, long calls, const std::string& what) {
  for (const Ending& e : ends) {
    EXPECT_EQ(e.err, "") << what << ", allocation " << e.k;
    if (e.k > calls) {
      EXPECT_EQ(e.status, 0) << what << ": " << e.last;
      continue;
    }
    EXPECT_EQ(e.status, 1) << what << ", allocation " << e.k << ": " << e.last;
    EXPECT_TRUE(memory_line(e.last)) << what << ", allocation " << e.k << ": " << e.last;
  }
}

}  // namespace

TEST(Faults, EveryAllocationThatFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer must come first among the preloaded libraries";
#else
  // The program with one allocation failing, at three threads, with the hierarchical
  // factorization: each such run ends with exit status 1 and the one console line saying that
  // memory ran out (whichever routine, thread or parallel region the failure hits), never in
  // std::terminate nor with a line that blames something else.
  const int threads = 3;
  // The unit square, every allocation of the run (its factorization is the top block alone).
  CaseText sq = square16();
  sq.fmm += "1 1e-4    iprec peps\n";
  std::string report;
  const long calls = count_allocations(sq, "count", threads, report);
  ASSERT_GT(calls, 10);
  ASSERT_NE(report.find(" Hierarchical factorization: levels   0"), std::string::npos) << report;
  std::vector<long> ks;
  for (long k = 1; k <= calls + 1; ++k) ks.push_back(k);
  expect_memory_endings(fail_each(sq, "square", ks, threads), calls, "square");

  // An ellipse whose factorization eliminates levels, its cells in parallel: the allocations of
  // the whole run at a coarse stride, then those around the factorization (the runs that ended
  // with its line) at a fine one.
  const CaseText el = ellipse_case(700);
  const long ecalls = count_allocations(el, "ellipse-count", threads, report);
  const auto at = report.find(" Hierarchical factorization: levels");
  ASSERT_NE(at, std::string::npos) << report;
  int levels = 0;
  ASSERT_EQ(std::sscanf(report.c_str() + at, " Hierarchical factorization: levels %d", &levels), 1);
  ASSERT_GE(levels, 1) << report.substr(at, 120);
  const long coarse = 61, fine = 5;
  ks.clear();
  for (long k = 1; k <= ecalls; k += coarse) ks.push_back(k);
  ks.push_back(ecalls + 1);
  const std::vector<Ending> first = fail_each(el, "ellipse", ks, threads);
  expect_memory_endings(first, ecalls, "ellipse");
  long lo = ecalls, hi = 0;
  for (const Ending& e : first)
    if (e.last == "  hier error, not enough memory for the factorization") {
      lo = std::min(lo, e.k);
      hi = std::max(hi, e.k);
    }
  ASSERT_LE(lo, hi) << "no failed allocation fell inside the factorization";
  ks.clear();
  for (long k = std::max(1L, lo - coarse + 1); k < std::min(ecalls, hi + coarse); k += fine) ks.push_back(k);
  std::printf("[ info ] square: %ld allocations; ellipse: %ld allocations, %zu failed at a stride of %ld, the "
              "factorization's line from %ld to %ld, %zu failed around it\n",
              calls, ecalls, first.size() - 1, coarse, lo, hi, ks.size());
  expect_memory_endings(fail_each(el, "ellipse-fine", ks, threads), ecalls, "ellipse, factorization");
#endif
}
