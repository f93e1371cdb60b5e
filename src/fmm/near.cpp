// The near-field loops of the baseline build and the choice of lanes for this processor.
//
// With the vector math library (glibc's libmvec on x86-64) the loops run in four lanes when the
// processor has AVX2 and FMA and in two SSE2 lanes otherwise; without it, one point at a time
// through the scalar arc tangent and logarithm.
#include <cmath>

#include "fmm/near.hpp"
#include "fmm/near_lanes.hpp"

#if PLANEBEM_MVEC
namespace {
typedef double v2d __attribute__((vector_size(16)));
}  // namespace
extern "C" v2d _ZGVbN2vv_atan2(v2d, v2d);
extern "C" v2d _ZGVbN2v_log(v2d);
#endif

namespace planebem {

#if PLANEBEM_MVEC
void single_layer_avx2(const NearSource& s, const NearPoints& p, int n, double* g);
void double_layer_avx2(const NearSource& s, const NearPoints& p, int n, double* f);
void field_avx2(const NearSource& s, double q, double u, const NearPoints& p, int n, double* phi);
#endif

namespace {

struct ScalarMath {
  static double atan2(double y, double x) { return std::atan2(y, x); }
  static double log(double x) { return std::log(x); }
};

#if PLANEBEM_MVEC
struct Sse2Math {
  static v2d atan2(v2d y, v2d x) { return _ZGVbN2vv_atan2(y, x); }
  static v2d log(v2d x) { return _ZGVbN2v_log(x); }
};
#endif

// Lanes of this processor, found once: a property of the machine, not state of the run.
int lanes_of_processor() {
#if PLANEBEM_MVEC
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return 4;
  return 2;
#else
  return 1;
#endif
}

}  // namespace

int near_lanes() {
  static const int lanes = lanes_of_processor();
  return lanes;
}

void single_layer_run(const NearSource& s, const NearPoints& p, int n, std::span<double> g) {
  switch (near_lanes()) {
#if PLANEBEM_MVEC
    case 4:
      single_layer_avx2(s, p, n, g.data());
      return;
    case 2:
      single_layer_lanes<v2d, Sse2Math>(s, p, n, g.data());
      return;
#endif
    default:
      single_layer_lanes<double, ScalarMath>(s, p, n, g.data());
  }
}

void double_layer_run(const NearSource& s, const NearPoints& p, int n, std::span<double> f) {
  switch (near_lanes()) {
#if PLANEBEM_MVEC
    case 4:
      double_layer_avx2(s, p, n, f.data());
      return;
    case 2:
      double_layer_lanes<v2d, Sse2Math>(s, p, n, f.data());
      return;
#endif
    default:
      double_layer_lanes<double, ScalarMath>(s, p, n, f.data());
  }
}

void field_run(const NearSource& s, double q, double u, const NearPoints& p, int n, std::span<double> phi) {
  switch (near_lanes()) {
#if PLANEBEM_MVEC
    case 4:
      field_avx2(s, q, u, p, n, phi.data());
      return;
    case 2:
      field_lanes<v2d, Sse2Math>(s, q, u, p, n, phi.data());
      return;
#endif
    default:
      field_lanes<double, ScalarMath>(s, q, u, p, n, phi.data());
  }
}

}  // namespace planebem
