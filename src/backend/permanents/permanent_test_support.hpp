#pragma once

// Oracles and inputs shared by the permanent tests: the permanent as a plain sum over permutations,
// and seeded random matrices.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/config.hpp"

namespace permanent_test {

/// Row-major square matrix.
template <class T>
struct Square {
    unsigned n = 0;
    std::vector<T> entries;
    T& operator()(unsigned i, unsigned j) { return entries[size_t(i) * n + j]; }
    const T& operator()(unsigned i, unsigned j) const { return entries[size_t(i) * n + j]; }
};

/// sum over all permutations s of prod_i a(i, s(i)), taking row `skip` out of a (n + 1) x n matrix
/// when skip <= n (rows are then the others, in order). Plain loops, no shared code with the kernels.
template <class T>
T permutation_sum(const std::vector<T>& a, unsigned n, unsigned cols, unsigned skip = ~0u) {
    std::vector<unsigned> rows;
    for (unsigned r = 0; rows.size() < n; ++r)
        if (r != skip) rows.push_back(r);
    std::vector<unsigned> columns(n);
    std::iota(columns.begin(), columns.end(), 0u);
    T total{};
    do {
        T product = T(1);
        for (unsigned i = 0; i < n; ++i) product *= a[size_t(rows[i]) * cols + columns[i]];
        total += product;
    } while (std::next_permutation(columns.begin(), columns.end()));
    return total;
}

template <class T>
T random_entry(std::mt19937& generator) {
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    if constexpr (std::is_same_v<T, double>) {
        return uniform(generator);
    } else {
        using Real = typename T::value_type;
        const Real re = Real(uniform(generator));
        return T(re, Real(uniform(generator)));
    }
}

template <class T>
std::vector<T> random_entries(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<T> entries(count);
    for (auto& entry : entries) entry = random_entry<T>(generator);
    return entries;
}

/// |a - b| <= tolerance * scale.
template <class T>
bool close(const T& a, const T& b, double tolerance, double scale) {
    return std::abs(a - b) <= tolerance * scale;
}

/// An exact binary fraction, magnitude x 2^exponent with a sign (32-bit limbs, least significant first; none for
/// 0): sums and products of doubles without rounding, whatever their exponents.
struct Dyadic {
    bool negative = false;
    std::vector<uint32_t> limbs;
    int exponent = 0;

    static Dyadic of(double x) {
        Dyadic d;
        if (x == 0) return d;
        int e = 0;
        const auto mantissa = uint64_t(std::ldexp(std::frexp(std::abs(x), &e), 53));
        d.negative = x < 0;
        d.limbs = {uint32_t(mantissa), uint32_t(mantissa >> 32)};
        d.exponent = e - 53;
        return d;
    }

    Dyadic times(double x) const {
        const Dyadic factor = of(x);
        Dyadic product;
        if (limbs.empty() || factor.limbs.empty()) return product;
        product.negative = negative != factor.negative;
        product.exponent = exponent + factor.exponent;
        product.limbs.assign(limbs.size() + 2, 0);
        for (size_t i = 0; i < limbs.size(); ++i) {
            uint64_t carry = 0;
            for (size_t j = 0; j < 2; ++j) {
                const uint64_t t = uint64_t(limbs[i]) * factor.limbs[j] + product.limbs[i + j] + carry;
                product.limbs[i + j] = uint32_t(t);
                carry = t >> 32;
            }
            for (size_t k = i + 2; carry != 0; ++k) {
                const uint64_t t = uint64_t(product.limbs[k]) + carry;
                product.limbs[k] = uint32_t(t);
                carry = t >> 32;
            }
        }
        product.trim();
        return product;
    }

    friend Dyadic operator+(const Dyadic& a, const Dyadic& b) {
        if (a.limbs.empty()) return b;
        if (b.limbs.empty()) return a;
        const int low = std::min(a.exponent, b.exponent);
        std::vector<uint32_t> x = a.shifted(a.exponent - low), y = b.shifted(b.exponent - low);
        Dyadic sum;
        sum.exponent = low;
        if (a.negative == b.negative) {
            sum.negative = a.negative;
            sum.limbs = add(x, y);
        } else if (less(x, y)) {
            sum.negative = b.negative;
            sum.limbs = subtract(y, x);
        } else {
            sum.negative = a.negative;
            sum.limbs = subtract(x, y);
        }
        sum.trim();
        return sum;
    }

