// The real program on the shipped unit-square case: every line of every file, the console
// stream, thread-count independence, refusals and the command line.
#include <gtest/gtest.h>

#include <regex>

#include "run_case.hpp"

using namespace planebem::test;

namespace {

// A function instead of a stored path, so source_root() is called when a test runs and not while
// the program's globals are being set up.
const auto square_dir = [] { return source_root() / "examples" / "square"; };

}  // namespace

// The index i walks through output.dat, and each check that is done with a line moves it on. The
// checks therefore have to stay in the order of the file, and the final comparison of i with the
// size shows that no line is left over.
TEST(Program, OutputFilesLineByLine) {
  const RunResult r = run_case(square_dir(), "square");
  ASSERT_EQ(r.status, 0) << r.console;
  const auto out = lines_of(r.file("output.dat"));
  const int nelem = 40, nfield = 9;
  // Guards the fixed reads that follow, which reach index 15 before the first loop that tests i
  // against the size.
  ASSERT_GT(out.size(), 20u);
  std::size_t i = 0;
  // The title line is checked twice, first for its fixed width of 80 columns and then for its
  // text, so i moves on only in the second check.
  EXPECT_EQ(out[i].size(), 80u);
  EXPECT_EQ(out[i++].rfind("Unit square, u = x", 0), 0u);
  EXPECT_TRUE(std::regex_match(out[i++], std::regex("  Memory size of the large block am  = {8,}[0-9]+\\.[0-9] Mb")));
  EXPECT_EQ(out[i++], "");
  EXPECT_EQ(out[i++], "  Total number of elements           =          40");
  EXPECT_EQ(out[i++], "  Max. number of elements in a leaf  =           4");
  EXPECT_EQ(out[i++], "  Max. number of tree levels         =           4");
  EXPECT_EQ(out[i++], "  Number of terms used in expansions =          20");
  EXPECT_EQ(out[i++], "  Tolerance for convergence          =   0.100D-07");
  EXPECT_EQ(out[i++], "");
  EXPECT_TRUE(std::regex_match(out[i++], std::regex("  Number of tree levels              = {11}[0-9]")));
  EXPECT_TRUE(std::regex_match(out[i++], std::regex("  Number of leaves                   = {8,11}[0-9]+")));
  EXPECT_TRUE(std::regex_match(out[i++], std::regex("  Number of cells                    = {8,11}[0-9]+")));
  EXPECT_EQ(out[i++], "");
  EXPECT_EQ(out[i++], " Generalized Minimum Residual( 30 30) for N, ITOL =    40    0");
  EXPECT_EQ(out[i++], " ITER   Natural Err Est   Error Estimate");
  EXPECT_EQ(out[i++], "    0    0.1000000D+01    0.1000000D+01");
  const std::regex iter_line(" {1,4}[0-9]+ {4}-?0\\.[0-9]{7}D[-+][0-9]{2} {4}-?0\\.[0-9]{7}D[-+][0-9]{2}");
  // Iteration 0 was consumed above, so a value above 0 means that the solver reported at least one
  // real step. The number of steps is left open; the loop ends at the first line of another shape.
  int last_iter = 0;
  while (i < out.size() && std::regex_match(out[i], iter_line)) last_iter = std::stoi(out[i++]);
  EXPECT_GT(last_iter, 0);
  EXPECT_EQ(out[i++], "  Error indicator from GMRES:           0");
  EXPECT_EQ(out[i++], "  Fast multipole BEM Solution:");
  const auto phib = lines_of(r.file("phi_boundary.plt"));
  ASSERT_EQ(phib.size(), static_cast<std::size_t>(nelem));
  for (int e = 1; e <= nelem; ++e, ++i) {
    ASSERT_LT(i, out.size());
    EXPECT_EQ(out[i], phib[e - 1]);
    EXPECT_EQ(std::stoi(out[i]), e);
    // One leading blank, the element number in 12 columns and the value in 24 make 37 characters.
    EXPECT_EQ(out[i].size(), 1u + 12 + 24);
  }
  EXPECT_EQ(out[i++], "");
  ASSERT_LT(i, out.size());
  EXPECT_TRUE(std::regex_match(out[i++], std::regex("  Total CPU time used = +[-0-9.E+]+ *\\(sec\\)")));
  EXPECT_EQ(i, out.size());

  const auto xy = lines_of(r.file("xy.plt"));
  ASSERT_EQ(xy.size(), static_cast<std::size_t>(nelem));
  EXPECT_EQ(xy[0].size(), 1u + 24 + 24);
  const auto phid = lines_of(r.file("phi_domain.plt"));
  ASSERT_EQ(phid.size(), static_cast<std::size_t>(nfield));
  // Both forms fill 18 columns: four blanks and 14 characters for a positive number, or three
  // blanks, the minus sign and the same 14.
  const std::regex e18(" {3,4}-?0\\.[0-9]{8}E[-+][0-9]{2}");
  for (const auto& l : phid) {
    EXPECT_EQ(l.size(), 37u) << l;
    EXPECT_TRUE(std::regex_match(l.substr(1, 18), e18)) << l;
    EXPECT_TRUE(std::regex_match(l.substr(19, 18), e18)) << l;
  }
}

