// Views of the model and tree arrays that the fast multipole routines take, built from the
// workspace slots. Element arrays are in element order; `ielem` maps tree positions to elements.
#pragma once

#include <span>

#include "base/workspace.hpp"

namespace planebem {

// Boundary model (filled by READ_MODEL). (2, nelem) arrays keep the two entries of an item together.
struct ModelView {
  int nelem = 0;
  std::span<const double> xym;    // (2, nelem) midpoints, the collocation points
  std::span<const double> xyn;    // (2, nelem) node coordinates
  std::span<const int> lnod;      // (2, nelem) first and second node of each element, 1-based
  std::span<const double> vnorm;  // (2, nelem) unit normals
  std::span<double> bc;           // (2, nelem) type code (1 or 2, as a real) and prescribed value
};

// Quadtree (filled by BUILD_TREE), read only afterwards.
struct TreeView {
  std::span<const int> ielem;    // (nelem) element at each tree position
  std::span<const int> icode;    // (cells) iy * 2^l + ix
  std::span<const int> ilev;     // (levmx + 2) first cell of each level 0..levmx+1
  std::span<const int> ifirst;   // (cells) first tree position of the cell's elements
  std::span<const int> ncnt;     // (cells) number of elements of the cell
  std::span<const int> iparent;  // (cells) parent cell
  int nlev = 0;
  int maxl = 0;
  Square sq{};
};

// Leaf blocks of the preconditioner: `iblk` holds the leaf table then the pivots.
struct BlockView {
  std::span<double> blk;
  std::span<int> iblk;
};

inline ModelView model_of(const WorkspaceView& ws) {
  return {ws.nelem(), ws.xym(), ws.xyn(), ws.lnod(), ws.vnorm(), ws.bc()};
}
inline TreeView tree_of(const WorkspaceView& ws) {
  return {ws.ielem(), ws.icode(), ws.ilev(), ws.ifirst(), ws.ncnt(), ws.iparent(),
          ws.nlev(),  ws.maxl(),  ws.square()};
}
inline BlockView blocks_of(const WorkspaceView& ws) { return {ws.blk(), ws.iblk()}; }

}  // namespace planebem
