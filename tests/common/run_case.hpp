// Runs the real program in a fresh temporary directory and reads back what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace planebem::test {

inline std::filesystem::path source_root() {
  const char* s = std::getenv("PLANEBEM_SOURCE");
  return s ? std::filesystem::path(s) : std::filesystem::path(PLANEBEM_SOURCE_DIR);
}

inline std::string program() {
  const char* s = std::getenv("PLANEBEM_EXE");
  return s ? s : PLANEBEM_EXE_PATH;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

struct RunResult {
  int status = -1;
  std::string console;
  std::filesystem::path dir;
  std::string file(const char* name) const { return read_file(dir / name); }
  bool has(const char* name) const { return std::filesystem::exists(dir / name); }
};

// The folders the tests of this program make below the temporary directory, each with the
// console files that run_under writes beside it. When a test ends they are removed if it passed
// (or was skipped) and kept if it failed, their paths printed so that its files can be read.
class TestFolders : public ::testing::EmptyTestEventListener {
 public:
  // The one instance, handed to GoogleTest's listeners (which own it) on first use.
  static TestFolders& get() {
    static TestFolders* const folders = [] {
      auto owned = std::make_unique<TestFolders>();
      TestFolders* p = owned.get();
      ::testing::UnitTest::GetInstance()->listeners().Append(owned.release());
      return p;
    }();
    return *folders;
  }

  void add(const std::filesystem::path& dir) { dirs_.push_back(dir); }

  void OnTestEnd(const ::testing::TestInfo& info) override {
    const bool failed = info.result()->Failed();
    for (const auto& d : dirs_) {
      if (failed) {
        std::printf("[  KEPT    ] %s\n", d.string().c_str());
        continue;
      }
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
      for (const char* side : {".console.txt", ".stderr.txt"}) std::filesystem::remove(d.string() + side, ec);
    }
    std::fflush(stdout);
    dirs_.clear();
  }

 private:
  std::vector<std::filesystem::path> dirs_;
};

// A fresh directory below the system's temporary directory, named after the running test and
// the test process, so that several builds can run their suites on one machine at once. It is
// removed when the test passes (TestFolders).
inline std::filesystem::path fresh_dir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name() + "_" + tag + "_" +
                     std::to_string(::getpid());
  for (char& c : name)
    if (c == '/') c = '_';
  const auto dir = std::filesystem::temp_directory_path() / "planebem-tests" / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  TestFolders::get().add(dir);
  return dir;
}

// Runs the program in `dir` (which holds the inputs) with `threads` threads (0: the default).
inline RunResult run_in(const std::filesystem::path& dir, int threads = 0, const std::string& args = "") {
  RunResult r;
  r.dir = dir;
  std::string cmd = "cd '";
  cmd += dir.string();
  cmd += "' && ";
  if (threads > 0) cmd += "OMP_NUM_THREADS=" + std::to_string(threads) + " ";
  cmd += "'" + program() + "' " + args + " > console.txt 2> stderr.txt < /dev/null";
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.console = read_file(dir / "console.txt");
  return r;
}

// Runs the program in `dir` after the shell commands `prefix` (for example "ulimit -v 2000000 &&
// "). The console goes beside the directory, to `dir`.console.txt, so that a directory the
// program cannot write to can be tested as well.
inline RunResult run_under(const std::filesystem::path& dir, const std::string& prefix) {
  RunResult r;
  r.dir = dir;
  const std::string console = dir.string() + ".console.txt";
  const std::string cmd = "cd '" + dir.string() + "' && " + prefix + "'" + program() + "' > '" + console +
                          "' 2> '" + dir.string() + ".stderr.txt' < /dev/null";
  const int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.console = read_file(console);
  return r;
}

// Copies input.fmm and input.dat of `case_dir` into a fresh directory and runs the program there.
inline RunResult run_case(const std::filesystem::path& case_dir, const std::string& tag, int threads = 0) {
  const auto dir = fresh_dir(tag);
  for (const char* f : {"input.fmm", "input.dat"}) std::filesystem::copy_file(case_dir / f, dir / f);
  return run_in(dir, threads);
}

// Writes the two inputs into a fresh directory and runs the program there.
inline RunResult run_text(const std::string& fmm, const std::string& dat, const std::string& tag, int threads = 0) {
  const auto dir = fresh_dir(tag);
  std::ofstream(dir / "input.fmm", std::ios::binary) << fmm;
  std::ofstream(dir / "input.dat", std::ios::binary) << dat;
  return run_in(dir, threads);
}

// A model as an input.dat holds it (the files the tests make or ship; read without checks): the
// title, the nodes (2, n), the elements' nodes (2, n) and conditions (2, n), the field points.
// The rest of every record line is skipped, and each table follows one heading line.
struct Model {
  std::string title;
  std::vector<double> xyn, bc, xyf;
  std::vector<int> lnod;
};

inline Model read_model(const std::filesystem::path& file) {
  std::ifstream in(file);
  Model m;
  std::string line;
  std::getline(in, m.title);
  int nelem = 0, nfield = 0;
  in >> nelem >> nfield;
  std::getline(in, line);
  std::getline(in, line);
  for (int i = 0; i < nelem; ++i) {
    int k;
    double x, y;
    in >> k >> x >> y;
    m.xyn.insert(m.xyn.end(), {x, y});
    std::getline(in, line);
  }
  std::getline(in, line);
  for (int e = 0; e < nelem; ++e) {
    int k, a, b;
    double t, v;
    in >> k >> a >> b >> t >> v;
    m.lnod.insert(m.lnod.end(), {a, b});
    m.bc.insert(m.bc.end(), {t, v});
    std::getline(in, line);
  }
  std::getline(in, line);
  for (int j = 0; j < nfield; ++j) {
    int k;
    double x, y;
    in >> k >> x >> y;
    m.xyf.insert(m.xyf.end(), {x, y});
    std::getline(in, line);
  }
  return m;
}

// The text of an output.dat or console without its CPU-time line, the one line that differs
// between two runs of one input.
inline std::string without_cpu_line(const std::string& text) {
  std::string out;
  for (const auto& l : lines_of(text))
    if (l.rfind("  Total CPU time used =", 0) != 0) out += l + "\n";
  return out;
}

// The solved values of phi_boundary.plt, in element order.
inline std::vector<double> boundary_solution(const RunResult& r) {
  std::vector<double> v;
  for (const auto& l : lines_of(r.file("phi_boundary.plt"))) {
    std::istringstream in(l);
    int e;
    double s;
    in >> e >> s;
    v.push_back(s);
  }
  return v;
}

}  // namespace planebem::test
