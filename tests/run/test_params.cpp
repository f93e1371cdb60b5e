#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "run/run.hpp"

using namespace planebem;

namespace {

RunParams params(int nelem, int maxl, int ncellmx, int nleafmx, int nwksz) {
  RunParams p;
  p.nelem = nelem;
  p.maxl = maxl;
  p.levmx = 10;
  p.nexp = p.nloc = 10;
  p.tol = 1e-6;
  p.maxia = 42;
  p.ncellmx = ncellmx;
  p.nleafmx = nleafmx;
  p.nwksz = nwksz;
  p.nkrylov = 10;
  return p;
}

std::string refusal(const RunParams& p) {
  try {
    RunParams q = p;
    check_params(q);
    apply_defaults(q);
    derive_lengths(q);
  } catch (const RunError& e) {
    EXPECT_EQ(e.status(), 1);
    return e.message();
  }
  return "";
}

}  // namespace

TEST(Params, DefaultsInTableOrder) {
  struct Case {
    int nelem, maxl, ncellmx, nleafmx, nwksz;
    int want_cells, want_leaves, want_blk;
  };
  const Case cases[] = {
      {1000, 20, 0, 0, 0, 200, 100, 40000},
      {100, 10, 0, 0, 0, 100, 100, 10000},
      {100, 10, 500, 0, 0, 500, 250, 25000},
      {100, 10, -3, 0, 0, 100, 100, 10000},  // negative counts as below 1
      {100, 10, 0, 0, 1, 100, 100, 1},       // 1 is kept however small
  };
  for (const auto& c : cases) {
    RunParams p = params(c.nelem, c.maxl, c.ncellmx, c.nleafmx, c.nwksz);
    apply_defaults(p);
    EXPECT_EQ(p.ncellmx, c.want_cells);
    EXPECT_EQ(p.nleafmx, c.want_leaves);
    EXPECT_EQ(p.nwksz, c.want_blk);
  }
}

TEST(Params, DerivedLengthsAndWorkedExample) {
  RunParams p = params(4, 4, 100, 100, 0);
  p.nfield = 0;
  apply_defaults(p);
  derive_lengths(p);
  EXPECT_EQ(p.nwksz, 1600);
  EXPECT_EQ(p.niwksz, 305);
  EXPECT_EQ(p.nrgw, 195);
  EXPECT_EQ(p.nigw, 20);
  std::vector<int> ia(42);
  std::int64_t m = 1;
  SET_ARRAYS(m, p.maxia, ia, layout_counts(p));
  EXPECT_EQ(m, 3332);
  EXPECT_EQ(memory_line(m), "  Memory size of the large block am  =         0.1 Mb");
  EXPECT_EQ(memory_line(62500), "  Memory size of the large block am  =         1.0 Mb");
  EXPECT_EQ(memory_line(2147483647), "  Memory size of the large block am  =     34359.7 Mb");
}

TEST(Params, KrylovDimensionBelowOneIsSizedForTheSolversDefault) {
  RunParams p = params(50, 10, 0, 0, 0);
  p.nkrylov = 0;
  apply_defaults(p);
  derive_lengths(p);
  EXPECT_EQ(p.nrgw, 50 * 16 + 10 * 13 + 1);
}

TEST(Params, InputOutsideTheModelIsRefused) {
  struct Case {
    void (*change)(RunParams&);
    const char* want;
  };
  const Case cases[] = {
      {[](RunParams& p) { p.maxl = 0; }, " input.fmm, record 1: maxl = 0 must be at least 1 (elements per leaf)"},
      {[](RunParams& p) { p.levmx = 1; }, " input.fmm, record 1: levmx = 1 must be between 2 and 15"},
      {[](RunParams& p) { p.levmx = 16; }, " input.fmm, record 1: levmx = 16 must be between 2 and 15"},
      {[](RunParams& p) { p.nexp = -1; }, " input.fmm, record 1: nexp = -1 must not be negative"},
      {[](RunParams& p) { p.nloc = -2; }, " input.fmm, record 1: nloc = -2 must not be negative"},
      {[](RunParams& p) { p.nelem = 0; }, " input.dat, line 2: nelem = 0 must be at least 1"},
      {[](RunParams& p) { p.nfield = -1; }, " input.dat, line 2: nfield = -1 must not be negative"},
      {[](RunParams& p) { p.maxl = 300, p.nleafmx = 50000; }, "the default nwksz"},
      {[](RunParams& p) { p.nelem = 2000000000, p.nkrylov = 30, p.ncellmx = p.nleafmx = p.nwksz = 100; },
       "the GMRES work length"},
      {[](RunParams& p) { p.ncellmx = 1000000000, p.nexp = 40, p.nleafmx = p.nwksz = 100; }, "(nexp + 1) * ncellmx"},
      {[](RunParams& p) { p.nleafmx = 1000000000, p.nwksz = 100; }, "niwksz"},
  };
  for (const auto& c : cases) {
    RunParams p = params(100, 10, 0, 0, 0);
    c.change(p);
    const std::string msg = refusal(p);
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
  }
  EXPECT_EQ(refusal(params(100, 10, 0, 0, 0)), "");
}

