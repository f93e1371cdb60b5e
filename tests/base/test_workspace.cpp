#include <gtest/gtest.h>

#include <vector>

#include "base/error.hpp"
#include "base/workspace.hpp"

using namespace planebem;

namespace {

// The worked example: nelem = 4, nexp = nloc = 10, ncellmx = nleafmx = 100, levmx = 10,
// nkrylov = 10, nwksz = 1600, so niwksz = 305, nrgw = 195, nigw = 20, nfield = 0.
const LayoutCounts example{4, 10, 10, 100, 10, 20, 195, 1600, 305, 0};

}  // namespace

TEST(Workspace, UnitsOfASlot) {
  struct Case {
    std::int64_t w, n, units;
  };
  const std::vector<Case> cases = {
      {8, 3, 2}, {8, 2, 1}, {8, 0, 1}, {4, 1, 1}, {16, 1100, 1100},
      // Around 2^31 items and far beyond: no intermediate product, so no overflow.
      {8, 2147483647, 1073741824}, {8, 2147483648, 1073741824}, {8, 2147483649, 1073741825},
      {4, 2147483648, 536870912}, {16, 2147483648, 2147483648},
      {8, std::int64_t{1} << 62, std::int64_t{1} << 61}, {16, max_units, max_units},
      {4, 9223372036854775807, 2305843009213693952},
  };
  for (const auto& c : cases) EXPECT_EQ(units(c.w, c.n), c.units) << c.w << " x " << c.n;
}

TEST(Workspace, WorkedExampleLayout) {
  std::vector<std::int64_t> ia(42);
  std::int64_t m = 1;
  const auto start = SET_ARRAYS(m, 42, ia, example);
  EXPECT_EQ(m, 3332);
  const std::vector<std::int64_t> sizes = {1,   4, 4, 2, 4, 4, 1100, 1100, 1, 1, 1, 1, 1, 25, 3, 25, 25, 25, 1, 1, 1,
                                           1,   1, 1, 1, 1, 1, 2,    2,    2, 2, 1, 1, 5, 98, 1, 1, 800, 77, 1, 1, 1};
  ASSERT_EQ(sizes.size(), 42u);
  std::int64_t u = 1;
  for (int k = 0; k < 42; ++k) {
    EXPECT_EQ(start[k], u) << "slot " << k + 1;
    EXPECT_EQ(ia[k], u) << "slot " << k + 1;
    u += sizes[k];
  }
  // nfield = 0: xyf and phif still take one unit each.
  EXPECT_EQ(start[s_phif - 1] - start[s_xyf - 1], 2);
}

TEST(Workspace, TableTooSmall) {
  for (int maxia : {41, 0, -5}) {
    std::vector<std::int64_t> ia(42, -7);
    std::int64_t m = 1;
    try {
      SET_ARRAYS(m, maxia, ia, example);
      ADD_FAILURE() << "maxia " << maxia << " accepted";
    } catch (const RunError& e) {
      EXPECT_EQ(e.message(), " !Specified # of variables maxia" + std::string(12 - std::to_string(maxia).size(), ' ') +
                                 std::to_string(maxia) + "is too small");
      EXPECT_EQ(e.status(), 1);
    }
    // The failing slot's entry is not written.
    const int failing = maxia < 1 ? 1 : maxia + 1;
    EXPECT_EQ(ia[failing - 1], -7);
  }
}

TEST(Workspace, LengthsAndUnitNumbersBeyond32Bits) {
  // The block store (slot 38) sized around 2^31 reals, and the GMRES work (slot 35) beyond it:
  // every later start is exact in the 64-bit table.
  struct Case {
    std::int64_t nwksz, nrgw;
  };
  const std::vector<Case> cases = {
      {2147483647, 195}, {2147483648, 195}, {4294967297, 195}, {1600, 2147483648}, {3000000000, 5000000000},
  };
  std::vector<std::int64_t> ia(42);
  std::int64_t m = 1;
  SET_ARRAYS(m, 42, ia, example);
  const std::vector<std::int64_t> small(ia.begin(), ia.end());
  const std::int64_t m_small = m;
  for (const auto& c : cases) {
    LayoutCounts big = example;
    big.nwksz = c.nwksz;
    big.nrgw = c.nrgw;
    m = 1;
    SET_ARRAYS(m, 42, ia, big);
    const std::int64_t grow_rgw = units(8, c.nrgw) - units(8, 195);
    const std::int64_t grow_blk = units(8, c.nwksz) - units(8, 1600);
    for (int k = 1; k <= 42; ++k) {
      const std::int64_t shift = (k > s_rgw ? grow_rgw : 0) + (k > s_blk ? grow_blk : 0);
      EXPECT_EQ(ia[k - 1], small[k - 1] + shift) << "slot " << k << ", nwksz " << c.nwksz << ", nrgw " << c.nrgw;
    }
    EXPECT_EQ(m, m_small + grow_rgw + grow_blk);
  }
}

TEST(Workspace, BlockBeyondTheLargestIsRefused) {
  // The block store sized so that the block ends exactly at max_units, then one unit beyond.
  std::vector<std::int64_t> ia(42);
  std::int64_t m = 1;
  LayoutCounts c = example;
  c.nwksz = 0;
  SET_ARRAYS(m, 42, ia, c);
  // nwksz = 0 takes one unit; 2 q reals take q, so the block ends at m - 1 + q.
  const std::int64_t q = max_units - m + 1;
  c.nwksz = 2 * q;
  m = 1;
  ASSERT_NO_THROW(SET_ARRAYS(m, 42, ia, c));
  EXPECT_EQ(m, max_units);
  c.nwksz = 2 * q + 1;
  m = 1;
  try {
    SET_ARRAYS(m, 42, ia, c);
    ADD_FAILURE() << "a block beyond max_units was laid out";
  } catch (const RunError& e) {
    EXPECT_EQ(e.message(), " The workspace is too large: slot 42 would end beyond unit 576460752303423487 of 16 bytes "
                           "(reduce the counts or capacities)");
  }
  // A slot far beyond it is refused by its own number, before its length could overflow.
  for (const std::int64_t huge : {std::int64_t{1} << 62, std::int64_t{9223372036854775807}}) {
    c.nwksz = huge;
    m = 1;
    try {
      SET_ARRAYS(m, 42, ia, c);
      ADD_FAILURE() << huge;
    } catch (const RunError& e) {
      EXPECT_EQ(e.message().rfind(" The workspace is too large: slot 38 would end beyond unit", 0), 0u) << e.message();
    }
  }
}

TEST(Workspace, ViewReachesSlots) {
  std::vector<std::int64_t> ia(42);
  std::int64_t m = 1;
  SET_ARRAYS(m, 42, ia, example);
  Workspace w(ia, m);
  const WorkspaceView v = w.view();
  v.nelem() = 4;
  v.nexp() = 10;
  v.ncellmx() = 100;
  v.tol() = 1e-6;
  EXPECT_EQ(v.xym().size(), 8u);
  EXPECT_EQ(v.cmom().size(), 1100u);
  EXPECT_EQ(reinterpret_cast<std::byte*>(v.xym().data()) - reinterpret_cast<std::byte*>(v.am().data()), 16);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.cmom().data()) % 16, 0u);
  EXPECT_EQ(v.tol(), 1e-6);
}
