#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/error.hpp"
#include "base/reader.hpp"

using namespace planebem;

namespace {

// A file of the test's own, removed when it goes: named after the process as well, since other
// builds on the machine run this suite at the same time.
class TempFile {
 public:
  TempFile(const std::string& name, const std::string& text)
      : path_((std::filesystem::temp_directory_path() /
               ("planebem_reader_" + name + "_" + std::to_string(::getpid())))
                  .string()) {
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The console message of the RunError thrown by f, or "" when nothing is thrown.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const RunError& e) {
    return e.message();
  }
  return "";
}

}  // namespace

TEST(Reader, ValuesSpanLinesAndRestOfLastLineIsSkipped) {
  const TempFile file("span", "1 2\n3.5 4 ignored words\n5,6 , 7.25D1\n8\n");
  FreeReader r(file.path(), "t.dat");
  int a = 0, b = 0, d = 0;
  double c = 0;
  r.read({{&a, "a"}, {&b, "b"}, {&c, "c"}, {&d, "d"}});
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 3.5);
  EXPECT_EQ(d, 4);
  EXPECT_EQ(r.line_number(), 2);
  int e = 0, f = 0;
  double g = 0;
  r.read({{&e, "e"}, {&f, "f"}, {&g, "g"}});
  EXPECT_EQ(e, 5);
  EXPECT_EQ(f, 6);
  EXPECT_EQ(g, 72.5);
  r.read({});  // a read with no values skips one line
  EXPECT_EQ(r.line_number(), 4);
}

// Optional values come only from the line of the last required one, up to the first token that
// is not a number; the next read starts on the next line either way.
TEST(Reader, OptionalTailStaysOnItsLine) {
  struct Row {
    const char* text;
    std::size_t count;
    int a, b, c, next;
  };
  const Row rows[] = {{"1 2 3\n9\n", 3, 1, 2, 3, 9},       {"1 2\n3\n9\n", 2, 1, 2, 0, 3},
                      {"1 2 word 3\n9\n", 2, 1, 2, 0, 9},   {"1\n2, 3 tail\n9\n", 3, 1, 2, 3, 9},
                      {"1 2 ,3\n9\n", 3, 1, 2, 3, 9}};
  for (const Row& row : rows) {
    FreeReader r(std::make_unique<std::istringstream>(row.text), "t.dat");
    int a = 0, b = 0, c = 0, next = 0;
    EXPECT_EQ(r.read_optional_tail({{&a, "a"}, {&b, "b"}, {&c, "c"}}, 2), row.count) << row.text;
    r.read({{&next, "next"}});
    EXPECT_EQ(a, row.a) << row.text;
    EXPECT_EQ(b, row.b) << row.text;
    EXPECT_EQ(c, row.c) << row.text;
    EXPECT_EQ(next, row.next) << row.text;
  }
  FreeReader r(std::make_unique<std::istringstream>("1 2 3.5\n"), "t.dat");
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(error_of([&] { r.read_optional_tail({{&a, "a"}, {&b, "b"}, {&c, "c"}}, 2); }),
            " Error reading t.dat, line 1: cannot read \"3.5\" as an integer (c)");
}

TEST(Reader, RealForms) {
  struct Case {
    const char* tok;
    double want;
  };
  const Case ok[] = {{"1", 1.0},       {"1.", 1.0},    {".5", 0.5},      {"-2.5e3", -2500.0},
                     {"1.5D-3", 1.5e-3}, {"1.5d-3", 1.5e-3}, {"+4E+2", 400.0}, {"7D0", 7.0}};
  for (const auto& c : ok) {
    double v = 0;
    EXPECT_TRUE(parse_real(c.tok, v)) << c.tok;
    EXPECT_DOUBLE_EQ(v, c.want) << c.tok;
  }
  for (const char* bad : {"abc", "1.2.3", "inf", "nan", "0x10", "1e400", "", "-", "1e"}) {
    double v = 0;
    EXPECT_FALSE(parse_real(bad, v)) << bad;
  }
  int i = 0;
  EXPECT_TRUE(parse_int("-17", i));
  EXPECT_EQ(i, -17);
  for (const char* bad : {"1.0", "2147483648", "1e3", "x"}) EXPECT_FALSE(parse_int(bad, i)) << bad;
}

