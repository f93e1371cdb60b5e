// Free-format reading of the two input files.
//
// A read takes its values in order, separated by blanks or commas, from the line where it starts
// and from the following lines until all its values are read; the rest of the last line it
// touched is skipped, so every read starts on a new line. A read with no values skips exactly one
// line. Reals may be written with or without a decimal point and with the exponent letter E or D
// (either case). Line ends may be LF or CR LF.
//
// A section (read_section) is a run of records, each one read of the same values: the node,
// element and field point records of input.dat. Its text is parsed on all threads, a block of
// whole lines at a time cut into pieces, on the assumption that every line holds one record; the
// lines before the first one that does not (too few values, a value that cannot be read, a record
// its check refuses) are taken as parsed, and from that line on the records are read one by one
// as above to the end of that line's piece (of the whole block when it was the first piece), then
// the next block is parsed in parallel again. So a section reads the same values,
// consumes the same lines and stops with the same message as the same records read one at a
// time, at any thread count.
//
// Every failure (missing file, a value that cannot be read as the expected type, an integer
// outside the range of its target — 32 bits for an int, 64 for an std::int64_t — the end of the
// file before all values are read, a read error) throws RunError with one line naming the file
// and the line number; an allocation that fails throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
  // A read whose first `required` values are needed (read as read() reads them) and whose others
  // are optional: they are taken only from the line of the last required value, as long as its
  // next token is a number (a token that is not starts the line's comment; a number that is not
  // of the value's type is an error). Returns the number of values read. required 0 or above the
  // size: all are required.
  std::size_t read_optional_tail(std::span<const Item> items, std::size_t required);
  std::size_t read_optional_tail(std::initializer_list<Item> items, std::size_t required) {
    return read_optional_tail(std::span<const Item>(items.begin(), items.size()), required);
  }
  // A read with no values: skips exactly one line; the end of the file is an error.
  void skip_line(std::string_view what);
  // The next line as text, cut to `width` characters and padded with blanks to `width`.
  std::string read_text(std::size_t width, std::string_view what);
  // Skips blank lines (nothing but blanks and tabs); true when the file ends after them. When a
  // line with text follows, it is kept for the next read, so an optional record can be detected
  // without consuming it.
  bool only_blank_lines_left();

  // One value of every record of a section: record r's value goes to target[r * stride]; an
  // empty target reads the value (it must be of the span's type) and drops it.
  struct Column {
    std::variant<std::span<int>, std::span<double>> target;
    std::size_t stride = 1;
  };
  // Called after record r (0-based) is read, with the number of its last line; throws RunError
  // to refuse the record. It may be called from any thread, more than once for one record, and
  // for a record that is read again later: it must only look at the record's own values.
  using RecordCheck = std::function<void(std::int64_t r, long line)>;
  // `count` reads of one value per column; messages call record r "<record> <r + 1>". The same as
  // `count` calls of read() followed by the check, each in turn.
  void read_section(std::int64_t count, std::span<const Column> columns, std::string_view record,
                    const RecordCheck& check = {});
  // The text of one piece of read_section's blocks, in bytes (tests make it small to put many
  // seams into a short text).
  void set_piece_bytes(std::size_t bytes) { piece_bytes_ = bytes > 0 ? bytes : 1; }

  // The reads are over: the file is closed and the buffer given back (a section's blocks hold
  // megabytes). A read after this finds the end of the file.
  void close();

  const std::string& name() const { return name_; }
  // Number of the last line consumed (1-based; 0 before any read).
  long line_number() const { return lineno_; }

 private:
  bool next_line();
  // The values of read() and read_optional_tail(): the first `required` from as many lines as
  // they take, the rest from the line of the last of them; returns the number read.
  std::size_t read_values(std::span<const Item> items, std::size_t required);
  // Makes `want` bytes available from pos_ (all the rest of the file when it holds fewer),
  // reading no more than that.
  void fill(std::size_t want);
  void unread_pending();
  [[noreturn]] void fail(const std::string& what) const;
  // The parallel step of read_section: records from `first` on, from the whole lines of the
  // buffer; returns the number of lines it took, in `lines` the number it had (at most the
  // records left) and in `serial` how many of those after the ones taken are to be read one
  // record at a time.
  std::int64_t parse_block(std::int64_t first, std::int64_t count, std::span<const Column> columns,
                           const RecordCheck& check, std::int64_t& lines, std::int64_t& serial);

  std::unique_ptr<std::istream> in_;
  std::string name_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;  // first byte not yet consumed
  std::size_t end_ = 0;  // one past the last byte read from the file
  bool eof_ = false;     // the file has nothing beyond end_
  std::string_view line_;
  std::size_t line_begin_ = 0;  // where line_ starts in buf_
  long lineno_ = 0;
  bool pending_ = false;  // line_ was looked at but not consumed
  std::size_t piece_bytes_ = std::size_t{1} << 19;
};

// Parsing of one token, exposed for tests: true when `tok` is a valid value of the type.
bool parse_int(std::string_view tok, int& v);
bool parse_int64(std::string_view tok, std::int64_t& v);
bool parse_real(std::string_view tok, double& v);

}  // namespace planebem
