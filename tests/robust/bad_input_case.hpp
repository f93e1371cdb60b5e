// A small complete case (the unit square, 16 elements, 3 field points, u = x) as text, and the
// line edits the bad-input table applies to it.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace planebem::test {

struct CaseText {
  std::string fmm, dat;
  bool drop_fmm = false, drop_dat = false;  // leave the file out of the directory
};

// Lines of input.dat: 1 title, 2 counts, 3 heading, 4..19 nodes, 20 heading, 21..36 elements,
// 37 heading, 38..40 field points. Potential on the left (0) and right (1) sides, zero flux on
// the bottom and the top.
inline CaseText square16() {
  CaseText c;
  c.fmm = "4 4 10 10 1.0e-8    maxl levmx nexp nloc tol\n42 0 0 16 0         maxia ncellmx nleafmx nkrylov nwksz\n";
  std::ostringstream d;
  d << "Unit square, u = x, 4 elements per side\n16 3\nNodes\n";
  const char* q[] = {"0.0", "0.25", "0.5", "0.75"};
  const char* r[] = {"1.0", "0.75", "0.5", "0.25"};
  int n = 1;
  for (const char* x : q) d << n++ << ' ' << x << " 0.0\n";
  for (const char* y : q) d << n++ << " 1.0 " << y << '\n';
  for (const char* x : r) d << n++ << ' ' << x << " 1.0\n";
  for (const char* y : r) d << n++ << " 0.0 " << y << '\n';
  d << "Elements\n";
  for (int e = 1; e <= 16; ++e) {
    const int side = (e - 1) / 4;
    const char* bc = side == 0 || side == 2 ? " 2 0.0" : side == 1 ? " 1 1.0" : " 1 0.0";
    d << e << ' ' << e << ' ' << e % 16 + 1 << bc << '\n';
  }
  d << "Field points\n1 0.5 0.5\n2 0.25 0.5\n3 0.75 0.25\n";
  c.dat = d.str();
  return c;
}

// A thin rectangle 0.1 wide and 1 high in 16 elements (one on each short side, seven on each
// long side): potential 0 on the left side and `u` on the right one, zero flux elsewhere. The
// flux through the long sides is 10 u, ten times the largest prescribed value.
inline std::string thin16(const std::string& u) {
  std::ostringstream d;
  d.precision(17);
  d << "Thin rectangle\n16 3\nNodes\n";
  std::vector<std::pair<double, double>> xy = {{0.0, 0.0}, {0.1, 0.0}};
  for (int k = 1; k <= 7; ++k) xy.emplace_back(0.1, k / 7.0);
  for (int k = 0; k <= 6; ++k) xy.emplace_back(0.0, 1.0 - k / 7.0);
  for (std::size_t i = 0; i < xy.size(); ++i) d << i + 1 << ' ' << xy[i].first << ' ' << xy[i].second << '\n';
  d << "Elements\n";
  for (int e = 1; e <= 16; ++e) {
    const char* bc = e >= 2 && e <= 8 ? nullptr : e >= 10 ? " 1 0.0" : " 2 0.0";
    d << e << ' ' << e << ' ' << e % 16 + 1;
    if (bc) d << bc << '\n';
    else d << " 1 " << u << '\n';
  }
  d << "Field points\n1 0.05 0.5\n2 0.05 0.25\n3 0.05 0.75\n";
  return d.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t j = text.find('\n', i);
    if (j == std::string::npos) {
      out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Line n (1-based) replaced by `text` (which may hold several lines).
inline std::string set_line(const std::string& t, std::size_t n, const std::string& text) {
  auto l = split_lines(t);
  l.at(n - 1) = text;
  return join_lines(l);
}

// `text` inserted as new line n, before the line that was n.
inline std::string insert_line(const std::string& t, std::size_t n, const std::string& text) {
  auto l = split_lines(t);
  l.insert(l.begin() + static_cast<std::ptrdiff_t>(n - 1), text);
  return join_lines(l);
}

// Line n removed.
inline std::string erase_line(const std::string& t, std::size_t n) {
  auto l = split_lines(t);
  l.erase(l.begin() + static_cast<std::ptrdiff_t>(n - 1));
  return join_lines(l);
}

// The first n lines, each ended by a newline.
inline std::string first_lines(const std::string& t, std::size_t n) {
  auto l = split_lines(t);
  l.resize(n);
  return join_lines(l);
}

// Value k (1-based, blank-separated) of line n replaced by `v`.
inline std::string set_value(const std::string& t, std::size_t n, std::size_t k, const std::string& v) {
  std::istringstream in(split_lines(t).at(n - 1));
  std::vector<std::string> tok;
  for (std::string w; in >> w;) tok.push_back(w);
  tok.at(k - 1) = v;
  std::string line;
  for (std::size_t i = 0; i < tok.size(); ++i) line += (i ? " " : "") + tok[i];
  return set_line(t, n, line);
}

inline std::string replace_all(std::string t, const std::string& from, const std::string& to) {
  for (std::size_t p = t.find(from); p != std::string::npos; p = t.find(from, p + to.size()))
    t.replace(p, from.size(), to);
  return t;
}

}  // namespace planebem::test