TEST(Reader, CrLfAndTitle) {
  const TempFile f("crlf", "A title\r\n3 4\r\n");
  FreeReader r(f.path(), "t.dat");
  const std::string t = r.read_text(80, "title");
  EXPECT_EQ(t.size(), 80u);
  EXPECT_EQ(t.substr(0, 8), "A title ");
  int a = 0, b = 0;
  r.read({{&a, "a"}, {&b, "b"}});
  EXPECT_EQ(b, 4);
  const TempFile g("long", std::string(100, 'x') + "\n");
  FreeReader longer(g.path(), "t.dat");
  EXPECT_EQ(longer.read_text(80, "title"), std::string(80, 'x'));
}

TEST(Reader, ErrorsNameFileAndLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"1\nx\n", "t.dat, line 2: cannot read \"x\" as an integer (b)"},
      {"1\n\n", "t.dat, line 3: end of file while reading b"},
      {"1 2.5\n", "t.dat, line 1: cannot read \"2.5\" as an integer (b)"},
      {"1,,2\n", "t.dat, line 1: empty value where b was expected"},
  };
  for (const auto& c : cases) {
    const TempFile f("err", c.text);
    FreeReader r(f.path(), "t.dat");
    int a = 0, b = 0;
    EXPECT_EQ(error_of([&] { r.read({{&a, "a"}, {&b, "b"}}); }), std::string(" Error reading ") + c.want);
  }
  EXPECT_EQ(error_of([] { FreeReader r("/nonexistent/planebem/input.fmm", "input.fmm"); }),
            " Cannot open input file input.fmm");
  const TempFile f("eof", "1\n");
  FreeReader r(f.path(), "t.dat");
  r.read({});
  EXPECT_EQ(error_of([&] { r.read({}); }), " Error reading t.dat, line 2: end of file where a line was expected");
}