    Dyadic operator-() const {
        Dyadic d = *this;
        d.negative = !d.negative && !d.limbs.empty();
        return d;
    }

    /// The nearest double, within a relative 2^-60 (from the three leading limbs).
    double to_double() const {
        double value = 0;
        const size_t first = limbs.size() > 3 ? limbs.size() - 3 : 0;
        for (size_t k = limbs.size(); k-- > first;) value = value * 4294967296.0 + limbs[k];
        value = std::ldexp(value, exponent + 32 * int(first));
        return negative ? -value : value;
    }

private:
    void trim() {
        while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
        if (limbs.empty()) negative = false;
    }
    std::vector<uint32_t> shifted(int bits) const {
        std::vector<uint32_t> out(size_t(bits / 32), 0);
        const int rest = bits % 32;
        uint32_t carry = 0;
        for (uint32_t limb : limbs) {
            out.push_back(rest ? (limb << rest) | carry : limb);
            carry = rest ? limb >> (32 - rest) : 0;
        }
        out.push_back(carry);
        return out;
    }
    static std::vector<uint32_t> add(std::vector<uint32_t> x, const std::vector<uint32_t>& y) {
        if (x.size() < y.size()) x.resize(y.size(), 0);
        x.push_back(0);
        uint64_t carry = 0;
        for (size_t k = 0; k < x.size(); ++k) {
            const uint64_t t = uint64_t(x[k]) + (k < y.size() ? y[k] : 0) + carry;
            x[k] = uint32_t(t);
            carry = t >> 32;
        }
        return x;
    }
    static bool less(const std::vector<uint32_t>& x, const std::vector<uint32_t>& y) {
        for (size_t k = std::max(x.size(), y.size()); k-- > 0;) {
            const uint32_t a = k < x.size() ? x[k] : 0, b = k < y.size() ? y[k] : 0;
            if (a != b) return a < b;
        }
        return false;
    }
    static std::vector<uint32_t> subtract(std::vector<uint32_t> x, const std::vector<uint32_t>& y) {
        int64_t borrow = 0;
        for (size_t k = 0; k < x.size(); ++k) {
            int64_t t = int64_t(x[k]) - (k < y.size() ? y[k] : 0) - borrow;
            borrow = t < 0;
            x[k] = uint32_t(t + (borrow << 32));
        }
        return x;
    }
};

/// The exact permanent of the n x n matrix of the rows of `a` (rows x n, row-major) other than `skip`, real and
/// imaginary parts, as a sum over permutations of exact products.
template <class T>
std::pair<Dyadic, Dyadic> exact_permanent(const std::vector<T>& a, unsigned n, unsigned skip = ~0u) {
    std::vector<unsigned> rows;
    for (unsigned r = 0; rows.size() < n; ++r)
        if (r != skip) rows.push_back(r);
    std::vector<unsigned> columns(n);
    std::iota(columns.begin(), columns.end(), 0u);
    Dyadic real, imag;
    do {
        Dyadic re = Dyadic::of(1), im;
        for (unsigned i = 0; i < n; ++i) {
            const std::complex<double> z(a[size_t(rows[i]) * n + columns[i]]);
            const Dyadic next_re = re.times(z.real()) + (-im.times(z.imag()));
            im = re.times(z.imag()) + im.times(z.real());
            re = next_re;
        }
        real = real + re;
        imag = imag + im;
    } while (std::next_permutation(columns.begin(), columns.end()));
    return {real, imag};
}

/// A signed integer of any size, sign and magnitude (32-bit limbs, least significant first, no leading zero limb;
/// none for 0): the sums and products of exact_minors, with no allocation once its limbs have grown.
struct BigInt {
    bool negative = false;
    std::vector<uint32_t> limbs;

