// The view of the model arrays that the fast multipole routines take, built from the workspace
// slots, and the index helper for 1-based tables. Element arrays are in element order; the
// tree's view (tree/tree.hpp) maps tree positions to elements.
#pragma once

#include <cstddef>
#include <span>

#include "base/workspace.hpp"

namespace planebem {

// Index in a 0-based span of entry i of a 1-based table (element, node, cell or position number).
inline std::size_t at1(int i) { return static_cast<std::size_t>(i - 1); }

// The kernel of the single layer: ln(r / R), R = 2^e, in place of ln r (e = 0: ln r itself). It
// is ln r minus the constant ln R, so an element of length L and density s adds the same
// (ln R / 2 pi) L s to its single layer everywhere; with the potential prescribed all round that
// moves the degenerate scale from logarithmic capacity 1 to capacity R (run/run.hpp,
// choose_log_scale). Solving with it is solving the model scaled by 1/R, fluxes scaled back.
struct LogScale {
  int e = 0;
  bool active() const { return e != 0; }
  // ln R / 2 pi: what the kernel adds to an element's single-layer integral g (fmm/fmm.hpp) per
  // unit of the element's length.
  double per_length() const { return e * 0.6931471805599453 / 6.283185307179586; }
};

// Boundary model (filled by READ_MODEL). (2, nelem) arrays keep the two entries of an item together.
struct ModelView {
  int nelem = 0;
  std::span<const double> xym;    // (2, nelem) midpoints, the collocation points
  std::span<const double> xyn;    // (2, nelem) node coordinates
  std::span<const int> lnod;      // (2, nelem) first and second node of each element, 1-based
  std::span<const double> vnorm;  // (2, nelem) unit normals
  std::span<double> bc;           // (2, nelem) type code (1 or 2, as a real) and prescribed value
  LogScale scale{};               // the single layer's kernel: ln r unless the run chose otherwise
};

// The frame the arithmetic works in: the model's coordinates are the user's minus (x0, y0), a
// centre on a coarse power-of-two grid of the model's extent (choose_frame, run/run.hpp). Every
// file shows the user's coordinates, the frame's plus the origin (exact: the move was).
struct Frame {
  double x0 = 0.0;
  double y0 = 0.0;
};

inline ModelView model_of(const WorkspaceView& ws) {
  return {ws.nelem(), ws.xym(), ws.xyn(), ws.lnod(), ws.vnorm(), ws.bc()};
}

}  // namespace planebem
