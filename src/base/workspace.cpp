#include "base/workspace.hpp"

#include <new>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"

namespace planebem {

std::int64_t units(std::int64_t w, std::int64_t n) {
  if (n <= 0) return 1;
  // ceil(w n / 16) as q w + ceil(r w / 16), n = 16 q + r: no product exceeds n.
  const std::int64_t q = n / 16, r = n % 16;
  return q * w + (r * w + 15) / 16;
}

std::int64_t ALLOC_SLICE(int k, int maxia, std::span<std::int64_t> ia, std::int64_t& counter, std::int64_t w,
                         std::int64_t n) {
  if (k > maxia)
    throw RunError(FreeLine().text("!Specified # of variables maxia").integer(maxia).text("is too small"));
  const std::int64_t start = counter;
  const std::int64_t u = units(w, n);
  if (u > max_units - start)
    throw RunError(" The workspace is too large: slot " + std::to_string(k) + " would end beyond unit " +
                   std::to_string(max_units) + " of 16 bytes (reduce the counts or capacities)");
  counter = start + u;
  ia[static_cast<std::size_t>(k - 1)] = start;
  return start;
}

std::array<std::int64_t, nslots> SET_ARRAYS(std::int64_t& counter, int maxia, std::span<std::int64_t> ia,
                                            const LayoutCounts& c) {
  // w x n of the catalogue, slot by slot.
  const std::int64_t one = 1;
  const std::array<std::array<std::int64_t, 2>, nslots> size = {{
      {4, one},                              // 1 nelem
      {8, 2 * c.nelem},                      // 2 xym
      {8, 2 * c.nelem},                      // 3 xyn
      {4, 2 * c.nelem},                      // 4 lnod
      {8, 2 * c.nelem},                      // 5 vnorm
      {8, 2 * c.nelem},                      // 6 bc
      {16, (c.nexp + 1) * c.ncellmx},        // 7 cmom
      {16, (c.nloc + 1) * c.ncellmx},        // 8 cloc
      {8, one}, {8, one}, {8, one}, {8, one},  // 9-12 xmax xmin ymax ymin
      {4, c.nelem},                          // 13 ielem
      {4, c.ncellmx},                        // 14 icode
      {4, c.levmx + 2},                      // 15 ilev
      {4, c.ncellmx},                        // 16 ifirst
      {4, c.ncellmx},                        // 17 ncnt
      {4, c.ncellmx},                        // 18 iparent
      {4, one}, {4, one}, {4, one}, {4, one}, {4, one},  // 19-23 nlev maxl levmx nexp nloc
      {8, one},                              // 24 tol
      {4, one}, {4, one}, {4, one},          // 25-27 ncellmx nleafmx nkrylov
      {8, c.nelem},                          // 28 rhs
      {8, c.nelem},                          // 29 xsol
      {8, c.nelem},                          // 30 sclb
      {8, c.nelem},                          // 31 sclx
      {4, one}, {8, one},                    // 32-33 nigw nrgw
      {4, c.nigw},                           // 34 igw
      {8, c.nrgw},                           // 35 rgw
      {8, one}, {8, one},                    // 36-37 nwksz niwksz
      {8, c.nwksz},                          // 38 blk
      {4, c.niwksz},                         // 39 iblk
      {16, c.nfield},                        // 40 xyf
      {4, one},                              // 41 nfield
      {8, c.nfield},                         // 42 phif
  }};
  std::array<std::int64_t, nslots> start{};
  for (int k = 1; k <= nslots; ++k) {
    const auto& s = size[static_cast<std::size_t>(k - 1)];
    start[static_cast<std::size_t>(k - 1)] = ALLOC_SLICE(k, maxia, ia, counter, s[0], s[1]);
  }
  return start;
}

Workspace::Workspace(std::vector<std::int64_t> ia, std::int64_t m) : ia_(std::move(ia)), m_(m) {
  // The non-throwing form, uninitialised: a block that cannot be had comes back empty and is
  // refused here (AddressSanitizer too returns it empty rather than ending the process).
  am_.reset(new (std::nothrow) Unit[static_cast<std::size_t>(m)]);
  if (!am_) throw RunError(" Out of memory: the block am of " + std::to_string(16 * m) + " bytes cannot be obtained");
}

}  // namespace planebem
