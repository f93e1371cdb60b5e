/*
 * Checks how run parameters go from input text to usable counts and workspace lengths. The first
 * tests fill a RunParams by hand and pass it through apply_defaults and then derive_lengths, which
 * change it in place, so the lengths are computed from counts that already have their defaults.
 * The later tests start one stage earlier and feed short input.fmm texts to read_params through a
 * FreeReader. Refused input arrives as a RunError, whose message is compared with the expected
 * text, in whole or in part.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "run/run.hpp"

using namespace planebem;

namespace {

// The counts a test varies are arguments, the rest are fixed here; nfield and prec keep whatever
// RunParams starts with. nwksz is an int in this signature although the field holds 64 bits, so
// tests of larger values assign p.nwksz afterwards.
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

// Runs the three steps in order and gives the message of the first one that throws, or "" when all
// accept the input. The steps work on a copy, so the caller's parameters stay as they were. Only
// RunError is caught: any other exception leaves the helper and fails the test.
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
  // Each default builds on the one before it. In the third row ncellmx is given as 500, nleafmx
  // becomes 500 / 2 = 250, and nwksz becomes maxl * maxl * nleafmx = 10 * 10 * 250 = 25000. In the
  // second row both counts come out as 100.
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
  // nwksz is 4 * 4 * 100 = 1600, niwksz is nelem + 3 * nleafmx + 1 = 4 + 300 + 1, and nrgw is
  // nelem * (nkrylov + 6) + nkrylov * (nkrylov + 3) + 1 = 64 + 130 + 1.
  EXPECT_EQ(p.nwksz, 1600);
  EXPECT_EQ(p.niwksz, 305);
  EXPECT_EQ(p.nrgw, 195);
  EXPECT_EQ(p.nigw, 20);
  std::vector<std::int64_t> ia(42);
  // The position counter is 1-based and is advanced by SET_ARRAYS, so it must be 1 before the
  // call. The table ia has 42 entries to match p.maxia.
  std::int64_t m = 1;
  SET_ARRAYS(m, p.maxia, ia, layout_counts(p));
  EXPECT_EQ(m, 3332);
  EXPECT_EQ(memory_line(m), "  Memory size of the large block am  =         0.1 Mb");
  // The expected text fixes the unit: 62500 units of 16 bytes are 1000000 bytes, printed as 1.0,
  // so a Mb is 10^6 bytes here. The largest 32-bit count, 2147483647, gives 34359.7 in the same
  // way.
  EXPECT_EQ(memory_line(62500), "  Memory size of the large block am  =         1.0 Mb");
  EXPECT_EQ(memory_line(2147483647), "  Memory size of the large block am  =     34359.7 Mb");
}

TEST(Params, KrylovDimensionBelowOneIsSizedForTheSolversDefault) {
  RunParams p = params(50, 10, 0, 0, 0);
  p.nkrylov = 0;
  apply_defaults(p);
  derive_lengths(p);
  // The length is that of nkrylov = 10: 800 + 130 + 1 = 931. Using the 0 as it stands would give
  // only 50 * 6 + 1 = 301.
  EXPECT_EQ(p.nrgw, 50 * 16 + 10 * 13 + 1);
}

TEST(Params, InputOutsideTheModelIsRefused) {
  struct Case {
    // A plain function pointer is enough because the lambdas capture nothing. Each one changes an
    // otherwise acceptable set of parameters, so the refusal can be put down to that change.
    void (*change)(RunParams&);
    const char* want;
  };
  // The limit 576460752303423487 is 2^59 - 1, while 2000000000 squared times 50000 is 2 * 10^23.
  // The nelem case, 2^30, also sets ncellmx and nleafmx, so that neither count has to be defaulted
  // before the coordinate limit is tested.
  const Case cases[] = {
      {[](RunParams& p) { p.maxl = 0; }, " input.fmm, record 1: maxl = 0 must be at least 1 (elements per leaf)"},
      {[](RunParams& p) { p.levmx = 1; }, " input.fmm, record 1: levmx = 1 must be between 2 and 15"},
      {[](RunParams& p) { p.levmx = 16; }, " input.fmm, record 1: levmx = 16 must be between 2 and 15"},
      {[](RunParams& p) { p.nexp = -1; }, " input.fmm, record 1: nexp = -1 must not be negative"},
      {[](RunParams& p) { p.nloc = -2; }, " input.fmm, record 1: nloc = -2 must not be negative"},
      {[](RunParams& p) { p.nelem = 0; }, " input.dat, line 2: nelem = 0 must be at least 1"},
      {[](RunParams& p) { p.nfield = -1; }, " input.dat, line 2: nfield = -1 must not be negative"},
      // Lengths are 64-bit: only what would overflow them, and the coordinates' 32-bit
      // indexing, are refused.
      {[](RunParams& p) { p.maxl = 2000000000, p.nleafmx = 50000; },
       " input.fmm, record 2: the default nwksz = maxl * maxl * nleafmx exceeds 576460752303423487"},
      {[](RunParams& p) { p.nkrylov = 2147483647; }, " input.fmm, record 2: the GMRES work length"},
      {[](RunParams& p) { p.nelem = 1073741824, p.ncellmx = p.nleafmx = 100; },
       " input.dat, line 2: 2 * nelem = 2147483648 exceeds 2147483647"},
      {[](RunParams& p) { p.nfield = 1073741824; }, " input.dat, line 2: 2 * nfield = 2147483648 exceeds 2147483647"},
  };
  for (const auto& c : cases) {
    RunParams p = params(100, 10, 0, 0, 0);
    c.change(p);
    const std::string msg = refusal(p);
    // A substring is enough, since some expected texts give only the part of the message that
    // names the record and the quantity.
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
  }
  // The unchanged parameters must pass, or the refusals above would prove nothing about the single
  // changes.
  EXPECT_EQ(refusal(params(100, 10, 0, 0, 0)), "");
}

TEST(Params, LengthsAcross32Bits) {
  // Products of counts around and beyond 2^31, exact in 64 bits; with iprec 1 no leaf blocks
  // and no pivots, whatever record 2 says.
  struct Case {
    int nelem, maxl, nleafmx, nkrylov;
    std::int64_t nwksz_in;
    int iprec;
    std::int64_t nwksz, niwksz, nrgw;
  };
  // The second and third rows sit on either side of 2^31 - 1 = 2147483647: 900 * 2386092 =
  // 2147482800 and 900 * 2386093 = 2147483700. The fourth does the same with maxl alone, 46341 *
  // 46341 = 2147488281. With iprec 1 niwksz loses its nelem term: 3 * 2386093 + 1 = 7158280.
  const Case cases[] = {
      {1073741823, 30, 100, 30, 1, 0, 1, 1073742124, 1073741823LL * 36 + 30 * 33 + 1},
      {1000, 30, 2386092, 10, 0, 0, 2147482800, 7159277, 1000 * 16 + 10 * 13 + 1},
      {1000, 30, 2386093, 10, 0, 0, 2147483700, 7159280, 1000 * 16 + 10 * 13 + 1},
      {1000, 46341, 1, 10, 0, 0, 2147488281, 1004, 16131},
      {1000, 30, 100, 10, 9000000000000000000, 0, 9000000000000000000, 1301, 16131},
      {1000, 30, 2386093, 10, 0, 1, 0, 7158280, 16131},
      {1000, 30, 100, 10, 9000000000000000000, 1, 0, 301, 16131},
      {60000000, 30, 100, 65535, 1, 0, 1, 60000301, 60000000LL * 65541 + 65535LL * 65538 + 1},
  };
  for (const auto& c : cases) {
    // The helper gets 0 for nwksz because its int argument could not hold 9000000000000000000; the
    // 64-bit value is set on the next line.
    RunParams p = params(c.nelem, c.maxl, 100, c.nleafmx, 0);
    p.nwksz = c.nwksz_in;
    p.nkrylov = c.nkrylov;
    p.prec.iprec = c.iprec;
    apply_defaults(p);
    derive_lengths(p);
    EXPECT_EQ(p.nwksz, c.nwksz) << c.nelem << " " << c.nleafmx;
    EXPECT_EQ(p.niwksz, c.niwksz) << c.nelem << " " << c.nleafmx;
    EXPECT_EQ(p.nrgw, c.nrgw) << c.nelem << " " << c.nkrylov;
  }
}

TEST(Params, IprecOneLaysOutNoLeafBlocks) {
  // The same counts with and without record 3's iprec 1: the block loses exactly the leaf
  // blocks and the pivots, and record 2's nwksz no longer matters.
  RunParams p = params(5000, 30, 0, 0, 0);
  apply_defaults(p);
  derive_lengths(p);
  const BlockLayout with = lay_out_block(p);
  // A default, the smallest explicit length and the largest 64-bit value must all end as nwksz =
  // 0. The last one would be far too long for a block if it were still used.
  for (const std::int64_t nwksz : {std::int64_t{0}, std::int64_t{1}, std::int64_t{9223372036854775807}}) {
    RunParams h = params(5000, 30, 0, 0, 0);
    h.nwksz = nwksz;
    h.prec.iprec = 1;
    apply_defaults(h);
    derive_lengths(h);
    EXPECT_EQ(h.nwksz, 0);
    // The 5000 entries that go are the pivots, one for each element; the part of niwksz that
    // depends on nleafmx stays.
    EXPECT_EQ(h.niwksz, p.niwksz - 5000);
    const BlockLayout without = lay_out_block(h);
    // Differences of units() are taken, with units(8, 0) for the emptied array, so that whatever
    // an array of length 0 takes up in the layout is not subtracted as well.
    EXPECT_EQ(without.m, with.m - (units(8, p.nwksz) - units(8, 0)) - (units(4, p.niwksz) - units(4, h.niwksz)));
    EXPECT_EQ(memory_line(with.m), "  Memory size of the large block am  =         3.8 Mb");
    EXPECT_EQ(memory_line(without.m), "  Memory size of the large block am  =         1.4 Mb");
  }
}

TEST(Params, RecordTwoNwkszIsA64BitInteger) {
  struct Case {
    const char* nwksz;
    std::int64_t value;
    const char* refusal;  // "" when accepted
  };
  const Case cases[] = {
      {"2147483647", 2147483647, ""},
      {"2147483648", 2147483648, ""},
      {"+40000000000", 40000000000, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", 0, " Error reading input.fmm, line 2: cannot read \"9223372036854775808\" as an integer (nwksz)"},
      {"3e9", 0, " Error reading input.fmm, line 2: cannot read \"3e9\" as an integer (nwksz)"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("4 4 10 10 1e-8\n42 0 0 16 ") + c.nwksz + "\n";
    FreeReader fmm(std::make_unique<std::istringstream>(text), "input.fmm");
    RunParams p;
    std::string msg;
    try {
      read_params(fmm, p);
    } catch (const RunError& e) {
      msg = e.message();
    }
    // One comparison serves both outcomes: msg stays empty when nothing is thrown, and "" is what
    // an accepted row expects.
    EXPECT_EQ(msg, c.refusal) << c.nwksz;
    if (*c.refusal == '\0') {
      EXPECT_EQ(p.nwksz, c.value) << c.nwksz;
    }
  }
  // The other integers of record 2 stay 32-bit.
  FreeReader fmm(std::make_unique<std::istringstream>("4 4 10 10 1e-8\n42 2147483648 0 16 0\n"), "input.fmm");
  RunParams p;
  try {
    read_params(fmm, p);
    ADD_FAILURE() << "ncellmx = 2^31 accepted";
  } catch (const RunError& e) {
    EXPECT_EQ(e.message(), " Error reading input.fmm, line 2: cannot read \"2147483648\" as an integer (ncellmx)");
  }
}

TEST(Params, RecordThreeOfInputFmm) {
  struct Case {
    const char* tail;  // what follows records 1 and 2
    int iprec;
    double peps;
    const char* refusal;  // "" when accepted
    // The initializer lets rows that do not concern igrad leave it out and expect 0.
    int igrad = 0;
  };
  // In refused rows the iprec and peps columns are placeholders and are not compared. For "1 0"
  // the default is sqrt(1e-8) = 1e-4, cut to the cap of 1e-5; with iprec 0 a zero peps gives 1e-4
  // instead. In the messages a three-digit exponent takes the place of the D, as in 0.100+301.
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
      // The optional third field, igrad, on the line of peps; text that is not a number there is
      // the line's comment.
      {"0 0 1\n", 0, 1e-4, "", 1},
      {"1 1e-10 1  iprec peps igrad\n", 1, 1e-10, "", 1},
      {"1 1e-10 0\n", 1, 1e-10, "", 0},
      {"\n\n1\n2.5D-6, 1\n", 1, 2.5e-6, "", 1},
      {"0 0\n1\n", 0, 1e-4, "", 0},
      {"0 0 2\n", 0, 0, " input.fmm, line 3, record 3: igrad = 2 must be 0 (no gradients) or 1 (grad_domain.plt"},
      {"\n0 0 -1 igrad\n", 0, 0, " input.fmm, line 4, record 3: igrad = -1 must be 0"},
      {"0 0 1.5\n", 0, 0, " Error reading input.fmm, line 3: cannot read \"1.5\" as an integer (igrad)"},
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
      EXPECT_EQ(p.prec.igrad, c.igrad) << c.tail;
      EXPECT_EQ(p.nkrylov, 16) << c.tail;
    } else {
      // rfind with position 0 matches only at the start, so the message must begin with the
      // expected text but may go on after it.
      EXPECT_EQ(msg.rfind(c.refusal, 0), 0u) << c.tail << " gave " << msg;
    }
  }
}

// peps <= 0 with iprec 1 takes sqrt(tol), at most 1e-5; tol 0 stands for the solver's default
// 500 * 1.11e-16. The value is what the echo and the factorization see.
TEST(Params, DefaultPepsFollowsTol) {
  // The result is also held at the lower end of the accepted range: tol 1e-30 has the root 1e-15
  // but gives 1e-12. For tol 0 the root of 5.55e-14 is about 2.356e-7.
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
