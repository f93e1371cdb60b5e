#include "base/reader.hpp"

#include <omp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "base/error.hpp"

namespace planebem {

namespace {

// The buffer never holds less than this, so that a file of short lines is read in few calls.
constexpr std::size_t min_buffer = std::size_t{1} << 16;
// Pieces of a section's block per thread.
constexpr std::size_t pieces_per_thread = 4;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The line [b, e) of a buffer without its line end: one CR before the LF (or before the end of
// the file) belongs to the line end.
std::string_view line_text(const char* b, const char* e) {
  if (e > b && e[-1] == '\r') --e;
  return {b, static_cast<std::size_t>(e - b)};
}

// Record r of a section from one line, by the rules of FreeReader::read: true when the line
// holds all the values and each can be read (they are then stored); false when it holds fewer,
// when two commas stand between two values or when a value cannot be read.
bool parse_record_line(std::string_view s, std::int64_t r, std::span<const FreeReader::Column> columns) {
  std::size_t i = 0;
  std::size_t k = 0;
  bool after_comma = false;
  const auto ru = static_cast<std::size_t>(r);
  while (k < columns.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    if (i < s.size() && s[i] == ',') {
      if (after_comma) return false;
      after_comma = true;
      ++i;
      continue;
    }
    if (i >= s.size()) return false;
    std::size_t j = i;
    while (j < s.size() && !is_blank(s[j]) && s[j] != ',') ++j;
    const std::string_view tok = s.substr(i, j - i);
    const FreeReader::Column& c = columns[k];
    if (const auto* ti = std::get_if<std::span<int>>(&c.target)) {
      int v = 0;
      if (!parse_int(tok, v)) return false;
      if (!ti->empty()) (*ti)[ru * c.stride] = v;
    } else {
      const auto& td = std::get<std::span<double>>(c.target);
      double v = 0;
      if (!parse_real(tok, v)) return false;
      if (!td.empty()) td[ru * c.stride] = v;
    }
    ++k;
    after_comma = false;
    i = j;
  }
  return true;
}

}  // namespace

// The stream passes on what fails inside it (badbit): an allocation that fails while the file
// is read goes on as std::bad_alloc, and a read error is reported as such, neither taken for the
// end of the file.
FreeReader::FreeReader(const std::string& path, std::string name)
    : in_(std::make_unique<std::ifstream>(path, std::ios::binary)), name_(name.empty() ? path : std::move(name)) {
  if (!*in_) throw RunError(" Cannot open input file " + name_);
  in_->exceptions(std::ios::badbit);
}

FreeReader::FreeReader(std::unique_ptr<std::istream> in, std::string name)
    : in_(std::move(in)), name_(std::move(name)) {
  in_->exceptions(std::ios::badbit);
}

void FreeReader::fill(std::size_t want) {
  if (eof_ || end_ - pos_ >= want) return;
  // The unconsumed bytes move to the front (never while a line is pending: its text is in use).
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (buf_.size() < want) buf_.resize(std::max({want, min_buffer, 2 * buf_.size()}));
  // Only what is asked for: a section's blocks are the size it asks for.
  try {
    in_->read(buf_.data() + end_, static_cast<std::streamsize>(std::min(buf_.size(), pos_ + want) - end_));
  } catch (const std::ios_base::failure&) {
    ++lineno_;
    fail("the file cannot be read");
  }
  end_ += static_cast<std::size_t>(in_->gcount());
  if (!*in_) eof_ = true;
}

bool FreeReader::next_line() {
  if (pending_) {
    pending_ = false;
    return true;
  }
  std::size_t scan = pos_;
  for (;;) {
    const char* b = buf_.data();
    if (const void* nl = end_ > scan ? std::memchr(b + scan, '\n', end_ - scan) : nullptr) {
      const char* e = static_cast<const char*>(nl);
      line_ = line_text(b + pos_, e);
      line_begin_ = pos_;
      pos_ = static_cast<std::size_t>(e - b) + 1;
      break;
    }
    if (eof_) {
      if (pos_ == end_) return false;
      line_ = line_text(b + pos_, b + end_);
      line_begin_ = pos_;
      pos_ = end_;
      break;
    }
    // No line end yet: read on, at least doubling what the line holds so far.
    const std::size_t have = end_ - pos_;
    fill(std::max(2 * have, min_buffer));
    scan = pos_ + have;
  }
  ++lineno_;
  return true;
}

void FreeReader::close() {
  in_.reset();
  std::vector<char>().swap(buf_);
  pos_ = end_ = line_begin_ = 0;
  line_ = {};
  pending_ = false;
  eof_ = true;
}

void FreeReader::unread_pending() {
  if (!pending_) return;
  pos_ = line_begin_;
  --lineno_;
  pending_ = false;
}

void FreeReader::fail(const std::string& what) const {
  throw RunError(" Error reading " + name_ + ", line " + std::to_string(lineno_) + ": " + what);
}

void FreeReader::skip_line(std::string_view what) {
  if (!next_line()) {
    ++lineno_;
    fail("end of file where " + std::string(what) + " was expected");
  }
}

bool FreeReader::only_blank_lines_left() {
  while (next_line()) {
    if (line_.find_first_not_of(" \t") != std::string_view::npos) {
      pending_ = true;
      return false;
    }
  }
  return true;
}

std::string FreeReader::read_text(std::size_t width, std::string_view what) {
  skip_line(what);
  std::string t(line_.substr(0, std::min(width, line_.size())));
  t.resize(width, ' ');
  return t;
}

void FreeReader::read(std::span<const Item> items) {
  if (items.empty()) {
    skip_line("a line");
    return;
  }
  read_values(items, items.size());
}

std::size_t FreeReader::read_optional_tail(std::span<const Item> items, std::size_t required) {
  if (required == 0 || required > items.size()) required = items.size();
  return read_values(items, required);
}

std::size_t FreeReader::read_values(std::span<const Item> items, std::size_t required) {
  std::size_t k = 0;
  while (k < required) {
    if (!next_line()) {
      ++lineno_;
      fail("end of file while reading " + std::string(items[k].what));
    }
    const std::string_view s = line_;
    std::size_t i = 0;
    bool after_comma = false;
    while (k < items.size()) {
      // Separators: blanks, tabs and at most one comma between two values.
      while (i < s.size() && is_blank(s[i])) ++i;
      if (i < s.size() && s[i] == ',') {
        if (after_comma) fail("empty value where " + std::string(items[k].what) + " was expected");
        after_comma = true;
        ++i;
        continue;
      }
      if (i >= s.size()) break;
      std::size_t j = i;
      while (j < s.size() && !is_blank(s[j]) && s[j] != ',') ++j;
      const std::string_view tok = s.substr(i, j - i);
      const Item& it = items[k];
      // An optional value ends where a token is not a number: the line's text from there is the
      // comment that every line may carry after its values.
      if (double probe = 0; k >= required && !parse_real(tok, probe)) return k;
      bool ok = false;
      const char* kind = "";
      if (auto* pi = std::get_if<int*>(&it.target)) {
        ok = parse_int(tok, **pi);
        kind = "an integer";
      } else if (auto* pl = std::get_if<std::int64_t*>(&it.target)) {
        ok = parse_int64(tok, **pl);
        kind = "an integer";
      } else {
        ok = parse_real(tok, *std::get<double*>(it.target));
        kind = "a real number";
      }
      if (!ok)
        fail("cannot read \"" + std::string(tok) + "\" as " + kind + " (" + std::string(it.what) + ")");
      ++k;
      after_comma = false;
      i = j;
    }
  }
  return k;
}

std::int64_t FreeReader::parse_block(std::int64_t first, std::int64_t count, std::span<const Column> columns,
                                     const RecordCheck& check, std::int64_t& lines, std::int64_t& serial) {
  lines = 0;
  serial = 0;
  const char* base = buf_.data() + pos_;
  std::size_t n = end_ - pos_;
  // Only whole lines: up to the last line end, or to the end of the file.
  if (!eof_) {
    while (n > 0 && base[n - 1] != '\n') --n;
  }
  if (n == 0) return 0;

  // Pieces of about piece_bytes_ each, a few per thread, cut after a line end; the threads take
  // them in turn, so that one the system holds up does not hold up the step.
  const auto threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
  const std::size_t np =
      std::clamp<std::size_t>((n + piece_bytes_ - 1) / piece_bytes_, 1, pieces_per_thread * threads);
  const int team = static_cast<int>(std::min(np, threads));
  std::vector<std::size_t> start(np + 1, n);
  start[0] = 0;
  for (std::size_t p = 1; p < np; ++p) {
    const std::size_t from = std::max(start[p - 1], n * p / np);
    const void* nl = from < n ? std::memchr(base + from, '\n', n - from) : nullptr;
    start[p] = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1 : n;
  }
  // The lines of each piece, and so the record each of its lines holds (a last line without a
  // line end, at the end of the file, counts); then each piece stops at its first line that does
  // not hold a record, or at the section's end. One parallel region for both.
  std::vector<std::int64_t> first_line(np + 1, 0);
  std::vector<std::int64_t> stop_line(np);
  std::vector<std::size_t> stop_byte(np);
  const bool parallel = np > 1;
#pragma omp parallel num_threads(team) if (parallel)
  {
#pragma omp for schedule(dynamic, 1)
    for (std::size_t p = 0; p < np; ++p) {
      const std::size_t b = start[p], e = start[p + 1];
      const bool unended = b < e && e == n && base[n - 1] != '\n';
      first_line[p + 1] = std::count(base + b, base + e, '\n') + (unended ? 1 : 0);
    }
#pragma omp single
    {
      for (std::size_t p = 0; p < np; ++p) first_line[p + 1] += first_line[p];
      lines = std::min(first_line[np], count - first);
    }
#pragma omp for schedule(dynamic, 1)
    for (std::size_t p = 0; p < np; ++p) {
      std::int64_t li = first_line[p];
      std::size_t b = start[p];
      const std::int64_t last = std::min(first_line[p + 1], lines);
      while (li < last) {
        const void* nl = std::memchr(base + b, '\n', start[p + 1] - b);
        const std::size_t e = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) : start[p + 1];
        bool ok = parse_record_line(line_text(base + b, base + e), first + li, columns);
        if (ok && check) {
          // A refusal is reported by the reading one at a time that follows.
          try {
            check(first + li, lineno_ + static_cast<long>(li) + 1);
          } catch (...) {
            ok = false;
          }
        }
        if (!ok) break;
        ++li;
        b = nl ? e + 1 : e;
      }
      stop_line[p] = li;
      stop_byte[p] = b;
    }
  }
  // The pieces are in file order: the first that stopped early holds the first line not taken.
  std::size_t q = 0;
  while (q + 1 < np && stop_line[q] == first_line[q + 1] && first_line[q + 1] < lines) ++q;
  const std::int64_t good = stop_line[q];
  pos_ += stop_byte[q];
  lineno_ += static_cast<long>(good);
  // Lines to read one record at a time from there: the rest of that piece, or all the block's
  // lines when the first piece stopped (the next step would most likely stop at once again).
  serial = q == 0 ? lines - good : std::min(first_line[q + 1], lines) - good;
  return good;
}

void FreeReader::read_section(std::int64_t count, std::span<const Column> columns, std::string_view record,
                              const RecordCheck& check) {
  if (columns.empty()) throw std::invalid_argument("read_section: a record needs at least one value");
  for (const Column& c : columns) {
    const std::size_t size = std::visit([](const auto& t) { return t.size(); }, c.target);
    if (size > 0 && count > 0 && (static_cast<std::size_t>(count) - 1) * c.stride >= size)
      throw std::invalid_argument("read_section: a column holds " + std::to_string(size) + " entries, " +
                                  std::to_string(count) + " records of stride " + std::to_string(c.stride) +
                                  " need more");
  }
  if (count <= 0) return;
  unread_pending();

  // Record r read as by read(): the items point into the columns (dropped values into scratch).
  int drop_int = 0;
  double drop_real = 0;
  std::vector<Item> items(columns.size());
  const auto one_record = [&](std::int64_t r) {
    const std::string what = std::string(record) + " " + std::to_string(r + 1);
    const auto ru = static_cast<std::size_t>(r);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const Column& c = columns[k];
      if (const auto* ti = std::get_if<std::span<int>>(&c.target))
        items[k] = {ti->empty() ? &drop_int : &(*ti)[ru * c.stride], what};
      else if (const auto& td = std::get<std::span<double>>(c.target); td.empty())
        items[k] = {&drop_real, what};
      else
        items[k] = {&td[ru * c.stride], what};
    }
    read(items);
    if (check) check(r, lineno_);
  };

