#pragma once

// Arithmetic the scalar Ryser loop runs in: the scalar's own (unsigned integers wrap modulo 2^bits),
// or the integers modulo a prime; and the bounds that tell when a wrapped integer permanent is exact.

#include <complex>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace Backend {

/// a * b; for complex scalars the textbook formula, as the SIMD kernels compute it, without the call
/// that std::complex makes to recover infinities from NaN results.
template <class T>
constexpr T multiply(const T& a, const T& b) noexcept {
    if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>)
        return T(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
    else
        return a * b;
}

/// The scalar type's own operations; for unsigned integers they are exact modulo 2^bits.
template <class T>
struct PlainRing {
    using Value = T;
    static constexpr T zero() noexcept { return T{}; }
    static constexpr T add(const T& a, const T& b) noexcept { return a + b; }
    static constexpr T sub(const T& a, const T& b) noexcept { return a - b; }
    static constexpr T mul(const T& a, const T& b) noexcept { return multiply(a, b); }
};

/// The integers modulo a prime below 2^62, as values in [0, prime).
struct ModularRing {
    using Value = uint64_t;
    uint64_t prime;

    static constexpr uint64_t zero() noexcept { return 0; }
    constexpr uint64_t add(uint64_t a, uint64_t b) const noexcept {
        const uint64_t sum = a + b;
        return sum >= prime ? sum - prime : sum;
    }
    constexpr uint64_t sub(uint64_t a, uint64_t b) const noexcept { return a >= b ? a - b : a + (prime - b); }
    constexpr uint64_t mul(uint64_t a, uint64_t b) const noexcept {
        return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % prime);
    }
    /// The residue of a signed value.
    constexpr uint64_t reduce(int64_t value) const noexcept {
        const int64_t residue = value % static_cast<int64_t>(prime);
        return static_cast<uint64_t>(residue < 0 ? residue + static_cast<int64_t>(prime) : residue);
    }
};

/// True when `value` is prime (deterministic Miller-Rabin for 64-bit values).
bool is_prime(uint64_t value) noexcept;

/// The largest prime below `value` (value > 2).
uint64_t previous_prime(uint64_t value) noexcept;

/// The bound prod_i sum_j |a_ij| >= |per(A)| of a square integer matrix, kept exactly up to 2^128.
class AbsoluteBound {
public:
    AbsoluteBound(const std::vector<int64_t>& entries, unsigned n);
    /// True when the bound is below 2^bits (bits <= 127).
    bool below_power_of_two(unsigned bits) const noexcept;
    /// An upper estimate of log2 of the bound (-infinity for a zero bound).
    double log2_upper() const noexcept { return log2_upper_; }

private:
    bool overflow_ = false;         // the bound reaches 2^128
    unsigned __int128 product_ = 0;  // the bound when it stays below 2^128
    double log2_upper_ = 0;
};

}  // namespace Backend
