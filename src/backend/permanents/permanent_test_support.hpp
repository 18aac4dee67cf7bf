#pragma once

// Oracles and inputs shared by the permanent tests: the permanent as a plain sum over permutations,
// and seeded random matrices.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numeric>
#include <random>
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
