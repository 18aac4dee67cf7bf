#pragma once

// Exact rescaling of a matrix before a permanent: rows and columns multiplied by powers of two, so that no
// row or column is negligible beside another inside the sums of the Gray-code walks.

#include <complex>
#include <cstddef>
#include <vector>

namespace Backend {

/// A contiguous row-major copy of a rows x cols matrix (rows = cols, or cols + 1 for the row-deleted minors) with
/// every row multiplied by the power of two that brings its largest part magnitude into [0.5, 1), and every column
/// by a power of two as well when that pays: exact, and per(original) = 2^exponent() x per(copy); the minor without
/// row r carries 2^(exponent() - row_exponents[r]).
///
/// The column powers come from balancing the magnitudes (a max-product assignment first where the plain balancing
/// does not settle, as for sparse matrices), so the walks on A D, for any diagonal D, are as accurate as on A. Column
/// scaling changes how the walks' row sums round, so the columns are left as they are, and the walks round bit for
/// bit as on the original up to the row factors, unless the balanced powers shrink the walks' rounding bound
/// prod_i sum_j |a_ij| / per(|A|) (for minors, its mean over them in log) by more than a factor 8.
///
/// A row or column that is entirely zero is never balanced: nothing is scaled (every exponent 0, `entries` the
/// matrix as given) and `zero_rows` lists the zero rows. T is double or complex. O(rows x cols) when the balancing
/// settles in a few sweeps, as for dense matrices; O(cols^2 x rows) more for the assignment.
template <class T>
struct PowerOfTwoScaling {
    std::vector<T> entries;
    std::vector<int> row_exponents;
    int column_exponent_sum = 0;
    /// The rows whose entries are all zero, in order.
    std::vector<std::size_t> zero_rows;
    /// Whether the permanent (square) or every minor (cols + 1 rows) is exactly 0: a zero column, more zero rows
    /// than rows - cols, or no assignment of the columns to distinct rows through nonzero entries.
    bool vanishes = false;

    PowerOfTwoScaling(const T* matrix, std::size_t rows, std::size_t cols, std::size_t row_stride);

    /// Sum of every row and column exponent.
    int exponent() const noexcept;
};

/// value x 2^exponent, part by part (exact unless the result leaves the range of double).
double scale_by_power_of_two(double value, int exponent) noexcept;
std::complex<double> scale_by_power_of_two(std::complex<double> value, int exponent) noexcept;

}  // namespace Backend
