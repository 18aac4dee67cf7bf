/*
 * Compiles the Gray-code walk kernels once per instruction set and routes each call to the set
 * selected at run time. For an entry type T, every set has a table with its two walks and their
 * lane counts. A caller asks for a lane count, builds a Glynn or Ryser plan with it, then runs the
 * matching walk over ranges of pairs. The query and the walk both read the current selection, so
 * it must not change between them.
 */
#include "backend/permanents/gray_walk.hpp"

#include <algorithm>
#include <bit>
#include <complex>
#include <memory>
#include <new>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "backend/instruction_set.hpp"
#include "runtime/interrupt.hpp"

// The kernels take and return SIMD vectors only inside always-inlined helpers.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace Backend::gray {

// Registers per row and part that each walk keeps in flight: enough independent multiply chains to hide
// the multiply latency, few enough to stay in registers (measured; the row-deleted walk keeps four
// running products per register).
#define GRAY_COMPLEX_VECTORS 2
#define GRAY_REAL_VECTORS 4

// Each inclusion yields its own copy of the same templates, reached below as baseline::, avx2::
// and avx512::.
#define GRAY_ISA baseline
#define GRAY_VECTOR_BYTES 16
#define GRAY_MINOR_COMPLEX_VECTORS 1
#define GRAY_MINOR_REAL_VECTORS 2
#include "backend/permanents/gray_walk_kernels.inc"

#if defined(__x86_64__)
// Code outside these regions keeps the build's own instruction set, since it runs before a kernel
// has been chosen.
LUMENWARP_TARGET_BEGIN("avx2,fma")
#define GRAY_ISA avx2
#define GRAY_VECTOR_BYTES 32
#define GRAY_MINOR_COMPLEX_VECTORS 1
#define GRAY_MINOR_REAL_VECTORS 2
#include "backend/permanents/gray_walk_kernels.inc"
LUMENWARP_TARGET_END

LUMENWARP_TARGET_BEGIN("avx512f,avx2,fma")
#define GRAY_ISA avx512
#define GRAY_VECTOR_BYTES 64
#define GRAY_MINOR_COMPLEX_VECTORS 2
#define GRAY_MINOR_REAL_VECTORS 4
#include "backend/permanents/gray_walk_kernels.inc"
LUMENWARP_TARGET_END
#endif

namespace {

// The lane counts sit beside the walks because a walk needs a plan made for its own number of
// lanes.
template <class T>
struct Kernels {
    unsigned product_lane_bits;
    unsigned minor_lane_bits;
    void (*product)(const WalkPlan<T>&, uint64_t, uint64_t, T*);
    void (*minor)(const WalkPlan<T>&, uint64_t, uint64_t, T*, InterruptSignalHandler::Poll);
};

// The tables are built once per T, on the first call, but the choice among them is made in every
// call, so a new selection applies from the next call on.
template <class T>
const Kernels<T>& kernels() noexcept {
#if defined(__x86_64__)
    static const Kernels<T> avx512_kernels{avx512::product_lane_bits<T>(), avx512::minor_lane_bits<T>(),
                                           &avx512::product_walk<T>, &avx512::minor_walk<T>};
    static const Kernels<T> avx2_kernels{avx2::product_lane_bits<T>(), avx2::minor_lane_bits<T>(),
                                         &avx2::product_walk<T>, &avx2::minor_walk<T>};
#endif
    static const Kernels<T> baseline_kernels{baseline::product_lane_bits<T>(), baseline::minor_lane_bits<T>(),
                                             &baseline::product_walk<T>, &baseline::minor_walk<T>};
#if defined(__x86_64__)
    return selectKernels(baseline_kernels, avx2_kernels, avx512_kernels);
#else
    return baseline_kernels;
#endif
}

// Stores both signs of each walk column so that a step can add in either direction, the sign being
// only an offset. Needs rows, walk_columns and columns filled in. With 3 rows and 2 walk columns
// there are 15 values: column 1 has its plus block at 6 and its minus block at 9, and the block at
// 12 stays zero for zero().
template <class T>
void fill_flips(WalkPlan<T>& plan) {
    plan.flips.assign((2 * size_t(plan.walk_columns) + 1) * plan.rows, T{});
    for (unsigned column = 0; column < plan.walk_columns; ++column) {
        const T* delta = plan.column(column);
        T* plus = plan.flips.data() + 2 * size_t(column) * plan.rows;
        T* minus = plus + plan.rows;
        for (unsigned i = 0; i < plan.rows; ++i) {
            plus[i] = delta[i];
            minus[i] = -delta[i];
        }
    }
}

}  // namespace

