// The hierarchical factorization with the kernel ln(r/R): at the degenerate scale of ln r (a
// circle of radius 1, a plate whose outer edge has capacity 1, the potential prescribed there),
// F^-1 inverts the matrix of the kernel to about the skeleton tolerance. That matrix is the dense
// closed-form matrix of the model scaled by 1/R, its single-layer columns times R.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "dense.hpp"
#include "fmm/fmm.hpp"
#include "hier_case.hpp"
#include "precond/hier.hpp"
#include "precond/precond.hpp"

using namespace planebem;

namespace {

// The matrix of the kernel ln(r / 2^e) in tree order, row-major.
std::vector<double> kernel_tree_matrix(const test::HierCase& c, int e) {
  std::vector<double> xyn = c.xyn;
  for (double& v : xyn) v = std::ldexp(v, -e);
  const std::vector<double> a = test::dense::matrix(xyn, c.lnod, c.bc, false);
  const std::size_t n = c.ielem.size();
  std::vector<double> at(n * n);
  for (std::size_t p = 0; p < n; ++p)
    for (std::size_t q = 0; q < n; ++q) {
      const auto i = static_cast<std::size_t>(c.ielem[p] - 1), j = static_cast<std::size_t>(c.ielem[q] - 1);
      at[p * n + q] = c.bc[2 * j] == 1.0 ? std::ldexp(a[i * n + j], e) : a[i * n + j];
    }
  return at;
}

// Largest ||A F^-1 b - b|| / ||b|| over a few b = A x, x random.
double inverse_error(const HierFactor& f, const std::vector<double>& a, std::size_t n) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  double worst = 0.0;
  for (int trial = 0; trial < 3; ++trial) {
    std::vector<double> x(n), z(n);
    for (auto& v : x) v = u(gen);
    const std::vector<double> b = test::dense::apply(a, x);
    HIER_SOLVE(f, b, z);
    worst = std::max(worst, test::rel_diff(test::dense::apply(a, z), b));
  }
  return worst;
}

}  // namespace

// With the kernel in its blocks and proxies the factorization inverts the kernel's matrix as
// well as it inverts ln r's far from the degenerate scale; the factorization of ln r's matrix
// (the circle at capacity 1: nearly singular) does not.
TEST(HierKernel, InvertsTheMatrixOfTheKernel) {
  struct Kind {
    std::string shape;
    int n;
  };
  const std::vector<Kind> kinds = {{"circle", 800}, {"plate", 1200}};
  const int e = 3;
  for (const Kind& k : kinds) {
    test::HierCase c = test::hier_case(k.shape, k.n);
    // Scaled to capacity 1: the first chain is the outer edge, ending where it began.
    std::vector<double> outer;
    for (std::size_t j = 0; outer.empty() || c.lnod[2 * j - 1] != 1; ++j)
      outer.insert(outer.end(), {c.xyn[2 * j], c.xyn[2 * j + 1]});
    const double scale = 1.0 / POLYGON_CAPACITY(outer);
    for (auto& v : c.xyn) v *= scale;
    for (auto& v : c.xym) v *= scale;
    c.build_tree(16);
    const auto n = static_cast<std::size_t>(c.nelem);
    const std::vector<double> a = kernel_tree_matrix(c, e);
    HierTuning tune;
    tune.top_max = 64;
    const double eps = 1e-6;
    HierFactor f;
    ModelView m = c.model();
    m.scale = LogScale{e};
    HIER_BUILD_TUNED(m, c.tree(), HierParams{eps}, tune, f);
    const double err = inverse_error(f, a, n);
    HierFactor plain;
    HIER_BUILD_TUNED(c.model(), c.tree(), HierParams{eps}, tune, plain);
    const double err_plain = inverse_error(plain, a, n);
    std::printf("%-7s n %5d: with ln(r/8) %.2e, with ln r %.2e\n", k.shape.c_str(), c.nelem, err, err_plain);
    EXPECT_LT(err, 100.0 * eps) << k.shape;
    EXPECT_GT(err_plain, 1e3 * err) << k.shape;
  }
}
