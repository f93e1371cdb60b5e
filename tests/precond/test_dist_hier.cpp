// The hierarchical factorization shared out among the processes is the one-process
// factorization: the same figures (levels, ranks, top block, bytes: the report line) and, at
// every process's positions, the bits of the one-process solve; on trees whose cuts leave shared
// cells on several levels, with nothing eliminated, with crowded leaves divided below the
// deepest level, and with a process holding a single leaf (and others none). A singular block, a stalled compression and the memory limit end
// every process with the one-process line.
#include <gtest/gtest.h>

#include <omp.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "base/comm.hpp"
#include "base/error.hpp"
#include "hier_case.hpp"
#include "precond/hier.hpp"
#include "precond/precond.hpp"
#include "tree/tree.hpp"

namespace planebem {
namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

std::vector<double> some_vector(std::size_t n, double f) {
  std::vector<double> r(n);
  for (std::size_t i = 0; i < n; ++i) r[i] = std::cos(f * static_cast<double>(i)) + 0.25 * std::sin(0.37 * static_cast<double>(i * i % 101));
  return r;
}

// Builds the factorization of c alone and shared out (the shared build on `threads` threads),
// expects the same figures and solve bits, and returns the number of levels that have shared
// cells' steps. The case is to eliminate more than min_levels levels.
int expect_one_process_bits(test::HierCase& c, const HierTuning& tune, double peps, int threads,
                            const std::string& name, int min_levels = 1) {
  const Comm comm = Comm::world();
  const auto r = static_cast<std::size_t>(comm.rank());
  HierFactor one;
  const HierStats ref = HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{peps}, tune, one);
  const Ownership own = OWN_LEAVES(c.tree(), comm.size());
  HierFactor f;
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  const HierStats st = HIER_BUILD_SHARED_TUNED(comm, own, c.model(), c.tree(), HierParams{peps}, tune, f);
  omp_set_num_threads(saved);
  EXPECT_GT(ref.levels, min_levels) << name << ": the case should eliminate more levels";
  EXPECT_EQ(st.levels, ref.levels) << name;
  EXPECT_EQ(st.rank_max, ref.rank_max) << name;
  EXPECT_EQ(bits(st.rank_mean), bits(ref.rank_mean)) << name;
  EXPECT_EQ(st.top, ref.top) << name;
  EXPECT_EQ(bits(st.mbytes), bits(ref.mbytes)) << name;
  if (comm.size() == 1) {
    EXPECT_EQ(bits(st.mbytes_held), bits(ref.mbytes)) << name;
  }

  const auto n = static_cast<std::size_t>(c.nelem);
  const auto lo = static_cast<std::size_t>(own.start[r]), m = static_cast<std::size_t>(own.start[r + 1]) - lo;
  for (const double freq : {0.01, 0.7}) {
    const std::vector<double> rhs = some_vector(n, freq);
    std::vector<double> zref(n), z(m);
    HIER_SOLVE(one, rhs, zref);
    HIER_SOLVE_SHARED(comm, f, std::span<const double>(rhs).subspan(lo, m), z);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < m; ++i) differ += bits(z[i]) != bits(zref[lo + i]);
    EXPECT_EQ(differ, 0u) << name << ", process " << r << " of " << comm.size() << ", positions " << lo << " .. "
                          << lo + m;
  }
  int levels = 0;
  const auto& ls = f.data->shared_level_start;
  for (std::size_t b = 0; b + 1 < ls.size(); ++b) levels += ls[b + 1] > ls[b] ? 1 : 0;
  return levels;
}

HierTuning small_top(int top_max = 64) {
  HierTuning t;
  t.top_max = top_max;
  return t;
}

