#include "backend/permanents/power_of_two_scaling.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>

namespace Backend {

namespace {

constexpr int kZero = INT_MIN;  // exponent of an entry that is zero
constexpr int kColumnSpread = 12;  // binades between column scales below which columns stay unscaled

// The exponent e with 2^(e-1) <= max(|re|, |im|) < 2^e; kZero for 0.
template <class T>
int entry_exponent(const T& value) noexcept {
    const double largest = std::max(std::abs(std::real(value)), std::abs(std::imag(value)));
    if (largest == 0.0) return kZero;
    int exponent = 0;
    std::frexp(largest, &exponent);
    return exponent;
}

template <class T>
bool finite(const T& value) noexcept {
    return std::isfinite(std::real(value)) && std::isfinite(std::imag(value));
}

}  // namespace

double scale_by_power_of_two(double value, int exponent) noexcept { return std::ldexp(value, exponent); }

std::complex<double> scale_by_power_of_two(std::complex<double> value, int exponent) noexcept {
    return {std::ldexp(value.real(), exponent), std::ldexp(value.imag(), exponent)};
}

// The exponents come from the entries' binary exponents alone, and each entry is scaled once by its row's and
// column's exponents together: no intermediate copy rounds a small entry of a large row into a subnormal.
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
    }
    std::vector<int> column_exponents(cols, kZero);
    if (cols == 0) return;
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
            if (exponents[i * cols + j] != kZero)
                column_exponents[j] = std::max(column_exponents[j], exponents[i * cols + j] - row_exponents[i]);
    for (int& exponent : column_exponents) exponent = exponent == kZero ? 0 : exponent;
    // Scaling a row scales every row sum of the walk exactly, but columns of different scales change how the
    // sums round: columns within kColumnSpread binades of one another are left as they are, so a matrix of
    // balanced columns gets bit for bit the value of the unscaled walk (at most that many bits are lost).
    if (*std::min_element(column_exponents.begin(), column_exponents.end()) >= -kColumnSpread)
        std::fill(column_exponents.begin(), column_exponents.end(), 0);
    column_exponent_sum = std::accumulate(column_exponents.begin(), column_exponents.end(), 0);

    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t j = 0; j < cols; ++j)
            entries[i * cols + j] =
                scale_by_power_of_two(entries[i * cols + j], -(row_exponents[i] + column_exponents[j]));
}

template <class T>
int PowerOfTwoScaling<T>::exponent() const noexcept {
    return std::accumulate(row_exponents.begin(), row_exponents.end(), column_exponent_sum);
}

template struct PowerOfTwoScaling<double>;
template struct PowerOfTwoScaling<std::complex<double>>;

}  // namespace Backend
