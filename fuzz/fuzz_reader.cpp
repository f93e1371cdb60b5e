// Fuzz target: the free-format reader on arbitrary text.
//
// The first bytes of the input choose a sequence of reads (a title, a skipped line, reads of one
// to eight integers or reals); the rest is the file. Every read must either succeed with values
// of the requested type or throw RunError with one line naming the file and a line number;
// anything else (another exception, a crash, undefined behaviour, a value that breaks the rules
// below) is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/reader.hpp"

namespace {

[[noreturn]] void finding(const char* what, const std::string& detail) {
  std::fprintf(stderr, "fuzz_reader: %s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace planebem;
  if (size < 2) return 0;
  // Up to 8 schedule bytes (their count in the low 3 bits of the first byte, plus one), then the
  // file.
  const std::size_t nsched = std::min<std::size_t>((data[0] & 7u) + 1, size - 1);
  const std::uint8_t* sched = data + 1;
  const std::string text(reinterpret_cast<const char*>(data + 1 + nsched), size - 1 - nsched);
  long nlines = 0;
  for (char c : text) nlines += c == '\n';

  FreeReader r(std::make_unique<std::istringstream>(text), "fuzz.dat");
  long last = 0;
  try {
    for (int step = 0; step < 64; ++step) {
      const std::uint8_t op = nsched ? sched[static_cast<std::size_t>(step) % nsched] : 0;
      switch (op & 3u) {
        case 0: {
          const std::size_t width = op >> 2;
          const std::string t = r.read_text(width, "the title");
          if (t.size() != width) finding("title of the wrong width", t);
          break;
        }
        case 1:
          r.skip_line("a heading");
          break;
        default: {
          // Item k is a real when bit k of the next schedule byte is set.
          const std::size_t n = ((op >> 2) & 7u) + 1;
          const std::uint8_t kinds = sched[static_cast<std::size_t>(step + 1) % nsched];
          std::vector<int> iv(n, -7);
          std::vector<double> dv(n, -7.0);
          std::vector<FreeReader::Item> items;
          for (std::size_t k = 0; k < n; ++k) {
            if (kinds >> k & 1u)
              items.push_back({&dv[k], "a real"});
            else
              items.push_back({&iv[k], "an integer"});
          }
          r.read(items);
          for (double v : dv)
            if (!std::isfinite(v)) finding("non-finite real accepted", std::to_string(v));
          break;
        }
      }
      if (r.line_number() < last) finding("line number went back", std::to_string(r.line_number()));
      last = r.line_number();
      // Every read consumes at least one line, and never one beyond the file.
      if (r.line_number() > nlines + 1) finding("line number beyond the file", std::to_string(r.line_number()));
    }
  } catch (const RunError& e) {
    const std::string& m = e.message();
    if (m.rfind(" Error reading fuzz.dat, line ", 0) != 0) finding("message without file and line", m);
    if (m.find('\n') != std::string::npos) finding("message of more than one line", m);
    if (e.status() != exit_failed) finding("status of a read error", std::to_string(e.status()));
  }

  // Token parsing: an accepted integer prints back to a token that parses to the same value.
  const std::string tok = text.substr(0, std::min<std::size_t>(text.size(), 32));
  int i = 0;
  if (parse_int(tok, i)) {
    int j = 0;
    if (!parse_int(std::to_string(i), j) || j != i) finding("integer does not read back", tok);
  }
  double v = 0;
  if (parse_real(tok, v) && !std::isfinite(v)) finding("non-finite real token", tok);
  return 0;
}
