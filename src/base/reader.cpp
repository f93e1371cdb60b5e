#include "base/reader.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>

#include "base/error.hpp"

namespace planebem {

// The stream passes on what fails inside it (badbit): an allocation that fails while a line is
// read goes on as std::bad_alloc, and a read error is reported as such, neither taken for the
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

bool FreeReader::next_line() {
  if (pending_) {
    pending_ = false;
    return true;
  }
  try {
    if (!std::getline(*in_, line_)) return false;
  } catch (const std::ios_base::failure&) {
    ++lineno_;
    fail("the file cannot be read");
  }
  ++lineno_;
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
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
    if (line_.find_first_not_of(" \t") != std::string::npos) {
      pending_ = true;
      return false;
    }
  }
  return true;
}

std::string FreeReader::read_text(std::size_t width, std::string_view what) {
  skip_line(what);
  std::string t = line_.substr(0, std::min(width, line_.size()));
  t.resize(width, ' ');
  return t;
}

void FreeReader::read(std::span<const Item> items) {
  if (items.empty()) {
    skip_line("a line");
    return;
  }
  std::size_t k = 0;
  while (k < items.size()) {
    if (!next_line()) {
      ++lineno_;
      fail("end of file while reading " + std::string(items[k].what));
    }
    const std::string_view s(line_);
    std::size_t i = 0;
    bool after_comma = false;
    while (k < items.size()) {
      // Separators: blanks, tabs and at most one comma between two values.
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i < s.size() && s[i] == ',') {
        if (after_comma) fail("empty value where " + std::string(items[k].what) + " was expected");
        after_comma = true;
        ++i;
        continue;
      }
      if (i >= s.size()) break;
      std::size_t j = i;
      while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != ',') ++j;
      const std::string_view tok = s.substr(i, j - i);
      const Item& it = items[k];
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
