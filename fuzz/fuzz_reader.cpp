// Fuzz target: the free-format reader on arbitrary text.
//
// The first bytes of the input choose a sequence of reads (a title, a skipped line, reads of one
// to eight integers or reals, sections of up to 256 such records); the rest is the file. Every
// read must either succeed with values of the requested type or throw RunError with one line
// naming the file and a line number, and a section must give what its records read one at a time
// give; anything else (another exception, a crash, undefined behaviour, a value that breaks the
// rules below) is a finding.
#include <omp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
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
  const auto at = [&](int step) { return sched[static_cast<std::size_t>(step) % nsched]; };
  const std::string text(reinterpret_cast<const char*>(data + 1 + nsched), size - 1 - nsched);
  long nlines = 0;
  for (char c : text) nlines += c == '\n';

  // Two readers of the same text take the same steps; a section (read_section, parsed on three
  // threads in pieces of a few bytes) must read in the first exactly what the same records read
  // one at a time give in the second: values, lines consumed and the message it stops with.
  FreeReader r(std::make_unique<std::istringstream>(text), "fuzz.dat");
  FreeReader one(std::make_unique<std::istringstream>(text), "fuzz.dat");
  omp_set_num_threads(3);
  long last = 0;
  std::string error, error_one;
  for (int step = 0; step < 64 && error.empty(); ++step) {
    const std::uint8_t op = at(step);
    // Item k is a real when bit k of the next schedule byte is set.
    const std::size_t n = ((op >> 2) & 7u) + 1;
    const std::uint8_t kinds = at(step + 1);
    const std::int64_t count = (op & 3u) == 3 ? 1 + at(step + 2) : 1;
    std::vector<int> iv(n * static_cast<std::size_t>(count), -7), iv_one(iv);
    std::vector<double> dv(iv.size(), -7.0), dv_one(dv);
    const auto run = [&](FreeReader& f, bool section, std::vector<int>& ints, std::vector<double>& reals,
                         std::string& message) {
      try {
        switch (op & 3u) {
          case 0: {
            const std::size_t width = op >> 2;
            const std::string t = f.read_text(width, "the title");
            if (t.size() != width) finding("title of the wrong width", t);
            break;
          }
          case 1:
            f.skip_line("a heading");
            break;
          default: {
            if (section) {
              std::vector<FreeReader::Column> cols;
              for (std::size_t k = 0; k < n; ++k) {
                if (kinds >> k & 1u)
                  cols.push_back({std::span<double>(reals).subspan(k), n});
                else
                  cols.push_back({std::span<int>(ints).subspan(k), n});
              }
              f.set_piece_bytes(1 + (at(step + 3) & 63u));
              f.read_section(count, cols, "record");
            } else {
              for (std::int64_t rec = 0; rec < count; ++rec) {
                const std::string what = "record " + std::to_string(rec + 1);
                std::vector<FreeReader::Item> items;
                for (std::size_t k = 0; k < n; ++k) {
                  const std::size_t i = static_cast<std::size_t>(rec) * n + k;
                  if (kinds >> k & 1u)
                    items.push_back({&reals[i], what});
                  else
                    items.push_back({&ints[i], what});
                }
                f.read(items);
              }
            }
            break;
          }
        }
      } catch (const RunError& e) {
        message = e.message();
        if (message.rfind(" Error reading fuzz.dat, line ", 0) != 0) finding("message without file and line", message);
        if (message.find('\n') != std::string::npos) finding("message of more than one line", message);
        if (e.status() != exit_failed) finding("status of a read error", std::to_string(e.status()));
      }
    };
    run(r, true, iv, dv, error);
    run(one, false, iv_one, dv_one, error_one);
    if (error != error_one) finding("a section stops otherwise than its records", error + " | " + error_one);
    if (r.line_number() != one.line_number()) finding("a section consumes other lines than its records", error);
    if (error.empty()) {
      if (iv != iv_one || std::memcmp(dv.data(), dv_one.data(), dv.size() * sizeof(double)) != 0)
        finding("a section reads other values than its records", std::to_string(count));
      for (double v : dv)
        if (!std::isfinite(v)) finding("non-finite real accepted", std::to_string(v));
    }
    if (!error.empty()) break;
    if (r.line_number() < last) finding("line number went back", std::to_string(r.line_number()));
    last = r.line_number();
    // Every read consumes at least one line, and never one beyond the file.
    if (r.line_number() > nlines + 1) finding("line number beyond the file", std::to_string(r.line_number()));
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
