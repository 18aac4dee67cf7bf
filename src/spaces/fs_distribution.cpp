/*
 * Builds, trims, converts, multiplies and samples normalised weight maps keyed by Fock state. The
 * checking constructor validates the whole map before it erases or divides anything, and `trim`
 * and `trim_relative` reach the same erase step after an emptiness test of their own. Construction
 * from a state array filters while pairing and does its own division. The two simplifications sum
 * an existing distribution into a new map and pass it to the checking constructor, which drops
 * zeros and renormalises.
 */
#include "spaces/fs_distribution.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>

#include "runtime/rng.hpp"
#include "spaces/footprint.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_products.hpp"
#include "spaces/sampling_weights.hpp"
#include "spaces/tensor_power.hpp"

namespace {

[[noreturn]] void throw_empty_distribution() { throw std::runtime_error("Unable to normalize an empty distribution"); }

/// Refuses a probability that no normalisation can hold, NaN or +inf ("Probability of {} is not a number" / "...
/// is infinite", std::invalid_argument). Every other weight is either kept and divided by a finite sum, or
/// dropped with those at or below the threshold (-inf among them).
void check_normalizable(const FockState& state, double probability) {
    if (std::isnan(probability) || probability == HUGE_VAL) Probability::check(state, probability);
}

/// Whether some weight lies above `threshold`; polls `poll` as it looks.
bool any_above(const FsWeightMap& map, double threshold, InterruptSignalHandler::Poll poll = {}) {
    std::size_t visited = 0;
    return std::any_of(map.begin(), map.end(), [threshold, poll, &visited](const auto& entry) {
        poll.every(visited++);
        return entry.second > threshold;
    });
}

}  // namespace

FockSpaceDistribution::FockSpaceDistribution(FockState state) { map_.emplace(std::move(state), 1.0); }

FockSpaceDistribution::FockSpaceDistribution(Map map, bool skip_check, double threshold) : map_(std::move(map)) {
    if (skip_check) return;
    _validate(map_, threshold);
    _erase_and_renormalize(threshold);
}

FockSpaceDistribution::FockSpaceDistribution(Validated, Map&& map, double threshold, InterruptSignalHandler::Poll poll)
    : map_(std::move(map)) {
    // `Validated` is a private tag, so only this class and its friend can come this way. The
    // caller must have run `_validate` with the same threshold, or the erase could leave nothing
    // to divide.
    _erase_and_renormalize(threshold, poll);
}

void FockSpaceDistribution::_validate(const Map& map, double threshold, InterruptSignalHandler::Poll poll) {
    // Modes are compared over the whole map first, so entries that the threshold would drop still
    // count.
    FsWeights::check_consistent_modes(map, poll);
    std::size_t visited = 0;
    for (const auto& [state, probability] : map) {
        poll.every(visited++);
        check_normalizable(state, probability);
    }
    if (!any_above(map, threshold, poll)) throw_empty_distribution();
}

void FockSpaceDistribution::_erase_and_renormalize(double threshold, InterruptSignalHandler::Poll poll) {
    double sum = 0.0;
    std::size_t visited = 0;
    for (auto it = map_.begin(); it != map_.end();) {
        poll.every(visited++);
        // Erasing yields the next iterator, so only kept entries advance the loop. With threshold
        // 0.1, the weights 0.1, 0.3 and 0.6 leave a sum of 0.9, hence 1/3 and 2/3.
        if (it->second <= threshold) {
            it = map_.erase(it);
        } else {
            sum += it->second;
            ++it;
        }
    }
    // The plain sum can overflow for finite weights: 1e308 + 1e308 is infinite. `weight_sum` gets
    // the map as well, and the scaled sum it returns still makes each of them 0.5.
    FsWeights::divide(map_, FsWeights::weight_sum(map_, sum, poll), poll);
}

FockSpaceDistribution::FockSpaceDistribution(const FsArray& fsa, const std::vector<double>& probs, double threshold)
    : map_(FsWeights::pair_with_array(fsa, probs, [threshold](const FockState& state, double probability) {
          // Must precede the comparison: NaN > threshold is false, so a NaN would be dropped
          // without an error.
          check_normalizable(state, probability);
          return probability > threshold;
      })) {
    const WeightSum::Scaled sum = WeightSum::sum(map_, [](const auto& entry) { return entry.second; });
    if (sum.sum == 0.0) throw std::runtime_error("Unable to normalize an object with only null components");
    FsWeights::divide(map_, sum);
}

const FockSpaceDistribution& FockSpaceDistribution::check_m(const FockState& state) const {
    FsWeights::check_state_modes(map_, state);
    return *this;
}

