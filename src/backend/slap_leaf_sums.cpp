/*
 * Builds one kernel source for several instruction sets and forwards each call to the build that
 * selectKernels picks. Each inclusion reads the two SLAP_ macros defined just before it, which
 * name the build and give its vector width in bytes. Platforms other than x86-64 have only the
 * 16-byte baseline.
 */
#include "backend/slap_leaf_sums.hpp"

#include <cstring>

#include "backend/instruction_set.hpp"

// The kernels take and return vector types only inside always-inlined helpers.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace Backend {

#define SLAP_ISA baseline
#define SLAP_VECTOR_BYTES 16
#include "backend/slap_leaf_sums_kernels.inc"

#if defined(__x86_64__)
LUMENWARP_TARGET_BEGIN("avx2")
#define SLAP_ISA avx2
#define SLAP_VECTOR_BYTES 32
#include "backend/slap_leaf_sums_kernels.inc"
LUMENWARP_TARGET_END

LUMENWARP_TARGET_BEGIN("avx512f,avx2")
#define SLAP_ISA avx512
#define SLAP_VECTOR_BYTES 64
#include "backend/slap_leaf_sums_kernels.inc"
LUMENWARP_TARGET_END
#endif

namespace {

using LeafSums = void (*)(double*, double*, std::size_t, const double*, const double*, std::size_t, int,
                          const double*, const double*);

LeafSums leaf_sums() noexcept {
#if defined(__x86_64__)
    return selectKernels<LeafSums>(&baseline::leaf_sums, &avx2::leaf_sums, &avx512::leaf_sums);
#else
    return &baseline::leaf_sums;
#endif
}

}  // namespace

void slapLeafSums(double* re, double* im, std::size_t count, const double* columns_re, const double* columns_im,
                  std::size_t stride, int n, const double* l_re, const double* l_im) {
    // The kernel is looked up on each call, not kept in a static, so a later change of the
    // selected instruction set can take effect.
    leaf_sums()(re, im, count, columns_re, columns_im, stride, n, l_re, l_im);
}

}  // namespace Backend
