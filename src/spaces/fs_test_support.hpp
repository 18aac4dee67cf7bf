#pragma once

// Helpers of the C++ tests of the Fock-space containers (included by *_test.cpp only).

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "spaces/fs_weight_map.hpp"
#include "states/fock_state.hpp"
#include "states/state_test_helpers.hpp"

namespace fs_test {

using state_tests::failure_of;
using state_tests::fock;

/// Expects both maps to hold the same states with weights equal within `tolerance`.
inline void expect_same_weights(const FsWeightMap& actual, const FsWeightMap& expected, double tolerance = 1e-12) {
    EXPECT_EQ(actual.size(), expected.size());
    for (const auto& [state, weight] : expected) {
        const auto it = actual.find(state);
        if (it == actual.end()) {
            ADD_FAILURE() << "missing " << state.to_str();
            continue;
        }
        EXPECT_NEAR(it->second, weight, tolerance) << state.to_str();
    }
}

/// A map of `size` distinct states of `photons` photons over `modes` modes with weights drawn
/// uniformly in [low, high), from `generator`.
inline FsWeightMap random_weights(std::mt19937& generator, int modes, int photons, std::size_t size, double low,
                                  double high) {
    std::uniform_real_distribution<double> weight(low, high);
    FsWeightMap map;
    FockState state(modes, photons);
    do {
        map.emplace(state, weight(generator));
    } while (map.size() < size && state.increment());
    return map;
}

}  // namespace fs_test
