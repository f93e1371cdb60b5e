// The whole program just outside the degenerate scale's margin, and inside it with a flux
// prescribed on part of the outer boundary: the files are the bytes the program wrote before it
// handled the degenerate scale.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "fmm/near.hpp"
#include "run_case.hpp"

namespace planebem {
namespace {

using test::without_cpu_line;

// The last number of a line.
double last_value(const std::string& line) {
  std::istringstream in(line);
  double v = 0;
  for (double a; in >> a;) v = a;
  return v;
}

#ifndef PLANEBEM_REFERENCE_BUILD
#define PLANEBEM_REFERENCE_BUILD 0
#endif

// tests/fmm/cases/degenerate-outside, written by planebem-mesh shapes ellipse: u = e^x cos y on
// ellipses of semi-axes 1.6 c and 0.4 c at capacity c = 0.88 (800 elements, hierarchical) and
// 1.12 (400, leaf blocks), the potential prescribed all round, and at c = 1 with the flux
// prescribed on the lower half (400, leaf blocks); with the files the program wrote before it
// handled the degenerate scale (commit 221ff88: a Release build by GCC 12 on a processor with
// four lanes; the memory line of the hierarchical case as it is since that preconditioner no
// longer reserves the leaf blocks). Outside the margin the runs write those bytes. A build of another kind, or a
// processor with other lanes, differs in the last bits of its arithmetic, and its iterations
// stop elsewhere within the tolerance: there the values are compared, to within 1e-9 of the
// largest (solving these with ln(r/8) would change them by 2e-5 and 9e-5 of it).
TEST(ProgramBytes, OutsideTheDegenerateMarginTheFilesAreTheEarlierBytes) {
  const auto root = test::source_root() / "tests" / "fmm" / "cases" / "degenerate-outside";
  const bool bytes = PLANEBEM_REFERENCE_BUILD && near_lanes() == 4;
  if (!bytes) std::printf("not the reference build and processor: the values are compared, not the bytes\n");
  for (const char* name : {"capacity-0.88-hier", "capacity-1.12-leaf", "capacity-1-mixed"}) {
    const test::RunResult r = test::run_case(root / name, name);
    ASSERT_EQ(r.status, 0) << r.console;
    EXPECT_EQ(r.console.find("degenerate scale"), std::string::npos) << name << "\n" << r.console;
    for (const char* f : {"output.dat", "phi_boundary.plt", "phi_domain.plt"}) {
      const std::string now = without_cpu_line(r.file(f)), then = without_cpu_line(test::read_file(root / name / f));
      if (bytes) {
        EXPECT_EQ(now, then) << name << ' ' << f;
        continue;
      }
      if (std::string(f) == "output.dat") continue;
      const auto a = test::lines_of(now), b = test::lines_of(then);
      ASSERT_EQ(a.size(), b.size()) << name << ' ' << f;
      double worst = 0, scale = 0;
      for (std::size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::fabs(last_value(a[i]) - last_value(b[i])));
        scale = std::max(scale, std::fabs(last_value(b[i])));
      }
      EXPECT_LE(worst, 1e-9 * scale) << name << ' ' << f;
    }
  }
}

}  // namespace
}  // namespace planebem
