#pragma once

// Lane-parallel Gray-code walks behind the Glynn and Ryser permanents and the row-deleted
// sub-permanents. A walk visits sign (or subset) patterns of the matrix columns: the low `walk_columns`
// columns change in reflected Gray-code order, one column per step, while each SIMD lane holds its own
// setting of the next `lane_bits` columns; every further column stays fixed. So one step updates the row
// sums of all lanes with one broadcast column and multiplies all lanes' products at once.
//
// The kernels are compiled for several instruction sets (x86-64 baseline, AVX2 with FMA, AVX-512) and the
// widest one the processor supports is chosen once, at load.

#include <bit>
#include <complex>
#include <cstdint>
#include <vector>

#include "runtime/interrupt.hpp"

namespace Backend::gray {

/// Largest matrix order the exact walks take: their patterns and step counters are 64-bit words.
inline constexpr unsigned kMaxOrder = 63;

/// Throws std::invalid_argument "Matrix order {} is too large for an exact permanent (at most 63)" for an
/// order above kMaxOrder (no such computation would finish anyway).
void check_order(size_t order);

/// The reflected Gray code of k: consecutive values differ in exactly the bit countr_zero(k + 1).
constexpr uint64_t gray_code(uint64_t k) noexcept { return k ^ (k >> 1); }

/// What a walk needs of a matrix: the row sums of the pattern with no column set, and for every free
/// column the delta that setting it adds to the row sums (clearing it subtracts the same).
template <class T>
struct WalkPlan {
    unsigned rows = 0;
    unsigned walk_columns = 0;  ///< columns 0 .. walk_columns - 1 change along the walk
    unsigned lane_bits = 0;     ///< the next lane_bits columns are set per lane: lane l sets the bits of l
    std::vector<T> base;        ///< rows values
    std::vector<T> columns;     ///< (walk_columns + lane_bits) x rows deltas, column after column
    std::vector<T> flips;       ///< per walk column +delta then -delta, then one zero column

    const T* column(unsigned index) const noexcept { return columns.data() + size_t(index) * rows; }
    /// The change of the row sums when walk column `index` becomes set (`set`) or clear.
    const T* flip(unsigned index, bool set) const noexcept {
        return flips.data() + (2 * size_t(index) + (set ? 0 : 1)) * rows;
    }
    const T* zero() const noexcept { return flips.data() + 2 * size_t(walk_columns) * rows; }
    /// Number of walk pairs (two consecutive patterns each) of the whole walk.
    uint64_t pair_count() const noexcept { return uint64_t(1) << (walk_columns - 1); }
};

/// Plan of Glynn's formula over a rows x cols matrix (cols >= lane_bits + 2): the last column keeps the
/// sign +, base = half the row sums, setting a column gives it the sign - (delta = -column).
template <class T>
WalkPlan<T> glynn_plan(const T* matrix, unsigned rows, unsigned cols, size_t row_stride, unsigned lane_bits);

/// Plan of Ryser's formula over a square matrix (n >= lane_bits + 1): every column is free, base = 0,
/// setting a column adds it to the subset (delta = +column).
template <class T>
WalkPlan<T> ryser_plan(const T* matrix, unsigned n, size_t row_stride, unsigned lane_bits);

/// Number of lanes, as a power of two, of product_walk (minor_walk) with the selected instruction set.
template <class T>
unsigned product_lane_bits() noexcept;
template <class T>
unsigned minor_lane_bits() noexcept;

/// Per lane: the sum over walk pairs [first_pair, last_pair) of prod(pattern 2m) - prod(pattern 2m + 1),
/// prod being the product of the row sums. lane_sums receives 2^lane_bits values. O(rows) per pattern.
template <class T>
void product_walk(const WalkPlan<T>& plan, uint64_t first_pair, uint64_t last_pair, T* lane_sums);

/// Per row r and lane: the same sums with prod replaced by the product over every row but r;
/// lane_sums receives rows x 2^lane_bits values. Needs rows >= 3. O(rows) per pattern; `poll` is polled
/// before the walk and after every pair (KeyboardInterruptException when its run is stopped).
template <class T>
void minor_walk(const WalkPlan<T>& plan, uint64_t first_pair, uint64_t last_pair, T* lane_sums,
                InterruptSignalHandler::Poll poll = {});

/// One step of a scalar Glynn walk: step k (>= 1) flips the sign of column countr_zero(k), recorded in
/// `negative` (bit set: sign -), and moves the row sums by minus or plus that column of the row-major
/// matrix with `stride` elements per row.
template <class T>
void flip_sign(T* sums, unsigned rows, const T* matrix, size_t stride, uint64_t k, uint64_t& negative) noexcept {
    const unsigned column = unsigned(std::countr_zero(k));
    negative ^= uint64_t(1) << column;
    if ((negative >> column) & 1)
        for (unsigned i = 0; i < rows; ++i) sums[i] -= matrix[i * stride + column];
    else
        for (unsigned i = 0; i < rows; ++i) sums[i] += matrix[i * stride + column];
}

/// sum over lanes l of (-1)^popcount(l) * values[l * step]: folds the sign of the lane columns in.
template <class T>
T combine_lanes(const T* values, unsigned lane_bits, size_t step = 1) noexcept {
    T total{};
    for (unsigned lane = 0; lane < (1u << lane_bits); ++lane) {
        if (std::popcount(lane) & 1)
            total -= values[lane * step];
        else
            total += values[lane * step];
    }
    return total;
}

/// Name of the instruction set the kernels run with: "avx512", "avx2" or "baseline".
const char* instruction_set() noexcept;

/// Makes the kernels run with the named instruction set from now on (for tests and benchmarks that
/// compare them); false, and no change, when the name is unknown or the processor lacks it. Only while no
/// other thread computes a permanent: a plan's lane count belongs to the instruction set it was made for.
bool use_instruction_set(const char* name) noexcept;

}  // namespace Backend::gray
