// The workspace block and its index table.
//
// Every array of the run, and a copy of every scalar the solver callbacks need, lives in one
// block `am` of 16-byte units. `ia`(k) is the first unit (1-based) of slot k; the 42 slots are
// laid out in slot order without gaps by SET_ARRAYS. Slot k of n items of w bytes takes
// units(w, n) = (w*n - 1) div 16 + 1 units (one unit for an empty array or a scalar).
//
//   ALLOC_SLICE   reserves one slot (stops the run when the slot number exceeds `maxia`)
//   SET_ARRAYS    lays out all 42 slots and returns their start units
//   Workspace     owns the block and the table (obtained once, never resized)
//   WorkspaceView typed access to every slot through (`am`, `ia`), as the callbacks see it
//
// Lengths, offsets and unit numbers are 64-bit: the index table holds 64-bit unit numbers, and
// the scalars that hold lengths (nrgw, nwksz, niwksz) take 8 of their unit's 16 bytes. A block
// whose end would pass max_units is refused before any arithmetic could overflow.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace planebem {

using cplx = std::complex<double>;

// One 16-byte unit of the block.
struct alignas(16) Unit {
  std::byte b[16];
};

// Slot numbers: the contract between the main program, the driver and the callbacks.
enum Slot : int {
  s_nelem = 1, s_xym, s_xyn, s_lnod, s_vnorm, s_bc, s_cmom, s_cloc, s_xmax, s_xmin, s_ymax,
  s_ymin, s_ielem, s_icode, s_ilev, s_ifirst, s_ncnt, s_iparent, s_nlev, s_maxl, s_levmx,
  s_nexp, s_nloc, s_tol, s_ncellmx, s_nleafmx, s_nkrylov, s_rhs, s_xsol, s_sclb, s_sclx,
  s_nigw, s_nrgw, s_igw, s_rgw, s_nwksz, s_niwksz, s_blk, s_iblk, s_xyf, s_nfield, s_phif
};
inline constexpr int nslots = 42;

// Largest value of the model's 32-bit integers (counts read from the files, cell and position
// numbers, the words of the leaf table).
inline constexpr std::int64_t max_int32 = 2147483647;
// Largest unit number of a block: 16 times it still fits a signed 64-bit byte count.
inline constexpr std::int64_t max_units = 576460752303423487;  // (2^63 - 1) div 16

// Units taken by n items of w bytes, 1 <= w <= 16 (n = 0 still takes one unit); exact for every
// n >= 0, with no intermediate beyond n.
std::int64_t units(std::int64_t w, std::int64_t n);

// Reserves slot k: stops the run with "!Specified # of variables maxia" when k > maxia,
// otherwise sets ia(k) = counter, advances the counter and returns its former value. A slot that
// would end beyond max_units stops the run with one line naming the slot.
std::int64_t ALLOC_SLICE(int k, int maxia, std::span<std::int64_t> ia, std::int64_t& counter, std::int64_t w,
                         std::int64_t n);

// Counts that size the slots.
struct LayoutCounts {
  std::int64_t nelem, nexp, nloc, ncellmx, levmx, nigw, nrgw, nwksz, niwksz, nfield;
};

// Lays out slots 1..42 (counter starts at 1; on return it holds m, one past the last unit used).
// Throws RunError when the counter would pass max_units.
std::array<std::int64_t, nslots> SET_ARRAYS(std::int64_t& counter, int maxia, std::span<std::int64_t> ia,
                                            const LayoutCounts& c);

// The bounding square of the boundary (Part of the model; the tree subdivides it).
struct Square {
  double xmin, xmax, ymin, ymax;
};

// Typed access to the slots of a block through its index table. It owns nothing.
class WorkspaceView {
 public:
  WorkspaceView(std::span<Unit> am, std::span<const std::int64_t> ia) : am_(am), ia_(ia) {}

  std::span<Unit> am() const { return am_; }
  std::span<const std::int64_t> ia() const { return ia_; }

