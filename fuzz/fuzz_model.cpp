// Fuzz target: the input layer as a whole (both files, the defaults and lengths, the layout, the
// block, the model and its geometry), as the program runs it.
//
// The input is input.fmm, a NUL byte, then input.dat; without a NUL byte it is input.dat alone
// and input.fmm holds the shipped example's parameters. Each input is written to the two files
// of a private directory and read there. The run must end with status 0 and the CPU-time line,
// or with status 1 and one console line that begins with a blank; nothing may escape as another
// exception, crash or show undefined behaviour.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "run/run.hpp"

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_model: %s\n%s\n", what, detail.c_str());
  std::abort();
}

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "planebem-fuzz-XXXXXX").string();
    if (!mkdtemp(t.data())) finding("cannot create a directory", t);
    return std::filesystem::path(t);
  }();
  return dir;
}

std::string last_line(const std::string& text) {
  std::string s = text;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  const auto p = s.rfind('\n');
  return p == std::string::npos ? s : s.substr(p + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const auto nul = in.find('\0');
  const std::string fmm = nul == std::string::npos ? "4 4 20 20 1.0e-8\n42 0 0 30 0\n" : in.substr(0, nul);
  const std::string dat = nul == std::string::npos ? in : in.substr(nul + 1);
  const auto& dir = work_dir();
  std::ofstream(dir / "input.fmm", std::ios::binary | std::ios::trunc) << fmm;
  std::ofstream(dir / "input.dat", std::ios::binary | std::ios::trunc) << dat;

  std::ostringstream console;
  const int status = planebem::run_program(dir, console, planebem::RunStage::input_only);
  const std::string con = console.str();
  const std::string last = last_line(con);
  if (status == 0) {
    if (last.rfind("  Total CPU time used =", 0) != 0) finding("status 0 without the CPU-time line", con);
  } else if (status == 1) {
    if (last.empty() || last[0] != ' ') finding("refusal without its console line", con);
    if (last.rfind("  Total CPU time used =", 0) == 0) finding("refusal after a complete run", con);
  } else {
    finding("unexpected exit status", std::to_string(status) + "\n" + con);
  }
  return 0;
}
