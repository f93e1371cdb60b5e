// Boundaries and a laid-out workspace for the fast multipole tests.
//
// A Boundary is a set of closed counter-clockwise chains (as many nodes as elements). A Case
// sets a workspace up through the program's own set-up routines (layout, scalars, midpoints and
// normals, enclosing square, tree) and offers the product through FMM_MATVEC with the workspace
// alone.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "check.hpp"
#include "fmm/fmm.hpp"
#include "base/report.hpp"
#include "tree/tree.hpp"
#include "base/workspace.hpp"
#include "run/run.hpp"

namespace planebem::test {

struct Boundary {
  std::string name;
  std::vector<double> xyn;  // (2, n)
  std::vector<int> lnod;    // (2, n)
  std::vector<double> bc;   // (2, n)
  int n() const { return static_cast<int>(lnod.size() / 2); }

  // Appends a closed chain through the given points, in order.
  void add_chain(const std::vector<double>& pts) {
    const int first = static_cast<int>(xyn.size() / 2) + 1;
    const int np = static_cast<int>(pts.size() / 2);
    for (int k = 0; k < np; ++k) {
      xyn.push_back(pts[2 * static_cast<std::size_t>(k)]);
      xyn.push_back(pts[2 * static_cast<std::size_t>(k) + 1]);
      lnod.push_back(first + k);
      lnod.push_back(first + (k + 1) % np);
    }
  }

  // Random types 1 and 2 and random prescribed values (fixed seed).
  void random_bc(std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> val(-1.0, 1.0);
    bc.assign(2 * static_cast<std::size_t>(n()), 0.0);
    for (std::size_t e = 0; e < static_cast<std::size_t>(n()); ++e) {
      bc[2 * e] = (gen() & 1u) != 0 ? 1.0 : 2.0;
      bc[2 * e + 1] = val(gen);
    }
  }
  void uniform_bc(double type, double value) {
    bc.assign(2 * static_cast<std::size_t>(n()), value);
    for (std::size_t e = 0; e < static_cast<std::size_t>(n()); ++e) bc[2 * e] = type;
  }
};

// Closed curve r(theta) about (cx, cy), nodes at theta = param(k / n) * 2 pi.
inline std::vector<double> polar_chain(int n, double cx, double cy, const std::function<double(double)>& r,
                                       const std::function<double(double)>& param) {
  std::vector<double> pts;
  for (int k = 0; k < n; ++k) {
    const double th = 2.0 * std::numbers::pi * param(static_cast<double>(k) / n);
    pts.push_back(cx + r(th) * std::cos(th));
    pts.push_back(cy + r(th) * std::sin(th));
  }
  return pts;
}

inline double uniform_param(double s) { return s; }

inline Boundary circle(int n, double radius = 1.0) {
  Boundary b{"circle", {}, {}, {}};
  b.add_chain(polar_chain(n, 0.3, -0.2, [=](double) { return radius; }, uniform_param));
  return b;
}

inline Boundary star(int n) {
  Boundary b{"star", {}, {}, {}};
  b.add_chain(polar_chain(n, 0.0, 0.0, [](double th) { return 1.0 + 0.35 * std::cos(5.0 * th); }, uniform_param));
  return b;
}

// Square [0, 2]^2 with m elements per side, counter-clockwise from the origin.
inline Boundary square(int m) {
  Boundary b{"square", {}, {}, {}};
  std::vector<double> pts;
  const double h = 2.0 / m;
  for (int k = 0; k < m; ++k) pts.insert(pts.end(), {k * h, 0.0});
  for (int k = 0; k < m; ++k) pts.insert(pts.end(), {2.0, k * h});
  for (int k = 0; k < m; ++k) pts.insert(pts.end(), {2.0 - k * h, 2.0});
  for (int k = 0; k < m; ++k) pts.insert(pts.end(), {0.0, 2.0 - k * h});
  b.add_chain(pts);
  return b;
}

// A circle and an ellipse, apart.
inline Boundary two_curves(int n) {
  Boundary b{"two_curves", {}, {}, {}};
  b.add_chain(polar_chain(n / 2, -1.4, 0.0, [](double) { return 1.0; }, uniform_param));
  b.add_chain(polar_chain(n - n / 2, 1.3, 0.4,
                          [](double th) { return 0.6 / std::sqrt(std::pow(std::cos(th), 2) + std::pow(1.8 * std::sin(th), 2)); },
                          uniform_param));
  return b;
}

// A circle whose nodes crowd around theta = pi: the spacing there is about 1/1500 of the
// spacing on the far side.
inline Boundary clustered(int n) {
  Boundary b{"clustered", {}, {}, {}};
  const double beta = 8.0;
  b.add_chain(polar_chain(n, 0.0, 0.0, [](double) { return 1.0; },
                          [=](double s) { return 0.5 + 0.5 * std::sinh(beta * (2.0 * s - 1.0)) / std::sinh(beta); }));
  return b;
}

struct Params {
  int maxl = 20;
  int levmx = 10;
  int nexp = 20;
  int nloc = 20;
  int nfield = 0;
};

class Case {
 public:
  Case(const Boundary& bd, const Params& p) : ws_(layout(run_params(bd, p))), v_(ws_.view()) {
    store_scalars(run_params(bd, p), v_);
    std::copy(bd.xyn.begin(), bd.xyn.end(), v_.xyn().begin());
    std::copy(bd.lnod.begin(), bd.lnod.end(), v_.lnod().begin());
    std::copy(bd.bc.begin(), bd.bc.end(), v_.bc().begin());
    element_geometry(v_);
    store_square(v_);
    std::ostringstream sink;
    Report rep(sink, sink);
    counts_ = build_tree(v_, rep);
  }

