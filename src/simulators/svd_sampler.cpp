/*
 * Reduces a distribution of input states once, in the constructor, and then draws inputs from the
 * result. The constructor filters by photon count and by weight, rescales the shot budget it was
 * handed, and stores each kept entry's groups beside a running sum of probabilities. Drawing only
 * reads those two arrays, so its cost no longer depends on splitting states.
 */
#include "simulators/svd_sampler.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <stdexcept>
#include <variant>

#include "runtime/logging.hpp"
#include "runtime/rng.hpp"
#include "simulators/photon_minimum.hpp"

namespace simulators {

int photon_count(const StateVector& vector) {
    const auto counts = vector.n();
    return counts.empty() ? 0 : *counts.begin();
}

std::vector<FockState> separate_groups(const AnyFockState& state) {
    if (const auto* plain = std::get_if<FockState>(&state)) return {*plain};
    if (const auto* noisy = std::get_if<NoisyFockState>(&state)) return noisy->separate_state();
    throw std::invalid_argument("AnnotatedFockStates can't be simulated");
}

int rescaled_shots(int max_shots, double kept_share, double vacuum_probability) {
    const double x = static_cast<double>(max_shots) * kept_share / (1.0 - vacuum_probability);
    if (!(x > 0.0)) return 0;  // NaN (0 / 0: every input is the vacuum) included
    // Clamped before the cast, since converting a double beyond the int range is undefined
    // behaviour.
    if (x >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(x);
}

SVDSampler::SVDSampler(const StateVectorDistribution& svd, int min, int herald_total, int count,
                       std::optional<int>& max_shots) {
    const int min_photons = photon_minimum(min, herald_total);
    // Set before the filtering because the vacuum lookup below builds its key from this mode
    // count.
    input_mode_count_ = svd.empty() ? -1 : svd.begin()->first.modeCount();
    // The vacuum is left out of the maximum so that it can't raise the threshold: with vacuum
    // 0.99, one photon state 0.01 and `count` 10, the threshold is 0.001 and the photon state
    // stays.
    double p_max = 0.0;
    for (const auto& [vector, probability] : svd)
        if (photon_count(vector) > 0) p_max = std::max(p_max, probability);
    const double threshold = p_max / static_cast<double>(count);

    for (const auto& [vector, probability] : svd) {
        // Photon count is tested first, so an entry failing both tests still lowers
        // `physical_perf`.
        if (photon_count(vector) < min_photons)
            physical_perf -= probability;
        else if (probability >= threshold)
            distribution[vector] = probability;
    }

    if (min_photons > 1 && max_shots) {
        const auto vacuum = svd.find(AnyFockState(FockState(input_mode_count_)));
        const double vacuum_probability = vacuum == svd.end() ? 0.0 : vacuum->second;
        max_shots = rescaled_shots(*max_shots, physical_perf, vacuum_probability);
    }

    distribution.normalize();
    log_on_channel(Logging::Channel::General, spdlog::level::debug,
                   "Reduced input SVD from {} to {} elements using {} threshold", svd.size(), distribution.size(),
                   threshold);

    // Index i means the same entry in both arrays. They are filled only here, so later edits to
    // `distribution` would not reach the draws.
    groups_.reserve(distribution.size());
    cumulative_.reserve(distribution.size());
    double total = 0.0;
    for (const auto& [vector, probability] : distribution) {
        groups_.push_back(separate_groups(vector.begin_unnormalized()->first));
        total += probability;
        cumulative_.push_back(total);
        has_photons_ = has_photons_ || photon_count(vector) > 0;
    }
    if (!(total > 0.0)) {
        // Probabilities that are all 0 name no input to draw, as `StateVectorDistribution::sample` finds: the first
        // draw fails as for an input reduced to nothing.
        groups_.clear();
        cumulative_.clear();
        return;
    }
    for (double& sum : cumulative_) sum /= total;
}

void SVDSampler::sample_separated(InputChunk& chunk, std::size_t n) const {
    // Checked before the clear, so a failed draw leaves the chunk as it was.
    if (groups_.empty()) throw std::runtime_error("Unable to sample from empty distribution");
    chunk.clear();
    const auto last = cumulative_.end() - 1;  // the last running sum is never searched: it ends the range
    for (std::size_t i = 0; i < n; ++i) {
        const double u = std::generate_canonical<double, 53>(RNG::rng);
        // Finds the first running sum above u: with sums 0.25 and 1, u = 0.1 gives entry 0 and u =
        // 0.25 gives entry 1. When nothing is found the index is the last entry, never past it.
        chunk.append(groups_[static_cast<std::size_t>(std::upper_bound(cumulative_.begin(), last, u) -
                                                      cumulative_.begin())]);
    }
}

int SVDSampler::mode_count() const { return distribution.empty() ? -1 : distribution.begin()->first.modeCount(); }

}  // namespace simulators
