// One GMRES_SOLVE call on a dense test system with every setting spelled out.
#pragma once

#include <algorithm>
#include <optional>
#include <vector>

#include "dense_system.hpp"

namespace planebem::test {

struct Settings {
  int ITOL = 0;
  double tol = 1e-10;
  int nkry = 0, korth = 0, iscale = 0, iprec = 0, maxrst = 0;  // igw words 1-5
  GmresReport out{};
  std::vector<double> x0;            // default: zero
  std::vector<double> sclb, sclx;    // default: weights() with fixed seeds
  std::vector<double> xtrue;         // exact solution of mode 11 (default: none)
  std::optional<long> nrgw;          // default: exactly the length the settings need
};

struct Outcome {
  std::vector<double> x;
  int ITER = -77, istat = -77;
  double errest = -77.0, tol = 0.0;
  std::vector<int> igw;
  std::vector<double> rgw;
};

inline Outcome solve(DenseSystem& s, const Settings& c) {
  const int n = s.n;
  Outcome o;
  o.x = c.x0.empty() ? std::vector<double>(n, 0.0) : c.x0;
  o.tol = c.tol;
  o.igw = {c.nkry, c.korth, c.iscale, c.iprec, c.maxrst, -5, -5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const int k = std::min(c.nkry == 0 ? 10 : c.nkry, n);
  const long need = static_cast<long>(gmres_work_length(n, k));
  const long nrgw = c.nrgw.value_or(need);
  o.rgw.assign(static_cast<std::size_t>(std::max(nrgw, need) + 8), -99.0);
  const auto sclb = c.sclb.empty() ? weights(n, 11) : c.sclb;
  const auto sclx = c.sclx.empty() ? weights(n, 13) : c.sclx;
  const PassThrough pt{};
  GMRES_SOLVE(n, s.b, o.x, pt, s.matvec(), s.precsolve(), c.ITOL, o.tol, 0, o.ITER, o.errest, o.istat, c.out, sclb,
              sclx, std::span<double>(o.rgw).first(static_cast<std::size_t>(nrgw)), static_cast<int>(nrgw), o.igw,
              20, {}, {}, c.xtrue);
  return o;
}

}  // namespace planebem::test
