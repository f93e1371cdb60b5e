// Lines formatted by every process and written by the first: the bytes of write_lines on one
// process, for shares of every size (none, one line, a piece of text longer than line_piece), to
// one stream or two; and nothing formatted anywhere when the first process has no stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/comm.hpp"
#include "base/format.hpp"
#include "base/lines.hpp"

namespace planebem {
namespace {

// Line i: its number and a length that varies with i, so that a line moved, lost or doubled
// shows in the bytes.
void line_of(std::int64_t i, std::string& text) {
  append_fmt_i(text, i, 9);
  text.append(static_cast<std::size_t>(i % 53), static_cast<char>('a' + i % 26));
}

TEST(SharedLines, TheBytesOfOneProcess) {
  const Comm comm = Comm::world();
  // {lines, lines per share}: 0 and 2 lines leave some processes none; shares of 3 lines cut the
  // short files into many; 160000 lines of ~36 bytes give every share more than one piece.
  const std::int64_t cases[][2] = {{0, 0}, {2, 0}, {2, 3}, {7, 0}, {7, 3}, {160000, 0}};
  for (const auto& [n, share] : cases) {
    std::ostringstream ref;
    write_lines({&ref}, n, line_of, share);
    std::ostringstream a, b;
    write_lines_shared(comm, {&a, nullptr, &b}, n, line_of, share);
    const std::string where = std::to_string(n) + " lines, share " + std::to_string(share) + ", process " +
                              std::to_string(comm.rank()) + " of " + std::to_string(comm.size());
    if (comm.rank() == 0) {
      EXPECT_EQ(a.str(), ref.str()) << where;
      EXPECT_EQ(b.str(), ref.str()) << where;
    } else {
      EXPECT_TRUE(a.str().empty() && b.str().empty()) << where << ": another process wrote";
    }
  }
  if (comm.size() > 1) {
    std::ostringstream ref;
    write_lines({&ref}, 160000, line_of);
    EXPECT_GT(ref.str().size(), line_piece * static_cast<std::size_t>(comm.size()));
  }
}

TEST(SharedLines, NothingFormattedWithoutAStreamOnTheFirstProcess) {
  const Comm comm = Comm::world();
  std::atomic<std::int64_t> calls{0};
  std::ostringstream mine;
  std::ostream unbuffered(nullptr);
  // The other processes pass a stream: only the first one's count.
  std::ostream* const out = comm.rank() == 0 ? &unbuffered : &mine;
  write_lines_shared(comm, {out, nullptr}, 100, [&](std::int64_t i, std::string& text) {
    ++calls;
    line_of(i, text);
  });
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(mine.str().empty());
}

}  // namespace
}  // namespace planebem
