// Fast multipole evaluation of the boundary element product, its right-hand side and the
// interior field.
//
//   Expansions       the moment and local coefficient columns of every cell, from the workspace
//   ELEMENT_MOMENTS  adds the moments of a leaf's elements about a centre to one column of cmom
//   UPWARD_PASS      moments of every cell of level 2 and deeper (overwrites cmom)
//   DIRECT           exact near-field contributions of a source cell to a target cell (adds to
//                    y); assigns the leaf's diagonal block while it is open
//   DOWNWARD_PASS    local expansions, near pairs and leaf evaluation (overwrites y with A x)
//   FMM_MATVEC       y = A x, the solver's product callback (finds everything through the
//                    workspace it is handed)
//   FMM_MATVEC_SCALED the same product with the kernel ln(r/R) of a LogScale
//   PLAN_PRODUCT     what one process of a shared run exchanges per product (collective)
//   DIST_MATVEC      y = A x for a run shared out among several processes (collective)
//   FORM_RHS         b = -A' z from the prescribed values, types exchanged for its one product
//   DIST_FORM_RHS    the same for a run shared out among several processes (collective)
//   DOMAIN_FIELD     potential at the interior field points by exact summation (overwrites phif);
//                    returns the first point on the boundary and the first non-finite value
//   GRADIENT_DIRECT  gradient of the interior potential at the field points by exact summation
//                    (overwrites grad)
//   GRADIENT_FIELD   the same gradient through the tree: local expansions, moments and the exact
//                    near field (overwrites grad, cmom and cloc)
//   BOUNDARY_GRADIENT the gradient at every collocation point from the boundary solution
//   write_gradient_lines, write_boundary_gradient_lines  the lines of the two gradient files
//   MATRIX_BLOCK     entries A(o, J) of the product's matrix for lists of rows and columns
//   POINT_BLOCK      the same columns seen from arbitrary points (no free term)
//   POLYGON_CAPACITY the logarithmic capacity of a closed polygon
//
// A is the collocation matrix: row o, column J holds -g(o, J) when element J's potential is
// prescribed (type 1, unknown flux) and f(o, J) when its flux is (type 2, unknown potential),
// with g and f the single and double layer integrals of element J at o's midpoint (their
// closed forms are given with DOMAIN_FIELD below), f(J, J) = 1/2; an element of any other type
// gives a zero column.
//
// The single layer's kernel is the model's (ModelView::scale, base/model.hpp): ln r, or ln(r/R),
// which adds k L_J to g(o, J) for every o, k = ln R / 2 pi. The near field and the expansions
// always work with ln r; the product adds the rank-one rest, -k sum_J L_J x(J) to every row
// (DOWNWARD_PASS, FMM_MATVEC_SCALED, and so FORM_RHS), and the entries that are handed out
// whole (the leaf blocks, MATRIX_BLOCK, POINT_BLOCK) and the interior field include it. With
// ln r every result is what it is without the term, to the bit.
//
// Vectors x, y, b and the moments are in tree order (position q is element ielem(q)); the model
// arrays and DOMAIN_FIELD's boundary values are in element order. Moments and local coefficients
// are held without the factor 1/(2 pi) and in the units of their cell's level: with rho = 2^e,
// e = scale_exponent of the level's cell sides, a column of cmom holds mom(n) / rho^n and one of
// cloc holds loc(m) rho^m (n, m = 0, 1, ...), so that no stored coefficient grows with the size
// of the model or with the order. Results do not depend on the number of threads.
//
// The leaf blocks. Every product (DOWNWARD_PASS, so FMM_MATVEC and FORM_RHS too) assigns the
// diagonal block of each leaf whose status is open, and leaves the factorised ones alone;
// BLOCK_SOLVE factorises the open blocks on its first call. FORM_RHS's product is one of A' (the
// types exchanged), so after it the open blocks hold A' and not A. The solve is right only
// because GMRES_SOLVE's first callback is the product of the initial residual, which rewrites
// the open blocks with A before the first preconditioner call factorises them. That holds for
// the right preconditioning the program sets up (SOLVE_SYSTEM, iprec = 1); with left
// preconditioning GMRES_SOLVE would apply the preconditioner to b first and factorise A'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "base/comm.hpp"
#include "base/model.hpp"
#include "base/workspace.hpp"
#include "tree/tree.hpp"

