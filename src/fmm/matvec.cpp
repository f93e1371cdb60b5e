// The product y = A x for the solver and the right-hand side b = -A' z.
#include <cstddef>

#include "fmm/fmm.hpp"
#include "fmm/near.hpp"
#include "fmm/passes.hpp"
#include "tree/tree.hpp"

namespace planebem {

// One sum in tree order on the calling thread, then one subtraction per entry: the same bits at
// any number of threads.
void add_log_scale_term(std::span<const double> x, std::span<double> y, const ModelView& m, const TreeView& t) {
  if (!m.scale.active()) return;
  const auto n = static_cast<std::size_t>(m.nelem > 0 ? m.nelem : 0);
  double sum = 0.0;
  for (std::size_t q = 0; q < n; ++q) {
    const std::size_t e = at1(t.ielem[q]);
    if (m.bc[2 * e] == 1.0) sum += near_source(m, e).len * x[q];
  }
  const double d = sum * m.scale.per_length();
  for (std::size_t q = 0; q < n; ++q) y[q] -= d;
}

// The leaf table is checked first; then one parallel region runs both passes, so the threads
// are woken once per product.
void FMM_MATVEC_SCALED(int /*n*/, std::span<const double> xin, std::span<double> yout, const PassThrough& pt,
                       const LogScale& scale) {
  const WorkspaceView ws(pt.pdata, pt.pidx);
  ModelView m = model_of(ws);
  m.scale = scale;
  const TreeView t = tree_of(ws);
  const Expansions ex = expansions_of(ws);
  const BlockView b = blocks_of(ws);
  const LeafLevels kl = leaf_levels(t, b);
#pragma omp parallel if (threads_worth(t))
  {
    upward_levels(xin, m, t, ex);
    downward_levels(xin, yout, m, t, ex, b, kl);
  }
  add_log_scale_term(xin, yout, m, t);
}

void FMM_MATVEC(int n, std::span<const double> xin, std::span<double> yout, const PassThrough& pt) {
  FMM_MATVEC_SCALED(n, xin, yout, pt, LogScale{});
}

// z is gathered into b, which is the product's input; the result lands in y and b takes -y.
void FORM_RHS(const ModelView& m, const TreeView& t, const Expansions& ex, const BlockView& bl, std::span<double> b,
              std::span<double> y) {
  const auto n = static_cast<std::size_t>(m.nelem > 0 ? m.nelem : 0);
  for (std::size_t q = 0; q < n; ++q) y[q] = 0.0;
  const TypesExchanged exchanged(m.bc, m.nelem);
  for (std::size_t q = 0; q < n; ++q) b[q] = m.bc[2 * at1(t.ielem[q]) + 1];
  UPWARD_PASS(b, m, t, ex);
  DOWNWARD_PASS(b, y, m, t, ex, bl);
  for (std::size_t q = 0; q < n; ++q) b[q] = -y[q];
}

}  // namespace planebem