  const auto threads = static_cast<std::size_t>(std::max(1, omp_get_max_threads()));
  std::int64_t r = 0;
  while (r < count) {
    fill(piece_bytes_ * pieces_per_thread * threads);
    std::int64_t lines = 0, serial = 0;
    const std::int64_t good = parse_block(r, count, columns, check, lines, serial);
    r += good;
    if (r == count) break;
    if (good == lines && lines > 0) continue;
    // A line that does not hold one record (or no whole line in the buffer): one record at a
    // time for the lines parse_block leaves to it, and at least one record.
    const long block_end = lineno_ + static_cast<long>(serial);
    do {
      one_record(r);
      ++r;
    } while (r < count && lineno_ < block_end);
  }
}

bool parse_int64(std::string_view tok, std::int64_t& v) {
  // One optional sign: "+-5" is not a number.
  const bool plus = !tok.empty() && tok.front() == '+';
  if (plus) tok.remove_prefix(1);
  if (tok.empty() || (plus && tok.front() == '-')) return false;
  std::int64_t w = 0;
  const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), w);
  if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) return false;
  v = w;
  return true;
}

bool parse_int(std::string_view tok, int& v) {
  std::int64_t w = 0;
  if (!parse_int64(tok, w)) return false;
  if (w < std::numeric_limits<int>::min() || w > std::numeric_limits<int>::max()) return false;
  v = static_cast<int>(w);
  return true;
}

bool parse_real(std::string_view tok, double& v) {
  const bool plus = !tok.empty() && tok.front() == '+';
  if (plus) tok.remove_prefix(1);
  if (tok.empty() || tok.size() > 64 || (plus && tok.front() == '-')) return false;
  char buf[80];
  std::size_t n = 0;
  bool digit = false;
  for (char c : tok) {
    if (c == 'd' || c == 'D') c = 'e';
    if (c >= '0' && c <= '9') digit = true;
    // Only the characters of a decimal number: no hexadecimal, no inf or nan words.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
    buf[n++] = c;
  }
  if (!digit) return false;
  double w = 0;
  const auto r = std::from_chars(buf, buf + n, w);
  if (r.ec != std::errc() || r.ptr != buf + n) return false;
  if (!std::isfinite(w)) return false;
  v = w;
  return true;
}

}  // namespace planebem
