#pragma once

// The scale oracle of the normalisation tests (test code only): weights an exact power of two apart normalise
// to bit-identical results, whatever the scale, so weights whose plain sum overflows, or that are subnormal,
// must normalise exactly as their copies at an ordinary scale do.

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace weight_scale_test {

/// One set of weights at two scales: `scaled` at the scale under test, `reference` the same weights multiplied by
/// an exact power of two into the ordinary range.
struct ScaledPair {
    std::string name;
    std::vector<double> scaled;
    std::vector<double> reference;
    bool tiny = false;  // `scaled` is subnormal: a normalisation that leaves tiny sums alone cannot be compared
};

/// `weights`, each multiplied by 2^exponent (exact while the results stay finite and, in the subnormal range,
/// multiples of the smallest subnormal).
inline std::vector<double> times_power_of_two(const std::vector<double>& weights, int exponent) {
    std::vector<double> result;
    result.reserve(weights.size());
    for (const double weight : weights) result.push_back(std::scalbn(weight, exponent));
    return result;
}

/// Sets of `count` (2 or more) weights: random ones in [1, 2) at 2^1023 (each finite, any two overflow their
/// sum) against 2^23; 1e308 each against 1e308 / 2^1000; two huge beside ordinary ones; random integers below 2^20
/// times the smallest subnormal against the same times 2^-1000; and the smallest subnormal alone.
inline std::vector<ScaledPair> scaled_pairs(std::size_t count) {
    std::vector<ScaledPair> pairs;
    std::mt19937 generator(2024);
    for (int round = 0; round < 3; ++round) {
        std::uniform_real_distribution<double> uniform(1.0, 2.0);
        std::vector<double> base(count);
        for (double& weight : base) weight = uniform(generator);
        pairs.push_back({"[1, 2) x 2^1023, round " + std::to_string(round), times_power_of_two(base, 1023),
                         times_power_of_two(base, 23)});
    }
    const std::vector<double> huge(count, 1e308);
    pairs.push_back({"1e308 each", huge, times_power_of_two(huge, -1000)});
    std::vector<double> mixed(count, 3.0);
    mixed[0] = mixed[count - 1] = 1.5e308;
    if (count > 2) mixed[1] = 0.5;
    pairs.push_back({"two huge beside small integers", mixed, times_power_of_two(mixed, -1000)});
    for (int round = 0; round < 2; ++round) {
        std::uniform_int_distribution<int> integer(1, (1 << 20) - 1);
        std::vector<double> base(count);
        for (double& weight : base) weight = integer(generator);
        pairs.push_back({"integers x 2^-1074, round " + std::to_string(round), times_power_of_two(base, -1074),
                         times_power_of_two(base, -1000), true});
    }
    const std::vector<double> ones(count, 1.0);
    pairs.push_back({"smallest subnormal each", times_power_of_two(ones, -1074), times_power_of_two(ones, -1000),
                     true});
    return pairs;
}

}  // namespace weight_scale_test
