#include "backend/permanents/power_of_two_scaling.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>

namespace Backend {

namespace {

constexpr int kZero = INT_MIN;  // exponent of an entry that is zero

// Columns are scaled when balancing them shrinks the walks' rounding bound by more than this many bits. A
// matrix of independent, identically distributed entries (order 4 and up) stays below one bit, so it keeps the
// rounding of the unscaled walk; one column 16 times smaller than the others gains under three bits, one 64 times
// smaller over four.
constexpr double kColumnGainBits = 3.0;

// The balancing sweeps stop once no column scale moves by this many binades, or after kMaxSweeps.
constexpr double kSweepTolerance = 1.0 / 16;
constexpr unsigned kMaxSweeps = 50;

constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// The largest part magnitude, the size the walks' roundings go by.
template <class T>
double magnitude(const T& value) noexcept {
    return std::max(std::abs(std::real(value)), std::abs(std::imag(value)));
}

// The exponent e with 2^(e-1) <= max(|re|, |im|) < 2^e; kZero for 0.
template <class T>
int entry_exponent(const T& value) noexcept {
    const double largest = magnitude(value);
    if (largest == 0.0) return kZero;
    int exponent = 0;
    std::frexp(largest, &exponent);
    return exponent;
}

template <class T>
bool finite(const T& value) noexcept {
    return std::isfinite(std::real(value)) && std::isfinite(std::imag(value));
}

// log2(sum_k 2^(values[k] - shifts[k])) over k < count, without overflow; -inf when every term is 0.
double log2_sum(const double* values, const double* shifts, size_t count) noexcept {
    double largest = kMinusInfinity;
    for (size_t k = 0; k < count; ++k) largest = std::max(largest, values[k] - shifts[k]);
    if (largest == kMinusInfinity) return largest;
    double sum = 0;
    for (size_t k = 0; k < count; ++k) sum += std::exp2(values[k] - shifts[k] - largest);
    return largest + std::log2(sum);
}

// log2 of a product of positive factors, each within 2^-200 .. 2^200, without overflow and with one logarithm.
class Log2Product {
public:
    void multiply(double factor) noexcept {
        product_ *= factor;
        if (product_ > 0x1p600 || product_ < 0x1p-600) {
            int exponent = 0;
            product_ = std::frexp(product_, &exponent);
            exponent_ += exponent;
        }
    }
    double log2() const noexcept { return exponent_ + std::log2(product_); }

private:
    double product_ = 1;
    int exponent_ = 0;
};

// Whether the columns of the matrix are worth scaling, from its entry exponents `exponents` and its copy `scaled`
// whose rows were brought to a largest part magnitude in [0.5, 1).
//
// The walks' rounding error is bounded by a multiple of prod_i sum_j |s_ij| / |per(S)|. Row factors cancel out of
// that ratio; column factors d_j do not: they change it by prod_i (sum_j p_ij d_j) / prod_j d_j, p being the rows
// scaled to sum 1. The columns are scaled when this ratio shrinks by more than kColumnGainBits for d_j = 1 /
// (column sum of p), one balancing step (for a minor of an (N + 1) x N matrix the ratio holds N of the N + 1
// rows, whence the weight cols / rows of the row term), or when a column lies too deep below its rows for that
// estimate. A zero row or column is left as it is: the permanent (or every minor but one) is 0.
template <class T>
bool columns_need_scaling(const std::vector<int>& exponents, const std::vector<T>& scaled, size_t rows, size_t cols) {
    if (rows < 2 || cols < 2) return false;  // one column: its factor is common to every term
    std::vector<double> scratch(rows * cols + rows + cols, 0.0);
    double* const magnitudes = scratch.data();
    double* const inverse_row_sums = magnitudes + rows * cols;  // 0 for a zero row
    double* const column_sums = inverse_row_sums + rows;        // then their inverses
    size_t active_rows = 0;
    for (size_t i = 0; i < rows; ++i) {
        double row_sum = 0;
        for (size_t j = 0; j < cols; ++j) row_sum += magnitudes[i * cols + j] = magnitude(scaled[i * cols + j]);
        if (row_sum == 0) continue;
        inverse_row_sums[i] = 1 / row_sum;  // row_sum >= 0.5
        ++active_rows;
    }
    if (active_rows < cols) return false;
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) column_sums[j] += magnitudes[i * cols + j] * inverse_row_sums[i];
    Log2Product column_product;
    for (size_t j = 0; j < cols; ++j) {
        if (column_sums[j] < 0x1p-80) {  // a zero column, or one whose every entry lies deep below its row's largest
            for (size_t i = 0; i < rows; ++i)
                if (exponents[i * cols + j] != kZero) return true;
            return false;
        }
        column_product.multiply(column_sums[j]);
        column_sums[j] = 1 / column_sums[j];
    }
    Log2Product row_product;
    for (size_t i = 0; i < rows; ++i) {
        if (inverse_row_sums[i] == 0) continue;
        double balanced = 0;
        for (size_t j = 0; j < cols; ++j) balanced += magnitudes[i * cols + j] * column_sums[j];
        row_product.multiply(balanced * inverse_row_sums[i]);
    }
    const double gain = -column_product.log2() - double(cols) / double(active_rows) * row_product.log2();
    return gain > kColumnGainBits;
}

// Column exponents that balance the matrix: Sinkhorn's alternate normalisations of the rows and columns of the
// magnitudes to equal sums, in log2 so that no scale overflows, until no column scale moves by kSweepTolerance.
// The balanced matrix minimises the bound above, and it is the same for A and for A D up to the factors of D,
// so A D gets the accuracy of A: a dense matrix needs a few sweeps, whatever D is.
template <class T>
std::vector<int> balancing_column_exponents(const T* matrix, size_t rows, size_t cols, size_t row_stride) {
    std::vector<double> logs(rows * cols);
    std::vector<size_t> active_rows;
    for (size_t i = 0; i < rows; ++i) {
        bool active = false;
        for (size_t j = 0; j < cols; ++j) {
            const double size = magnitude(matrix[i * row_stride + j]);
            logs[i * cols + j] = size == 0 ? kMinusInfinity : std::log2(size);
            active = active || size != 0;
        }
        if (active) active_rows.push_back(i);
    }
    // Every active row sums to 1 and every column to active rows / cols.
    const double column_target = std::log2(double(active_rows.size()) / double(cols));
    std::vector<double> column_logs(cols, 0.0), row_logs(active_rows.size()), column(active_rows.size());
    for (unsigned sweep = 0; sweep < kMaxSweeps; ++sweep) {
        for (size_t k = 0; k < active_rows.size(); ++k)
            row_logs[k] = log2_sum(logs.data() + active_rows[k] * cols, column_logs.data(), cols);
        double largest_move = 0;
        for (size_t j = 0; j < cols; ++j) {
            for (size_t k = 0; k < active_rows.size(); ++k) column[k] = logs[active_rows[k] * cols + j];
            const double column_log = log2_sum(column.data(), row_logs.data(), active_rows.size()) - column_target;
            largest_move = std::max(largest_move, std::abs(column_log - column_logs[j]));
            column_logs[j] = column_log;
        }
        if (largest_move < kSweepTolerance) break;
    }
    std::vector<int> exponents(cols);
    for (size_t j = 0; j < cols; ++j) exponents[j] = int(std::lround(column_logs[j]));
    return exponents;
}

// Exponent of the largest entry of each row once column j is multiplied by 2^-column_exponents[j]; 0 for a
// zero row.
std::vector<int> row_exponents_after(const std::vector<int>& exponents, const std::vector<int>& column_exponents,
                                     size_t rows, size_t cols) {
    std::vector<int> row_exponents(rows, 0);
    for (size_t i = 0; i < rows; ++i) {
        int largest = kZero;
        for (size_t j = 0; j < cols; ++j)
            if (exponents[i * cols + j] != kZero)
                largest = std::max(largest, exponents[i * cols + j] - column_exponents[j]);
        row_exponents[i] = largest == kZero ? 0 : largest;
    }
    return row_exponents;
}

}  // namespace