    /// mantissa x 2^shift, negated when `minus`.
    static BigInt of(uint64_t mantissa, int shift, bool minus) {
        BigInt value;
        const int words = shift / 32, bits = shift % 32;
        value.limbs.assign(size_t(words), 0);
        const unsigned __int128 shifted = (unsigned __int128)mantissa << bits;
        for (int k = 0; k < 3; ++k) value.limbs.push_back(uint32_t(shifted >> (32 * k)));
        value.trim();
        value.negative = minus && !value.limbs.empty();
        return value;
    }

    /// out = a x b (out distinct from both).
    static void multiply(const BigInt& a, const BigInt& b, BigInt& out) {
        out.limbs.assign(a.limbs.size() + b.limbs.size(), 0);
        for (size_t i = 0; i < a.limbs.size(); ++i) {
            uint64_t carry = 0;
            for (size_t j = 0; j < b.limbs.size(); ++j) {
                const uint64_t t = uint64_t(a.limbs[i]) * b.limbs[j] + out.limbs[i + j] + carry;
                out.limbs[i + j] = uint32_t(t);
                carry = t >> 32;
            }
            out.limbs[i + b.limbs.size()] = uint32_t(carry);
        }
        out.trim();
        out.negative = !out.limbs.empty() && a.negative != b.negative;
    }

    /// *this += b, or -= b when `subtract`.
    void add(const BigInt& b, bool subtract = false) {
        const bool b_negative = b.negative != subtract;
        if (b.limbs.empty()) return;
        if (limbs.empty() || negative == b_negative) {
            if (limbs.empty()) negative = b_negative;
            if (limbs.size() < b.limbs.size()) limbs.resize(b.limbs.size(), 0);
            uint64_t carry = 0;
            for (size_t k = 0; k < limbs.size(); ++k) {
                const uint64_t t = uint64_t(limbs[k]) + (k < b.limbs.size() ? b.limbs[k] : 0) + carry;
                limbs[k] = uint32_t(t);
                carry = t >> 32;
            }
            if (carry != 0) limbs.push_back(uint32_t(carry));
            return;
        }
        if (!magnitude_less(b)) {  // |this| >= |b|: the sign stays
            subtract_magnitude(b.limbs);
        } else {
            std::vector<uint32_t> larger = b.limbs;
            std::swap(larger, limbs);
            subtract_magnitude(larger);
            negative = b_negative;
        }
        trim();
    }

