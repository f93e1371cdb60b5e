// The outer boundary of a model (closed chains, the counter-clockwise one around all others),
// its estimated logarithmic capacity, and the kernel the run chooses from them.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "run/run.hpp"

using namespace planebem;

namespace {

// Closed chains appended one after the other; every node starts one element and ends the next.
struct Chains {
  std::vector<double> xyn, bc;
  std::vector<int> lnod;

  int n() const { return static_cast<int>(lnod.size() / 2); }
  // m nodes on a circle, counter-clockwise (dir 1) or clockwise (dir -1), all of one type.
  Chains& circle(int m, double r, double cx, double cy, int dir, double type = 1.0) {
    const int first = n() + 1;
    for (int k = 0; k < m; ++k) {
      const double t = dir * 2.0 * std::numbers::pi * k / m;
      xyn.insert(xyn.end(), {cx + r * std::cos(t), cy + r * std::sin(t)});
      lnod.insert(lnod.end(), {first + k, first + (k + 1) % m});
      bc.insert(bc.end(), {type, 0.0});
    }
    return *this;
  }
  ModelView view() { return {n(), {}, xyn, lnod, {}, bc}; }
};

std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int e = first; e <= last; ++e) v.push_back(e);
  return v;
}

}  // namespace

TEST(OuterBoundary, ClosedChainAroundAllOthers) {
  struct Row {
    std::string what;
    Chains model;
    std::vector<int> outer;
  };
  std::vector<Row> rows;
  rows.push_back({"one chain", Chains().circle(40, 1.0, 0.3, 0.1, 1), range(1, 40)});
  rows.push_back({"holes listed before the outer edge",
                  Chains().circle(12, 0.2, -0.4, 0.0, -1).circle(16, 0.3, 0.4, 0.1, -1).circle(60, 1.0, 0.0, 0.0, 1),
                  range(29, 88)});
  rows.push_back({"an island in a hole",
                  Chains().circle(60, 1.0, 0.0, 0.0, 1).circle(30, 0.5, 0.1, 0.0, -1).circle(10, 0.2, 0.1, 0.0, 1),
                  range(1, 60)});
  rows.push_back({"clockwise only: the domain outside it", Chains().circle(40, 1.0, 0.0, 0.0, -1), {}});
  rows.push_back({"all reversed: the largest chain clockwise",
                  Chains().circle(60, 1.0, 0.0, 0.0, -1).circle(20, 0.3, 0.2, 0.0, 1), {}});
  rows.push_back({"two domains side by side", Chains().circle(30, 1.0, -1.5, 0.0, 1).circle(30, 1.0, 1.5, 0.0, 1), {}});
  rows.push_back({"a small chain outside the large one",
                  Chains().circle(60, 1.0, 0.0, 0.0, 1).circle(10, 0.2, 3.0, 0.0, -1), {}});
  Chains open = Chains().circle(20, 1.0, 0.0, 0.0, 1);
  open.lnod[2 * 19 + 1] = 2;  // the last element ends at node 2, which ends the first already
  rows.push_back({"a node ending two elements", open, {}});
  Chains twice = Chains().circle(20, 1.0, 0.0, 0.0, 1);
  twice.lnod[2 * 5] = 3;  // element 6 starts at node 3, as element 3 does
  rows.push_back({"a node starting two elements", twice, {}});
  rows.push_back({"too few elements", Chains().circle(2, 1.0, 0.0, 0.0, 1), {}});

  for (Row& r : rows) EXPECT_EQ(outer_boundary(r.model.view()), r.outer) << r.what;
}

// The capacity is estimated only when the potential is prescribed on the whole outer edge, and
// the kernel ln(r/8) taken only within 10 % of 1; a long chain is estimated on 256 of its
// nodes, as well as the short one.
TEST(OuterBoundary, KernelChosenFromTheCapacity) {
  struct Row {
    std::string what;
    Chains model;
    double capacity;  // 0: not estimated
    int e;
  };
  std::vector<Row> rows;
  rows.push_back({"circle of radius 1", Chains().circle(200, 1.0, 0.3, 0.1, 1), 1.0, 3});
  rows.push_back({"radius 1 in 4096 elements", Chains().circle(4096, 1.0, 0.0, 0.0, 1), 1.0, 3});
  rows.push_back({"radius 1.09, holes with the flux prescribed",
                  Chains().circle(200, 1.09, 0.0, 0.0, 1).circle(40, 0.3, 0.2, 0.0, -1, 2.0), 1.09, 3});
  rows.push_back({"radius 0.92, holes with the potential prescribed",
                  Chains().circle(200, 0.92, 0.0, 0.0, 1).circle(40, 0.3, 0.2, 0.0, -1), 0.92, 3});
  rows.push_back({"radius 0.88: outside the margin", Chains().circle(200, 0.88, 0.0, 0.0, 1), 0.88, 0});
  rows.push_back({"radius 1.12: outside the margin", Chains().circle(200, 1.12, 0.0, 0.0, 1), 1.12, 0});
  rows.push_back({"radius 1 and 1.1 side by side", Chains().circle(100, 1.0, -2.5, 0.0, 1).circle(100, 1.1, 2.5, 0.0, 1),
                  0.0, 0});
  Chains mixed = Chains().circle(200, 1.0, 0.0, 0.0, 1);
  mixed.bc[2 * 17] = 2.0;
  rows.push_back({"radius 1, one element with its flux prescribed", mixed, 0.0, 0});

  for (Row& r : rows) {
    const ScaleChoice c = choose_log_scale(r.model.view());
    if (r.capacity == 0.0)
      EXPECT_EQ(c.capacity, 0.0) << r.what;
    else
      EXPECT_NEAR(c.capacity / r.capacity, 1.0, 2e-4) << r.what;
    EXPECT_EQ(c.scale.e, r.e) << r.what;
  }
  ScaleChoice c;
  c.capacity = 0.999937;
  c.scale.e = 3;
  EXPECT_EQ(log_scale_line(c),
            " Potential prescribed on an outer boundary of logarithmic capacity  0.99994 (within 10 % of 1, the "
            "degenerate scale): solved with ln(r/8) in place of ln r");
}
