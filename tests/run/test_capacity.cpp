// A tree that outgrows a capacity of input.fmm record 2: the run stops with the capacity's
// line, and the error stream names the values that hold the whole tree; with those values the
// same run completes and its tree is exactly that size.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run_case.hpp"

using namespace planebem::test;

namespace {

std::string annulus_dat() { return read_file(source_root() / "examples" / "annulus" / "input.dat"); }

std::string fmm(const std::string& record2) { return "5 8 12 12 1e-08\n" + record2 + "\n"; }

TEST(Capacity, ErrorNamesTheRecordTwoValuesThatHoldTheTree) {
  struct Row {
    const char* record2;
    const char* line;
  };
  const std::vector<Row> rows = {
      {"42 20 0 30 0", " ncellmx error"},
      {"42 0 10 30 0", " nleafmx error"},
      {"42 0 0 30 100", " nwksz error"},
  };
  std::string hint;
  for (const Row& r : rows) {
    const RunResult res = run_text(fmm(r.record2), annulus_dat(), r.record2);
    EXPECT_EQ(res.status, 1) << r.line;
    const std::vector<std::string> con = lines_of(res.console);
    ASSERT_FALSE(con.empty());
    EXPECT_EQ(con.back(), std::string(" ") + r.line);
    const std::vector<std::string> err = lines_of(read_file(res.dir / "stderr.txt"));
    ASSERT_EQ(err.size(), 1u) << r.line;
    EXPECT_EQ(err[0].rfind(" To hold this tree, input.fmm record 2 needs ncellmx >= ", 0), 0u) << err[0];
    // The needs are the tree's, whichever capacity ran out first.
    if (hint.empty()) hint = err[0];
    EXPECT_EQ(err[0], hint);
  }

  // "... needs ncellmx >= C, nleafmx >= L and nwksz >= W": exactly these values hold the tree.
  long long c = 0, l = 0, w = 0;
  ASSERT_EQ(std::sscanf(hint.c_str(), " To hold this tree, input.fmm record 2 needs ncellmx >= %lld, nleafmx >= %lld and nwksz >= %lld",
                        &c, &l, &w),
            3)
      << hint;
  const std::string exact = "42 " + std::to_string(c) + " " + std::to_string(l) + " 30 " + std::to_string(w);
  const RunResult ok = run_text(fmm(exact), annulus_dat(), "exact");
  EXPECT_EQ(ok.status, 0) << ok.console;
  EXPECT_NE(ok.console.find(" Number of leaves                   =" + std::string(12 - std::to_string(l).size(), ' ') +
                            std::to_string(l)),
            std::string::npos)
      << ok.console;
  EXPECT_NE(ok.console.find(" Number of cells                    =" + std::string(12 - std::to_string(c).size(), ' ') +
                            std::to_string(c)),
            std::string::npos)
      << ok.console;
  EXPECT_TRUE(read_file(ok.dir / "stderr.txt").empty());
  // One cell fewer is not enough.
  const std::string short_cells = "42 " + std::to_string(c - 1) + " " + std::to_string(l) + " 30 " + std::to_string(w);
  EXPECT_EQ(run_text(fmm(short_cells), annulus_dat(), "short").status, 1);
}

}  // namespace
