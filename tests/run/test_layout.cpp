// The block of a run with the hierarchical preconditioner holds no leaf blocks: the solve is the
// same, to the last bit, as one in a block that reserves them (as every run once did).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/reader.hpp"
#include "run/run.hpp"

using namespace planebem;

namespace {

const std::filesystem::path case_dir = std::filesystem::path(PLANEBEM_SOURCE_DIR) / "tests" / "run" / "cases" / "circle-640";

struct Solved {
  std::int64_t m = 0;
  std::string file, console, phib, xy, phid;
  BemOutcome outcome;
};

// The program's steps on the case with record 3 "1 1e-6"; `with_blocks` lays the block out as a
// run of the leaf-block preconditioner would.
Solved solve(bool with_blocks) {
  std::ostringstream fmm_in;
  fmm_in << std::ifstream(case_dir / "input.fmm").rdbuf() << "1 1e-6\n";
  FreeReader fmm(std::make_unique<std::istringstream>(fmm_in.str()), "input.fmm");
  FreeReader dat((case_dir / "input.dat").string(), "input.dat");
  const Settings settings = read_settings(fmm);
  const CaseHead head = read_case_head(dat);
  const RunParams p = prepared_params(settings, head);
  EXPECT_EQ(p.prec.iprec, 1);
  Settings leaf_blocks = settings;
  leaf_blocks.iprec = 0;
  const RunParams layout = with_blocks ? prepared_params(leaf_blocks, head) : p;
  BlockLayout lay = lay_out_block(layout);
  Solved s;
  s.m = lay.m;
  Workspace block(std::move(lay.ia), lay.m);
  store_scalars(layout, block.view());
  std::ostringstream file, console, phib, xy, phid;
  Report rep(file, console);
  s.outcome = FMM_BEM(block.view(), dat, rep, {&phib, &xy, &phid}, p.prec);
  s.file = file.str();
  s.console = console.str();
  s.phib = phib.str();
  s.xy = xy.str();
  s.phid = phid.str();
  return s;
}

}  // namespace

TEST(Layout, HierarchicalRunWithoutLeafBlocksGivesTheSameBytes) {
  const Solved with = solve(true);
  const Solved without = solve(false);
  ASSERT_EQ(with.outcome.istat, 0) << with.console;
  EXPECT_FALSE(with.outcome.nonfinite);
  EXPECT_NE(with.file.find(" Hierarchical factorization: levels   1,"), std::string::npos) << with.file;
  EXPECT_EQ(without.outcome.istat, 0);
  EXPECT_EQ(without.file, with.file);
  EXPECT_EQ(without.console, with.console);
  EXPECT_EQ(without.phib, with.phib);
  EXPECT_EQ(without.xy, with.xy);
  EXPECT_EQ(without.phid, with.phid);
  // The leaf blocks (900 reals for each of the 100 default leaves) and the 640 pivots are gone.
  EXPECT_EQ(with.m - without.m, units(8, 30 * 30 * 100) - units(8, 0) + units(4, 640 + 301) - units(4, 301));
}