    /// The exact value x 2^exponent.
    Dyadic dyadic(int exponent) const {
        Dyadic d;
        d.negative = negative;
        d.limbs = limbs;
        d.exponent = exponent;
        if (d.limbs.empty()) d.negative = false;
        return d;
    }

private:
    void trim() {
        while (!limbs.empty() && limbs.back() == 0) limbs.pop_back();
        if (limbs.empty()) negative = false;
    }
    bool magnitude_less(const BigInt& b) const {
        if (limbs.size() != b.limbs.size()) return limbs.size() < b.limbs.size();
        for (size_t k = limbs.size(); k-- > 0;)
            if (limbs[k] != b.limbs[k]) return limbs[k] < b.limbs[k];
        return false;
    }
    void subtract_magnitude(const std::vector<uint32_t>& smaller) {  // |this| -= smaller, |this| >= smaller
        int64_t borrow = 0;
        for (size_t k = 0; k < limbs.size(); ++k) {
            const int64_t t = int64_t(limbs[k]) - (k < smaller.size() ? smaller[k] : 0) - borrow;
            borrow = t < 0;
            limbs[k] = uint32_t(t + (borrow << 32));
        }
    }
};

/// Every row-deleted permanent of the (n + 1) x n row-major matrix `a` (real or complex), exactly: entry r holds the
/// real and imaginary parts of the permanent without row r. Each row is first written as integers times one power of
/// two, and Glynn's formula runs over the integers, all minors in one Gray-code pass through prefix and suffix
/// products. O(2^n n) products of integers of O(n) words; a few milliseconds at n = 12, a second at n = 18.
template <class T>
std::vector<std::pair<Dyadic, Dyadic>> exact_minors(const std::vector<T>& a, unsigned n) {
    constexpr bool kComplex = !std::is_same_v<T, double>;
    const unsigned rows = n + 1;
    std::vector<std::array<BigInt, 2>> entries(size_t(rows) * n);
    std::vector<int> row_exponents(rows, 0);
    for (unsigned i = 0; i < rows; ++i) {
        int least = std::numeric_limits<int>::max();
        for (unsigned j = 0; j < n; ++j)
            for (double part : {std::real(std::complex<double>(a[size_t(i) * n + j])),
                                std::imag(std::complex<double>(a[size_t(i) * n + j]))}) {
                if (part == 0) continue;
                int e = 0;
                std::frexp(part, &e);
                least = std::min(least, e - 53);
            }
        row_exponents[i] = least == std::numeric_limits<int>::max() ? 0 : least;
        for (unsigned j = 0; j < n; ++j) {
            const std::complex<double> z(a[size_t(i) * n + j]);
            const double parts[2] = {z.real(), z.imag()};
            for (int p = 0; p < 2; ++p) {
                if (parts[p] == 0) continue;
                int e = 0;
                const double fraction = std::frexp(std::abs(parts[p]), &e);
                entries[size_t(i) * n + j][p] =
                    BigInt::of(uint64_t(std::ldexp(fraction, 53)), e - 53 - row_exponents[i], parts[p] < 0);
            }
        }
    }
    using Complex = std::array<BigInt, 2>;
    BigInt scratch[2];
    const auto multiply = [&](const Complex& x, const Complex& y, Complex& out) {  // out distinct from x and y
        BigInt::multiply(x[0], y[0], out[0]);
        BigInt::multiply(x[1], y[1], scratch[0]);
        out[0].add(scratch[0], true);
        if (!kComplex) return;
        BigInt::multiply(x[0], y[1], out[1]);
        BigInt::multiply(x[1], y[0], scratch[1]);
        out[1].add(scratch[1]);
    };
    std::vector<Complex> sums(rows), prefix(rows), suffix(2), totals(rows);
    Complex product;
    for (unsigned i = 0; i < rows; ++i)
        for (unsigned j = 0; j < n; ++j)
            for (int p = 0; p < 2; ++p) sums[i][p].add(entries[size_t(i) * n + j][p]);
    uint64_t negative = 0;
    for (uint64_t k = 0, steps = uint64_t(1) << (n - 1);;) {
        const bool minus = std::popcount(negative) & 1;
        prefix[0] = sums[0];
        for (unsigned i = 1; i < rows; ++i) multiply(prefix[i - 1], sums[i], prefix[i]);
        for (int p = 0; p < 2; ++p) totals[n][p].add(prefix[n - 1][p], minus);
        suffix[0] = sums[n];
        for (unsigned r = n - 1;; --r) {
            if (r == 0) {
                for (int p = 0; p < 2; ++p) totals[0][p].add(suffix[0][p], minus);
                break;
            }
            multiply(suffix[0], prefix[r - 1], product);
            for (int p = 0; p < 2; ++p) totals[r][p].add(product[p], minus);
            multiply(suffix[0], sums[r], suffix[1]);
            std::swap(suffix[0], suffix[1]);
        }
        if (++k == steps) break;
        const unsigned column = unsigned(std::countr_zero(k));
        negative ^= uint64_t(1) << column;
        const bool flip_down = (negative >> column) & 1;
        for (unsigned i = 0; i < rows; ++i)
            for (int p = 0; p < 2; ++p)
                for (int twice = 0; twice < 2; ++twice) sums[i][p].add(entries[size_t(i) * n + column][p], flip_down);
    }
    int all_exponents = 0;
    for (int e : row_exponents) all_exponents += e;
    std::vector<std::pair<Dyadic, Dyadic>> minors;
    for (unsigned r = 0; r < rows; ++r) {
        const int exponent = all_exponents - row_exponents[r] - int(n - 1);  // Glynn's sum is 2^(n-1) per(A)
        minors.emplace_back(totals[r][0].dyadic(exponent), totals[r][1].dyadic(exponent));
    }
    return minors;
}

/// Sets `config.compute_max_thread_count` for its lifetime and puts the previous value back.
class ThreadCountScope {
public:
    explicit ThreadCountScope(uint32_t threads) : previous_(config.compute_max_thread_count) {
        config.compute_max_thread_count = threads;
    }
    ~ThreadCountScope() { config.compute_max_thread_count = previous_; }

private:
    uint32_t previous_;
};

}  // namespace permanent_test
