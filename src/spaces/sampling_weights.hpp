#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

/// The draw behind the distributions' `sample`: index i with probability weights[i] / sum(weights), for
/// `keys[i]` (any key with a fmt formatter: a Fock state, a state vector). Before any draw it refuses a
/// weight that is NaN, negative or infinite with std::invalid_argument "Probability of {key} is not a
/// number" / "... is negative" / "... is infinite", and weights that are all 0 with std::runtime_error
/// "Unable to sample from empty distribution": such weights used to pick a state that cannot occur.
/// Weights whose sum overflows are scaled down first. O(size); `weights` may be rescaled in place.
template <class Key>
std::discrete_distribution<int> sampling_distribution(const std::vector<const Key*>& keys,
                                                      std::vector<double>& weights) {
    double sum = 0.0, largest = 0.0;
    for (std::size_t i = 0; i < weights.size(); ++i) {
        const double weight = weights[i];
        if (std::isnan(weight)) throw std::invalid_argument(fmt::format("Probability of {} is not a number", *keys[i]));
        if (weight < 0.0) throw std::invalid_argument(fmt::format("Probability of {} is negative", *keys[i]));
        if (std::isinf(weight)) throw std::invalid_argument(fmt::format("Probability of {} is infinite", *keys[i]));
        sum += weight;
        largest = std::max(largest, weight);
    }
    if (!(sum > 0.0)) throw std::runtime_error("Unable to sample from empty distribution");
    if (std::isinf(sum))
        for (double& weight : weights) weight /= largest;
    return std::discrete_distribution<int>(weights.begin(), weights.end());
}
