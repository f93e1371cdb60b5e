// The near-field loops in four lanes with AVX2 and FMA, through the vector math library's
// four-lane arc tangent and logarithm. Built with -mavx2 -mfma and called only when the
// processor has both.
#include "fmm/near_lanes.hpp"

namespace {

typedef double v4d __attribute__((vector_size(32)));

}  // namespace

extern "C" v4d _ZGVdN4vv_atan2(v4d, v4d);
extern "C" v4d _ZGVdN4v_log(v4d);

namespace planebem {

namespace {

struct Avx2Math {
  static v4d atan2(v4d y, v4d x) { return _ZGVdN4vv_atan2(y, x); }
  static v4d log(v4d x) { return _ZGVdN4v_log(x); }
};

}  // namespace

void single_layer_avx2(const NearSource& s, const NearPoints& p, int n, double* g) {
  single_layer_lanes<v4d, Avx2Math>(s, p, n, g);
}

void double_layer_avx2(const NearSource& s, const NearPoints& p, int n, double* f) {
  double_layer_lanes<v4d, Avx2Math>(s, p, n, f);
}

void field_avx2(const NearSource& s, double q, double u, const NearPoints& p, int n, double* phi) {
  field_lanes<v4d, Avx2Math>(s, q, u, p, n, phi);
}

}  // namespace planebem