  // Scalars.
  int& nelem() const { return scalar<int>(s_nelem); }
  int& nlev() const { return scalar<int>(s_nlev); }
  int& maxl() const { return scalar<int>(s_maxl); }
  int& levmx() const { return scalar<int>(s_levmx); }
  int& nexp() const { return scalar<int>(s_nexp); }
  int& nloc() const { return scalar<int>(s_nloc); }
  double& tol() const { return scalar<double>(s_tol); }
  int& ncellmx() const { return scalar<int>(s_ncellmx); }
  int& nleafmx() const { return scalar<int>(s_nleafmx); }
  int& nkrylov() const { return scalar<int>(s_nkrylov); }
  int& nigw() const { return scalar<int>(s_nigw); }
  std::int64_t& nrgw() const { return scalar<std::int64_t>(s_nrgw); }
  // Reals of the leaf blocks; 0 in a run whose leaves keep no blocks (the hierarchical
  // preconditioner's), whose table then marks every leaf LeafTable::unused.
  std::int64_t& nwksz() const { return scalar<std::int64_t>(s_nwksz); }
  std::int64_t& niwksz() const { return scalar<std::int64_t>(s_niwksz); }
  int& nfield() const { return scalar<int>(s_nfield); }
  double& xmax() const { return scalar<double>(s_xmax); }
  double& xmin() const { return scalar<double>(s_xmin); }
  double& ymax() const { return scalar<double>(s_ymax); }
  double& ymin() const { return scalar<double>(s_ymin); }
  Square square() const { return {xmin(), xmax(), ymin(), ymax()}; }

  // Arrays, with the extents of the layout (sized from the scalar slots).
  std::span<double> xym() const { return array<double>(s_xym, 2 * n()); }
  std::span<double> xyn() const { return array<double>(s_xyn, 2 * n()); }
  std::span<int> lnod() const { return array<int>(s_lnod, 2 * n()); }
  std::span<double> vnorm() const { return array<double>(s_vnorm, 2 * n()); }
  std::span<double> bc() const { return array<double>(s_bc, 2 * n()); }
  std::span<cplx> cmom() const { return array<cplx>(s_cmom, (sz(nexp()) + 1) * sz(ncellmx())); }
  std::span<cplx> cloc() const { return array<cplx>(s_cloc, (sz(nloc()) + 1) * sz(ncellmx())); }
  std::span<int> ielem() const { return array<int>(s_ielem, n()); }
  std::span<int> icode() const { return array<int>(s_icode, sz(ncellmx())); }
  std::span<int> ilev() const { return array<int>(s_ilev, sz(levmx()) + 2); }
  std::span<int> ifirst() const { return array<int>(s_ifirst, sz(ncellmx())); }
  std::span<int> ncnt() const { return array<int>(s_ncnt, sz(ncellmx())); }
  std::span<int> iparent() const { return array<int>(s_iparent, sz(ncellmx())); }
  std::span<double> rhs() const { return array<double>(s_rhs, n()); }
  std::span<double> xsol() const { return array<double>(s_xsol, n()); }
  std::span<double> sclb() const { return array<double>(s_sclb, n()); }
  std::span<double> sclx() const { return array<double>(s_sclx, n()); }
  std::span<int> igw() const { return array<int>(s_igw, sz(nigw())); }
  std::span<double> rgw() const { return array<double>(s_rgw, sz(nrgw())); }
  std::span<double> blk() const { return array<double>(s_blk, sz(nwksz())); }
  std::span<int> iblk() const { return array<int>(s_iblk, sz(niwksz())); }
  std::span<double> xyf() const { return array<double>(s_xyf, 2 * sz(nfield())); }
  std::span<double> phif() const { return array<double>(s_phif, sz(nfield())); }

  // Address of the first byte of slot k.
  std::byte* slot(int k) const { return am_[static_cast<std::size_t>(ia_[k - 1] - 1)].b; }

 private:
  static std::size_t sz(std::int64_t v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }
  std::size_t n() const { return sz(nelem()); }
  template <class T>
  T& scalar(int k) const {
    return *reinterpret_cast<T*>(slot(k));
  }
  template <class T>
  std::span<T> array(int k, std::size_t len) const {
    return {reinterpret_cast<T*>(slot(k)), len};
  }

  std::span<Unit> am_;
  std::span<const std::int64_t> ia_;
};

// The owner of a run's block and table. The block is obtained once, uninitialised, so the pages
// that the run never uses are never touched.
class Workspace {
 public:
  // Obtains m units (throws RunError naming the size when the memory cannot be had).
  Workspace(std::vector<std::int64_t> ia, std::int64_t m);

  WorkspaceView view() { return {std::span<Unit>(am_.get(), static_cast<std::size_t>(m_)), ia_}; }
  std::int64_t units() const { return m_; }

 private:
  std::vector<std::int64_t> ia_;
  std::int64_t m_;
  std::unique_ptr<Unit[]> am_;
};

// Arguments that the solver hands unchanged to its two callbacks.
struct PassThrough {
  int pcount = 1;
  std::span<const std::int64_t> pidx;  // the index table `ia`
  std::span<int> pidx2;        // nothing reads it
  std::span<Unit> pdata;       // the block `am`
  int pflag = 0;
};

}  // namespace planebem
