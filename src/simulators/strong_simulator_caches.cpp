#include "simulators/strong_simulator_caches.hpp"

#include <fmt/format.h>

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

FockSpaceFunction VectorCache::merge(const std::vector<Part>& parts, double weight) const {
    if (!worth_merging(parts, weight)) return {};
    for (const auto& [states, probabilities] : parts) check_aligned(probabilities.get().size(), states.get().size());
    const auto for_each_value = [&parts](std::size_t index, const auto& visit) {
        const auto& states = parts[index].first.get();
        const auto& probabilities = parts[index].second.get();
        for (std::size_t position = 0; position < probabilities.size(); ++position)
            visit(states[position], probabilities[position]);
    };
    return merge_branches(parts.size(), threshold / weight, for_each_value);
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
    IndexMap& index_map = indices[n][component.n()];
    std::vector<double> stored(index_map.size(), 0.0);
    stored.reserve(current_states.size());
    index_map.reserve(current_states.size());
    if (weight == 0) return;
    const double cut = threshold / weight;
    for (std::size_t position = 0; position < current_states.size(); ++position) {
        const double probability = probabilities[position];
        if (probability < cut) continue;
        const auto [entry, inserted] = index_map.try_emplace(current_states[position], stored.size());
        if (inserted)
            stored.push_back(probability);
        else
            stored[entry->second] = probability;
    }
    values[n][component] = std::move(stored);
}

void MapCache::clear_internal_cache() { std::vector<FockState>().swap(current_states); }

FockSpaceFunction MapCache::merge(const std::vector<Part>& parts, double weight) const {
    if (!worth_merging(parts, weight)) return {};
    const auto for_each_value = [&parts](std::size_t index, const auto& visit) {
        const auto& stored = parts[index].second.get();
        for (const auto& [state, position] : parts[index].first.get())
            if (position < stored.size()) visit(state, stored[position]);
    };
    return merge_branches(parts.size(), threshold / weight, for_each_value);
}

}  // namespace simulators::details
