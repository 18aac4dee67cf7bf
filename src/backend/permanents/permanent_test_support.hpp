#pragma once

// Oracles and inputs shared by the permanent tests: the permanent as a plain sum over permutations,
// and seeded random matrices.

#include <algorithm>
#include <complex>
#include <cstdint>
#include <numeric>
#include <random>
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