namespace {

// Text of `count` records of four values (a record number, an integer, two reals) in the
// free format's many forms: long mantissas, D and d exponents, denormals, huge exponents,
// leading '+', commas, tabs, CR LF, values after the record, blank lines, records split over
// lines (`split` of them in a hundred). `faults` bad spots are put into random records: a value
// that cannot be read, two commas, an integer the check refuses. A last line follows.
std::string section_text(std::mt19937_64& gen, int count, int split, int faults) {
  const auto pick = [&](int n) { return static_cast<int>(gen() % static_cast<std::uint64_t>(n)); };
  const char* reals[] = {"1.2345678901234567890123456789",
                         "-0.000000000000000000000000000000000000123456789012345678",
                         "4.9406564584124654D-324",
                         "2.2250738585072011d-308",
                         "1.7976931348623157E+308",
                         "+3.5",
                         "-7D0",
                         "1d300",
                         ".5e-3",
                         "6.",
                         "-0",
                         "+0.0D+00",
                         "123456789012345678901234567890",
                         "9.999999999999999999999e-10"};
  std::vector<int> bad(static_cast<std::size_t>(count), 0);
  for (int f = 0; f < faults; ++f) bad[static_cast<std::size_t>(pick(count))] = 1 + pick(3);
  std::string t;
  for (int r = 0; r < count; ++r) {
    const bool crlf = pick(7) == 0;
    const auto end_line = [&] { t += crlf ? "\r\n" : "\n"; };
    if (pick(100) < split && pick(2) == 0) end_line();  // a blank line before the record
    std::vector<std::string> v = {std::to_string(r + 1), std::to_string(pick(2000000) - 1000000), "", ""};
    for (int k = 2; k < 4; ++k) {
      if (pick(3) == 0) {
        char b[40];
        const double x = std::ldexp(static_cast<double>(gen() >> 11), pick(200) - 120) * (pick(2) ? 1 : -1);
        std::snprintf(b, sizeof b, "%.*g", 1 + pick(20), x);
        v[static_cast<std::size_t>(k)] = b;
      } else {
        v[static_cast<std::size_t>(k)] = reals[pick(static_cast<int>(std::size(reals)))];
      }
    }
    const int fault = bad[static_cast<std::size_t>(r)];
    if (fault == 1) v[static_cast<std::size_t>(1 + pick(3))] = pick(2) ? "1.5.5" : "12x";
    if (fault == 3) v[1] = "-1000001";
    const bool split_record = pick(100) < split;
    if (pick(4) == 0) t += pick(2) ? "\t" : ", ";
    for (std::size_t k = 0; k < v.size(); ++k) {
      if (k > 0) {
        if (split_record && pick(2) == 0) {
          if (pick(3) == 0) t += ",";
          end_line();
        } else {
          const char* seps[] = {" ", "  ", "\t", ",", " , ", "\t,"};
          t += seps[pick(6)];
        }
        if (fault == 2 && k == 2) t += ", ,";
      }
      t += v[k];
    }
    if (pick(3) == 0) t += pick(2) ? "   trailing words 1,,2" : ",";
    end_line();
  }
  t += "77 last line\n";
  return t;
}

// The values of a section read by read_section or one record at a time, and how it ended.
struct SectionRead {
  std::vector<int> ints;
  std::vector<double> reals;
  std::string error;
  long line = 0;
  int after = 0;  // the first value of the line after the section
};

SectionRead read_section_text(const std::string& text, int count, bool by_section, int threads, std::size_t piece) {
  SectionRead s;
  s.ints.assign(static_cast<std::size_t>(count), -5);
  s.reals.assign(2 * static_cast<std::size_t>(count), -5.0);
  FreeReader r(std::make_unique<std::istringstream>(text), "t.dat");
  r.set_piece_bytes(piece);
  const auto check = [&](std::int64_t rec, long line) {
    if (s.ints[static_cast<std::size_t>(rec)] < -1000000)
      throw RunError(" t.dat, line " + std::to_string(line) + ", record " + std::to_string(rec + 1) + ": refused");
  };
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  try {
    if (by_section) {
      const std::span<double> reals(s.reals);
      const FreeReader::Column cols[] = {
          {std::span<int>{}, 1}, {std::span<int>(s.ints), 1}, {reals, 2}, {reals.subspan(1), 2}};
      r.read_section(count, cols, "record", check);
    } else {
      int dropped = 0;
      for (int k = 0; k < count; ++k) {
        const auto ku = static_cast<std::size_t>(k);
        const std::string what = "record " + std::to_string(k + 1);
        r.read({{&dropped, what}, {&s.ints[ku], what}, {&s.reals[2 * ku], what}, {&s.reals[2 * ku + 1], what}});
        check(k, r.line_number());
      }
    }
    s.line = r.line_number();
    r.read({{&s.after, "after"}});
  } catch (const RunError& e) {
    s.error = e.message();
  }
  omp_set_num_threads(saved);
  return s;
}

void expect_same(const SectionRead& a, const SectionRead& b, const std::string& where) {
  EXPECT_EQ(a.error, b.error) << where;
  if (!a.error.empty()) return;
  EXPECT_EQ(a.ints, b.ints) << where;
  ASSERT_EQ(a.reals.size(), b.reals.size());
  EXPECT_EQ(std::memcmp(a.reals.data(), b.reals.data(), a.reals.size() * sizeof(double)), 0) << where;
  EXPECT_EQ(a.line, b.line) << where;
  EXPECT_EQ(a.after, b.after) << where;
}

}  // namespace

