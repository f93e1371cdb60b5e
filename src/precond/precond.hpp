// Leaf block-diagonal preconditioner.
//
//   BLOCK_SOLVE  z = M^-1 r, M the exact diagonal blocks of the quadtree's leaves. The first call
//                factorises every open block (status 1 -> 2, LU with partial pivoting by the
//                project's own dense kernels, pivots in iblk after the leaf table); every call
//                solves leaf by leaf, the leaves shared among the threads.
//
// Vectors are in tree order. A bad status word, a factorised block whose pivots are not a pivot
// sequence or an exactly singular block ends the run with " dluax error, icon =" and the code
// (30000 for a bad status word, 30001 for bad pivots, the first zero pivot's column for a
// singular block; the first failing leaf in table order is the one reported).
#pragma once

#include <span>

#include "base/workspace.hpp"

namespace planebem {

// The solver's preconditioner callback: finds `ifirst` and `ncnt` through (pidx, pdata).
void BLOCK_SOLVE(int n, std::span<const double> rin, std::span<double> zout, const PassThrough& pt,
                 std::span<double> pwork, std::span<int> piwork);

}  // namespace planebem
