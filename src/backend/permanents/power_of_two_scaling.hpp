#pragma once

// Exact rescaling of a matrix before a permanent: rows and columns multiplied by powers of two, so that no
// row or column is negligible beside another inside the sums of the Gray-code walks.

#include <complex>
#include <cstddef>
#include <vector>

namespace Backend {

/// A contiguous row-major copy with every row multiplied by the power of two that brings its largest part
/// magnitude into [0.5, 1), and every column by a power of two as well when the columns differ in scale:
/// exact, and per(original) = 2^exponent() x per(copy); the minor without row r carries
/// 2^(exponent() - row_exponents[r]). Column scaling changes how the walks' row sums round, so columns are
/// left as they are (and the walks round bit for bit as on the original) unless balancing them gains more than
/// a few bits of accuracy. T is double or complex. O(rows x cols), plus a few balancing sweeps when the columns
/// are scaled.
template <class T>
struct PowerOfTwoScaling {
    std::vector<T> entries;
    std::vector<int> row_exponents;
    int column_exponent_sum = 0;

    PowerOfTwoScaling(const T* matrix, std::size_t rows, std::size_t cols, std::size_t row_stride);

    /// Sum of every row and column exponent.
    int exponent() const noexcept;
};

/// value x 2^exponent, part by part (exact unless the result leaves the range of double).
double scale_by_power_of_two(double value, int exponent) noexcept;
std::complex<double> scale_by_power_of_two(std::complex<double> value, int exponent) noexcept;

}  // namespace Backend