double scale_by_power_of_two(double value, int exponent) noexcept { return std::ldexp(value, exponent); }

std::complex<double> scale_by_power_of_two(std::complex<double> value, int exponent) noexcept {
    return {std::ldexp(value.real(), exponent), std::ldexp(value.imag(), exponent)};
}

namespace {

// Multiplies `count` values by 2^exponent: by a multiplication when 2^exponent is a normal double (rounded the same
// way as ldexp, and faster), else part by part through ldexp.
template <class T>
void scale_row(T* values, size_t count, int exponent) noexcept {
    using Limits = std::numeric_limits<double>;
    if (exponent >= Limits::min_exponent - 1 && exponent < Limits::max_exponent) {
        const double factor = std::ldexp(1.0, exponent);
        for (size_t k = 0; k < count; ++k) values[k] *= factor;
    } else {
        for (size_t k = 0; k < count; ++k) values[k] = scale_by_power_of_two(values[k], exponent);
    }
}

}  // namespace

// The exponents come from the entries' binary exponents, and each entry is scaled once by its row's and column's
// exponents together: no intermediate copy rounds a small entry of a large row into a subnormal. Row factors
// scale every row sum of the walks exactly, so the rows are always scaled; the columns only when they differ
// enough in scale to cost accuracy.
template <class T>
PowerOfTwoScaling<T>::PowerOfTwoScaling(const T* matrix, std::size_t rows, std::size_t cols, std::size_t row_stride)
    : entries(rows * cols), row_exponents(rows, 0) {
    bool all_finite = true;
    std::vector<int> exponents(rows * cols);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j) {
            const T& value = matrix[i * row_stride + j];
            all_finite = all_finite && finite(value);
            exponents[i * cols + j] = entry_exponent(value);
            entries[i * cols + j] = value;
        }
    if (!all_finite) return;  // the permanent is not finite anyway: the walk meets the entries as given

    for (std::size_t i = 0; i < rows; ++i) {
        const int largest = std::accumulate(exponents.begin() + i * cols, exponents.begin() + (i + 1) * cols, kZero,
                                            [](int a, int b) { return std::max(a, b); });
        row_exponents[i] = largest == kZero ? 0 : largest;
        scale_row(entries.data() + i * cols, cols, -row_exponents[i]);
    }
    if (!columns_need_scaling(exponents, entries, rows, cols)) return;

    const std::vector<int> column_exponents = balancing_column_exponents(matrix, rows, cols, row_stride);
    row_exponents = row_exponents_after(exponents, column_exponents, rows, cols);
    column_exponent_sum = std::accumulate(column_exponents.begin(), column_exponents.end(), 0);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
            entries[i * cols + j] =
                scale_by_power_of_two(matrix[i * row_stride + j], -(row_exponents[i] + column_exponents[j]));
}

template <class T>
int PowerOfTwoScaling<T>::exponent() const noexcept {
    return std::accumulate(row_exponents.begin(), row_exponents.end(), column_exponent_sum);
}

template struct PowerOfTwoScaling<double>;
template struct PowerOfTwoScaling<std::complex<double>>;

}  // namespace Backend
