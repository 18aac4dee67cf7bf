#pragma once

#include <fmt/format.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "spaces/weight_sum.hpp"

namespace Probability {

/// Throws std::invalid_argument "Probability of {key} {what}" (`key` any value with a fmt formatter: a Fock
/// state, a state vector).
template <class Key>
[[noreturn]] void refuse(const Key& key, std::string_view what) {
    throw std::invalid_argument(fmt::format("Probability of {} {}", key, what));
}

/// Refuses a weight that cannot be drawn with: std::invalid_argument "Probability of {key} is not a number" for
/// NaN, "... is negative" for a weight below 0 (-inf included), "... is infinite" for +inf. 0 passes. The check
/// of the distributions' `sample` and of the simulators' inputs, which draw or compute with these weights.
template <class Key>
void check(const Key& key, double weight) {
    if (std::isnan(weight)) refuse(key, "is not a number");
    if (weight < 0.0) refuse(key, "is negative");
    if (std::isinf(weight)) refuse(key, "is infinite");
}

}  // namespace Probability

/// The draw behind the distributions' `sample`: index i with probability weights[i] / sum(weights), for
/// `keys[i]`. Before any draw it refuses a weight that is not a probability (`Probability::check`), and weights
/// that are all 0 with std::runtime_error "Unable to sample from empty distribution": such weights used to pick
/// a state that cannot occur. Weights whose sum overflows are scaled down first (`WeightSum`). O(size);
/// `weights` may be rescaled in place.
template <class Key>
std::discrete_distribution<int> sampling_distribution(const std::vector<const Key*>& keys,
                                                      std::vector<double>& weights) {
    double plain_sum = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        Probability::check(*keys[i], weights[i]);
        plain_sum += weights[i];
    }
    const WeightSum::Scaled sum = WeightSum::mended(weights, [](double weight) { return weight; }, plain_sum);
    if (!(sum.sum > 0.0)) throw std::runtime_error("Unable to sample from empty distribution");
    if (sum.exponent != 0)
        for (double& weight : weights) weight = sum.scaled(weight);
    return std::discrete_distribution<int>(weights.begin(), weights.end());
}
