// Faults of the machine rather than of the input: the block cannot be obtained, a result file
// cannot be created or written. Each ends the run with one console line naming what failed and
// exit status 1, and nothing after it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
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
