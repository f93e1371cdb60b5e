// The leaf block-diagonal preconditioner.
#include "precond/precond.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/dense.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "tree/tree.hpp"

namespace planebem {

namespace {

// Code reported for a status word that is neither open nor factorised.
constexpr int bad_status = 30000;
// Code reported for a block whose status says factorised while its pivots are not a pivot
// sequence (a fault elsewhere overwrote them, or they were never written).
constexpr int bad_pivots = 30001;

// Below this many leaves the blocks are solved on the calling thread: starting threads would cost
// more than the work.
constexpr int parallel_leaves = 64;

[[noreturn]] void dluax_error(int info) { throw RunError(FreeLine().text(" dluax error, icon =").integer(info)); }

// True when piv is the pivot sequence of an LU with partial pivoting of an nb x nb block: the
// pivot of row k (1-based) lies in k .. nb. Solving with anything else would read or write
// outside the leaf's positions.
bool valid_pivots(std::span<const int> piv) {
  const int nb = static_cast<int>(piv.size());
  for (int k = 1; k <= nb; ++k)
    if (piv[static_cast<std::size_t>(k - 1)] < k || piv[static_cast<std::size_t>(k - 1)] > nb) return false;
  return true;
}

}  // namespace

// BLOCK_SOLVE: z = M^-1 r leaf by leaf, M the leaves' diagonal blocks of A in tree order.
//   rin, zout  (n) vectors in tree order; rin is only read, zout is written on every leaf's
//              positions ifirst(c) .. ifirst(c) + ncnt(c) - 1
//   pwork      blk: leaf k's nb x nb block (nb = ncnt of its cell) from blk(iblk(3k)),
//              column-major, leading dimension nb; LU factors in place once factorised
//   piwork     iblk: the leaf table (LeafTable: cell, block start, status per leaf), then one
//              pivot per tree position
// An open block is factorised (LU with partial pivoting, dense::getrf) and marked factorised;
// every block is then solved with (dense::getrs). The project's own kernels do this rather than
// the system's LAPACK: they are called from many threads at once, where a threaded BLAS would
// start threads of its own or contend for its buffers, and their bits do not depend on which
// LAPACK is installed. A status word other than open or factorised (30000), a factorised block
// whose pivots are not a pivot sequence (30001) or an exactly singular block (the 1-based column
// of its first zero pivot) ends the run with " dluax error, icon =" and the code.
namespace {

constexpr std::int64_t no_failure = std::numeric_limits<std::int64_t>::max();

// The leaves whose positions lie in lo .. hi - 1, rin and zout holding those positions (entry
// q - lo for position q). Returns the first failure in table order as (leaf << 32) | code, or
// no_failure.
std::int64_t solve_leaves(std::span<const double> rin, std::span<double> zout, const PassThrough& pt,
                          std::span<double> pwork, std::span<int> piwork, std::int64_t lo, std::int64_t hi) {
  const WorkspaceView ws(pt.pdata, pt.pidx);
  const std::span<const int> ifirst = ws.ifirst();
  const std::span<const int> ncnt = ws.ncnt();
  const LeafTable leaves{piwork};
  const int nleaf = leaves.count();
  if (nleaf <= 0) return no_failure;
  const auto sz = [](int v) { return static_cast<std::size_t>(v); };
  const std::span<int> ipiv = leaves.pivots();

  // The leaves are independent (each owns its positions of zout, its block and its pivots), so
  // they are shared out among the threads; a failure is not thrown from the parallel loop but
  // recorded as (leaf, code), and the first failing leaf in table order is reported after it,
  // as a serial pass would report it.
  std::int64_t failure = no_failure;
#pragma omp parallel for schedule(dynamic, 8) reduction(min : failure) if (nleaf >= parallel_leaves)
  for (int k = 1; k <= nleaf; ++k) {
    const int c1 = leaves.cell(k);
    const std::int64_t q = ifirst[sz(c1 - 1)] - 1;
    if (q < lo || q >= hi) continue;
    const std::int64_t s = leaves.block_start(k);
    const int status = leaves.status(k);
    const std::size_t p = static_cast<std::size_t>(q - lo);
    const int nb = ncnt[sz(c1 - 1)];
    const auto z = zout.subspan(p, sz(nb));

    std::copy_n(rin.begin() + static_cast<std::ptrdiff_t>(p), nb, z.begin());
    int info = bad_status;
    // Only a leaf that has a block has its block and pivots looked at (an unused leaf has none).
    if (status == LeafTable::open || status == LeafTable::factorised) {
      const auto a = pwork.subspan(static_cast<std::size_t>(s - 1), sz(nb) * sz(nb));
      const auto piv = ipiv.subspan(static_cast<std::size_t>(q), sz(nb));
      if (status == LeafTable::open) {
        // The open block holds A's diagonal block only because, with the right preconditioning
        // the program uses, the solver's first callback is a product of A (the initial
        // residual), which rewrote it after FORM_RHS had written A' (see fmm/fmm.hpp).
        // An exactly singular block would make the solve divide by zero and hand non-finite
        // values to the solver, so it ends the run like a failed solve.
        info = dense::getrf(nb, nb, a, nb, piv);
        if (info == 0) leaves.set_status(k, LeafTable::factorised);
      } else {
        info = valid_pivots(piv) ? 0 : bad_pivots;
      }
      if (info == 0) dense::getrs(nb, 1, a, nb, piv, z, nb);
    }
    if (info != 0) failure = std::min(failure, (static_cast<std::int64_t>(k) << 32) | static_cast<std::uint32_t>(info));
  }
  return failure;
}

}  // namespace

void BLOCK_SOLVE([[maybe_unused]] int n, std::span<const double> rin, std::span<double> zout,
                 const PassThrough& pt, std::span<double> pwork, std::span<int> piwork) {
  const std::int64_t failure =
      solve_leaves(rin, zout, pt, pwork, piwork, 0, std::numeric_limits<std::int64_t>::max());
  if (failure != no_failure) dluax_error(static_cast<int>(static_cast<std::uint32_t>(failure & 0xffffffff)));
}

// Each process's first failure is gathered, and the first of all in table order ends the run
// on every process.
void BLOCK_SOLVE_SHARED(const Comm& comm, std::span<const std::int64_t> starts, std::span<const double> rin,
                        std::span<double> zout, const PassThrough& pt, std::span<double> pwork,
                        std::span<int> piwork) {
  const auto r = static_cast<std::size_t>(comm.rank());
  const std::int64_t mine = solve_leaves(rin, zout, pt, pwork, piwork, starts[r], starts[r + 1]);
  std::vector<std::int64_t> all(static_cast<std::size_t>(comm.size()));
  const std::vector<int> ones(all.size(), 1);
  comm.all_gather_v(std::span<const std::int64_t>(&mine, 1), all, ones);
  const std::int64_t failure = *std::min_element(all.begin(), all.end());
  if (failure != no_failure) dluax_error(static_cast<int>(static_cast<std::uint32_t>(failure & 0xffffffff)));
}

}  // namespace planebem