TEST(SharedHier, TheOneProcessFactorizationAndSolve) {
  const int np = Comm::world().size();
  {
    // A plate with holes: the cuts leave shared cells from the deepest level eliminated up; the
    // shared build on one thread, the one-process build on the process's threads.
    test::HierCase c = test::hier_case("plate", 3000);
    c.build_tree(12);
    const int shared_levels = expect_one_process_bits(c, small_top(), 1e-6, 1, "plate");
    if (np > 1) {
      EXPECT_GE(shared_levels, 3) << "the cuts should leave shared cells on several levels";
    }
  }
  {
    // A star at the default top block and tolerance: few levels, a large top.
    test::HierCase c = test::hier_case("star", 4000);
    c.build_tree(16);
    expect_one_process_bits(c, HierTuning{}, 1e-4, 2, "star, default tuning");
  }
  {
    // Below the default top block nothing is eliminated: the cut is every position, the top
    // block the whole matrix.
    test::HierCase c = test::hier_case("star", 300);
    c.build_tree(16);
    expect_one_process_bits(c, HierTuning{}, 1e-4, 2, "star of 300, the top block alone", -1);
  }
  {
    // Corners graded to 1e-9 on a tree of 7 levels: its corner leaves hold hundreds of elements
    // and are divided further for the elimination (leaf_max 64).
    test::HierCase c = test::hier_case("corners", 4000);
    c.build_tree(16, 7);
    int crowded = 0;
    for (int cell = c.ilev[7]; cell < c.ilev[8]; ++cell) crowded = std::max(crowded, c.ncnt[static_cast<std::size_t>(cell - 1)]);
    ASSERT_GT(crowded, 200) << "the corner leaves are not crowded";
    HierTuning tune = small_top();
    tune.leaf_max = 64;
    expect_one_process_bits(c, tune, 1e-6, 2, "crowded corners");
  }
  {
    // An ellipse and, in the lower-left corner of the square, a small circle of many elements:
    // the first leaf in tree order (crowded on a tree of 3 levels) holds nearly all the work, so
    // the first process holds it alone, the last the ellipse, and from three processes on those
    // between hold nothing.
    test::HierCase c;
    const auto mixed = [](double, double y) { return y > -1.85 ? 1.0 : 2.0; };
    c.chain(test::curve(600, 1, [](double t, double& x, double& y) { x = 2.0 * std::cos(t), y = std::sin(t); }), mixed);
    c.chain(test::curve(1500, 1, [](double t, double& x, double& y) { x = -1.85 + 0.1 * std::cos(t), y = -1.85 + 0.1 * std::sin(t); }),
            mixed);
    c.build_tree(16, 3);
    const Ownership own = OWN_LEAVES(c.tree(), np);
    if (np > 1) {
      EXPECT_EQ(own.leaf_start[1], 1) << "the first process should hold a single leaf";
      EXPECT_GT(c.ncnt[static_cast<std::size_t>(own.leaves[0] - 1)], 1000);
    }
    HierTuning tune = small_top();
    tune.leaf_max = 64;
    expect_one_process_bits(c, tune, 1e-6, 2, "a single leaf");
  }
}

// The line (and status) a build ends with, or "" when it ends normally.
template <class Build>
std::string failure_of(Build&& build, HierFactor& f) {
  try {
    build(f);
  } catch (const RunError& e) {
    EXPECT_EQ(e.status(), 1);
    EXPECT_FALSE(f.data) << e.message();
    return e.message();
  }
  return "";
}

TEST(SharedHier, FailuresEndEveryProcessWithTheOneProcessLine) {
  const Comm comm = Comm::world();
  struct Fault {
    std::string name, shape;
    int n;
    double peps;
    HierTuning tune;
    bool singular;  // an element of the last process's range made of no type
  };
  HierTuning stall = small_top();
  stall.stall_size = 20;
  stall.stall_top = 300;
  HierTuning little = small_top();
  little.max_bytes = 2e5;
  HierTuning no_top = small_top();
  no_top.max_bytes = 1e6;
  no_top.top_max = 100000;
  const std::vector<Fault> faults = {
      {"singular block", "ellipse", 1200, 1e-4, small_top(), true},
      {"singular top block", "ellipse", 600, 1e-4, small_top(100000), true},
      {"stalled compression", "star", 4000, 1e-300, stall, false},
      {"memory limit in the levels", "ellipse", 1200, 1e-4, little, false},
      {"memory limit at the top block", "ellipse", 1200, 1e-4, no_top, false},
  };
  for (const Fault& ft : faults) {
    test::HierCase c = test::hier_case(ft.shape, ft.n);
    c.build_tree(16);
    const Ownership own = OWN_LEAVES(c.tree(), comm.size());
    if (ft.singular) {
      // The first position of the last process's second leaf (the last one's first when it has one).
      const std::size_t last = own.leaves.size() - 1;
      const int leaf = own.leaves[std::min(last, static_cast<std::size_t>(own.leaf_start[own.leaf_start.size() - 2]) + 1)];
      const int e = c.ielem[static_cast<std::size_t>(c.ifirst[static_cast<std::size_t>(leaf - 1)] - 1)];
      c.bc[2 * static_cast<std::size_t>(e - 1)] = 0.0;
    }
    HierFactor one, f;
    const std::string expected = failure_of(
        [&](HierFactor& g) { HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{ft.peps}, ft.tune, g); }, one);
    ASSERT_NE(expected, "") << ft.name << ": the one-process build did not fail";
    const std::string line = failure_of(
        [&](HierFactor& g) {
          HIER_BUILD_SHARED_TUNED(comm, own, c.model(), c.tree(), HierParams{ft.peps}, ft.tune, g);
        },
        f);
    EXPECT_EQ(line, expected) << ft.name << ", process " << comm.rank();
  }
}

}  // namespace
}  // namespace planebem
