#pragma once

// Oracles and inputs shared by the sampler tests (test code only): seeded random unitaries, the Fourier
// unitary, exact output probabilities from permanents summed over permutations, and a chi-square test
// of sampled counts against them.

#include <fmt/format.h>

#include <Eigen/QR>
#include <cmath>
#include <complex>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "backend/matrix.hpp"
#include "backend/permanents/permanent_test_support.hpp"
#include "states/fock_state.hpp"

namespace clifford_test {

/// The message of the exception that `action` ends with, or "no exception" when it returns.
inline std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

/// A Haar-like random unitary: the Q factor of a seeded complex Gaussian matrix.
inline Matrix random_unitary(int m, uint32_t seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> gauss;
    Eigen::MatrixXcd z(m, m);
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < m; ++c) z(r, c) = {gauss(generator), gauss(generator)};
    Eigen::MatrixXcd q = Eigen::HouseholderQR<Eigen::MatrixXcd>(z).householderQ();
    return q;
}

/// The m-mode discrete Fourier transform, U[k][j] = exp(2 pi i j k / m) / sqrt(m).
inline Matrix fourier(int m) {
    Matrix u(m, m);
    for (int k = 0; k < m; ++k)
        for (int j = 0; j < m; ++j) u(k, j) = std::polar(1.0 / std::sqrt(double(m)), 2 * std::numbers::pi * j * k / m);
    return u;
}

/// The 50:50 beam splitter.
inline Matrix beam_splitter() {
    Matrix u(2, 2);
    const double h = 1 / std::sqrt(2.0);
    u << h, h, h, -h;
    return u;
}

/// Exact probability of every output state of `input` through `u` (per-mode counts as key):
/// |per(U[t, s])|^2 / (prod s! prod t!), the permanent summed over all permutations.
inline std::map<std::vector<int>, double> exact_distribution(const Matrix& u, const FockState& input) {
    const int n = input.n();
    std::map<std::vector<int>, double> probabilities;
    if (n == 0) {
        probabilities[std::vector<int>(size_t(input.m()), 0)] = 1.0;
        return probabilities;
    }
    FockState output(input.m(), n);
    do {
        std::vector<std::complex<double>> sub(size_t(n) * n);
        for (int r = 0; r < n; ++r)
            for (int c = 0; c < n; ++c) sub[size_t(r) * n + c] = u(output.code()[r], input.code()[c]);
        const double amplitude = std::norm(permanent_test::permutation_sum(sub, unsigned(n), unsigned(n)));
        probabilities[output.to_vect()] = amplitude / (input.prodnfact() * output.prodnfact());
    } while (output.increment());
    return probabilities;
}

/// Chi-square statistic of `counts` against `exact` over `total` draws, merging every output whose
/// expected count is below 5 into one bin. An empty string when it passes the 1 - 1e-5 quantile of its
/// degrees of freedom, else a description of the failure. Outputs outside `exact` always fail.
inline std::string chi_square_failure(const std::map<std::vector<int>, unsigned>& counts,
                                      const std::map<std::vector<int>, double>& exact, unsigned total) {
    for (const auto& [state, count] : counts)
        if (!exact.count(state)) return fmt::format("drew an impossible output ({} times)", count);
    double statistic = 0, merged_expected = 0, merged_observed = 0;
    int bins = 0;
    for (const auto& [state, probability] : exact) {
        const double expected = probability * total;
        const auto found = counts.find(state);
        const double observed = found == counts.end() ? 0.0 : found->second;
        if (expected < 5) {
            merged_expected += expected;
            merged_observed += observed;
            continue;
        }
        statistic += (observed - expected) * (observed - expected) / expected;
        ++bins;
    }
    if (merged_expected > 0) {
        statistic += (merged_observed - merged_expected) * (merged_observed - merged_expected) / merged_expected;
        ++bins;
    }
    const double dof = std::max(bins - 1, 1);
    // Wilson-Hilferty approximation of the chi-square quantile at 1 - 1e-5 (z = 4.265): runs on several
    // threads are not repeatable, so the threshold keeps false alarms rare.
    const double h = 2 / (9 * dof);
    const double critical = dof * std::pow(1 - h + 4.265 * std::sqrt(h), 3);
    if (statistic <= critical) return "";
    return fmt::format("chi-square {:.1f} above {:.1f} ({} bins)", statistic, critical, bins);
}

/// Per-mode count histogram of `samples`; every sample must have `m` modes and `n` photons, else the
/// result holds the key {-1}.
template <class Samples>
std::map<std::vector<int>, unsigned> histogram(const Samples& samples, int m, int n) {
    std::map<std::vector<int>, unsigned> counts;
    for (const FockState& state : samples) {
        if (state.m() != m || state.n() != n)
            ++counts[{-1}];
        else
            ++counts[state.to_vect()];
    }
    return counts;
}

}  // namespace clifford_test
