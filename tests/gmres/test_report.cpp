// The stopping test's report lines and its componentwise mode.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "solve_call.hpp"

using namespace planebem;
using namespace planebem::test;

namespace {

std::vector<std::string> lines_of(const std::ostringstream& s) {
  std::vector<std::string> out;
  std::istringstream in(s.str());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The second field (D16.7) of an iteration line.
double natural_estimate(const std::string& line) {
  std::string f = line.substr(6, 16);
  f[f.find('D')] = 'E';
  return std::stod(f);
}

// A stopping test called on its own: n = 4, nkry = korth = 2, at the start of a cycle (kcyc = 0)
// with v_1 = r and the solution x.
struct StopRig {
  int n = 4;
  std::vector<double> rgw = std::vector<double>(static_cast<std::size_t>(gmres_work_length(4, 2)), 0.0);
  GmresWork w = gmres_work(rgw, 4, 2);
  std::vector<double> b = std::vector<double>(4, 1.0), x, ones = std::vector<double>(4, 1.0);
  Matvec mv = [](int, std::span<const double>, std::span<double>, const PassThrough&) {};
  PrecSolve ps;
  PassThrough pt{};
  std::ostringstream file, console;
  Report rep{file, console};

  int test(int ITOL, int iprec, int iout, int ITER, std::span<const double> r, double rnrm, double tol,
           double& errest, int& IELMAX, int& nprec) {
    const GmresSolve s{.n = n, .b = b, .x = x, .pt = pt, .matvec = mv, .precsolve = ps, .sclb = ones, .sclx = ones,
                       .pwork = {}, .piwork = {}, .nkry = 2, .korth = 2, .iscale = 0, .iprec = iprec, .maxrst = 0,
                       .ITOL = ITOL, .tol = tol, .bnorm = 1.0, .out = {iout, &rep}};
    std::copy(r.begin(), r.end(), w.vbas.begin());
    CycleState c;
    return GMRES_STOP_TEST(s, w, w.vbas.first(4), c, ITER, rnrm, nprec, errest, IELMAX);
  }
};

}  // namespace

// The opening of a report: n = 1200, ITOL = 0, nkry = korth = 30 and a zero initial guess, so
// the first estimate is exactly 1.
TEST(GmresReportLines, HeaderAndFirstLineOfTheExample) {
  const int n = 1200;
  DenseSystem s;
  s.n = n;
  s.b.assign(n, 1.0);
  std::ostringstream file, console;
  Report rep(file, console);
  const Matvec twice = [](int m, std::span<const double> x, std::span<double> y, const PassThrough&) {
    for (int i = 0; i < m; ++i) y[i] = 2.0 * x[i];
  };
  std::vector<double> x(n, 0.0), rgw(static_cast<std::size_t>(gmres_work_length(n, 30)));
  std::vector<int> igw = {30, 30, 0, 0, 10, 0, 0};
  double tol = 1e-10, errest = 0;
  int ITER = 0, istat = 0;
  GMRES_SOLVE(n, s.b, x, PassThrough{}, twice, s.precsolve(), 0, tol, 0, ITER, errest, istat, {3, &rep}, {}, {},
              rgw, static_cast<int>(rgw.size()), igw, 20, {}, {});
  ASSERT_EQ(istat, 0);
  for (const auto* out : {&file, &console}) {
    const auto lines = lines_of(*out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], " Generalized Minimum Residual( 30 30) for N, ITOL =  1200    0");
    EXPECT_EQ(lines[1], " ITER   Natural Err Est   Error Estimate");
    EXPECT_EQ(lines[2], "    0    0.1000000D+01    0.1000000D+01");
    EXPECT_EQ(lines[3].substr(0, 5), "    1");
  }
}

// At a restart the last line of a cycle is written again by the next cycle's start test, with
// the norm of the rebuilt residual, which equals the previous estimate up to rounding. In mode 11
// the start of a restarted cycle writes nothing.
TEST(GmresReportLines, RestartLineWrittenTwice) {
  for (int ITOL : {0, 11})
    for (int korth : {4, 2}) {
      DenseSystem s = make_system(30);
      std::ostringstream file, console;
      Report rep(file, console);
      Settings c;
      c.xtrue = s.xstar;
      c.ITOL = ITOL;
      c.tol = 1e-9;
      c.nkry = 4;
      c.korth = korth;
      c.maxrst = 100;
      c.out = {1, &rep};
      const Outcome o = solve(s, c);
      ASSERT_EQ(o.istat, 0);
      ASSERT_GT(o.ITER, 8);
      const auto lines = lines_of(file);
      EXPECT_EQ(file.str(), console.str());
      int repeats = 0;
      for (std::size_t i = 3; i < lines.size(); ++i) {
        const int iter = std::stoi(lines[i].substr(1, 4));
        const int prev = std::stoi(lines[i - 1].substr(1, 4));
        if (iter != prev) {
          EXPECT_EQ(iter, prev + 1) << lines[i];
          continue;
        }
        ++repeats;
        EXPECT_EQ(iter % 4, 0);
        const double a = natural_estimate(lines[i - 1]), b = natural_estimate(lines[i]);
        EXPECT_NEAR(b, a, 2e-6 * a) << lines[i - 1] << " / " << lines[i];
      }
      EXPECT_EQ(repeats, ITOL == 11 ? 0 : (o.ITER - 1) / 4) << "ITOL " << ITOL << " korth " << korth;
      if (ITOL == 0) {  // the two numbers of mode 0 are the same
        for (std::size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i].substr(5, 17), lines[i].substr(22, 17));
      }
    }
}

