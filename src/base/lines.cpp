#include "base/lines.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace planebem {

namespace {

// Lines per share: large enough that a share costs far more than handing it out, small enough
// that the buffers of all shares in flight stay a few megabytes.
constexpr std::int64_t default_share = 2048;
// Buffers per formatting thread: a thread that the system holds up does not stop the others.
constexpr std::int64_t slots_per_thread = 4;

void format_share(std::string& b, std::int64_t s, std::int64_t n, std::int64_t share, const LineFormatter& line) {
  b.clear();
  const std::int64_t i1 = std::min(n, (s + 1) * share);
  for (std::int64_t i = s * share; i < i1; ++i) {
    line(i, b);
    b += '\n';
  }
}

// A stream without a buffer (std::ostream(nullptr), what a run writes to in place of a file it
// does not write) is skipped as a null entry: its lines are not formatted for nothing.
bool skipped(const std::ostream* o) { return o == nullptr || o->rdbuf() == nullptr; }

void write_share(std::initializer_list<std::ostream*> outs, std::string_view b) {
  for (std::ostream* o : outs)
    if (!skipped(o)) o->write(b.data(), static_cast<std::streamsize>(b.size()));
}

}  // namespace

// The calling thread writes the shares in order while the other threads of the team format them
// into a ring of buffers: a thread takes the next share, waits until its buffer has been written
// out, formats it and hands it over. Nobody waits at a barrier until the end.
void write_lines(std::initializer_list<std::ostream*> outs, std::int64_t n, const LineFormatter& line,
                 std::int64_t share) {
  if (n <= 0 || std::all_of(outs.begin(), outs.end(), skipped)) return;
  if (share <= 0) share = default_share;
  const std::int64_t nshare = (n + share - 1) / share;
  const int threads = static_cast<int>(std::clamp<std::int64_t>(omp_get_max_threads(), 1, nshare + 1));
  if (threads == 1 || nshare == 1) {
    std::string b;
    for (std::int64_t s = 0; s < nshare; ++s) {
      format_share(b, s, n, share, line);
      write_share(outs, b);
    }
    return;
  }

  const std::int64_t nslot = std::min<std::int64_t>(nshare, (threads - 1) * slots_per_thread);
  std::vector<std::string> slots(static_cast<std::size_t>(nslot));
  // ready[k]: the share whose lines slot k holds (-1: none yet, -2: its formatting failed).
  const auto ready = std::make_unique<std::atomic<std::int64_t>[]>(static_cast<std::size_t>(nslot));
  for (std::int64_t k = 0; k < nslot; ++k) ready[static_cast<std::size_t>(k)].store(-1);
  std::atomic<std::int64_t> next{0};     // the next share to format
  std::atomic<std::int64_t> written{0};  // shares written so far
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> errors(static_cast<std::size_t>(threads));
  // After a failure nobody may be left waiting: every slot and the count of shares written
  // change, and whoever waits looks at `failed` again.
  const auto fail = [&] {
    failed.store(true);
    for (std::int64_t k = 0; k < nslot; ++k) {
      ready[static_cast<std::size_t>(k)].store(-2, std::memory_order_release);
      ready[static_cast<std::size_t>(k)].notify_all();
    }
    written.store(nshare + nslot, std::memory_order_release);
    written.notify_all();
  };

#pragma omp parallel num_threads(threads)
  {
    const auto me = static_cast<std::size_t>(omp_get_thread_num());
    if (omp_get_num_threads() == 1) {
      // No other thread came: format and write in turn.
      try {
        std::string b;
        for (std::int64_t s = 0; s < nshare; ++s) {
          format_share(b, s, n, share, line);
          write_share(outs, b);
        }
      } catch (...) {
        errors[me] = std::current_exception();
      }
    } else if (me == 0) {
      try {
        for (std::int64_t s = 0; s < nshare && !failed.load(); ++s) {
          std::atomic<std::int64_t>& r = ready[static_cast<std::size_t>(s % nslot)];
          for (std::int64_t v = r.load(std::memory_order_acquire); v != s; v = r.load(std::memory_order_acquire)) {
            if (v == -2) break;
            r.wait(v);
          }
          if (r.load(std::memory_order_acquire) != s) break;
          write_share(outs, slots[static_cast<std::size_t>(s % nslot)]);
          written.store(s + 1, std::memory_order_release);
          written.notify_all();
        }
      } catch (...) {
        errors[me] = std::current_exception();
        fail();
      }
      // A formatting thread may have seen a count stored above after a failure: the last count
      // it sees must let it go.
      if (failed.load()) {
        written.store(nshare + nslot, std::memory_order_release);
        written.notify_all();
      }
    } else {
      for (std::int64_t s = next.fetch_add(1); s < nshare && !failed.load(); s = next.fetch_add(1)) {
        for (std::int64_t w = written.load(std::memory_order_acquire); s - nslot >= w;
             w = written.load(std::memory_order_acquire))
          written.wait(w);
        if (failed.load()) break;
        std::atomic<std::int64_t>& r = ready[static_cast<std::size_t>(s % nslot)];
        try {
          format_share(slots[static_cast<std::size_t>(s % nslot)], s, n, share, line);
        } catch (...) {
          errors[me] = std::current_exception();
          fail();
          break;
        }
        r.store(s, std::memory_order_release);
        r.notify_all();
      }
    }
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

namespace {

// A stream's bytes kept in pieces of at most line_piece bytes, in order.
class Pieces : public std::streambuf {
 public:
  std::vector<std::string>& pieces() { return pieces_; }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize done = 0; done < n;) {
      if (pieces_.empty() || pieces_.back().size() == line_piece) {
        pieces_.emplace_back();
        pieces_.back().reserve(line_piece);
      }
      std::string& p = pieces_.back();
      const auto k = std::min<std::streamsize>(n - done, static_cast<std::streamsize>(line_piece - p.size()));
      p.append(s + done, static_cast<std::size_t>(k));
      done += k;
    }
    return n;
  }
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::vector<std::string> pieces_;
};

}  // namespace

void write_lines_shared(const Comm& comm, std::initializer_list<std::ostream*> outs, std::int64_t n,
                        const LineFormatter& line, std::int64_t share) {
  if (comm.size() == 1) {
    write_lines(outs, n, line, share);
    return;
  }
  char any = comm.rank() == 0 && n > 0 && !std::all_of(outs.begin(), outs.end(), skipped);
  comm.broadcast(std::span<char>(&any, 1), 0);
  if (any == 0) return;
  const std::int64_t first = shared_first(comm, n), count = shared_end(comm, n) - first;
  const LineFormatter mine = [&](std::int64_t i, std::string& text) { line(first + i, text); };
  if (comm.rank() == 0) {
    write_lines(outs, count, mine, share);
    std::string piece(line_piece, '\0');
    for (int q = 1; q < comm.size(); ++q)
      for (std::size_t k = comm.recv(piece, q); k > 0; k = comm.recv(piece, q))
        write_share(outs, std::string_view(piece).substr(0, k));
    return;
  }
  Pieces text;
  std::ostream to_text(&text);
  write_lines({&to_text}, count, mine, share);
  // Each piece freed once sent; an empty message ends the share.
  for (std::string& p : text.pieces()) {
    comm.send(p, 0);
    std::string().swap(p);
  }
  comm.send(std::span<const char>(), 0);
}

}  // namespace planebem
