// The solver's vector kernels: the same bits at any thread count, accuracy against long double
// sums, and norms at the extremes of the floating-point range.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

#include "base/vector.hpp"

using namespace planebem;

namespace {

constexpr double eps = std::numeric_limits<double>::epsilon();

std::vector<double> uniform(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = u(gen);
  return v;
}

// Lengths around the block and the parallel threshold, and one over several rounds of blocks.
const std::size_t lengths[] = {0,
                               1,
                               5,
                               vec::reduction_block - 1,
                               vec::reduction_block,
                               vec::reduction_block + 1,
                               vec::parallel_min - 1,
                               vec::parallel_min,
                               vec::parallel_min + 3,
                               600001};

long double ref_dot(const std::vector<double>& x, const std::vector<double>& y) {
  long double s = 0.0L;
  for (std::size_t i = 0; i < x.size(); ++i) s += static_cast<long double>(x[i]) * y[i];
  return s;
}
long double ref_abs_dot(const std::vector<double>& x, const std::vector<double>& y) {
  long double s = 0.0L;
  for (std::size_t i = 0; i < x.size(); ++i) s += std::fabs(static_cast<long double>(x[i]) * y[i]);
  return s;
}
long double ref_nrm2(const std::vector<double>& x) {
  long double s = 0.0L;
  for (double v : x) s += static_cast<long double>(v) * v;
  return std::sqrt(s);
}

// Restores the thread count that the test found.
struct Threads {
  int saved = omp_get_max_threads();
  ~Threads() { omp_set_num_threads(saved); }
};

}  // namespace

// Every kernel gives the same bits on 1, 2, 3 and 8 threads, at every length.
TEST(VectorKernels, SameBitsAtAnyThreadCount) {
  Threads keep;
  for (std::size_t n : lengths) {
    const auto x = uniform(n, 1), y = uniform(n, 2);
    double dot1 = 0.0, nrm1 = 0.0;
    std::vector<double> axpy1;
    for (int t : {1, 2, 3, 8}) {
      omp_set_num_threads(t);
      const double d = vec::dot(x, y), r = vec::nrm2(x);
      std::vector<double> z = y;
      vec::axpy(-0.3, x, z);
      vec::scal(1.7, z);
      if (t == 1) {
        dot1 = d;
        nrm1 = r;
        axpy1 = z;
        continue;
      }
      EXPECT_EQ(d, dot1) << "dot, n " << n << ", " << t << " threads";
      EXPECT_EQ(r, nrm1) << "nrm2, n " << n << ", " << t << " threads";
      EXPECT_EQ(z, axpy1) << "axpy and scal, n " << n << ", " << t << " threads";
    }
  }
}

// Against long double sums: the dot product within a small multiple of eps sum |x_i y_i| (the
// scale-free bound of a summation), the norm within a few ulps.
TEST(VectorKernels, AccurateAgainstLongDoubleSums) {
  for (std::size_t n : lengths) {
    if (n == 0) continue;
    const auto x = uniform(n, 3), y = uniform(n, 4);
    const long double d = ref_dot(x, y), a = ref_abs_dot(x, y), r = ref_nrm2(x);
    EXPECT_LT(std::fabs(static_cast<long double>(vec::dot(x, y)) - d) / (a * eps), 4.0) << "n " << n;
    EXPECT_LT(std::fabs(static_cast<long double>(vec::nrm2(x)) - r) / (r * eps), 4.0) << "n " << n;
  }
  std::vector<double> z(1000, 0.0);
  EXPECT_EQ(vec::nrm2(z), 0.0);
  EXPECT_EQ(vec::dot(z, z), 0.0);
  EXPECT_EQ(vec::nrm2(std::vector<double>{-3.0, 4.0}), 5.0);
}

// Scaling by a power of two scales the norm by exactly the same power, from data near the
// underflow threshold (models in micrometres, residuals of 1e-200) to data near overflow.
TEST(VectorKernels, NormIsExactlyScaleFreeOverTheWholeRange) {
  for (std::size_t n : {std::size_t{7}, vec::reduction_block + 1, std::size_t{100000}}) {
    const auto x = uniform(n, 5);
    const double r = vec::nrm2(x);
    for (int k : {-960, -600, -1, 1, 600, 1000}) {
      std::vector<double> xs(x);
      for (double& v : xs) v = std::ldexp(v, k);
      EXPECT_EQ(vec::nrm2(xs), std::ldexp(r, k)) << "n " << n << ", 2^" << k;
    }
  }
}

// Blocks of very different scales in one vector, subnormal data, and values that do not fit.
TEST(VectorKernels, NormOfExtremeAndNonFiniteData) {
  const std::size_t b = vec::reduction_block;
  struct Case {
    const char* what;
    std::vector<double> scales;  // one per block of uniform data
  };
  const Case cases[] = {{"huge then tiny then one", {1e300, 1e-300, 1.0}},
                        {"tiny then huge", {1e-300, 1e300}},
                        {"one then subnormal", {1.0, 1e-315}},
                        {"subnormal only", {1e-320, 4e-321}},
                        {"near overflow", {1e305, 1e305, 1e305}}};
  for (const Case& c : cases) {
    std::vector<double> x = uniform(b * c.scales.size() + 11, 6);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] *= c.scales[std::min(i / b, c.scales.size() - 1)];
    const long double r = ref_nrm2(x);
    const double got = vec::nrm2(x);
    ASSERT_TRUE(std::isfinite(got)) << c.what;
    // Subnormal data carry fewer digits themselves; the bound is then their own spacing.
    const long double ulp = std::max(r * eps, static_cast<long double>(std::numeric_limits<double>::denorm_min()));
    EXPECT_LT(std::fabs(static_cast<long double>(got) - r) / ulp, 4.0) << c.what;
  }
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t n : {std::size_t{10}, std::size_t{100000}}) {
    std::vector<double> x = uniform(n, 7);
    x[n / 2] = inf;
    EXPECT_EQ(vec::nrm2(x), inf) << "n " << n;
    x[n - 1] = nan;
    EXPECT_TRUE(std::isnan(vec::nrm2(x))) << "n " << n;
    x[n / 2] = 0.5;
    EXPECT_TRUE(std::isnan(vec::nrm2(x))) << "n " << n;
  }
  // A norm that does not fit a double overflows to infinity rather than to a wrong finite value.
  EXPECT_EQ(vec::nrm2(std::vector<double>(4, 1e308)), inf);
}

// axpy leaves y alone when a is exactly 0 (whatever x holds); copy and scal touch only x.size()
// entries.
TEST(VectorKernels, ElementwiseOperations) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x{1.0, nan, 3.0}, y{4.0, 5.0, 6.0, 7.0};
  vec::axpy(0.0, x, y);
  EXPECT_EQ(y, (std::vector<double>{4.0, 5.0, 6.0, 7.0}));
  x[1] = 2.0;
  vec::axpy(2.0, x, y);
  EXPECT_EQ(y, (std::vector<double>{6.0, 9.0, 12.0, 7.0}));
  vec::copy(x, y);
  EXPECT_EQ(y, (std::vector<double>{1.0, 2.0, 3.0, 7.0}));
  vec::scal(-0.5, x);
  EXPECT_EQ(x, (std::vector<double>{-0.5, -1.0, -1.5}));
}
