#pragma once

// Oracles of the sampling simulator tests (test code only): exact output laws of noisy inputs built from
// per-output permanents of each group of indistinguishable photons (the strong simulator's oracles), and a
// capture of the library's log messages.

#include <map>
#include <utility>
#include <vector>

#include "backend/clifford_test_support.hpp"
#include "detector/detector.hpp"
#include "runtime/log_capture_test_support.hpp"
#include "simulators/strong_simulator_test_support.hpp"
#include "states/fock_state.hpp"

namespace sampling_test {

using Counts = std::vector<int>;
using Law = strong_test::Distribution;

/// The output law of an input given as its groups of mutually indistinguishable photons: each group
/// through `u` on its own (permanents over every output), the outputs added mode by mode.
inline Law output_law(const Matrix& u, const std::vector<FockState>& groups) {
    Law law{{Counts(static_cast<std::size_t>(groups.front().m()), 0), 1.0}};
    for (const FockState& group : groups)
        law = strong_test::convolve(law, strong_test::permanent_distribution(u, group.to_vect()));
    return law;
}

/// The weighted mixture of the output laws of several inputs.
inline Law mixture(const Matrix& u, const std::vector<std::pair<std::vector<FockState>, double>>& inputs) {
    Law law;
    for (const auto& [groups, weight] : inputs)
        for (const auto& [counts, p] : output_law(u, groups)) law[counts] += weight * p;
    return law;
}

/// The law of the detected counts: mode j's count c is reported as k with probability detect(c)[k].
inline Law detected_law(const Law& law, const std::vector<const Detector::ADetector*>& detectors) {
    return strong_test::detect_all(law, detectors);
}

/// The total of a count vector.
inline int total(const Counts& counts) {
    int sum = 0;
    for (int count : counts) sum += count;
    return sum;
}

/// The C++ tests' log capture, under the name these tests use.
using runtime_test::LogCapture;

}  // namespace sampling_test
