// The share of the leaves of each process.
#include <algorithm>
#include <stdexcept>

#include "tree/tree.hpp"

namespace planebem {

int Ownership::owner_of_position(std::int64_t q) const {
  // The last r with start[r] <= q; empty ranges (start[r] == start[r + 1]) are passed over.
  const auto it = std::upper_bound(start.begin(), start.end() - 1, q);
  return static_cast<int>(it - start.begin()) - 1;
}

int Ownership::owner(const TreeView& t, int c) const {
  const auto first = static_cast<std::int64_t>(t.first_position(c));
  const int r = owner_of_position(first);
  return first + static_cast<std::int64_t>(t.count(c)) <= start[static_cast<std::size_t>(r) + 1] ? r : -1;
}

Ownership OWN_LEAVES(const TreeView& t, int nproc) {
  if (nproc < 1) throw std::invalid_argument("OWN_LEAVES: nproc must be at least 1");
  Ownership o;
  for (int l = 2; l <= t.nlev; ++l)
    for (int c = t.level_first(l); c < t.level_end(l); ++c)
      if (is_leaf(t, c, l)) o.leaves.push_back(c);
  std::sort(o.leaves.begin(), o.leaves.end(),
            [&](int a, int b) { return t.first_position(a) < t.first_position(b); });

  const auto nu = static_cast<std::size_t>(nproc);
  const std::size_t nleaf = o.leaves.size();
  o.work.resize(nleaf);
  std::int64_t total = 0;
  for (std::size_t k = 0; k < nleaf; ++k) {
    const int c = o.leaves[k];
    int l = 2;
    while (c >= t.level_end(l)) ++l;
    const Interactions in = interactions_of(t, l, c);
    std::int64_t sources = 0;
    for (int i = 0; i < in.nnear; ++i) sources += static_cast<std::int64_t>(t.count(in.near[static_cast<std::size_t>(i)]));
    o.work[k] = static_cast<std::int64_t>(t.count(c)) * (1 + sources);
    total += o.work[k];
  }

  // Products of at most 2^62 / 2^31: the work of a tree of 2^31 elements with 2^31 pairs each
  // would overflow, far beyond what one position table holds.
  o.leaf_start.assign(nu + 1, static_cast<int>(nleaf));
  o.leaf_start[0] = 0;
  std::int64_t before = 0;
  std::size_t r = 1;
  for (std::size_t k = 0; k < nleaf && r < nu; ++k) {
    while (r < nu && before * nproc >= static_cast<std::int64_t>(r) * total) o.leaf_start[r++] = static_cast<int>(k);
    before += o.work[k];
  }

  o.start.resize(nu + 1);
  const auto nelem = static_cast<std::int64_t>(t.ielem.size());
  for (std::size_t p = 0; p <= nu; ++p) {
    const auto k = static_cast<std::size_t>(o.leaf_start[p]);
    o.start[p] = k < nleaf ? static_cast<std::int64_t>(t.first_position(o.leaves[k])) : nelem;
  }
  o.start[0] = 0;
  return o;
}

}  // namespace planebem
