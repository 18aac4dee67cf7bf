#pragma once

// The input of a noisy sampling run reduced to the entries worth drawing, and the draw of inputs split
// into their groups of mutually indistinguishable photons.

#include <cstddef>
#include <optional>
#include <vector>

#include "simulators/input_chunk.hpp"
#include "spaces/state_vector_distribution.hpp"
#include "states/fock_state.hpp"

namespace simulators {

/// The reduced input of the sampling simulator: the entries of an input distribution (one plain or noisy
/// state each) that carry enough photons and a probability worth drawing, renormalised, with the share of
/// probability lost to entries with too few photons.
class SVDSampler {
public:
    /// Reduces `svd`: entries of fewer than `min + herald_total` photons are dropped and their probability
    /// leaves `physical_perf`; entries below p_max / `count` (p_max the largest probability of an entry
    /// with photons) are dropped without touching it. When `min + herald_total` > 1 and `max_shots` holds
    /// a value, it becomes `max_shots` x `physical_perf` / (1 - p_vacuum), truncated (0 when every input
    /// is the vacuum). Logs "Reduced input SVD from {} to {} elements using {} threshold" (General, debug).
    /// Every entry must hold one plain or noisy component. An empty `svd` with a shot budget to rescale
    /// throws the vacuum's std::runtime_error (a state of -1 modes).
    SVDSampler(const StateVectorDistribution& svd, int min, int herald_total, int count, std::optional<int>& max_shots);

    /// Replaces `chunk` with `n` inputs drawn independently from the reduced distribution (one uniform
    /// double each from the calling thread's `RNG::rng`), each as its groups: a plain state is its own
    /// single group, a noisy state one plain state per noise tag (tag order). Reads the sampler only, so
    /// several threads may draw at once. std::runtime_error "Unable to sample from empty distribution"
    /// when nothing is left to draw, or the entries left all hold probability 0. O(n log entries).
    void sample_separated(InputChunk& chunk, std::size_t n) const;

    /// The mode count of the reduced distribution's first state vector; -1 when it is empty.
    int mode_count() const;
    /// The mode count of the input's first state vector, kept when every entry is dropped; -1 for an empty input.
    int input_mode_count() const noexcept { return input_mode_count_; }
    /// Whether some reduced input holds photons.
    bool has_photons() const noexcept { return has_photons_; }

    /// The entries kept, renormalised (`n_max` left at 0).
    StateVectorDistribution distribution;
    /// 1 minus the probability of the entries dropped for holding too few photons.
    double physical_perf = 1.0;

private:
    // The kept entries split into their groups once, in the order of `distribution`, with the normalised
    // running sums of their probabilities: a draw costs one search and one copy per input.
    std::vector<std::vector<FockState>> groups_;
    std::vector<double> cumulative_;
    bool has_photons_ = false;
    int input_mode_count_ = -1;
};

/// A budget of shots counted over every input with photons, as a budget over the inputs kept:
/// `max_shots` x `kept_share` / (1 - `vacuum_probability`), truncated toward zero; 0 when that is not a
/// positive number (every input the vacuum: 0 / 0), the int maximum beyond it.
int rescaled_shots(int max_shots, double kept_share, double vacuum_probability);

/// The photon count of a one-component state vector (the first of `StateVector::n()`); 0 when it is empty.
int photon_count(const StateVector& vector);

/// The groups of mutually indistinguishable photons of a plain or noisy state; std::invalid_argument
/// "AnnotatedFockStates can't be simulated" for an annotated one.
std::vector<FockState> separate_groups(const AnyFockState& state);

}  // namespace simulators
