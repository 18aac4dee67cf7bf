/*
 * Stores back-end probability vectors per selection count and component, then recombines them into
 * output distributions by multiplying one output per part and adding up equal merged states. An
 * output list must be set before a result is added or merged against it; the lookups then pair a
 * state record with a vector to form a part. Both caches share the templates below, and overloads
 * on the part type settle how a vector is read: the full one by matching positions, the sparse one
 * up to its own length.
 */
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
    // Weight 0 has to leave here because the callers' cut divides by the weight. An empty vector
    // stands for a component with nothing stored, and a product with an empty factor has no
    // outputs, so one such part empties the whole merge.
    if (weight == 0 || parts.empty()) return false;
    for (const auto& part : parts)
        if (part.second.get().empty()) return false;
    return true;
}

/// A full vector must match its output list in length; a sparse one is read up to its own length.
void check_part(const VectorCache::Part& part) { check_aligned(part.second.get().size(), part.first.get().size()); }
// No length check is possible here: components added later append states to the shared record, so
// an earlier vector may rightly be shorter than the list.
void check_part(const MapCache::Part&) noexcept {}

/// Visits the (state, probability) outputs of a part: every position of a full vector with its output list.
template <typename Visit>
void for_each_output(const VectorCache::Part& part, const InterruptSignalHandler::Poll& poll, const Visit& visit) {
    const auto& states = part.first.get();
    const auto& probabilities = part.second.get();
    poll.for_each_index(probabilities.size(),
                        [&](std::size_t position) { visit(states[position], probabilities[position]); });
}

/// The same for a sparse vector, by position up to its length (later components may have added states).
template <typename Visit>
void for_each_output(const MapCache::Part& part, const InterruptSignalHandler::Poll& poll, const Visit& visit) {
    const auto& states = part.first.get().states;
    const auto& stored = part.second.get();
    // Positions past the end of the vector belong to states added after it was stored and count as
    // probability zero.
    poll.for_each_index(std::min(states.size(), stored.size()),
                        [&](std::size_t position) { visit(states[position], stored[position]); });
}

/// `merge_into` of either cache over its parts.
template <typename Part>
double merge_parts_into(const std::vector<Part>& parts, double threshold, double weight, double scale,
                        const InterruptSignalHandler::Poll& poll, FockSpaceFunction& result) {
    if (!worth_merging(parts, weight)) return 0.0;
    // Checking the parts before merging means that a mismatch throws while `result` is still
    // untouched.
    for (const auto& part : parts) check_part(part);
    const auto for_each_value = [&parts, &poll](std::size_t index, const auto& visit) {
        for_each_output(parts[index], poll, visit);
    };
    // The products leave out the input's weight, so the cut is divided by it instead: with
    // threshold 0.1 and weight 0.5, a product must reach 0.2 to count.
    return merge_levels_into(parts.size(), threshold / weight, scale, for_each_value, result);
}

/// `merge_partial_into` of either cache.
template <typename Part>
double add_partial_products(const FockSpaceFunction& partial, const Part& last, double threshold,
                          const InterruptSignalHandler::Poll& poll, MergedOutputs& outputs) {
    if (partial.size() == 0 || last.second.get().empty()) return 0.0;
    check_part(last);
    const auto for_each_last = [&last, &poll](const auto& visit) { for_each_output(last, poll, visit); };
    // The threshold goes in undivided because `partial` already carries its inputs' probabilities.
    return outputs.add_products(partial, threshold, for_each_last, poll);
}

}  // namespace

const VectorCache::OutputRecord& VectorCache::set_output_states(int n, int k, const OutputLoader& loader) {
    // References into these maps stay valid when other keys are inserted, which lets a part hold
    // on to a list while further lists are loaded.
    auto& states = output_states[n][k];
    if (states.empty()) states = loader();
    return states;
}

void VectorCache::add_result(int n, const FockState& component, double /*weight*/, std::vector<double> probabilities) {
    results[n][component] = std::move(probabilities);
}

double VectorCache::merge_into(const std::vector<Part>& parts, double weight, double scale,
                               FockSpaceFunction& result) const {
    return merge_parts_into(parts, threshold, weight, scale, poll, result);
}

double VectorCache::merge_partial_into(const FockSpaceFunction& partial, const Part& last,
                                       MergedOutputs& outputs) const {
    return add_partial_products(partial, last, threshold, poll, outputs);
}

FockSpaceFunction VectorCache::merge(const std::vector<Part>& parts, double weight) const {
    FockSpaceFunction result;
    merge_into(parts, weight, 1.0, result);
    return result;
}

const std::vector<FockState>& MapCache::set_output_states(int n, int k, const OutputLoader& loader) {
    // Only one list is held, so returning to an earlier pair loads again. The emptiness test also
    // covers a first request for (0, 0), which equals the initial key values.
    if (n == current_n && k == current_k && !current_states.empty()) return current_states;
    current_n = n;
    current_k = k;
    current_states = loader();
    return current_states;
}

void MapCache::add_result(int n, const FockState& component, double weight, const std::vector<double>& probabilities) {
    check_aligned(probabilities.size(), current_states.size());
    OutputRecord& record = indices[n][component.n()];
    // Starts with a zero for every state already indexed, so that a new state's position,
    // `stored.size()`, is also its place in `record.states`. The index, the state list and this
    // vector must grow together in the loop, or positions would point at the wrong states.
    std::vector<double> stored(record.index.size(), 0.0);
    stored.reserve(current_states.size());
    record.index.reserve(current_states.size());
    if (weight == 0) return;
    // The weight-0 return above must stay ahead of this division. A probability equal to the cut
    // is kept: threshold 0.001 and weight 0.25 give 0.004, and only smaller values are dropped.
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

// Swapping with a temporary releases the list's memory, whereas `clear()` would keep its capacity.
void MapCache::clear_internal_cache() { std::vector<FockState>().swap(current_states); }

double MapCache::merge_into(const std::vector<Part>& parts, double weight, double scale,
                            FockSpaceFunction& result) const {
    return merge_parts_into(parts, threshold, weight, scale, poll, result);
}

double MapCache::merge_partial_into(const FockSpaceFunction& partial, const Part& last, MergedOutputs& outputs) const {
    return add_partial_products(partial, last, threshold, poll, outputs);
}

FockSpaceFunction MapCache::merge(const std::vector<Part>& parts, double weight) const {
    FockSpaceFunction result;
    merge_into(parts, weight, 1.0, result);
    return result;
}

}  // namespace simulators::details
