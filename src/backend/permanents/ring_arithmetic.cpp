/*
 * Tests primality and searches downwards for primes by modular exponentiation, and separately
 * multiplies the absolute row sums of an integer matrix into an upper bound for its permanent.
 * Products of two 64-bit residues go through 128 bits, so none overflows before its reduction.
 */
#include "backend/permanents/ring_arithmetic.hpp"

#include <cmath>
#include <limits>

namespace Backend {

namespace {

using uint128 = unsigned __int128;

uint64_t power_modulo(uint64_t base, uint64_t exponent, uint64_t modulus) noexcept {
    uint64_t result = 1;
    base %= modulus;
    for (; exponent; exponent >>= 1) {
        if (exponent & 1) result = static_cast<uint64_t>(uint128(result) * base % modulus);
        base = static_cast<uint64_t>(uint128(base) * base % modulus);
    }
    return result;
}

}  // namespace

bool is_prime(uint64_t value) noexcept {
    if (value < 2) return false;
    constexpr uint64_t witnesses[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    for (uint64_t witness : witnesses)
        if (value % witness == 0) return value == witness;
    // No witness divides value here, so it is odd and above 37, and twos ends at 1 or more. For
    // 41, odd is 5 and twos 3; witness 2 gives 32, whose square is 40 modulo 41, so it passes.
    uint64_t odd = value - 1;
    unsigned twos = 0;
    for (; (odd & 1) == 0; odd >>= 1) ++twos;
    for (uint64_t witness : witnesses) {
        uint64_t x = power_modulo(witness, odd, value);
        if (x == 1 || x == value - 1) continue;
        bool composite = true;
        for (unsigned round = 1; round < twos && composite; ++round) {
            x = static_cast<uint64_t>(uint128(x) * x % value);
            composite = x != value - 1;
        }
        if (composite) return false;
    }
    return true;
}

// Needs value > 2: from 2 the countdown would pass 0 and wrap to the top of the range.
uint64_t previous_prime(uint64_t value) noexcept {
    uint64_t candidate = value - 1;
    while (!is_prime(candidate)) --candidate;
    return candidate;
}

AbsoluteBound::AbsoluteBound(const std::vector<int64_t>& entries, unsigned n) {
    product_ = 1;
    for (unsigned i = 0; i < n; ++i) {
        uint128 row = 0;  // at most 63 * 2^63: no overflow
        for (unsigned j = 0; j < n; ++j) {
            const int64_t entry = entries[size_t(i) * n + j];
            // Negating in 128 bits keeps the magnitude of INT64_MIN, 2^63, which int64_t cannot
            // hold.
            row += entry < 0 ? uint128(0) - uint128(static_cast<__int128>(entry)) : uint128(entry);
        }
        // A zero row makes the whole bound 0, even if earlier rows had already overflowed.
        if (row == 0) {
            product_ = 0;
            overflow_ = false;
            log2_upper_ = -std::numeric_limits<double>::infinity();
            return;
        }
        log2_upper_ += std::log2(static_cast<long double>(row));
        // After an overflow product_ holds a wrapped value, so overflow_ must be checked before it
        // is read.
        if (!overflow_ && __builtin_mul_overflow(product_, row, &product_)) overflow_ = true;
    }
    log2_upper_ += 1e-9 * (n + 1);  // covers the rounding of the logarithms
}

bool AbsoluteBound::below_power_of_two(unsigned bits) const noexcept {
    return !overflow_ && (product_ >> bits) == 0;
}

}  // namespace Backend
