#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/error.hpp"
#include "base/reader.hpp"

using namespace planebem;

namespace {

std::string write_file(const std::string& name, const std::string& text) {
  const auto path = std::filesystem::temp_directory_path() / ("planebem_reader_" + name);
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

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
  FreeReader r(write_file("span", "1 2\n3.5 4 ignored words\n5,6 , 7.25D1\n8\n"), "t.dat");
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
  FreeReader r(write_file("crlf", "A title\r\n3 4\r\n"), "t.dat");
  const std::string t = r.read_text(80, "title");
  EXPECT_EQ(t.size(), 80u);
  EXPECT_EQ(t.substr(0, 8), "A title ");
  int a = 0, b = 0;
  r.read({{&a, "a"}, {&b, "b"}});
  EXPECT_EQ(b, 4);
  FreeReader longer(write_file("long", std::string(100, 'x') + "\n"), "t.dat");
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
    FreeReader r(write_file("err", c.text), "t.dat");
    int a = 0, b = 0;
    EXPECT_EQ(error_of([&] { r.read({{&a, "a"}, {&b, "b"}}); }), std::string(" Error reading ") + c.want);
  }
  EXPECT_EQ(error_of([] { FreeReader r("/nonexistent/planebem/input.fmm", "input.fmm"); }),
            " Cannot open input file input.fmm");
  FreeReader r(write_file("eof", "1\n"), "t.dat");
  r.read({});
  EXPECT_EQ(error_of([&] { r.read({}); }), " Error reading t.dat, line 2: end of file where a line was expected");
}