// Whatever the threads and the seams between their pieces, a section is the same values, lines
// and first error (in file order) as the same records read one at a time.
TEST(Section, SameAsRecordsReadOneAtATime) {
  std::mt19937_64 gen(7);
  struct Case {
    int count, split, faults;
  };
  const Case cases[] = {{300, 0, 0}, {300, 3, 0}, {300, 100, 0}, {300, 0, 1}, {300, 2, 2}, {300, 0, 6}, {1, 0, 0}};
  for (const Case& c : cases) {
    for (int rep = 0; rep < 2; ++rep) {
      const std::string text = section_text(gen, c.count, c.split, c.faults);
      const SectionRead want = read_section_text(text, c.count, false, 1, 1);
      if (c.faults == 0) {
        ASSERT_EQ(want.error, "");
        EXPECT_EQ(want.after, 77);
      }
      // Pieces of one byte make every block too short for a whole line; of 29 and 97 bytes, blocks
      // of a few lines each, and each piece a line or two; a megabyte, one block.
      for (int threads : {1, 2, 4})
        for (std::size_t piece : {std::size_t{1}, std::size_t{29}, std::size_t{97}, std::size_t{1} << 20})
          expect_same(read_section_text(text, c.count, true, threads, piece), want,
                      "count " + std::to_string(c.count) + ", split " + std::to_string(c.split) + ", faults " +
                          std::to_string(c.faults) + ", threads " + std::to_string(threads) + ", piece " +
                          std::to_string(piece));
    }
  }
}

TEST(Section, EndsOfTheFileAndLongLines) {
  const std::string clean = "1 2 3.5 4\n2 3 4.5 5\n3 4 5.5 6\n";
  const std::string cases[] = {
      "1 2 3.5 4\n2 3 4.5 5\n3 4 5.5 6",                      // no line end after the last record
      "1 2 3.5 4\r\n2 3 4.5 5\r\n3 4 5.5 6\r",               // CR at the end of the file
      "1 2 3.5 4\n2 3 4.5 5\n3 4",                            // the file ends inside a record
      "1 2 3.5 4\n2 3 4.5 5\n",                               // and before it
      "1 2 3.5 4\n2 3" + std::string(200000, ' ') + "4.5 5\n3 4 5.5 6\n",  // a line beyond the buffer
      "1 2 3.5 4\n2 3 4.5 5" + std::string(200000, 'x') + "\n3 4 5.5 6\n77\n",
      clean + "77",
  };
  for (const std::string& text : cases)
    for (int threads : {1, 4})
      for (std::size_t piece : {std::size_t{3}, std::size_t{1} << 20})
        expect_same(read_section_text(text, 3, true, threads, piece), read_section_text(text, 3, false, 1, 1),
                    text.substr(0, 40));
  EXPECT_EQ(read_section_text("1 2 3.5 4\n2 3 4.5 5\n3 4", 3, true, 2, 3).error,
            " Error reading t.dat, line 4: end of file while reading record 3");
}

// A record kept back by only_blank_lines_left is the first of the section.
TEST(Section, StartsAtAPendingLine) {
  FreeReader r(std::make_unique<std::istringstream>("\n  \n1 2 3.5 4\n2 3 4.5 5\n"), "t.dat");
  ASSERT_FALSE(r.only_blank_lines_left());
  std::vector<int> ints(2);
  std::vector<double> reals(4);
  const std::span<double> rs(reals);
  const FreeReader::Column cols[] = {{std::span<int>{}, 1}, {std::span<int>(ints), 1}, {rs, 2}, {rs.subspan(1), 2}};
  r.read_section(2, cols, "record");
  EXPECT_EQ(ints, (std::vector<int>{2, 3}));
  EXPECT_EQ(reals, (std::vector<double>{3.5, 4, 4.5, 5}));
  EXPECT_EQ(r.line_number(), 4);
}
