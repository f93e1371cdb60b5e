// Exact integration of constant straight elements over the collocation points of a nearby cell.
#include <cmath>
#include <cstddef>

#include "fmm.hpp"
#include "kernel.hpp"

namespace planebem {

namespace {

constexpr double inv2pi = 1.0 / twopi;

// One source element: nodes, unit normal and length, with the value it carries.
struct Source {
  double x1, y1, x2, y2, nx, ny, len, xs;
  int j;  // element number, for the self term
};

// The single layer of one source element over a run of targets:
//   g = (s1 ln r1 + L - s2 ln r2 - |h| theta) / 2 pi,  yt(j) -= xs g,  block column(j) = -g,
// with h, s1, s2 the offsets of P0 across and along the element, r1, r2 its distances to the
// nodes and theta = atan2(L |h|, s1 s2 + h^2) the angle under which the element is seen.
template <bool Block>
void single_layer(const Source& s, std::span<const int> targets, std::span<const double> xym, double* yt,
                  double* col) {
  const std::size_t nt = targets.size();
  for (std::size_t j = 0; j < nt; ++j) {
    const std::size_t o = at1(targets[j]);
    const double a1 = s.x1 - xym[2 * o];
    const double b1 = s.y1 - xym[2 * o + 1];
    const double a2 = s.x2 - xym[2 * o];
    const double b2 = s.y2 - xym[2 * o + 1];
    const double ah = std::fabs(s.nx * a1 + s.ny * b1);
    const double s1 = s.nx * b1 - s.ny * a1;
    const double s2 = s.nx * b2 - s.ny * a2;
    const double r1 = std::sqrt(a1 * a1 + b1 * b1);
    const double r2 = std::sqrt(a2 * a2 + b2 * b2);
    const double th = std::atan2(s.len * ah, s1 * s2 + ah * ah);
    const double g = (s1 * std::log(r1) + s.len - s2 * std::log(r2) - ah * th) * inv2pi;
    yt[j] -= s.xs * g;
    if constexpr (Block) col[j] = -g;
  }
}

// The double layer of one source element over a run of targets: f = 1/2 on the element's own
// midpoint, otherwise -sigma theta / 2 pi with sigma = -1 where h < 0 (the side the normal
// points to) and +1 elsewhere; yt(j) += f xs, block column(j) = f.
template <bool Block>
void double_layer(const Source& s, std::span<const int> targets, std::span<const double> xym, double* yt,
                  double* col) {
  const std::size_t nt = targets.size();
  for (std::size_t j = 0; j < nt; ++j) {
    const int oe = targets[j];
    const std::size_t o = at1(oe);
    const double a1 = s.x1 - xym[2 * o];
    const double b1 = s.y1 - xym[2 * o + 1];
    const double h = s.nx * a1 + s.ny * b1;
    const double ah = std::fabs(h);
    const double s1 = s.nx * b1 - s.ny * a1;
    const double s2 = s1 + s.len;
    const double th = std::atan2(s.len * ah, s1 * s2 + ah * ah) * inv2pi;
    const double f = oe == s.j ? 0.5 : (h < 0.0 ? th : -th);
    yt[j] += f * s.xs;
    if constexpr (Block) col[j] = f;
  }
}

}  // namespace

// DIRECT: y(o) += sum over the sources J of A(o, J) x(J) for the targets o, with A(o, J) = -g
// for a source of type 1 and f for a source of type 2 (no entry for any other type). Sources are
// taken in order, each against the whole run of targets, so yt(j) receives its terms in source
// order. When c1 == c2 and status == 1 the nt x nt block (column-major, entry (j, i) at
// i nt + j) is assigned the entries A(target j, source i).
//   targets (nt), sources (ns): element numbers; yt (nt), xs (ns): aligned with them.
void DIRECT(std::span<const int> targets, std::span<const int> sources, const ModelView& m,
            std::span<double> yt, std::span<const double> xs, int c1, int c2, std::span<double> block,
            int status) {
  const std::size_t nt = targets.size();
  const bool write = c1 == c2 && status == 1;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const int jn = sources[i];
    const std::size_t je = at1(jn);
    const double type = m.bc[2 * je];
    if (type != 1.0 && type != 2.0) continue;
    const std::size_t n1 = at1(m.lnod[2 * je]);
    const std::size_t n2 = at1(m.lnod[2 * je + 1]);
    Source s{};
    s.x1 = m.xyn[2 * n1];
    s.y1 = m.xyn[2 * n1 + 1];
    s.x2 = m.xyn[2 * n2];
    s.y2 = m.xyn[2 * n2 + 1];
    s.nx = m.vnorm[2 * je];
    s.ny = m.vnorm[2 * je + 1];
    s.len = std::sqrt((s.x1 - s.x2) * (s.x1 - s.x2) + (s.y1 - s.y2) * (s.y1 - s.y2));
    s.xs = xs[i];
    s.j = jn;
    double* col = write ? block.data() + i * nt : nullptr;
    if (type == 1.0) {
      if (write)
        single_layer<true>(s, targets, m.xym, yt.data(), col);
      else
        single_layer<false>(s, targets, m.xym, yt.data(), col);
    } else {
      if (write)
        double_layer<true>(s, targets, m.xym, yt.data(), col);
      else
        double_layer<false>(s, targets, m.xym, yt.data(), col);
    }
  }
}

}  // namespace planebem
