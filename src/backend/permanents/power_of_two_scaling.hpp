#pragma once

// Exact rescaling of a matrix before a permanent: rows and columns multiplied by powers of two, so that no
// row or column is negligible beside another inside the sums of the Gray-code walks.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Backend {

/// A contiguous row-major copy of a rows x cols matrix (rows = cols, or cols + 1 for the row-deleted minors; at most
/// 64 rows) with every row multiplied by the power of two that brings its largest part magnitude into [0.5, 1), and
/// every column by a power of two as well when that pays: exact, and per(original) = 2^exponent() x per(copy); the
/// minor without row r carries 2^(exponent() - row_exponents[r]).
///
/// The column powers come from balancing the magnitudes (after a max-product assignment where the plain balancing
/// does not settle, as for sparse matrices), so the walks on A D, for any diagonal D, are about as accurate as on A.
/// Column scaling changes how the walks' row sums round, so the columns are left as they are, and the walks round
/// bit for bit as on the original up to the row factors, unless the balanced powers shrink the walks' rounding bound
/// prod_i sum_j |a_ij| / per(|A|) (for minors, its mean over the minors that can be nonzero, in log) by more than a
/// factor 8.
///
/// Zeros first go through a matching of the columns to distinct rows through nonzero entries: without one (a zero
/// column, a zero row of a square matrix, or any other such pattern) the permanent, or every minor, is exactly 0,
/// `vanishes` is set and nothing is scaled (every exponent 0, `entries` the matrix as given). T is double or
/// complex.
template <class T>
struct PowerOfTwoScaling {
    std::vector<T> entries;
    std::vector<int> row_exponents;
    int column_exponent_sum = 0;
    /// Whether the permanent (square) or every minor (cols + 1 rows) is exactly 0.
    bool vanishes = false;
    /// For cols + 1 rows: bit r set when the minor without row r has such a matching, and so may be nonzero; the
    /// others are exactly 0. When a single bit is set (as for a lone zero row), nothing is scaled either.
    uint64_t possible_minors = 0;
    /// For cols + 1 rows: bit r set when the walk over `entries` may round the minor without row r more than
    /// 2^kMinorExcessBits times worse than a walk over that minor's own PowerOfTwoScaling (its rounding bound
    /// prod_i sum_j |s_ij| x 2^exponent is that much larger): such a minor is walked alone. None for ordinary
    /// matrices, exact zeros or not; the minor without row r when a column's weight lies in row r, say.
    uint64_t poorly_scaled_minors = 0;

    /// Throws std::invalid_argument "Matrix has more than 64 rows" beyond 64 rows. O(rows x cols) for matrices whose
    /// balancing settles in a few sweeps, as ordinary ones do, with O(cols) per minor for cols + 1 rows without
    /// zeros; O(cols^2 x rows) more for the assignment, and O(cols^2) per minor that a bound shared by all leaves (as
    /// zeros do), a few of Sinkhorn's sweeps of its own.
    PowerOfTwoScaling(const T* matrix, std::size_t rows, std::size_t cols, std::size_t row_stride);

    /// Sum of every row and column exponent.
    int exponent() const noexcept;
};

/// value x 2^exponent, part by part (exact unless the result leaves the range of double).
double scale_by_power_of_two(double value, int exponent) noexcept;
std::complex<double> scale_by_power_of_two(std::complex<double> value, int exponent) noexcept;

}  // namespace Backend
