#pragma once

#include <cstddef>

#include "spaces/fs_function.hpp"
#include "states/fock_state.hpp"

namespace simulators::details {

/// The pruned depth-first product of several lists of (state, probability) outputs, one output taken from
/// each list and merged mode by mode: the cache merge of the strong simulator and the detector outcome
/// product. `for_each_value(list, visit)` calls `visit(state, probability)` for every output of a list; a
/// branch continues while its running product stays at or above `cut`, and at the last list its product
/// is added to the merged state of `result` (equal states add up). O(surviving branches x list length).
template <typename ForEachValue>
class BranchMerge {
public:
    BranchMerge(std::size_t list_count, double cut, const ForEachValue& for_each_value, FockSpaceFunction& result)
        : list_count_(list_count), cut_(cut), for_each_value_(for_each_value), result_(result) {}

    void run() {
        if (list_count_ == 0) return;
        for_each_value_(0, [this](const FockState& state, double probability) {
            if (probability >= cut_) _extend(1, state, probability);
        });
    }

private:
    void _extend(std::size_t depth, const FockState& state, double product) {
        if (depth == list_count_) {
            result_[state] += product;
            return;
        }
        for_each_value_(depth, [&](const FockState& list_state, double probability) {
            const double next = product * probability;
            if (next >= cut_) _extend(depth + 1, state.merge(list_state), next);
        });
    }

    std::size_t list_count_;
    double cut_;
    const ForEachValue& for_each_value_;
    FockSpaceFunction& result_;
};

/// The function that `BranchMerge` builds over `list_count` lists.
template <typename ForEachValue>
FockSpaceFunction merge_branches(std::size_t list_count, double cut, const ForEachValue& for_each_value) {
    FockSpaceFunction result;
    BranchMerge<ForEachValue>(list_count, cut, for_each_value, result).run();
    return result;
}

}  // namespace simulators::details
