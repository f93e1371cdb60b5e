// The product y = A x for the solver and the right-hand side b = -A' z.
#include <cstddef>

#include "fmm/fmm.hpp"
#include "fmm/passes.hpp"

namespace planebem {

namespace {

// The type exchange of the right-hand side: 1 becomes 2, every other code becomes 1.
void exchange_types(std::span<double> bc, int nelem) {
  for (int e = 0; e < nelem; ++e) {
    double& type = bc[2 * static_cast<std::size_t>(e)];
    type = type == 1.0 ? 2.0 : 1.0;
  }
}

// Exchanges the types back when FORM_RHS leaves, also when a failed leaf check ends the product.
class TypesExchanged {
 public:
  TypesExchanged(std::span<double> bc, int nelem) : bc_(bc), nelem_(nelem) { exchange_types(bc_, nelem_); }
  ~TypesExchanged() { exchange_types(bc_, nelem_); }
  TypesExchanged(const TypesExchanged&) = delete;
  TypesExchanged& operator=(const TypesExchanged&) = delete;

 private:
  std::span<double> bc_;
  int nelem_;
};

}  // namespace

// FMM_MATVEC: yout = A xin (both (nelem), tree order). Every array and scalar comes from the
// workspace that pt carries (pdata = am, pidx = ia); n is not read. The leaf table is checked
// first; then one parallel region runs both passes, so the threads are woken once per product.
void FMM_MATVEC(int /*n*/, std::span<const double> xin, std::span<double> yout, const PassThrough& pt) {
  const WorkspaceView ws(pt.pdata, pt.pidx);
  const ModelView m = model_of(ws);
  const TreeView t = tree_of(ws);
  const BlockView b = blocks_of(ws);
  const LeafLevels kl = LEAF_LEVELS(t, b);
#pragma omp parallel if (THREADS_WORTH(t))
  {
    upward_levels(xin, m, t, ws.cmom(), ws.nexp());
    downward_levels(xin, yout, m, ws.cmom(), ws.cloc(), t, ws.nexp(), ws.nloc(), b, kl);
  }
}

// FORM_RHS: b(q) = -(A' z)(q) with z(q) = bc(2, ielem(q)), where A' is A with every type 1 read
// as 2 and every other type as 1. The types are exchanged for the one product and exchanged back
// by the same rule (codes 1 and 2 end as read). b, y: (nelem), tree order; y ends holding A' z.
void FORM_RHS(const ModelView& m, std::span<double> b, std::span<double> y, std::span<cplx> cmom,
              std::span<cplx> cloc, const TreeView& t, int nexp, int nloc, const BlockView& bl) {
  const auto n = static_cast<std::size_t>(m.nelem > 0 ? m.nelem : 0);
  for (std::size_t q = 0; q < n; ++q) y[q] = 0.0;
  const TypesExchanged exchanged(m.bc, m.nelem);
  for (std::size_t q = 0; q < n; ++q) b[q] = m.bc[2 * static_cast<std::size_t>(t.ielem[q] - 1) + 1];
  UPWARD_PASS(b, m, t, cmom, nexp);
  DOWNWARD_PASS(b, y, m, cmom, cloc, t, nexp, nloc, bl);
  for (std::size_t q = 0; q < n; ++q) b[q] = -y[q];
}

}  // namespace planebem