// ITER beyond I4 fills the field with asterisks; the header comes only with ITER = 0; a
// negative unit still writes the regular lines.
TEST(GmresReportLines, IterationLineFormat) {
  StopRig rig;
  rig.x = {1, 1, 1, 1};
  const std::vector<double> r = {0.5, 0, 0, 0};
  double errest = 0;
  int IELMAX = 0, nprec = 0;
  for (int ITER : {9999, 10000}) EXPECT_EQ(rig.test(0, 0, -3, ITER, r, 0.5, 0.1, errest, IELMAX, nprec), 0);
  EXPECT_EQ(rig.test(0, 0, 3, 12, r, 1.25e-123, 0.1, errest, IELMAX, nprec), 1);
  const auto lines = lines_of(rig.file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], " 9999    0.5000000D+00    0.5000000D+00");
  EXPECT_EQ(lines[1], " ****    0.5000000D+00    0.5000000D+00");
  EXPECT_EQ(lines[2], "   12    0.1250000-122    0.1250000-122");
  EXPECT_EQ(rig.console.str(), rig.file.str());
}

// Mode 3: the largest componentwise ratio |dz_i| / max(|x_i|, fuzz), the first index of a tie,
// a line to the file only and only for a positive unit.
TEST(GmresReportLines, ComponentwiseModeLineAndTie) {
  StopRig rig;
  rig.x = {1, 1, 1, 1};
  double errest = 0;
  int IELMAX = 0, nprec = 0;
  const std::vector<double> r = {1.0, 2.0, 2.0, 0.5};
  EXPECT_EQ(rig.test(3, 0, 3, 0, r, 1.0, 1.5, errest, IELMAX, nprec), 0);
  EXPECT_EQ(IELMAX, 2);
  EXPECT_EQ(errest, 2.0);
  EXPECT_EQ(nprec, 0);
  EXPECT_EQ(rig.file.str(), "  ITER =     0 IELMAX =     2 |R(IELMAX)/X(IELMAX)| =  0.20000D+01\n");
  EXPECT_EQ(rig.console.str(), "");

  // With right preconditioning the ratios are those of M^-1 r (here r / 2), one counted call.
  rig.ps = [](int, std::span<const double> a, std::span<double> z, const PassThrough&, std::span<double>,
              std::span<int>) {
    for (int i = 0; i < 4; ++i) z[i] = 0.5 * a[i];
  };
  EXPECT_EQ(rig.test(3, 1, -1, 7, r, 1.0, 1.0, errest, IELMAX, nprec), 1);
  EXPECT_EQ(IELMAX, 2);
  EXPECT_EQ(errest, 1.0);
  EXPECT_EQ(nprec, 1);

  // A zero solution entry is measured against the smallest magnitude 2.23e-308.
  rig.x = {0.0, 1.0, 1.0, 1.0};
  const std::vector<double> tiny = {1e-300, 2.0, 2.0, 0.5};
  EXPECT_EQ(rig.test(3, 0, 0, 7, tiny, 1.0, 1.0, errest, IELMAX, nprec), 0);
  EXPECT_EQ(IELMAX, 1);
  EXPECT_DOUBLE_EQ(errest, 1e-300 / 2.23e-308);
  EXPECT_EQ(lines_of(rig.file).size(), 1u);  // units 0 and -1 wrote nothing
  EXPECT_EQ(rig.console.str(), "");
}

// With unit 0 nothing is written in any mode.
TEST(GmresReportLines, UnitZeroWritesNothing) {
  for (int ITOL : {0, 1, 3, 11}) {
    DenseSystem s = make_system(12);
    std::ostringstream file, console;
    Report rep(file, console);
    Settings c;
    c.xtrue = s.xstar;
    c.ITOL = ITOL;
    c.tol = 1e-8;
    c.nkry = 4;
    c.maxrst = 50;
    c.out = {0, &rep};
    const Outcome o = solve(s, c);
    EXPECT_EQ(o.istat, 0) << "ITOL " << ITOL;
    EXPECT_EQ(file.str(), "");
    EXPECT_EQ(console.str(), "");
  }
}
