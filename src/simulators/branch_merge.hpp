#pragma once

#include <cstddef>

#include "spaces/fs_function.hpp"
#include "spaces/fs_weight_map.hpp"
#include "states/fock_state.hpp"

namespace simulators::details {

/// The pruned depth-first product of several lists of (state, probability) outputs, one output taken from
/// each list and merged mode by mode: the cache merge of the strong simulator and the detector outcome
/// product. `for_each_value(list, visit)` calls `visit(state, probability)` for every output of a list; a
/// branch continues while its running product stays at or above `cut`, and at the last list its product
/// times `scale` is added to the merged state of `result` (equal states add up). O(surviving branches x
/// list length); no allocation per branch for states of up to 8 photons.
template <typename ForEachValue>
class BranchMerge {
public:
    BranchMerge(std::size_t list_count, double cut, double scale, const ForEachValue& for_each_value,
                FockSpaceFunction& result)
        : list_count_(list_count), cut_(cut), scale_(scale), for_each_value_(for_each_value), result_(result) {}

    /// Runs the product; returns the sum of what was added to the result.
    double run() {
        if (list_count_ == 0) return 0.0;
        for_each_value_(0, [this](const FockState& state, double probability) {
            if (probability >= cut_) _extend(1, state, probability);
        });
        return added_;
    }

private:
    void _extend(std::size_t depth, const FockState& state, double product) {
        if (depth == list_count_) {
            const double weight = product * scale_;
            result_[state] += weight;
            added_ += weight;
            return;
        }
        for_each_value_(depth, [&](const FockState& list_state, double probability) {
            const double next = product * probability;
            if (next >= cut_) _extend(depth + 1, state.merge(list_state), next);
        });
    }

    std::size_t list_count_;
    double cut_;
    double scale_;
    const ForEachValue& for_each_value_;
    FockSpaceFunction& result_;
    double added_ = 0.0;
};

/// Runs `BranchMerge` over `list_count` lists into `result`; returns the sum of what was added.
template <typename ForEachValue>
double merge_branches_into(std::size_t list_count, double cut, double scale, const ForEachValue& for_each_value,
                           FockSpaceFunction& result) {
    return BranchMerge<ForEachValue>(list_count, cut, scale, for_each_value, result).run();
}

/// The same product, level by level: the partial states after each list but the last are kept in a hash map
/// where equal states add up, so that many small lists (one per distinguishable photon) cost the number of
/// distinct partial states instead of the product of the list lengths. A partial state continues while its
/// summed weight times the next probability stays at or above `cut`; since a sum is never below the
/// branches it gathers, nothing that `BranchMerge` keeps is dropped. Falls back to `BranchMerge` for up to
/// two lists, where no partial states can meet. Returns the sum of what was added to `result`.
template <typename ForEachValue>
double merge_levels_into(std::size_t list_count, double cut, double scale, const ForEachValue& for_each_value,
                         FockSpaceFunction& result) {
    if (list_count <= 2) return merge_branches_into(list_count, cut, scale, for_each_value, result);
    FsWeightMap level;
    for_each_value(0, [&](const FockState& state, double probability) {
        if (probability >= cut) level[state] += probability;
    });
    // The entries are named by references, not structured bindings: clang before 16 cannot capture those.
    for (std::size_t depth = 1; depth + 1 < list_count; ++depth) {
        FsWeightMap next;
        next.reserve(level.size());
        for (const auto& entry : level) {
            const FockState& state = entry.first;
            const double weight = entry.second;
            for_each_value(depth, [&](const FockState& list_state, double probability) {
                const double product = weight * probability;
                if (product >= cut) next[state.merge(list_state)] += product;
            });
        }
        level = std::move(next);
    }
    double added = 0.0;
    for (const auto& entry : level) {
        const FockState& state = entry.first;
        const double weight = entry.second;
        for_each_value(list_count - 1, [&](const FockState& list_state, double probability) {
            const double product = weight * probability;
            if (product < cut) return;
            const double value = product * scale;
            result[state.merge(list_state)] += value;
            added += value;
        });
    }
    return added;
}

/// The function that `BranchMerge` builds over `list_count` lists.
template <typename ForEachValue>
FockSpaceFunction merge_branches(std::size_t list_count, double cut, const ForEachValue& for_each_value) {
    FockSpaceFunction result;
    merge_branches_into(list_count, cut, 1.0, for_each_value, result);
    return result;
}

}  // namespace simulators::details
