// Lines formatted on all threads and written in order.
//
// write_lines(outs, n, line) writes lines 0 .. n-1 to every stream of `outs`, each followed by a
// line end: `line(i, text)` appends the text of line i to `text` (which holds the lines of the
// same share before it). Shares of consecutive lines are formatted on all threads into buffers,
// and the buffers are written in line order, so the files are the same bytes as the same lines
// written one by one, at any thread count. The streams are not flushed here. A null entry of
// `outs` is skipped; with no stream at all nothing is formatted.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>

namespace planebem {

using LineFormatter = std::function<void(std::int64_t i, std::string& text)>;

// `share` is the number of lines per share (0: the default; tests make it small to cut a short
// file into many shares).
void write_lines(std::initializer_list<std::ostream*> outs, std::int64_t n, const LineFormatter& line,
                 std::int64_t share = 0);

}  // namespace planebem
