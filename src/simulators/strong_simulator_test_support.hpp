#pragma once

// Independent oracles for the strong simulator: output distributions from brute-force permanents, the
// mixture of distinguishable groups by explicit convolution, detectors and heralds mapped state by state,
// and a back-end wrapper that counts the simulator's calls.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/prob_backend.hpp"
#include "backend/slos_test_support.hpp"
#include "detector/detector.hpp"
#include "spaces/fs_distribution.hpp"
#include "spaces/fs_function.hpp"
#include "states/fock_state.hpp"

namespace strong_test {

using Distribution = std::map<std::vector<int>, double>;

/// The message of the exception that `action` throws, or "" when it returns.
inline std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

/// Indistinguishable photons: |Perm(U_ts)|^2 / (prod s! prod t!) for every output t.
inline Distribution permanent_distribution(const Matrix& u, const std::vector<int>& input) {
    int n = 0;
    for (int count : input) n += count;
    Distribution result;
    for (const auto& output : slos_test::all_counts(static_cast<int>(u.rows()), n))
        result[output] = std::norm(slos_test::oracle_amplitude(u, input, output));
    return result;
}

/// Fully distinguishable photons: Perm(|U_ts|^2) / prod t! (rows repeated by t, columns by the input).
inline Distribution distinguishable_distribution(const Matrix& u, const std::vector<int>& input) {
    int n = 0;
    for (int count : input) n += count;
    Matrix squared = u.cwiseAbs2().cast<std::complex<double>>();
    Distribution result;
    for (const auto& output : slos_test::all_counts(static_cast<int>(u.rows()), n)) {
        // The amplitude oracle divides by sqrt(prod s! prod t!); a squared matrix needs prod t! and no s!.
        double input_factorials = 1, output_factorials = 1;
        for (int count : input) input_factorials *= slos_test::factorial(count);
        for (int count : output) output_factorials *= slos_test::factorial(count);
        const double scale = std::sqrt(input_factorials * output_factorials);
        result[output] = (slos_test::oracle_amplitude(squared, input, output) * scale).real() / output_factorials;
    }
    return result;
}

/// The distribution of the mode-wise sums of independent outputs.
inline Distribution convolve(const Distribution& a, const Distribution& b) {
    Distribution result;
    for (const auto& [x, p] : a)
        for (const auto& [y, q] : b) {
            std::vector<int> sum(x.size());
            for (std::size_t mode = 0; mode < x.size(); ++mode) sum[mode] = x[mode] + y[mode];
            result[sum] += p * q;
        }
    return result;
}

/// Every state mapped through one detector per mode: each mode's count k with probability detect(b)[k].
inline Distribution detect_all(const Distribution& f, const std::vector<const Detector::ADetector*>& detectors) {
    Distribution result;
    for (const auto& [counts, probability] : f) {
        Distribution branches{{{}, probability}};
        for (std::size_t mode = 0; mode < counts.size(); ++mode) {
            Distribution next;
            const std::vector<double>& law = detectors[mode]->detect(counts[mode]);
            for (const auto& [prefix, p] : branches)
                for (std::size_t k = 0; k < law.size(); ++k) {
                    std::vector<int> extended = prefix;
                    extended.push_back(static_cast<int>(k));
                    next[extended] += p * law[k];
                }
            branches = std::move(next);
        }
        for (const auto& [detected, p] : branches) result[detected] += p;
    }
    return result;
}

inline double total(const Distribution& f) {
    double sum = 0;
    for (const auto& [counts, p] : f) sum += p;
    return sum;
}

/// The entries that `keep` accepts, renormalised.
template <typename Keep>
Distribution conditioned(const Distribution& f, Keep keep) {
    Distribution result;
    for (const auto& [counts, p] : f)
        if (keep(counts)) result[counts] = p;
    const double sum = total(result);
    for (auto& [counts, p] : result) p /= sum;
    return result;
}

/// Every state of either side agrees within `tolerance` (a missing state counts as 0).
inline void expect_same(const FockSpaceDistribution& actual, const Distribution& expected, double tolerance) {
    for (const auto& [counts, p] : expected)
        EXPECT_NEAR(actual.get(FockState(counts)), p, tolerance) << FockState(counts).to_str();
    for (const auto& [state, p] : actual) EXPECT_TRUE(expected.contains(state.to_vect()) || p <= tolerance);
}

inline void expect_same(const FockSpaceDistribution& a, const FockSpaceDistribution& b, double tolerance) {
    EXPECT_EQ(a.size(), b.size());
    for (const auto& [state, p] : a) EXPECT_NEAR(b.get(state), p, tolerance) << state.to_str();
}

/// Forwards to a real back-end and counts every call of the simulator, the settings' included.
class CountingBackend : public Backend::IProbBackend {
public:
    explicit CountingBackend(std::shared_ptr<Backend::IProbBackend> inner) : inner_(std::move(inner)) {}

    void setUnitary(Matrix unitary) override { inner_->setUnitary(std::move(unitary)); }
    void setInputState(const FockState& input_state) override {
        ++set_input_state;
        inner_->setInputState(input_state);
    }
    void setMask(std::optional<FsMask> mask) override {
        ++set_mask;
        last_mask = mask;
        inner_->setMask(std::move(mask));
    }
    std::vector<FockState> getFockSpace() override {
        ++get_fock_space;
        return inner_->getFockSpace();
    }
    const std::vector<std::complex<double>>& getAmplitudes() override {
        ++get_amplitudes;
        return inner_->getAmplitudes();
    }
    std::vector<double> computeProbabilities() override {
        ++compute_probabilities;
        return inner_->computeProbabilities();
    }
    FockSpaceFunction computeProbabilityDistribution() override {
        ++compute_distribution;
        return inner_->computeProbabilityDistribution();
    }
    int outputModeCount() const noexcept override { return inner_->outputModeCount(); }
    std::uint64_t settingsVersion() const noexcept override { return inner_->settingsVersion(); }
    std::unique_ptr<Settings> saveSettings() const override {
        ++save_settings;
        return inner_->saveSettings();
    }
    void restoreSettings(const Settings& settings) override {
        ++restore_settings;
        inner_->restoreSettings(settings);
    }

    int set_input_state = 0, set_mask = 0, get_fock_space = 0, get_amplitudes = 0, compute_probabilities = 0,
        compute_distribution = 0, restore_settings = 0;
    mutable int save_settings = 0;
    std::optional<FsMask> last_mask;

private:
    std::shared_ptr<Backend::IProbBackend> inner_;
};

}  // namespace strong_test
