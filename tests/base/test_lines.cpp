#include <gtest/gtest.h>

#include <omp.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "base/format.hpp"
#include "base/lines.hpp"

using namespace planebem;

namespace {

// Line i of a test file: its number and a real that needs both forms of the free format.
double value(std::int64_t i) { return (i % 7 == 0 ? 1e-9 : 1.0) * static_cast<double>(i) / 3.0; }

void test_line(std::int64_t i, std::string& text) {
  text += ' ';
  append_fmt_i(text, i + 1, 12);
  append_free_real(text, value(i));
}

std::string serial_lines(std::int64_t n) {
  std::string s;
  for (std::int64_t i = 0; i < n; ++i) s += FreeLine().integer(i + 1).real(value(i)).str() + "\n";
  return s;
}

class Threads {
 public:
  explicit Threads(int n) : saved_(omp_get_max_threads()) { omp_set_num_threads(n); }
  ~Threads() { omp_set_num_threads(saved_); }
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

 private:
  int saved_;
};

}  // namespace

// Every stream gets the lines in order, the same bytes as one line after the other, whatever
// the threads and however the lines are cut into shares.
TEST(WriteLines, SameBytesAsLinesWrittenOneByOne) {
  for (std::int64_t n : {0, 1, 5, 1000, 20000}) {
    const std::string want = serial_lines(n);
    for (int threads : {1, 2, 3, 8})
      for (std::int64_t share : {1, 3, 64, 0}) {
        const Threads t(threads);
        std::ostringstream a, b;
        write_lines({&a, &b}, n, test_line, share);
        EXPECT_EQ(a.str(), want) << n << " lines, " << threads << " threads, shares of " << share;
        EXPECT_EQ(b.str(), want) << n << " lines, " << threads << " threads, shares of " << share;
      }
  }
}

// A line that cannot be formatted ends the writing with its exception (no thread is left
// waiting), and nothing from it or after its share is written.
TEST(WriteLines, FailureOfOneLineStopsTheWriting) {
  for (int threads : {1, 2, 5})
    for (std::int64_t bad : {0, 17, 999}) {
      const Threads t(threads);
      std::ostringstream out;
      const auto line = [&](std::int64_t i, std::string& text) {
        if (i == bad) throw std::runtime_error("line " + std::to_string(i));
        test_line(i, text);
      };
      try {
        write_lines({&out}, 1000, line, 8);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "line " + std::to_string(bad));
      }
      EXPECT_LE(out.str().size(), serial_lines(bad / 8 * 8).size()) << threads << " threads";
      EXPECT_EQ(out.str(), serial_lines(1000).substr(0, out.str().size()));
    }
}
