#pragma once

// Cheap one-sided bounds and sums that the minors' rounding bounds are built from: each errs on the side that keeps
// those bounds upper bounds.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>

namespace Backend::bound_arithmetic {

constexpr uint64_t kExponentField = 0x7FF0000000000000, kFractionField = 0x000FFFFFFFFFFFFF;
constexpr uint64_t kOneBits = 0x3FF0000000000000;  // 1.0

/// An upper bound on 1 / m within 12.5%, for a normal m > 0 below 2^1023, without a division: m = 2^e f with f in
/// [1, 2), and 1 / f lies below its chord 1.5 - f / 2.
inline double reciprocal_above(double m) noexcept {
    const uint64_t bits = std::bit_cast<uint64_t>(m);
    const double fraction = std::bit_cast<double>((bits & kFractionField) | kOneBits);
    const double power = std::bit_cast<double>(uint64_t(0x7FE0000000000000) - (bits & kExponentField));  // 2^-e
    return power * (1.5 - 0.5 * fraction);
}

/// An upper bound on ln x within 0.07, for a finite x >= 1, without a logarithm: x = 2^e f with f in [1, 2), and ln f
/// lies below its tangent at sqrt(2).
inline double log_above(double x) noexcept {
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    const double fraction = std::bit_cast<double>((bits & kFractionField) | kOneBits);
    // The biased exponent as a double: the low bits of 2^52 + biased, exact, with no conversion from an integer.
    const double exponent = std::bit_cast<double>((bits >> 52) | 0x4330000000000000) - (0x1p52 + 1023);
    return exponent * std::numbers::ln2 + fraction / std::numbers::sqrt2 + (0.5 * std::numbers::ln2 - 1);
}

/// sum_{j < count} term(j) over two chains of additions, even and odd j, which halves the wait on each addition.
template <class Term>
inline double paired_sum(std::size_t count, const Term& term) noexcept {
    double even = 0, odd = 0;
    std::size_t j = 0;
    for (; j + 1 < count; j += 2) {
        even += term(j);
        odd += term(j + 1);
    }
    if (j < count) even += term(j);
    return even + odd;
}

/// log2 of the product of the `count` positive values, which may lie far outside the range of double together:
/// one logarithm, and the exponents split off only where the plain product leaves the normal range.
inline double log2_product(const double* values, std::size_t count, double log2_so_far = 0) noexcept {
    double product = 1;
    for (std::size_t k = 0; k < count; ++k) product *= values[k];
    if (product >= std::numeric_limits<double>::min() && product <= std::numeric_limits<double>::max())
        return log2_so_far + std::log2(product);
    product = 1;
    int exponent = 0;
    for (std::size_t k = 0; k < count; ++k) {
        int part = 0;
        product = std::frexp(product * values[k], &part);
        exponent += part;
    }
    return log2_so_far + exponent + std::log2(product);
}

}  // namespace Backend::bound_arithmetic
