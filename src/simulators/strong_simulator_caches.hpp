#pragma once

#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/disposal.hpp"
#include "runtime/interrupt.hpp"
#include "simulators/strong_simulator_outputs.hpp"
#include "spaces/fs_function.hpp"
#include "states/fock_state.hpp"

/// Result caches of the strong simulator's road without superpositions. Stage 1 stores, once per distinct
/// (selection count, component) key, the back-end's probability vector. Stage 2 recombines: the inputs that
/// share their largest group have their other groups merged first, weighted by the inputs' probabilities and
/// summed per merged state (`merge_into`), and that sum meets the shared group's outputs once
/// (`merge_partial_into`). A cache lives for one computation. Both caches give the same distribution; they trade memory against hashing. Their passes
/// over output states poll their `poll` (inert unless the simulator hands them its own).
namespace simulators::details {

/// Loads an output list from the back-end; a cache calls it only when it needs the list.
using OutputLoader = std::function<std::vector<FockState>()>;

/// An output list as the caches keep it; a large one that an interruption drops is freed in the background.
using StateList = Disposal::FreedAsideOnInterruption<std::vector<FockState>>;

/// Keeps every output list and every probability vector as the back-end returned them: no hashing of
/// output states, positional access in `merge`, memory of the full vectors until the end.
class VectorCache {
public:
    /// The output record of a part: the output list its probability vector is aligned with.
    using OutputRecord = StateList;
    using Part =
        std::pair<std::reference_wrapper<const OutputRecord>, std::reference_wrapper<const std::vector<double>>>;

    /// `threshold` is the pruning threshold of `merge` (the simulator passes 0.1 x its own threshold).
    explicit VectorCache(double threshold) : threshold(threshold) {}

    /// The output list of (selection count `n`, photon count `k`), loaded once: the loader runs only while
    /// the stored list is empty.
    const OutputRecord& set_output_states(int n, int k, const OutputLoader& loader);
    /// Stores the component's probability vector under `n`, replacing an earlier one (weight unused).
    void add_result(int n, const FockState& component, double weight, std::vector<double> probabilities);
    /// Stage-2 lookups; an absent record is created empty.
    const OutputRecord& output_record(int n, int k) { return output_states[n][k]; }
    const std::vector<double>& result_record(int n, const FockState& component) { return results[n][component]; }

    /// The merged outputs of one input of probability `weight`: every combination of one output per part
    /// whose running product stays at or above threshold / weight, at the mode-wise sum of the outputs,
    /// equal states summed; not normalised. Empty for weight 0, no part, or an empty vector.
    /// std::runtime_error when a vector and its output list differ in length. Three or more parts are merged
    /// level by level with equal partial states combined (`merge_levels_into`): O(distinct partial states x
    /// part length) per level instead of O(product of the part lengths).
    FockSpaceFunction merge(const std::vector<Part>& parts, double weight) const;
    /// `merge` accumulated straight into `result`, every product multiplied by `scale`; returns the sum of
    /// what was added. Saves building the input's own function on the simulator's road.
    double merge_into(const std::vector<Part>& parts, double weight, double scale, FockSpaceFunction& result) const;
    /// Merges `partial` (merged outputs already weighted by their inputs' probabilities, equal states summed)
    /// with one more part into `outputs`, keeping the products at or above `threshold`; returns the sum of
    /// what was added. Inputs that share a part are merged with it once this way. O(|partial| x part length).
    double merge_partial_into(const FockSpaceFunction& partial, const Part& last, MergedOutputs& outputs) const;

    double threshold;
    std::map<int, std::map<int, StateList>> output_states;
    std::map<int, std::unordered_map<FockState, std::vector<double>>> results;
    InterruptSignalHandler::Poll poll;
};

/// Keeps only the probabilities that can still matter (at or above threshold / the key's weight), by
/// position in an index map of output states shared by every component of one (selection count, photon
/// count), and only the output list currently in use: bounded memory on large, sparse output spaces.
class MapCache {
public:
    using IndexMap = Disposal::FreedAsideOnInterruption<std::unordered_map<FockState, unsigned long>>;
    /// The output record of a part: the index map its value vector is read through, and the same states
    /// listed by position, so that `merge` walks contiguous memory instead of hash-map nodes.
    struct OutputRecord {
        IndexMap index;
        StateList states;
        std::size_t size() const noexcept { return states.size(); }
    };
    using Part =
        std::pair<std::reference_wrapper<const OutputRecord>, std::reference_wrapper<const std::vector<double>>>;

    explicit MapCache(double threshold) : threshold(threshold) {}

    /// The output list of (`n`, `k`): the current one when it matches and is not empty, else a new one
    /// from the loader, which becomes current.
    const std::vector<FockState>& set_output_states(int n, int k, const OutputLoader& loader);
    /// Stores the probabilities of `component` at or above threshold / `weight` by position in the index
    /// map of (`n`, its photon count), assigning positions to new states; the vector is aligned with the
    /// current output list. Nothing is stored for weight 0. std::runtime_error when the vector's length
    /// differs from the current list's.
    void add_result(int n, const FockState& component, double weight, const std::vector<double>& probabilities);
    /// Drops the current output list; the next `set_output_states` loads again.
    void clear_internal_cache();
    /// Stage-2 lookups; an absent record is created empty.
    const OutputRecord& output_record(int n, int k) { return indices[n][k]; }
    const std::vector<double>& result_record(int n, const FockState& component) { return values[n][component]; }

    /// As `VectorCache::merge`, walking each part's states by position up to the length of its vector.
    FockSpaceFunction merge(const std::vector<Part>& parts, double weight) const;
    /// As `VectorCache::merge_into`.
    double merge_into(const std::vector<Part>& parts, double weight, double scale, FockSpaceFunction& result) const;
    /// As `VectorCache::merge_partial_into`.
    double merge_partial_into(const FockSpaceFunction& partial, const Part& last, MergedOutputs& outputs) const;

    std::map<int, std::map<int, OutputRecord>> indices;
    std::map<int, std::unordered_map<FockState, std::vector<double>>> values;
    double threshold;
    StateList current_states;
    int current_n = 0;
    int current_k = 0;
    InterruptSignalHandler::Poll poll;
};

}  // namespace simulators::details
