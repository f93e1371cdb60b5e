// The result files do not depend on the BLAS the program loads nor on the thread count. The
// program is run on a 100 000-element ellipse, long enough for a threaded BLAS to split the
// solver's vector operations among its threads, with Debian's threaded OpenBLAS and with the
// reference BLAS and LAPACK, each chosen at run time through LD_LIBRARY_PATH.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "run_case.hpp"

using namespace planebem::test;
namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 3> plain_files = {"phi_boundary.plt", "xy.plt", "phi_domain.plt"};

// The folder below /usr/lib/<triplet>/ that holds both libraries, or "" when none does.
std::string library_dir(const std::string& blas_sub, const std::string& lapack_sub) {
  for (const auto& e : fs::directory_iterator("/usr/lib")) {
    if (!e.is_directory()) continue;
    const fs::path b = e.path() / blas_sub / "libblas.so.3", l = e.path() / lapack_sub / "liblapack.so.3";
    if (fs::exists(b) && fs::exists(l)) {
      std::string dirs = b.parent_path().string();
      if (l.parent_path() != b.parent_path()) dirs += ":" + l.parent_path().string();
      return dirs;
    }
  }
  return "";
}

// Ellipse x^2/4 + y^2 = 1 in n elements with u = x y: the potential on the upper half, the
// outward flux on the lower half; a grid of field points inside.
void write_case(const fs::path& dir, int n) {
  const double pi = 3.14159265358979323846;
  std::ofstream fmm(dir / "input.fmm");
  fmm << "30 12 20 20 1e-5    maxl levmx nexp nloc tol\n42 0 0 30 0    maxia ncellmx nleafmx nkrylov nwksz\n";
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = 2.0 * std::cos(2 * pi * i / n);
    y[i] = std::sin(2 * pi * i / n);
  }
  std::ostringstream d;
  d.precision(17);
  d << "Ellipse, u = x y\n" << n << " 64\nnodes\n";
  for (int i = 0; i < n; ++i) d << i + 1 << ' ' << x[i] << ' ' << y[i] << '\n';
  d << "elements\n";
  for (int e = 0; e < n; ++e) {
    const int j = (e + 1) % n;
    const double xm = 0.5 * (x[e] + x[j]), ym = 0.5 * (y[e] + y[j]);
    const double dx = x[j] - x[e], dy = y[j] - y[e], len = std::hypot(dx, dy);
    if (ym >= 0.0) {
      d << e + 1 << ' ' << e + 1 << ' ' << j + 1 << " 1 " << xm * ym << '\n';
    } else {
      d << e + 1 << ' ' << e + 1 << ' ' << j + 1 << " 2 " << (ym * dy - xm * dx) / len << '\n';
    }
  }
  d << "field points\n";
  for (int k = 0; k < 64; ++k) d << k + 1 << ' ' << -1.4 + 0.4 * (k % 8) << ' ' << -0.7 + 0.2 * (k / 8) << '\n';
  std::ofstream(dir / "input.dat") << d.str();
}

// One run of the case with the libraries of `libdirs` first on the search path.
RunResult run_with(const std::string& libdirs, int threads, const std::string& tag) {
  const fs::path dir = fresh_dir(tag);
  write_case(dir, 100000);
  return run_under(dir, "LD_LIBRARY_PATH='" + libdirs + "' OMP_NUM_THREADS=" + std::to_string(threads) + " ");
}

// output.dat without its last line (the CPU time).
std::string report_of(const RunResult& r) {
  std::string s = r.file("output.dat");
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s.substr(0, s.rfind('\n') + 1);
}

void expect_same_files(const RunResult& a, const RunResult& b, const std::string& what) {
  ASSERT_EQ(a.status, 0) << a.console;
  ASSERT_EQ(b.status, 0) << b.console;
  for (const char* f : plain_files) {
    ASSERT_FALSE(a.file(f).empty()) << f;
    EXPECT_TRUE(a.file(f) == b.file(f)) << f << " differs: " << what;
  }
  EXPECT_TRUE(report_of(a) == report_of(b)) << "output.dat differs: " << what;
  EXPECT_NE(report_of(a).find("Error indicator from GMRES:"), std::string::npos);
}

// Whether the program still takes its LU factorisation from the LAPACK it loads.
}  // namespace

// With the threaded OpenBLAS loaded, 1 and 4 threads write the same bytes.
TEST(BlasIndependence, ThreadedOpenBlasSameBytesAtOneAndFourThreads) {
  const std::string openblas = library_dir("openblas-pthread", "openblas-pthread");
  if (openblas.empty()) GTEST_SKIP() << "Debian's threaded OpenBLAS (libopenblas0-pthread) is not installed";
  const RunResult one = run_with(openblas, 1, "openblas-1");
  const RunResult four = run_with(openblas, 4, "openblas-4");
  expect_same_files(one, four, "threaded OpenBLAS, 1 and 4 threads");
}

// The threaded OpenBLAS and the reference libraries write the same bytes.
TEST(BlasIndependence, SameBytesAsReferenceBlas) {
  const std::string openblas = library_dir("openblas-pthread", "openblas-pthread");
  const std::string reference = library_dir("blas", "lapack");
  if (openblas.empty()) GTEST_SKIP() << "Debian's threaded OpenBLAS (libopenblas0-pthread) is not installed";
  if (reference.empty()) GTEST_SKIP() << "the reference BLAS and LAPACK (libblas3, liblapack3) are not installed";
  const RunResult ob = run_with(openblas, 4, "openblas-4");
  const RunResult ref = run_with(reference, 4, "reference-4");
  expect_same_files(ob, ref, "threaded OpenBLAS against the reference BLAS");
}
