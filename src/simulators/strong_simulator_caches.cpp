#include "simulators/strong_simulator_caches.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "simulators/branch_merge.hpp"

namespace simulators::details {

namespace {

void check_aligned(std::size_t probabilities, std::size_t states) {
    if (probabilities != states)
        throw std::runtime_error(
            fmt::format("Back-end results are not aligned with their output states ({} probabilities for {} states)",
                        probabilities, states));
}

/// Steps 1 to 3 of `merge`, shared: true when there is something to merge.
template <typename Part>
bool worth_merging(const std::vector<Part>& parts, double weight) {
    if (weight == 0 || parts.empty()) return false;
    for (const auto& part : parts)
        if (part.second.get().empty()) return false;
    return true;
}

}  // namespace

const VectorCache::OutputRecord& VectorCache::set_output_states(int n, int k, const OutputLoader& loader) {
    auto& states = output_states[n][k];
    if (states.empty()) states = loader();
    return states;
}

void VectorCache::add_result(int n, const FockState& component, double /*weight*/, std::vector<double> probabilities) {
    results[n][component] = std::move(probabilities);
}

double VectorCache::merge_into(const std::vector<Part>& parts, double weight, double scale,
                               FockSpaceFunction& result) const {
    if (!worth_merging(parts, weight)) return 0.0;
    for (const auto& [states, probabilities] : parts) check_aligned(probabilities.get().size(), states.get().size());
    const auto for_each_value = [&parts, poll = poll](std::size_t index, const auto& visit) {
        const auto& states = parts[index].first.get();
        const auto& probabilities = parts[index].second.get();
        poll.for_each_index(probabilities.size(),
                            [&](std::size_t position) { visit(states[position], probabilities[position]); });
    };
    return merge_levels_into(parts.size(), threshold / weight, scale, for_each_value, result);
}

FockSpaceFunction VectorCache::merge(const std::vector<Part>& parts, double weight) const {
    FockSpaceFunction result;
    merge_into(parts, weight, 1.0, result);
    return result;
}

const std::vector<FockState>& MapCache::set_output_states(int n, int k, const OutputLoader& loader) {
    if (n == current_n && k == current_k && !current_states.empty()) return current_states;
    current_n = n;
    current_k = k;
    current_states = loader();
    return current_states;
}

void MapCache::add_result(int n, const FockState& component, double weight, const std::vector<double>& probabilities) {
    check_aligned(probabilities.size(), current_states.size());
    OutputRecord& record = indices[n][component.n()];
    std::vector<double> stored(record.index.size(), 0.0);
    stored.reserve(current_states.size());
    record.index.reserve(current_states.size());
    if (weight == 0) return;
    const double cut = threshold / weight;
    poll.for_each_index(current_states.size(), [&](std::size_t position) {
        const double probability = probabilities[position];
        if (probability < cut) return;
        const auto [entry, inserted] = record.index.try_emplace(current_states[position], stored.size());
        if (inserted) {
            stored.push_back(probability);
            record.states.push_back(current_states[position]);
        } else {
            stored[entry->second] = probability;
        }
    });
    values[n][component] = std::move(stored);
}

void MapCache::clear_internal_cache() { std::vector<FockState>().swap(current_states); }

double MapCache::merge_into(const std::vector<Part>& parts, double weight, double scale,
                            FockSpaceFunction& result) const {
    if (!worth_merging(parts, weight)) return 0.0;
    const auto for_each_value = [&parts, poll = poll](std::size_t index, const auto& visit) {
        const auto& states = parts[index].first.get().states;
        const auto& stored = parts[index].second.get();
        poll.for_each_index(std::min(states.size(), stored.size()),
                            [&](std::size_t position) { visit(states[position], stored[position]); });
    };
    return merge_levels_into(parts.size(), threshold / weight, scale, for_each_value, result);
}

FockSpaceFunction MapCache::merge(const std::vector<Part>& parts, double weight) const {
    FockSpaceFunction result;
    merge_into(parts, weight, 1.0, result);
    return result;
}

}  // namespace simulators::details