FockSpaceDistribution& FockSpaceDistribution::check_m(const FockState& state) {
    FsWeights::check_state_modes(map_, state);
    return *this;
}

void FockSpaceDistribution::trim(double threshold) {
    // Tested ahead of the erase, which cannot be undone once it has begun.
    if (!any_above(map_, threshold)) throw_empty_distribution();
    _erase_and_renormalize(threshold);
}

void FockSpaceDistribution::trim_relative(double relative_threshold) {
    // Starting at 0 gives a map without positive weights a cut of 0 for any finite factor, which
    // ends in the error below.
    double largest = 0.0;
    for (const auto& entry : map_) largest = std::max(largest, entry.second);
    const double cut = relative_threshold * largest;
    if (cut >= largest) throw_empty_distribution();
    _erase_and_renormalize(cut);
}

FockSpaceFunction FockSpaceDistribution::toFockSpaceFunction() const& { return FockSpaceFunction(map_, false); }

FockSpaceFunction FockSpaceDistribution::toFockSpaceFunction() && {
    Map entries = std::move(map_);
    map_.clear();  // a moved-from map is valid but unspecified: make it empty
    return FockSpaceFunction(std::move(entries), false);
}

FockSpaceDistribution FockSpaceDistribution::pow(std::size_t k) const {
    // With one entry taking part there is one branch: built at once, not through a walk k levels deep.
    if (TensorPower::check_weight_map_power(map_, k) <= 1 && k >= 2)
        return {TensorPower::one_branch_power(map_, k), false, 0.0};
    // The k references all name this object, so no factor is copied; k = 0 gives an empty list.
    std::vector<std::reference_wrapper<const FockSpaceDistribution>> factors(k, std::cref(*this));
    return tensor_product(factors, 0.0);
}

std::vector<FockState> FockSpaceDistribution::sample(std::size_t count, bool keep_vacuum) const {
    // Filled in step with `probabilities`, so one drawn index serves both. The pointers aim at
    // keys of `map_`, which must not change until the draws are done.
    std::vector<const FockState*> candidates;
    std::vector<double> probabilities;
    candidates.reserve(map_.size());
    probabilities.reserve(map_.size());
    for (const auto& [state, probability] : map_) {
        if (!keep_vacuum && state.n() == 0) continue;
        candidates.push_back(&state);
        probabilities.push_back(probability);
    }
    // Decided before `count` is used, so even zero draws fail when no state takes part.
    if (candidates.empty()) throw std::runtime_error("Unable to sample from empty distribution");

    std::discrete_distribution<int> choose = sampling_distribution(candidates, probabilities);
    double largest = 0;  // every draw may copy the largest state
    for (const FockState* state : candidates) largest = std::max(largest, Footprint::key_heap_bytes(*state));
    // Comes before `reserve`, so the limit applies ahead of the allocation.
    Footprint::require_samples(count, sizeof(FockState) + largest, "a distribution", "states");
    std::vector<FockState> samples;
    samples.reserve(count);
    for (std::size_t i = 0; i < count; ++i) samples.push_back(*candidates[choose(RNG::rng)]);
    return samples;
}

FockSpaceDistribution photon_threshold_simplification(const FockSpaceDistribution& fsd, int photon_threshold) {
    FsWeightMap capped;
    // A new state starts at 0.0, so coinciding states add up.
    for (const auto& [state, probability] : fsd) capped[state.threshold_detection(photon_threshold)] += probability;
    return FockSpaceDistribution(std::move(capped), false, 0.0);
}

FockSpaceDistribution group_modes_simplification(const FockSpaceDistribution& fsd, int group_size) {
    if (group_size <= 0) throw std::invalid_argument("group_size must be positive");
    const int m = fsd.get_m().value();
    // Rounded up so that a partial last group gets a mode of its own: m = 4 with group size 3
    // gives 2.
    const auto groups = static_cast<std::size_t>(std::ceil(static_cast<double>(m) / group_size));

    FsWeightMap grouped;
    std::vector<int> counts(groups);
    for (const auto& [state, probability] : fsd) {
        // The buffer is shared by all states, so the previous state's counts must be cleared.
        std::fill(counts.begin(), counts.end(), 0);
        // The code holds one mode index per photon, so each pass moves one photon into its group:
        // with size 2, modes 2 and 3 both count into group 1.
        for (const unsigned char mode : state.code()) counts[mode / group_size] += 1;
        grouped[FockState(counts)] += probability;
    }
    return FockSpaceDistribution(std::move(grouped), false, 0.0);
}