TEST(Program, ConsoleDiffersOnlyWhereTheDesignSays) {
  const RunResult r = run_case(square_dir(), "console");
  ASSERT_EQ(r.status, 0) << r.console;
  const auto out = lines_of(r.file("output.dat"));
  const auto con = lines_of(r.console);
  // The console has the announcement before the GMRES header and no solution listing.
  std::vector<std::string> want;
  // Builds the expected console from output.dat. At the GMRES header the announcement is added
  // first and the header itself still follows.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == " Generalized Minimum Residual( 30 30) for N, ITOL =    40    0")
      want.push_back(" Call Equation Solver GMRES ...");
    if (out[i] == "  Fast multipole BEM Solution:") {
      // Together with the loop's own increment this passes over 41 lines, the heading and one line
      // for each of the 40 elements.
      i += 40;
      continue;
    }
    want.push_back(out[i]);
  }
  // Has to stop the test on a mismatch, because the loop below indexes both lists by the same i.
  ASSERT_EQ(con.size(), want.size()) << r.console;
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The time is not compared, but the line must be present, since it counts in the sizes above.
    if (want[i].rfind("  Total CPU time used", 0) == 0) continue;
    EXPECT_EQ(con[i], want[i]) << "console line " << i + 1;
  }
}

TEST(Program, ThreadCountDoesNotChangeTheResults) {
  // The runs differ in their thread count and have separate tags. Their files are compared as
  // whole strings, so a change in the last printed digit fails; the CPU time line is taken out
  // first because it varies from run to run.
  const RunResult one = run_case(square_dir(), "t1", 1);
  const RunResult many = run_case(square_dir(), "t4", 4);
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(many.status, 0);
  EXPECT_EQ(without_cpu_line(one.file("output.dat")), without_cpu_line(many.file("output.dat")));
  for (const char* f : {"phi_boundary.plt", "xy.plt", "phi_domain.plt"}) EXPECT_EQ(one.file(f), many.file(f)) << f;
}

// The three calls share one directory, so an output.dat left by an early one would also show up in
// the last check. The complaint about the argument is looked for in stderr.txt, not in the console
// text.
TEST(Program, CommandLine) {
  const auto dir = fresh_dir("cli");
  RunResult r = run_in(dir, 0, "--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.console.find("Usage: planebem"), std::string::npos);
  EXPECT_FALSE(r.has("output.dat"));
  r = run_in(dir, 0, "--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.console.rfind("planebem ", 0), 0u);
  r = run_in(dir, 0, "input.dat");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(read_file(dir / "stderr.txt").find("unexpected argument 'input.dat'"), std::string::npos);
  EXPECT_FALSE(r.has("output.dat"));
}

TEST(Program, MaxiaTooSmallStopsBeforeTheMemoryLine) {
  const std::string dat = read_file(square_dir() / "input.dat");
  // 41 is one less than the 42 entries that the other inputs here give for maxia.
  const RunResult r = run_text("4 4 20 20 1e-8\n41 0 0 30 0\n", dat, "maxia");
  EXPECT_EQ(r.status, 1);
  const auto out = lines_of(r.file("output.dat"));
  // Only the title has reached output.dat; the refusal itself goes to the console, after the same
  // title line. The number fills 12 columns and the text follows with no blank between them.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].size(), 80u);
  const auto con = lines_of(r.console);
  ASSERT_EQ(con.size(), 2u);
  EXPECT_EQ(con[0], out[0]);
  EXPECT_EQ(con[1], " !Specified # of variables maxia          41is too small");
}

TEST(Program, MissingInputNamesTheFile) {
  const auto dir = fresh_dir("missing");
  RunResult r = run_in(dir);
  EXPECT_EQ(r.status, 1);
  // With both files absent the message names input.fmm, which shows that it is opened first. The
  // whole console is compared, so nothing may be printed before the refusal.
  EXPECT_EQ(r.console, " Cannot open input file input.fmm\n");
  // The temporary stream is destroyed at the end of this statement, which closes the file, so its
  // content is complete when the next run reads it.
  std::ofstream(dir / "input.fmm") << "4 4 20 20 1e-8\n42 0 0 30 0\n";
  r = run_in(dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.console, " Cannot open input file input.dat\n");
}