  const WorkspaceView& ws() const { return v_; }
  ModelView model() const { return model_of(v_); }
  TreeView tree() const { return tree_of(v_); }
  BlockView blocks() const { return blocks_of(v_); }
  Expansions expansions() const { return expansions_of(v_); }
  const TreeCounts& counts() const { return counts_; }
  int n() const { return v_.nelem(); }
  PassThrough pass() const { return PassThrough{1, v_.ia(), {}, v_.am(), 0}; }

  // y = A x in tree order through the solver's callback.
  std::vector<double> product(std::span<const double> x) const {
    std::vector<double> y(x.size(), 0.0);
    FMM_MATVEC(n(), x, y, pass());
    return y;
  }
  // Element order -> tree order and back.
  std::vector<double> to_tree(std::span<const double> xe) const {
    std::vector<double> xt(xe.size());
    for (std::size_t q = 0; q < xt.size(); ++q) xt[q] = xe[static_cast<std::size_t>(v_.ielem()[q] - 1)];
    return xt;
  }
  std::vector<double> to_elem(std::span<const double> xt) const {
    std::vector<double> xe(xt.size());
    for (std::size_t q = 0; q < xt.size(); ++q) xe[static_cast<std::size_t>(v_.ielem()[q] - 1)] = xt[q];
    return xe;
  }

 private:
  // The program's parameters for this case: generous tree capacities (as many leaves as cells)
  // and no solver work arrays.
  static RunParams run_params(const Boundary& bd, const Params& p) {
    const std::int64_t n = bd.n();
    RunParams r;
    r.nelem = bd.n();
    r.nfield = p.nfield;
    r.maxl = p.maxl;
    r.levmx = p.levmx;
    r.nexp = p.nexp;
    r.nloc = p.nloc;
    r.maxia = nslots;
    r.ncellmx = static_cast<int>(std::max<std::int64_t>(100, 4 * n + 100));
    r.nleafmx = r.ncellmx;
    r.nwksz = static_cast<int>(std::min<std::int64_t>(n * n, 60 * n * p.maxl) + 1);
    r.niwksz = static_cast<int>(n + 3 * std::int64_t{r.ncellmx} + 1);
    r.nigw = 1;
    r.nrgw = 1;
    return r;
  }
  static Workspace layout(const RunParams& r) {
    BlockLayout lay = lay_out_block(r);
    return Workspace(std::move(lay.ia), lay.m);
  }

  Workspace ws_;
  WorkspaceView v_;
  TreeCounts counts_{};
};

inline std::vector<double> random_vector(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> val(-1.0, 1.0);
  std::vector<double> x(n);
  for (auto& v : x) v = val(gen);
  return x;
}

}  // namespace planebem::test
