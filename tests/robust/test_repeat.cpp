// Repeated runs of one input, and runs with 1, 2 and all threads, give identical result files.
// The case is large enough for the parallel loops to split their work among the threads: a
// circle of 400 elements in leaves of up to 20, and 200 field points.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_case.hpp"

using namespace planebem::test;

namespace {

// u = x^2 - y^2 on the unit circle: the potential on even elements, the outward flux 2u on odd
// ones.
std::string circle_dat(int n, int nf) {
  std::ostringstream d;
  d.precision(17);
  d << "Unit circle, u = x^2 - y^2\n" << n << ' ' << nf << "\nNodes\n";
  const double pi = 3.14159265358979323846;
  for (int i = 0; i < n; ++i) d << i + 1 << ' ' << std::cos(2 * pi * i / n) << ' ' << std::sin(2 * pi * i / n) << '\n';
  d << "Elements\n";
  for (int e = 0; e < n; ++e) {
    const double t = 2 * pi * (e + 0.5) / n;
    const double u = std::cos(2 * t);
    d << e + 1 << ' ' << e + 1 << ' ' << (e + 1) % n + 1 << ' ' << (e % 2 ? "2 " : "1 ") << (e % 2 ? 2 * u : u)
      << '\n';
  }
  d << "Field points\n";
  for (int j = 0; j < nf; ++j) {
    const double r = 0.85 * (j % 10 + 0.5) / 10, t = 2 * pi * (j / 10) / (nf / 10);
    d << j + 1 << ' ' << r * std::cos(t) << ' ' << r * std::sin(t) << '\n';
  }
  return d.str();
}

struct Results {
  int status = -1;
  std::string output, phib, xy, phid;
};

Results run_circle(const std::string& tag, int threads) {
  const std::string fmm = "20 8 20 20 1.0e-10\n42 0 0 40 0\n";
  const auto dir = fresh_dir(tag);
  std::ofstream(dir / "input.fmm") << fmm;
  std::ofstream(dir / "input.dat") << circle_dat(400, 200);
  const RunResult r = run_under(dir, threads > 0 ? "OMP_NUM_THREADS=" + std::to_string(threads) + " " : "");
  Results s;
  s.status = r.status;
  for (const auto& l : lines_of(r.file("output.dat")))
    if (l.rfind("  Total CPU time used =", 0) != 0) s.output += l + "\n";
  s.phib = r.file("phi_boundary.plt");
  s.xy = r.file("xy.plt");
  s.phid = r.file("phi_domain.plt");
  return s;
}

void expect_same(const Results& a, const Results& b, const std::string& what) {
  EXPECT_EQ(a.status, b.status) << what;
  EXPECT_EQ(a.output, b.output) << what;
  EXPECT_EQ(a.phib, b.phib) << what;
  EXPECT_EQ(a.xy, b.xy) << what;
  EXPECT_EQ(a.phid, b.phid) << what;
}

}  // namespace

TEST(Repeat, SameInputSameFilesWhateverTheThreads) {
  // The default is all the processor's threads.
  const Results first = run_circle("all", 0);
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_EQ(lines_of(first.phib).size(), 400u);
  ASSERT_EQ(lines_of(first.phid).size(), 200u);
  expect_same(first, run_circle("again", 0), "a second run");
  for (int threads : {1, 2}) {
    const std::string n = std::to_string(threads);
    expect_same(first, run_circle(n + "-threads", threads), n + " threads");
  }
}
