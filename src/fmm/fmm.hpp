// Fast multipole evaluation of the boundary element product, its right-hand side and the
// interior field.
//
//   ELEMENT_MOMENTS  adds the moments of a leaf's elements about a centre to one column of cmom
//   UPWARD_PASS      moments of every cell of level 2 and deeper (overwrites cmom)
//   DIRECT           exact near-field contributions of a source cell to a target cell (adds to
//                    y); writes the leaf's diagonal block while its status is 1
//   DOWNWARD_PASS    local expansions, near pairs and leaf evaluation (overwrites y with A x)
//   FMM_MATVEC       y = A x, the solver's product callback (finds everything through the
//                    workspace it is handed)
//   FORM_RHS         b = -A' z from the prescribed values, types exchanged for its one product
//   DOMAIN_FIELD     potential at the interior field points by exact summation (overwrites phif)
//   MATRIX_BLOCK     entries A(o, J) of the product's matrix for lists of rows and columns
//   POINT_BLOCK      the same columns seen from arbitrary points (no free term)
//
// Vectors x, y, b and the moments are in tree order (position q is element ielem(q)); the model
// arrays and DOMAIN_FIELD's boundary values are in element order. Moments and local coefficients
// are held without the factor 1/(2 pi). Results do not depend on the number of threads.
#pragma once

#include <ostream>
#include <span>

#include "base/model.hpp"
#include "base/workspace.hpp"

namespace planebem {

inline constexpr double twopi = 6.283185307179586;

void ELEMENT_MOMENTS(std::span<cplx> col, const ModelView& m, std::span<const int> cell_elems, int nexp,
                     double xc, double yc, std::span<const double> a_cell);

void UPWARD_PASS(std::span<const double> a, const ModelView& m, const TreeView& t, std::span<cplx> cmom,
                 int nexp);

// Targets and sources are element numbers (1-based); yt and xs are aligned with them. `block` is
// the leaf's nt x nt block (column-major), written only when c1 == c2 and status == 1.
void DIRECT(std::span<const int> targets, std::span<const int> sources, const ModelView& m,
            std::span<double> yt, std::span<const double> xs, int c1, int c2, std::span<double> block,
            int status);

// Throws RunError(" icell error") after writing the "check" line into the error's report when the
// k-th leaf met is not the k-th leaf of the table.
void DOWNWARD_PASS(std::span<const double> x, std::span<double> y, const ModelView& m,
                   std::span<const cplx> cmom, std::span<cplx> cloc, const TreeView& t, int nexp, int nloc,
                   const BlockView& b);

void FMM_MATVEC(int n, std::span<const double> xin, std::span<double> yout, const PassThrough& pt);

void FORM_RHS(const ModelView& m, std::span<double> b, std::span<double> y, std::span<cplx> cmom,
              std::span<cplx> cloc, const TreeView& t, int nexp, int nloc, const BlockView& bl);

// Writes phi_domain.plt to `plt` (one 37-character line per field point) when nfield >= 1.
void DOMAIN_FIELD(int nfield, std::span<const double> xyf, std::span<double> phif, const ModelView& m,
                  std::span<const double> rhs, std::ostream& plt);

// MATRIX_BLOCK: a(i, j) = A(rows[i], cols[j]), column-major with leading dimension lda >=
// rows.size(); rows and cols are element numbers (1-based). A(o, J) = -g for a source of type 1,
// f for type 2 (1/2 when o = J), zero for any other type: the numbers DIRECT adds.
void MATRIX_BLOCK(std::span<const int> rows, std::span<const int> cols, const ModelView& m, std::span<double> a,
                  int lda);

// POINT_BLOCK: a(i, j) = the same integral of source cols[j] seen from point i of xy (2, np),
// without a free term (the points are not collocation points).
void POINT_BLOCK(std::span<const double> xy, std::span<const int> cols, const ModelView& m, std::span<double> a,
                 int lda);

}  // namespace planebem
