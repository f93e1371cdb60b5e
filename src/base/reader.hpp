// Free-format reading of the two input files.
//
// A read takes its values in order, separated by blanks or commas, from the line where it starts
// and from the following lines until all its values are read; the rest of the last line it
// touched is skipped, so every read starts on a new line. A read with no values skips exactly one
// line. Reals may be written with or without a decimal point and with the exponent letter E or D
// (either case). Line ends may be LF or CR LF.
//
// Every failure (missing file, a value that cannot be read as the expected type, an integer
// outside the range of its target — 32 bits for an int, 64 for an std::int64_t — the end of the
// file before all values are read, a read error) throws RunError with one line naming the file
// and the line number; an allocation that fails throws std::bad_alloc.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace planebem {

class FreeReader {
 public:
  // Opens `path`; `name` is how messages call the file (normally the same).
  explicit FreeReader(const std::string& path, std::string name = {});
  // Reads from an already open stream (for in-memory input); `name` is used in messages.
  FreeReader(std::unique_ptr<std::istream> in, std::string name);

  // One value to be read, with a short description for messages ("maxl", "node 7, x").
  struct Item {
    std::variant<int*, std::int64_t*, double*> target;
    std::string_view what;
  };

  // One free-format read of all `items`.
  void read(std::span<const Item> items);
  void read(std::initializer_list<Item> items) { read(std::span<const Item>(items.begin(), items.size())); }
  // A read with no values: skips exactly one line; the end of the file is an error.
  void skip_line(std::string_view what);
  // The next line as text, cut to `width` characters and padded with blanks to `width`.
  std::string read_text(std::size_t width, std::string_view what);
  // Skips blank lines (nothing but blanks and tabs); true when the file ends after them. When a
  // line with text follows, it is kept for the next read, so an optional record can be detected
  // without consuming it.
  bool only_blank_lines_left();

  const std::string& name() const { return name_; }
  // Number of the last line consumed (1-based; 0 before any read).
  long line_number() const { return lineno_; }

 private:
  bool next_line();
  [[noreturn]] void fail(const std::string& what) const;

  std::unique_ptr<std::istream> in_;
  std::string name_;
  std::string line_;
  long lineno_ = 0;
  bool pending_ = false;  // line_ was looked at but not consumed
};

// Parsing of one token, exposed for tests: true when `tok` is a valid value of the type.
bool parse_int(std::string_view tok, int& v);
bool parse_int64(std::string_view tok, std::int64_t& v);
bool parse_real(std::string_view tok, double& v);

}  // namespace planebem
