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
  EXPECT_EQ(units(8, 3), 2);
  EXPECT_EQ(units(8, 2), 1);
  EXPECT_EQ(units(8, 0), 1);
  EXPECT_EQ(units(4, 1), 1);
  EXPECT_EQ(units(16, 1100), 1100);
}

TEST(Workspace, WorkedExampleLayout) {
  std::vector<int> ia(42);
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
    std::vector<int> ia(42, -7);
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

TEST(Workspace, CounterBeyond32BitsIsRefused) {
  std::vector<int> ia(42);
  std::int64_t m = 1;
  LayoutCounts huge = example;
  huge.nwksz = 400'000'000;  // 3.2e9 bytes: fine
  EXPECT_NO_THROW(SET_ARRAYS(m, 42, ia, huge));
  m = 1;
  huge.nrgw = 2'000'000'000;  // together beyond 2^31 - 1 units of 16 bytes
  huge.nwksz = 2'000'000'000;
  huge.ncellmx = 1'000'000'000;
  EXPECT_THROW(SET_ARRAYS(m, 42, ia, huge), RunError);
}

TEST(Workspace, ViewReachesSlots) {
  std::vector<int> ia(42);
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