namespace planebem {

inline constexpr double twopi = 6.283185307179586;

// The expansions of every cell: cmom one column of nexp + 1 moments (orders 0..nexp) per cell,
// cloc one column of nloc + 1 local coefficients (orders 0..nloc) per cell, column c - 1 for
// cell c. Made only from the workspace, so that the two orders cannot be handed over in the
// wrong order.
class Expansions {
 public:
  explicit Expansions(const WorkspaceView& ws)
      : cmom_(ws.cmom()), cloc_(ws.cloc()), nexp_(ws.nexp()), nloc_(ws.nloc()) {}

  int nexp() const { return nexp_; }
  int nloc() const { return nloc_; }
  std::span<cplx> cmom() const { return cmom_; }
  std::span<cplx> cloc() const { return cloc_; }
  std::span<cplx> moments(int c) const { return column(cmom_, nexp_, c); }
  std::span<cplx> locals(int c) const { return column(cloc_, nloc_, c); }

 private:
  static std::span<cplx> column(std::span<cplx> a, int order, int c) {
    const auto n = static_cast<std::size_t>(order) + 1;
    return a.subspan(at1(c) * n, n);
  }
  std::span<cplx> cmom_;
  std::span<cplx> cloc_;
  int nexp_ = 0;
  int nloc_ = 0;
};

inline Expansions expansions_of(const WorkspaceView& ws) { return Expansions(ws); }

// ELEMENT_MOMENTS: for each element e of the cell, with z1, z2 its nodes relative to the centre
// (xc, yc), L = |z2 - z1|, tb = conj(z2 - z1) / L and J_k = tb (z2^(k+1) - z1^(k+1)) / (k+1)!,
//   col(0) -= q J_0,   col(k) += (u n) J_(k-1) - q J_k  (k = 1..nexp),
// where (u, q) = (0, a) for type 1 and (a, 0) for type 2, and n is the unit normal as a complex
// number. An element of any other type adds nothing. col is held in the units of the cell's
// level, rho = 2^e: col(k) / rho^k (e = 0 gives the plain moments).
//   col        (0..nexp) added to
//   cell_elems (ncnt) the cell's element numbers, read
//   a_cell     (ncnt) their entries of the input vector, read
void ELEMENT_MOMENTS(std::span<cplx> col, const ModelView& m, std::span<const int> cell_elems, int nexp,
                     double xc, double yc, std::span<const double> a_cell, int e);

// UPWARD_PASS: cmom(0..nexp, j) for every cell j of level 2 and deeper, the moments of all of
// j's elements about j's centre (ELEMENT_MOMENTS for the leaves, M2M_ADD from the children for
// the others); levels 0 and 1 keep zero moments.
//   a     (nelem) tree order, read
//   cmom  (nexp + 1, cells) overwritten for cells 1 .. ncell; cloc not touched
void UPWARD_PASS(std::span<const double> a, const ModelView& m, const TreeView& t, const Expansions& ex);

// DIRECT: y(o) += sum over the sources J of A(o, J) x(J) for the targets o, with A(o, J) = -g
// for a source of type 1 and f for a source of type 2 (f = 1/2 when o = J; no entry for any
// other type), g with ln r. Every target receives its terms in source order. When c1 == c2 and
// status is LeafTable::open the nt x nt block (column-major, entry (j, i) at i nt + j) is
// assigned A(target j, source i) with the model's kernel (-g - k L_J for type 1); otherwise
// `block` is not touched (and may be empty).
//   targets (nt), sources (ns)  element numbers (1-based), read
//   yt (nt)                     aligned with targets, added to
//   xs (ns)                     aligned with sources, read
//   block (nt * nt)             assigned as above
void DIRECT(std::span<const int> targets, std::span<const int> sources, const ModelView& m,
            std::span<double> yt, std::span<const double> xs, int c1, int c2, std::span<double> block,
            int status);

// DOWNWARD_PASS: y = A x from the moments of UPWARD_PASS. For each level l = 2 .. nlev and each
// cell c1 of it:
//   - L(c1) = L2L of the parent's coefficients (l >= 3), plus M2L of the moments of every cell
//     of c1's interaction list;
//   - DIRECT for every neighbour c2 (c1 included) when c1 or c2 is a leaf or l = nlev, with the
//     leaf's block for the self pair;
//   - for a leaf: L(c1, k) /= k!, then y(q) += Re sum_k L(c1, k) (z_q - z(c1))^k / 2 pi at each
//     of its collocation points z_q;
// and then, with the kernel ln(r/R), y(q) -= k sum over the type-1 sources J of L_J x(J).
//   x     (nelem) tree order, read
//   y     (nelem) tree order, overwritten
//   cmom  read; cloc cleared for cells 1 .. ncell and written
//   b     the blocks of open leaves assigned; table, pivots and factorised blocks only read
// Throws RunError(" icell error"), with the "check" line written into the error's report, when
// the k-th leaf met is not the k-th of the table or its block (a leaf whose status is not unused
// has one) lies outside blk; this is checked before anything is written.
void DOWNWARD_PASS(std::span<const double> x, std::span<double> y, const ModelView& m, const TreeView& t,
                   const Expansions& ex, const BlockView& b);

// FMM_MATVEC: yout = A xin, UPWARD_PASS then DOWNWARD_PASS in one parallel region, with every
// array and scalar from the workspace that pt carries (pdata = am, pidx = ia); n is not read.
//   xin, yout (nelem) tree order; xin read, yout overwritten
// Writes cmom, cloc and the open leaf blocks as the two passes do.
void FMM_MATVEC(int n, std::span<const double> xin, std::span<double> yout, const PassThrough& pt);

// FMM_MATVEC_SCALED: FMM_MATVEC with the kernel of `scale` (the workspace's model has none of
// its own): the product and the open leaf blocks of A with ln(r/R). The solver's callback is a
// closure over it; with LogScale{} it is FMM_MATVEC.
void FMM_MATVEC_SCALED(int n, std::span<const double> xin, std::span<double> yout, const PassThrough& pt,
                       const LogScale& scale);

// What one process of a shared run exchanges in every product (PLAN_PRODUCT), each list in
// rank order of the other process: x_in the ranges of positions (pairs a, b: a .. b - 1) it
// receives, x_out those it sends, x_in_n and x_out_n the entries per process; m_in the cells
// whose moments it receives, m_out those whose moments it sends, m_in_n and m_out_n the cells per
// process.
struct ProductPlan {
  std::vector<std::int64_t> x_in, x_out;
  std::vector<int> x_in_n, x_out_n;
  std::vector<int> m_in, m_out;
  std::vector<int> m_in_n, m_out_n;
  // Bytes this process receives per product (8 per x entry, 16 (nexp + 1) per moment column).
  std::int64_t bytes_received(int nexp) const;
};

// PLAN_PRODUCT: the plan of this process for the tree t shared by `own` (OWN_LEAVES of t,
// comm.size() ranges). Collective: each process finds what it needs and tells the owners.
ProductPlan PLAN_PRODUCT(const Comm& comm, const Ownership& own, const TreeView& t);

// DIST_MATVEC: y = A x as FMM_MATVEC_SCALED forms it, the same bits, for a run whose tree and
// model every process of comm holds and whose positions are shared out by `own` (OWN_LEAVES of
// the same tree, comm.size() ranges), with the plan PLAN_PRODUCT made for them. Collective. x and
// y are this process's parts: positions own.start[r] .. own.start[r + 1] - 1 of the tree order,
// r = comm.rank(). Each process runs the upward pass over the cells it owns and receives the
// moments of the cells others own that it needs (the interaction lists of its own and the shared
// cells, the children of the shared cells); every process forms the shared cells' moments from
// their children in increasing cell number, as one process does. It receives the x entries of
// the near cells others own, and runs the downward pass over the shared and its own cells, a
// shared cell's near field at its own positions only; the kernel ln(r/R)'s sum in tree order is
// carried from each process to the next. So every entry receives the terms it receives on one
// process, in the same order.
//   x, y          (start[r + 1] - start[r]) tree order; x read, y overwritten
//   xfull, yfull  (nelem) scratch: x at the positions this process reads, y at those it computes
// Writes cmom at the cells whose moments it forms or receives, cloc of the shared and owned
// cells, and the open blocks of the owned leaves.
void DIST_MATVEC(const Comm& comm, const Ownership& own, const ProductPlan& plan, std::span<const double> x,
                 std::span<double> y, const WorkspaceView& ws, std::span<double> xfull, std::span<double> yfull,
                 const LogScale& scale = {});

// FORM_RHS: b(q) = -(A' z)(q) with z(q) = bc(2, ielem(q)), where A' is A with every type 1 read
// as 2 and every other type as 1. The types are exchanged for the one product and exchanged back
// by the same rule (codes 1 and 2 end as read, any other code as 2), also when the product
// throws.
//   b, y (nelem) tree order, overwritten; y ends holding A' z
// Writes cmom, cloc and the open leaf blocks (with A', see the note on the leaf blocks above).
void FORM_RHS(const ModelView& m, const TreeView& t, const Expansions& ex, const BlockView& bl, std::span<double> b,
              std::span<double> y);

// DIST_FORM_RHS: FORM_RHS's b and y at this process's positions, the same bits, for a run shared
// out as DIST_MATVEC's (the same comm, own, plan and scratch): z at the process's positions, one
// DIST_MATVEC with the types exchanged on this process's copy of the model (and back, also when
// the product throws), b = -y. Collective.
//   b, y  (start[r + 1] - start[r]) tree order, overwritten; y ends holding A' z
// Writes what DIST_MATVEC writes: the open blocks of the owned leaves with A' (the first product
// of GMRES rewrites them with A, as after FORM_RHS).
void DIST_FORM_RHS(const Comm& comm, const Ownership& own, const ProductPlan& plan, const WorkspaceView& ws,
                   std::span<double> b, std::span<double> y, std::span<double> xfull, std::span<double> yfull,
                   const LogScale& scale = {});

// DOMAIN_FIELD: phif(j) = sum over e = 1..nelem of q_e g(j, e) + phi_e f(j, e) (then + k sum_e
// q_e L_e, summed in element order, with the model's kernel ln(r/R)), with
//   g = (s1 ln r1 + L - s2 ln r2 - |h| theta) / 2 pi,  f = theta / 2 pi (h >= 0), -theta / 2 pi (h < 0),
// where h = n . (P1 - P), s1, s2 the nodes' positions along the element from the foot of the
// perpendicular, r1, r2 their distances from P and theta = atan2(L |h|, s1 s2 + h^2) the angle
// under which the element is seen from P (atan2(s2, |h|) - atan2(s1, |h|), in one arc tangent).
// (phi_e, q_e) = (bc(2, e), solution(e)) for type 1 and (solution(e), bc(2, e)) for type 2; an
// element of any other type adds nothing.
//   xyf       (2, nfield) field points in the model's frame, read
//   phif      (nfield) overwritten
//   solution  (nelem) element order: the solved unknown of each element, read
//   frame     the frame of xyf and of the model: the lines show x + frame.x0, the user's x
// When nfield >= 1, writes one line " x phi" (E18.8 twice, 37 characters) per point to plt;
// nothing is read or written when nfield < 1. A point lying on an element of type 1 or 2 (within
// a few rounding units of the element's length and coordinates) has no value by this formula:
// its line holds what the formula gives all the same (not a number on a node), and the first
// such point is returned in on_boundary; the first other point whose value is not finite is
// returned in nonfinite (1-based point numbers, 0 when there is none).
struct FieldStatus {
  int on_boundary = 0;
  int nonfinite = 0;
};
FieldStatus DOMAIN_FIELD(int nfield, std::span<const double> xyf, std::span<double> phif, const ModelView& m,
                         std::span<const double> solution, std::ostream& plt, const Frame& frame);
// The lines of phi_domain.plt that DOMAIN_FIELD writes, for nfield points xyf (2, nfield) of
// potentials phif (nfield).
// With `comm` (collective), phif holds the points of this process's share only (shared_first,
// write_lines_shared's cut by count) and the lines are written by write_lines_shared: process 0's
// plt receives them all.
void write_field_lines(int nfield, std::span<const double> xyf, std::span<const double> phif, std::ostream& plt,
                       const Frame& frame, const Comm* comm = nullptr);

// GRADIENT_DIRECT: grad(1..2, j) = (du/dx, du/dy) of DOMAIN_FIELD's potential at point j, the
// exact derivatives of the element integrals summed over e = 1..nelem in element order:
//   grad g = t (ln(r2 / r1) - i alpha) / 2 pi,  grad f = -i (z2 / r2^2 - z1 / r1^2) / 2 pi,
// as complex numbers gx + i gy, with z1, z2 the nodes minus the point, r1, r2 their moduli,
// t = -ny + i nx the unit tangent (first node to second) and alpha = arg(z2 / z1) the signed
// angle under which the element is seen (the double layer f is alpha / 2 pi off the element).
// The kernel ln(r/R) adds a constant to the potential and nothing to its gradient.
//   xyf       (2, nfield) field points in the model's frame, read
//   grad      (2, nfield) overwritten
//   solution  (nelem) element order, read
// Returns the first point lying on an element (as DOMAIN_FIELD finds it) and the first other
// point whose gradient is not finite (1-based, 0 when none); their entries hold what the
// formula gives.
FieldStatus GRADIENT_DIRECT(int nfield, std::span<const double> xyf, std::span<double> grad, const ModelView& m,
                            std::span<const double> solution);

// GRADIENT_FIELD: GRADIENT_DIRECT's gradient with the product's expansions. The moments of the
// solved and prescribed boundary values (UPWARD_PASS for each, the types exchanged for the
// second) and the local expansions of the points' cells and their ancestors (the downward
// pass's L2L and M2L only) are formed once. Each point P is placed in the deepest existing cell C that holds it (a cell
// whose quadrant holding P is empty counts as C). Its gradient is the derivative of C's local
// expansion, then, for each ancestor of C on levels 2 .. level(C) - 1, the exact terms of the
// leaves among its neighbours, then the neighbours of C on C's level, each taken by the rule:
// the derivative of a cell's moments when P lies outside the cell's block of 3 x 3 cells, the
// exact terms of its elements when it is a leaf, else the same rule for its children. Points
// outside the tree's square (or in an empty level-1 quadrant) take the rule for every level-2
// cell. So every element reaches P once, through an expansion of the product's accuracy or
// exactly, in a fixed order: the same bits at any number of threads. Trees without level 2
// take GRADIENT_DIRECT.
//   xyf, grad, solution as GRADIENT_DIRECT; cmom overwritten for cells 1 .. ncell, cloc for
//   the cells whose expansions are formed;
//   m.bc exchanged and exchanged back (codes 1 and 2 end as read).
// The status is GRADIENT_DIRECT's, the on-element test made on the elements taken exactly.
FieldStatus GRADIENT_FIELD(int nfield, std::span<const double> xyf, std::span<double> grad, const ModelView& m,
                           const TreeView& t, const Expansions& ex, std::span<const double> solution);

// BOUNDARY_GRADIENT: grad(1..2, e) = q_e n_e + (du/ds)_e t_e at the midpoint of every element e,
// with q_e its flux (solved or prescribed), n_e its normal, t_e = (-ny, nx) its tangent and
// du/ds the derivative along the chain of the element potentials (prescribed or solved), held
// at the midpoints. The chain: the element ending at e's first node and the one starting at its
// second node, when exactly one element does. A neighbour joins the stencil when the turn
// between the two elements is at most corner_degrees and their types agree; up to two elements
// on each side are taken. du/ds is the derivative at s = 0 of the quadratic through the
// potentials at the arc lengths of e and two stencil elements (the nearest on each side when
// both sides have one: second order on a smooth chain, uniform or not), or of the line through e
// and its one stencil neighbour when only one is there (first order). With no neighbour in the
// stencil the rule is relaxed, first to the turn alone, then to any chain neighbour; an element
// with none has du/ds = 0.
//   solution (nelem) element order, read; grad (2, nelem) overwritten
inline constexpr double corner_degrees = 30.0;
void BOUNDARY_GRADIENT(const ModelView& m, std::span<const double> solution, std::span<double> grad);
// The same for the elements first .. end - 1 (0-based) only, each with the bits of the whole:
// grad_part (2, end - first) holds element e at column e - first.
void BOUNDARY_GRADIENT(const ModelView& m, std::span<const double> solution, std::span<double> grad_part, int first,
                       int end);

// The lines of grad_domain.plt: " x y du/dx du/dy", E18.8 each (73 characters), the point in the
// user's coordinates (frame + xyf). grad (2, nfield).
void write_gradient_lines(int nfield, std::span<const double> xyf, std::span<const double> grad, std::ostream& plt,
                          const Frame& frame, const Comm* comm = nullptr);
// The lines of grad_boundary.plt: the element number (I12) and the two components as free-format
// reals, as phi_boundary.plt's lines. grad (2, nelem).
void write_boundary_gradient_lines(int nelem, std::span<const double> grad, std::ostream& plt,
                                   const Comm* comm = nullptr);
// With `comm` (collective), both take grad for this process's share of the lines only
// (shared_first), as write_field_lines does.

// MATRIX_BLOCK: a(i, j) = A(rows[i], cols[j]), column-major with leading dimension lda >=
// rows.size(); rows and cols are element numbers (1-based). A(o, J) = -g for a source of type 1,
// f for type 2 (1/2 when o = J), zero for any other type, with the model's kernel: the numbers
// of DIRECT's leaf block.
void MATRIX_BLOCK(std::span<const int> rows, std::span<const int> cols, const ModelView& m, std::span<double> a,
                  int lda);

// POINT_BLOCK: a(i, j) = the same integral of source cols[j] seen from point i of xy (2, np),
// without a free term (the points are not collocation points).
void POINT_BLOCK(std::span<const double> xy, std::span<const int> cols, const ModelView& m, std::span<double> a,
                 int lda);

// POLYGON_CAPACITY: the logarithmic capacity of the closed polygon through the nodes xy (2, n),
// in order, the last joined to the first: exp(-2 pi c), c the constant single-layer potential
// (ln r, as g above) of the equilibrium density of unit total charge, the density constant on
// each side and the potential taken at the sides' midpoints (a dense solve of n + 1 unknowns, by
// the project's own LU). A circle of radius rho has capacity rho; the polygon's estimate is off
// by a relative error of the order of (side / radius of curvature)^2. Returns 0 when there is
// no estimate: fewer than 3 nodes, a side of zero length, a singular system.
double POLYGON_CAPACITY(std::span<const double> xy);

}  // namespace planebem
