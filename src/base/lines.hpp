// Lines formatted on all threads and written in order.
//
// write_lines(outs, n, line) writes lines 0 .. n-1 to every stream of `outs`, each followed by a
// line end: `line(i, text)` appends the text of line i to `text` (which holds the lines of the
// same share before it). Shares of consecutive lines are formatted on all threads into buffers,
// and the buffers are written in line order, so the files are the same bytes as the same lines
// written one by one, at any thread count. The streams are not flushed here. A null entry of
// `outs`, or a stream without a buffer (std::ostream(nullptr)), is skipped; with no stream at all
// nothing is formatted.
//
// write_lines_shared(comm, outs, n, line) is write_lines for a run shared out among the processes
// of comm (collective): process r formats lines n r / P .. n (r + 1) / P - 1 (P = comm.size(), by
// count, in file order) with its own threads, and process 0 writes every line to its `outs`: its
// own share as write_lines does, then the share of each other process in rank order, as that
// process sends it in pieces of at most line_piece bytes. So process 0 holds one piece of another
// process's text at a time, and each other process its own share's text until process 0 has taken
// it. The bytes are those of write_lines. Only process 0's `outs` are written: whether any line is
// formatted is its call (some stream non-null), which it tells the others. With one process it is
// write_lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>

#include "base/comm.hpp"

namespace planebem {

using LineFormatter = std::function<void(std::int64_t i, std::string& text)>;

// `share` is the number of lines per share (0: the default; tests make it small to cut a short
// file into many shares).
void write_lines(std::initializer_list<std::ostream*> outs, std::int64_t n, const LineFormatter& line,
                 std::int64_t share = 0);

// The first line of this process's share of n lines, and the one after its last.
inline std::int64_t shared_first(const Comm& comm, std::int64_t n) { return n * comm.rank() / comm.size(); }
inline std::int64_t shared_end(const Comm& comm, std::int64_t n) { return n * (comm.rank() + 1) / comm.size(); }

inline constexpr std::size_t line_piece = std::size_t{1} << 20;
void write_lines_shared(const Comm& comm, std::initializer_list<std::ostream*> outs, std::int64_t n,
                        const LineFormatter& line, std::int64_t share = 0);

}  // namespace planebem