template <class T>
WalkPlan<T> glynn_plan(const T* matrix, unsigned rows, unsigned cols, size_t row_stride, unsigned lane_bits) {
    WalkPlan<T> plan;
    plan.rows = rows;
    plan.lane_bits = lane_bits;
    // One column is fixed and lane_bits are set per lane. Fewer than lane_bits + 2 columns would
    // leave no walk column, or wrap around, and pair_count() shifts by walk_columns - 1.
    plan.walk_columns = cols - 1 - lane_bits;
    using Real = decltype(std::real(T{}));
    plan.base.resize(rows);
    for (unsigned i = 0; i < rows; ++i) {
        T sum{};
        for (unsigned j = 0; j < cols; ++j) sum += matrix[i * row_stride + j];
        // Halved so that a sign flip moves the sum by one whole entry, not two: row 1 2 3 starts
        // at 3, and turning column 0 negative gives 3 - 1 = 2 = (-1 + 2 + 3) / 2. Real keeps the
        // factor in T's own precision.
        plan.base[i] = sum * Real(0.5);
    }
    plan.columns.resize(size_t(cols - 1) * rows);
    for (unsigned j = 0; j + 1 < cols; ++j)
        for (unsigned i = 0; i < rows; ++i) plan.columns[size_t(j) * rows + i] = -matrix[i * row_stride + j];
    fill_flips(plan);
    return plan;
}

template <class T>
WalkPlan<T> ryser_plan(const T* matrix, unsigned n, size_t row_stride, unsigned lane_bits) {
    WalkPlan<T> plan;
    plan.rows = n;
    plan.lane_bits = lane_bits;
    // No column is fixed here, so n = lane_bits + 1 still leaves one walk column and a single
    // pair.
    plan.walk_columns = n - lane_bits;
    plan.base.assign(n, T{});
    plan.columns.resize(size_t(n) * n);
    // Transposes the matrix, so that the deltas of one column lie together, as column() expects.
    for (unsigned j = 0; j < n; ++j)
        for (unsigned i = 0; i < n; ++i) plan.columns[size_t(j) * n + i] = matrix[i * row_stride + j];
    fill_flips(plan);
    return plan;
}

template <class T>
unsigned product_lane_bits() noexcept {
    return kernels<T>().product_lane_bits;
}

template <class T>
unsigned minor_lane_bits() noexcept {
    return kernels<T>().minor_lane_bits;
}

// The plan's lane_bits must come from product_lane_bits under the same selection; nothing here
// checks it.
template <class T>
void product_walk(const WalkPlan<T>& plan, uint64_t first_pair, uint64_t last_pair, T* lane_sums) {
    kernels<T>().product(plan, first_pair, last_pair, lane_sums);
}

template <class T>
void minor_walk(const WalkPlan<T>& plan, uint64_t first_pair, uint64_t last_pair, T* lane_sums,
                InterruptSignalHandler::Poll poll) {
    kernels<T>().minor(plan, first_pair, last_pair, lane_sums, poll);
}

// Takes a size_t so that a huge order is compared before it is narrowed to the plans' unsigned; 63
// itself passes.
void check_order(size_t order) {
    if (order > kMaxOrder)
        throw std::invalid_argument(
            fmt::format("Matrix order {} is too large for an exact permanent (at most {})", order, kMaxOrder));
}

const char* instruction_set() noexcept { return instructionSetName(selectedInstructionSet()); }

// Plans made earlier keep their old lane count, so they have to be rebuilt after a change.
bool use_instruction_set(const char* name) noexcept { return useInstructionSet(name); }

// The templates are defined in this source file, so other files can link only against the entry
// types instantiated here; a new type needs its own line below.
#define GRAY_INSTANTIATE(T)                                                                                   \
    template WalkPlan<T> glynn_plan<T>(const T*, unsigned, unsigned, size_t, unsigned);                      \
    template WalkPlan<T> ryser_plan<T>(const T*, unsigned, size_t, unsigned);                                \
    template unsigned product_lane_bits<T>() noexcept;                                                        \
    template unsigned minor_lane_bits<T>() noexcept;                                                          \
    template void product_walk<T>(const WalkPlan<T>&, uint64_t, uint64_t, T*);                               \
    template void minor_walk<T>(const WalkPlan<T>&, uint64_t, uint64_t, T*, InterruptSignalHandler::Poll);

GRAY_INSTANTIATE(double)
GRAY_INSTANTIATE(std::complex<double>)
GRAY_INSTANTIATE(std::complex<float>)

#undef GRAY_INSTANTIATE

}  // namespace Backend::gray
