// The program links no BLAS nor LAPACK (its dense kernels are its own): its ELF file names no
// such library among the ones it needs and holds no BLAS or LAPACK routine among its symbols. A
// 100 000-element ellipse, long enough for a threaded BLAS to split the solver's vector
// operations among its threads, run with Debian's threaded OpenBLAS first on the library path
// (where a program that linked a BLAS would find it), writes the same bytes at 1 and 4 threads.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The libraries an ELF file needs (DT_NEEDED of its dynamic section) and the names of its symbols
// (dynamic and, unless stripped, static), read from its section headers.
struct ElfNames {
  std::string error;  // why the file could not be read; empty when it was
  std::vector<std::string> needed, symbols;
};

ElfNames elf_names(const fs::path& file) {
  ElfNames out;
  const std::string img = read_file(file);
  const auto at = [&](std::size_t off, std::size_t len) { return off <= img.size() && len <= img.size() - off; };
  Elf64_Ehdr eh;
  if (!at(0, sizeof eh)) return {"shorter than an ELF header", {}, {}};
  std::memcpy(&eh, img.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return {"not an ELF file", {}, {}};
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr))
    return {"not a 64-bit ELF file", {}, {}};
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!at(eh.e_shoff, sh.size() * sizeof(Elf64_Shdr))) return {"section headers beyond the file", {}, {}};
  std::memcpy(sh.data(), img.data() + eh.e_shoff, sh.size() * sizeof(Elf64_Shdr));
  // The string at offset `off` of the string table in section `link`.
  const auto str = [&](Elf64_Word link, std::size_t off) -> std::string {
    if (link >= sh.size() || off >= sh[link].sh_size || !at(sh[link].sh_offset, sh[link].sh_size)) return "?";
    const char* p = img.data() + sh[link].sh_offset + off;
    return std::string(p, strnlen(p, sh[link].sh_size - off));
  };
  for (const Elf64_Shdr& s : sh) {
    if (!at(s.sh_offset, s.sh_size)) continue;
    if (s.sh_type == SHT_DYNAMIC) {
      for (std::size_t k = 0; k + sizeof(Elf64_Dyn) <= s.sh_size; k += sizeof(Elf64_Dyn)) {
        Elf64_Dyn d;
        std::memcpy(&d, img.data() + s.sh_offset + k, sizeof d);
        if (d.d_tag == DT_NEEDED) out.needed.push_back(str(s.sh_link, d.d_un.d_val));
      }
    } else if (s.sh_type == SHT_DYNSYM || s.sh_type == SHT_SYMTAB) {
      for (std::size_t k = sizeof(Elf64_Sym); k + sizeof(Elf64_Sym) <= s.sh_size; k += sizeof(Elf64_Sym)) {
        Elf64_Sym y;
        std::memcpy(&y, img.data() + s.sh_offset + k, sizeof y);
        out.symbols.push_back(str(s.sh_link, y.st_name));
      }
    }
  }
  return out;
}

// The BLAS or LAPACK libraries and routines an ELF file needs or holds, by name: libraries whose
// names carry blas, lapack, mkl or atlas, and symbols of the Fortran or C interfaces (dgemm_,
// cblas_dgemm, LAPACKE_dgetrf, ...).
std::vector<std::string> blas_names(const ElfNames& e) {
  std::vector<std::string> found;
  for (std::string lib : e.needed) {
    for (char& c : lib) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* key : {"blas", "lapack", "mkl", "atlas"})
      if (lib.find(key) != std::string::npos) {
        found.push_back("library " + lib);
        break;
      }
  }
  const std::vector<std::string> routines = {"gemm", "gemv", "symv", "trsm", "trsv", "ger",   "axpy",  "dot",
                                             "nrm2", "scal", "copy", "swap", "getrf", "getrs", "geqrf", "geqp3",
                                             "potrf", "gesv", "lamch"};
  for (const std::string& y : e.symbols) {
    bool blas = y.rfind("cblas_", 0) == 0 || y.rfind("LAPACKE_", 0) == 0 || y.rfind("openblas_", 0) == 0 ||
                y == "xerbla_" || y == "idamax_";
    for (const std::string& r : routines)
      for (const char* t : {"s", "d", "c", "z"}) blas = blas || y == t + r + "_";
    if (blas) found.push_back("symbol " + y);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// A file under /usr/lib/<triplet>/ (`sub` below it), or "" when there is none.
std::string system_library(const std::string& sub) {
  for (const auto& e : fs::directory_iterator("/usr/lib"))
    if (e.is_directory() && fs::exists(e.path() / sub)) return (e.path() / sub).string();
  return "";
}

}  // namespace

// The program needs no BLAS or LAPACK library and holds none of their routines; the same check
// finds them in the system's LAPACK and OpenBLAS, where they are.
TEST(BlasIndependence, ProgramLinksNoBlasOrLapack) {
  const ElfNames prog = elf_names(program());
  ASSERT_EQ(prog.error, "") << program();
  // What it must find there: the C library among the needed ones, and OpenMP's routines among
  // the symbols the program imports (as it would import a BLAS's).
  const auto has_prefix = [](const std::vector<std::string>& names, const char* prefix) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
  };
  EXPECT_TRUE(has_prefix(prog.needed, "libc.so")) << "no libc among the DT_NEEDED entries of " << program();
  EXPECT_TRUE(has_prefix(prog.symbols, "GOMP_")) << "no OpenMP routine among the symbols of " << program();
  std::string names;
  for (const std::string& n : blas_names(prog)) names += " " + n;
  EXPECT_EQ(names, "") << program() << " links a BLAS or LAPACK:" << names;

  int checked = 0;
  for (const char* sub : {"lapack/liblapack.so.3", "openblas-pthread/libopenblas.so.0", "blas/libblas.so.3"}) {
    const std::string lib = system_library(sub);
    if (lib.empty()) continue;
    const ElfNames e = elf_names(lib);
    ASSERT_EQ(e.error, "") << lib;
    EXPECT_FALSE(blas_names(e).empty()) << "nothing of a BLAS found in " << lib;
    ++checked;
  }
  std::printf("[ info ] %zu libraries needed, %zu symbols; the check also run on %d system BLAS/LAPACK files\n",
              prog.needed.size(), prog.symbols.size(), checked);
}

// With the threaded OpenBLAS first on the library path, 1 and 4 threads write the same bytes.
TEST(BlasIndependence, ThreadedOpenBlasSameBytesAtOneAndFourThreads) {
  const std::string openblas = library_dir("openblas-pthread", "openblas-pthread");
  if (openblas.empty()) GTEST_SKIP() << "Debian's threaded OpenBLAS (libopenblas0-pthread) is not installed";
  const RunResult one = run_with(openblas, 1, "openblas-1");
  const RunResult four = run_with(openblas, 4, "openblas-4");
  expect_same_files(one, four, "threaded OpenBLAS, 1 and 4 threads");
}
