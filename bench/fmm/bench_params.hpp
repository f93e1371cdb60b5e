// The parameters of the product benchmarks' cases: n elements in leaves of at most maxl, p terms,
// nfield field points, capacities generous enough for any tree of the generators here.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/workspace.hpp"
#include "run/run.hpp"
#include "tree/tree.hpp"

namespace planebem {

inline RunParams product_params(int n, int nfield, int p, int maxl) {
  RunParams rp;
  rp.nelem = n;
  rp.nfield = nfield;
  rp.maxl = maxl;
  rp.levmx = level_max;
  rp.nexp = rp.nloc = p;
  rp.maxia = nslots;
  rp.ncellmx = std::max(100, 8 * n / maxl);
  rp.nleafmx = rp.ncellmx;
  rp.nwksz = std::int64_t{maxl} * maxl * rp.nleafmx / 4;
  rp.niwksz = n + 3 * std::int64_t{rp.nleafmx} + 1;
  rp.nigw = rp.nrgw = 1;
  return rp;
}

}  // namespace planebem
