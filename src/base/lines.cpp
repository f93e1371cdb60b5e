#include "base/lines.hpp"

#include <omp.h>

#include <algorithm>
#include <exception>
#include <vector>

namespace planebem {

namespace {

// Lines per share: large enough that a share costs far more than starting the threads on it,
// small enough that the buffers of all threads stay a few megabytes.
constexpr std::int64_t default_share = 8192;

}  // namespace

void write_lines(std::initializer_list<std::ostream*> outs, std::int64_t n, const LineFormatter& line,
                 std::int64_t share) {
  if (n <= 0) return;
  if (share <= 0) share = default_share;
  const std::int64_t nshare = (n + share - 1) / share;
  const auto width = static_cast<std::size_t>(std::clamp<std::int64_t>(omp_get_max_threads(), 1, nshare));
  std::vector<std::string> bufs(width);
  std::vector<std::exception_ptr> errors(width);
  // One round formats `width` consecutive shares, one per thread, then writes them in order.
  for (std::int64_t s0 = 0; s0 < nshare; s0 += static_cast<std::int64_t>(width)) {
    const auto m = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(width), nshare - s0));
#pragma omp parallel for schedule(static, 1) num_threads(static_cast<int>(m)) if (m > 1)
    for (std::size_t t = 0; t < m; ++t) {
      try {
        std::string& b = bufs[t];
        b.clear();
        const std::int64_t i0 = (s0 + static_cast<std::int64_t>(t)) * share;
        const std::int64_t i1 = std::min(n, i0 + share);
        for (std::int64_t i = i0; i < i1; ++i) {
          line(i, b);
          b += '\n';
        }
      } catch (...) {
        errors[t] = std::current_exception();
      }
    }
    for (std::size_t t = 0; t < m; ++t)
      if (errors[t]) std::rethrow_exception(errors[t]);
    for (std::size_t t = 0; t < m; ++t)
      for (std::ostream* o : outs) o->write(bufs[t].data(), static_cast<std::streamsize>(bufs[t].size()));
  }
}

}  // namespace planebem
