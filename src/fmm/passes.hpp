// The two passes of the product as work-shared loops, so that one parallel region can run a
// whole product (FMM_MATVEC) or one pass (UPWARD_PASS, DOWNWARD_PASS).
//
//   threads_worth   whether a tree is large enough for a parallel region
//   leaf_levels     checks the leaf table against the order in which the leaves are met and
//                   returns, per level, the table entries of its leaves (throws on a mismatch)
//   upward_levels   the body of UPWARD_PASS
//   DownwardSteps   the four steps of the downward pass for one cell
//   downward_levels the body of DOWNWARD_PASS after leaf_levels
//   TypesExchanged  the boundary-condition types exchanged for one product (FORM_RHS, the
//                   gradient's moments), and back when it ends
//
// upward_levels and downward_levels must be called by every thread of the enclosing parallel
// region, or outside any region (then the calling thread does all the work). Above the split
// level (split_level) the cells of one level are an `omp for` loop and the levels are separated
// by its barrier; from the split level down, whole subtrees are the iterations of one `omp for`
// loop, each taken level by level on one thread. A cell's work needs only its parent's local
// expansion (downward) or its children's moments (upward), so a subtree needs nothing from
// another, and no barrier per level is needed there: a thread that is held up delays only its
// own subtree. Iterations write disjoint entries, and every entry receives its terms in one
// fixed order (a y entry from its cells from the root down), so the results do not depend on
// the number of threads or on the split.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "fmm/fmm.hpp"
#include "tree/tree.hpp"

namespace planebem {

// Fewer elements than this run on the calling thread: below it a product takes well under a
// millisecond, and waking the threads for each of its levels costs more than it saves.
inline constexpr int parallel_min_elements = 2000;

inline bool threads_worth(const TreeView& t) { return static_cast<int>(t.ielem.size()) >= parallel_min_elements; }

// Per level l (0 .. level_max): the leaves met on levels below l are table entries
// 1 .. kend[l - 1], those of level l the entries kend[l - 1] + 1 .. kend[l].
struct LeafLevels {
  std::array<int, level_max + 1> kend{};
};

LeafLevels leaf_levels(const TreeView& t, const BlockView& b);

void upward_levels(std::span<const double> a, const ModelView& m, const TreeView& t, const Expansions& ex);

// The downward pass's work on one cell c1 of level l, as four steps run in this order by
// run_cell (each also callable alone, so that the benchmark can time them):
//   shift_local           clears L(c1) and, on level 3 and deeper, adds the parent's local
//                         coefficients shifted to c1's centre (L2L_ADD)
//   add_interaction_list  adds the moments of every cell of the interaction list, translated
//                         to c1's centre (M2L_ADD), in increasing cell number
//   add_near_field        adds the exact contributions of the near cells to y at c1's
//                         positions (DIRECT, in increasing cell number), assigning c1's block
//                         while it is open
//   evaluate_leaf         for a leaf: scales L(c1) by 1/k! and adds its value at each
//                         collocation point, divided by 2 pi, to y
// Only the cell c1 writes its cloc column, its positions of y and its block.
class DownwardSteps {
 public:
  DownwardSteps(std::span<const double> x, std::span<double> y, const ModelView& m, const TreeView& t,
                const Expansions& ex, const BlockView& b, const LeafLevels& kl);

  void shift_local(int c1, int l) const;
  void add_interaction_list(int c1, int l, const Interactions& in) const;
  void add_near_field(int c1, int l, const Interactions& in) const;
  // The same for the targets at c1's positions qlo .. qhi - 1 only (0-based tree positions, a
  // part of c1's): each target receives the terms it receives from the whole call.
  void add_near_field(int c1, int l, const Interactions& in, std::size_t qlo, std::size_t qhi) const;
  void evaluate_leaf(int c1, int l) const;

  void run_cell(int c1, int l) const {
    shift_local(c1, l);
    const Interactions in = interactions_of(t_, l, c1);
    add_interaction_list(c1, l, in);
    add_near_field(c1, l, in);
    if (is_leaf(t_, c1, l)) evaluate_leaf(c1, l);
  }

 private:
  std::span<const double> x_;
  std::span<double> y_;
  const ModelView& m_;
  const TreeView& t_;
  const Expansions& ex_;
  const BlockView& b_;
  const LeafLevels& kl_;
  // The power of two each level's coefficients are stored in and its translations work in
  // (scale_exponent).
  std::array<int, level_max + 1> scale_{};
};

void downward_levels(std::span<const double> x, std::span<double> y, const ModelView& m, const TreeView& t,
                     const Expansions& ex, const BlockView& b, const LeafLevels& kl);

// y(q) -= (ln R / 2 pi) sum over the sources J of type 1 of L_J x(J), at every position q: what
// the model's kernel ln(r/R) adds to every row of the product beyond downward_levels' ln r
// (nothing for ln r itself). Call it outside any parallel region, after the downward pass.
//   x, y (nelem) tree order; x read, y added to
void add_log_scale_term(std::span<const double> x, std::span<double> y, const ModelView& m, const TreeView& t);

// The type exchange of the right-hand side: 1 becomes 2, every other code becomes 1.
inline void exchange_types(std::span<double> bc, int nelem) {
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

}  // namespace planebem
