#pragma once

#include <string>
#include <vector>

#include "runtime/memory_budget.hpp"
#include "spaces/state_vector_distribution.hpp"
#include "states/fock_state.hpp"

class Source;

/// The memory that `Source::generate_distribution` takes at its peak, counted before each stage is built, and
/// the check that it can be held. The distribution is built in two stages: per mode, the emitters' outcomes
/// combined depth first with pruning (branches, then the mode's states), then the modes combined by the pruned
/// tensor product. Both counts are exact, not bounds: the per-mode branches are counted by the same walk over
/// compact keys (the fresh tags each emitter shows, the common-tag photons, the probability), and the product's
/// states by the same pruned walk over the built modes' sorted probabilities, without building them. A count
/// stops as soon as what it has found cannot fit. A stage that cannot fit is refused with `Memory::TooLarge`:
/// "Source distribution of <input> holds up to <states> states, about <bytes> bytes, more than the <room> bytes
/// of memory can hold", where <states> is the count, or, when the count stopped early, the product of the
/// per-mode state counts that the emitters' outcomes allow (at most 1 / prob_threshold for a positive
/// threshold), and <bytes> the peak that does not fit; a per-mode walk that stopped early knows only that the
/// peak passes its figure, and says "more than <bytes> bytes" instead of "about <bytes> bytes".
class DistributionFootprint {
public:
    /// Counts the per-mode stage of the distribution of `expected_input` (a source that is not perfect, a
    /// threshold that is a number) and refuses it when it cannot be held; with a threshold of 0 or less, which
    /// prunes nothing, the product's states are known too and its check is made here as well.
    DistributionFootprint(const Source& source, const FockState& expected_input, double prob_threshold);

    /// Refuses the tensor product of the built per-mode distributions `modes` (one per mode of the input, in
    /// mode order) when its states cannot be held beside them. O(states counted), without building them.
    void check_product(const std::vector<StateVectorDistribution>& modes) const;

    /// The states of the distribution of one mode fed by `emitters` emitters of `source`, as the per-mode walk
    /// keeps them with `prob_threshold`, counted without building them.
    static double mode_states(const Source& source, int emitters, double prob_threshold);
    /// The states of the pruned tensor product of `modes` with `prob_threshold`, counted without building them.
    static double product_states(const std::vector<StateVectorDistribution>& modes, double prob_threshold);

private:
    /// The peak of the product of `states` states beside the built modes, of which the product's map reserves
    /// `reservation` buckets first.
    double _product_bytes(double states, double reservation) const;
    /// The text of the refusal; `figure` says whether `bytes` estimates the peak or only bounds it from below.
    std::string _message(double states, double bytes, double room,
                         Memory::Figure figure = Memory::Figure::Estimate) const;

    const FockState& expected_input_;
    double prob_threshold_;
    bool tagged_;
    std::vector<double> mode_states_;  // per mode of the input, the states of its distribution
    double most_states_ = 0;           // the per-mode bound of the states, multiplied over the modes
    bool small_ = false;               // whether the whole build stays below the bytes worth checking
};
