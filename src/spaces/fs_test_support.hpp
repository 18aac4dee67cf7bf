#pragma once

// Helpers of the C++ tests of the Fock-space containers (included by *_test.cpp only).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "spaces/fs_weight_map.hpp"
#include "states/fock_state.hpp"

namespace fs_test {

inline FockState fock(const std::vector<int>& counts) { return FockState(counts); }

/// Runs `action` and returns "<exception kind>: <message>", or "no exception".
inline std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::bad_optional_access&) {
        return "bad_optional_access";
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
    return "no exception";
}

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