TEST(Params, RecordThreeOfInputFmm) {
  struct Case {
    const char* tail;  // what follows records 1 and 2
    int iprec;
    double peps;
    const char* refusal;  // "" when accepted
  };
  const Case cases[] = {
      {"", 0, 1e-4, ""},
      {"\n  \n\t\n", 0, 1e-4, ""},
      {"\r\n\r\n", 0, 1e-4, ""},
      {"0 0.5\n", 0, 0.5, ""},
      {"1 1e-10  iprec peps\n", 1, 1e-10, ""},
      {"1 0\n", 1, 1e-5, ""},  // the default for tol 1e-8
      {"1 -3.0\n", 1, 1e-5, ""},
      {"\n\n1\n2.5D-6\n", 1, 2.5e-6, ""},
      // The range of peps, both ends accepted; with iprec 0 it is not checked (and not used).
      {"1 1e-12\n", 1, 1e-12, ""},
      {"1 1e-4\n", 1, 1e-4, ""},
      {"0 1e-20\n", 0, 1e-20, ""},
      {"0 5.0\n", 0, 5.0, ""},
      {"1 9.9e-13\n", 0, 0, " input.fmm, line 3, record 3: peps = 0.990D-12 is below 1e-12, where the skeletons"},
      {"1 1d-15\n", 0, 0, " input.fmm, line 3, record 3: peps = 0.100D-14 is below 1e-12"},
      {"1 1.01e-4\n", 0, 0, " input.fmm, line 3, record 3: peps = 0.101D-03 is above 1e-4, where the factorization"},
      {"1 0.1\n", 0, 0, " input.fmm, line 3, record 3: peps = 0.100D+00 is above 1e-4"},
      {"\n1\n\n1.0\n", 0, 0, " input.fmm, line 6, record 3: peps = 0.100D+01 is above 1e-4"},
      {"1 1e300\n", 0, 0, " input.fmm, line 3, record 3: peps = 0.100+301 is above 1e-4"},
      {"2 1e-4\n", 0, 0, " input.fmm, line 3, record 3: iprec = 2 must be 0 (leaf blocks) or 1"},
      {"\n-1 1e-4\n", 0, 0, " input.fmm, line 4, record 3: iprec = -1 must be"},
      {"1.0 1e-4\n", 0, 0, " Error reading input.fmm, line 3: cannot read \"1.0\" as an integer (iprec)"},
      {"1\n", 0, 0, " Error reading input.fmm, line 4: end of file while reading peps"},
      {"1 nan\n", 0, 0, " Error reading input.fmm, line 3: cannot read \"nan\" as a real number (peps)"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("4 4 10 10 1e-8\n42 0 0 16 0\n") + c.tail;
    FreeReader fmm(std::make_unique<std::istringstream>(text), "input.fmm");
    RunParams p;
    std::string msg;
    try {
      read_params(fmm, p);
    } catch (const RunError& e) {
      msg = e.message();
      EXPECT_EQ(e.status(), 1) << c.tail;
    }
    if (*c.refusal == '\0') {
      EXPECT_EQ(msg, "") << c.tail;
      EXPECT_EQ(p.prec.iprec, c.iprec) << c.tail;
      EXPECT_EQ(p.prec.peps, c.peps) << c.tail;
      EXPECT_EQ(p.nkrylov, 16) << c.tail;
    } else {
      EXPECT_EQ(msg.rfind(c.refusal, 0), 0u) << c.tail << " gave " << msg;
    }
  }
}

// peps <= 0 with iprec 1 takes sqrt(tol), at most 1e-5; tol 0 stands for the solver's default
// 500 * 1.11e-16. The value is what the echo and the factorization see.
TEST(Params, DefaultPepsFollowsTol) {
  const std::pair<const char*, double> cases[] = {
      {"1e-4", 1e-5}, {"1e-6", 1e-5}, {"1e-10", 1e-5}, {"1e-12", 1e-6}, {"1e-13", 3.162277660168379e-07},
      {"1e-14", 1e-7}, {"0", 2.3558437978779493e-07}, {"1e-30", 1e-12},
  };
  for (const auto& [tol, peps] : cases) {
    const std::string text = std::string("4 4 10 10 ") + tol + "\n42 0 0 16 0\n1 0\n";
    FreeReader fmm(std::make_unique<std::istringstream>(text), "input.fmm");
    RunParams p;
    read_params(fmm, p);
    EXPECT_EQ(p.prec.peps, peps) << "tol " << tol;
  }
}
