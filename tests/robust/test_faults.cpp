// Faults of the machine rather than of the input: the block cannot be obtained, a result file
// cannot be created or written. Each ends the run with one console line naming what failed and
// exit status 1, and nothing after it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

TEST(Faults, EveryAllocationThatFails) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer must come first among the preloaded libraries";
#else
  // The program on the unit square with one allocation failing, for every allocation the run
  // makes: each such run ends with exit status 1 and one console line saying why (whichever
  // routine the failure hits), never in std::terminate.
  const std::string preload = std::string("OMP_NUM_THREADS=1 LD_PRELOAD='") + PLANEBEM_FAIL_NEW + "' ";
  const auto dir = case_dir("count", square16());
  const RunResult counted = run_under(dir, preload + "PLANEBEM_FAIL_NEW_AT=0 ");
  ASSERT_EQ(counted.status, 0) << counted.console;
  const std::string tally = read_file(dir.string() + ".stderr.txt");
  long calls = 0;
  ASSERT_EQ(std::sscanf(tally.c_str(), "operator new calls: %ld", &calls), 1) << tally;
  ASSERT_GT(calls, 10);
  const char* const endings[] = {" Not enough memory for this run", " Out of memory: the block am",
                                 " Error reading input.", " Error writing output file", " Internal error: "};
  for (long k = 1; k <= calls + 1; ++k) {
    const RunResult r = run_under(dir, preload + "PLANEBEM_FAIL_NEW_AT=" + std::to_string(k) + " ");
    const std::string err = read_file(dir.string() + ".stderr.txt");
    EXPECT_EQ(err, "") << "allocation " << k;
    if (k > calls) {
      EXPECT_EQ(r.status, 0) << r.console;
      continue;
    }
    EXPECT_EQ(r.status, 1) << "allocation " << k << ": " << r.console;
    const auto con = lines_of(r.console);
    ASSERT_FALSE(con.empty()) << "allocation " << k;
    bool known = false;
    for (const char* e : endings) known = known || con.back().rfind(e, 0) == 0;
    EXPECT_TRUE(known) << "allocation " << k << ": " << con.back();
  }
#endif
}
