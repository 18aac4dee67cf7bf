#pragma once

#include <vector>

#include "source/emitter_law.hpp"
#include "source/simple_source_iterator.hpp"
#include "source/source_sampler.hpp"
#include "spaces/state_vector_distribution.hpp"
#include "states/fock_state.hpp"

/// A phenomenological imperfect single-photon source. Plugged on an expected input state, every photon
/// of that state stands for one emitter on its mode, and each emitter independently delivers nothing,
/// its signal photon, only the additional photon of a two-photon emission, or both. A photon that is
/// distinguishable from the others carries a noise tag of its own; tag 0 is the common tag.
/// Immutable after construction; every operation is const and keeps its state in locals, so one source
/// may serve several threads at once.
class Source {
public:
    /// Validates, in this order, with std::invalid_argument: emission_probability in (0;1],
    /// multiphoton_component in [0,1], their product at most 0.5, indistinguishability in [0,1], losses
    /// in [0,1) (NaN fails each test); then derives the event probabilities.
    Source(double emission_probability, double multiphoton_component, double indistinguishability, double losses,
           bool g2_distinguishable);

    /// Exactly the expected input is delivered: e = 1, g2 = 0, indistinguishability 1, no losses.
    bool is_perfect() const noexcept;
    /// Whether the delivered states need noise tags: indistinguishability below 1, or distinguishable
    /// additional photons with g2 > 0.
    bool is_partially_distinguishable() const noexcept;
    /// What one emitter delivers, from the probabilities derived at construction: the one-emitter law that the
    /// distribution, the sampler, the iterator and the strong simulator's walk over the inputs all use. O(1).
    EmitterLaw emitter_law() const noexcept;

    /// The input mixture that the source delivers for `expected_input`, over its mode count: per mode the
    /// distribution of its emitters, combined by a tensor product; outcomes and partial products that
    /// cannot reach `prob_threshold` are cut, and the result is normalised. For an imperfect source on an input
    /// with photons, a threshold at or above every outcome of one emitter leaves it empty (the normalisation then
    /// only logs its warning), whatever the emitters on a mode. A perfect source, and any source on a mode without
    /// photons, has no emitter outcome to cut: the mode's state comes with probability 1, so only the cut across
    /// modes, with a threshold above 1, can drop it.
    /// Throws std::invalid_argument "prob_threshold must be a number, not NaN", and std::runtime_error "Too many
    /// distinguishable photons: more than 255 noise tags needed" when the fresh tags run out. Each stage is
    /// counted before it is built (`DistributionFootprint`): the per-mode walks before anything, the product of
    /// the modes once they are built; one that cannot fit in memory throws `Memory::TooLarge` (a std::bad_alloc,
    /// MemoryError in Python): "Source distribution of <input> holds up to <states> states, about <bytes> bytes,
    /// more than the <capacity> bytes of memory can hold".
    StateVectorDistribution generate_distribution(const FockState& expected_input, double prob_threshold) const;

    /// The one-mode distribution of `n` emitters on one mode; advances `tag_counter` by the fresh tags used.
    /// Not normalised; empty when every outcome of an emitter is at or below the threshold. O(n^3) distinct
    /// partial outcomes for plain states, exponential with fresh tags.
    StateVectorDistribution probability_distribution(int n, double prob_threshold, unsigned char& tag_counter) const;
    /// The one-mode outcome distribution of one emitter; advances `tag_counter` by 1 (2 with
    /// `g2_distinguishable`) when the source is partially distinguishable. Outcomes at or below the
    /// threshold are left out.
    StateVectorDistribution _generate_one_photon_distribution(double prob_threshold, unsigned char& tag_counter) const;

    /// Sets the probability of the one-mode plain state of `n` photons to `p` when p > `prob_threshold`,
    /// raising `n_max` to at least n; otherwise does nothing.
    static void insert_state(StateVectorDistribution& d, int n, double p, double prob_threshold);
    /// The same for the one-mode noisy state whose photons carry `tags` (already sorted).
    static void insert_state(StateVectorDistribution& d, std::vector<unsigned char> tags, double p,
                             double prob_threshold);

    /// A sampler of the source's inputs for `expected_input`, drawing only events of at least
    /// `min_photons_filter` photons.
    SourceSampler create_sampler(const FockState& expected_input, int min_photons_filter) const;
    /// A walk over the source's input events for `expected_input` with at least `min_photons_filter` photons.
    SimpleSourceIterator create_simple_iterator(const FockState& expected_input, int min_photons_filter) const;
    /// The sampler's event classes for `n` emitters (signal, additional and pair counts) with their
    /// multinomial probabilities.
    SamplerProbTable _compute_sampler_prob_table(int n, int min_photons_filter) const;
    /// The iterator's event classes for `n` emitters with the probability of one arrangement each.
    IteratorProbTable _compute_iterator_prob_table(int n, int min_photons_filter) const;

    double emission_probability() const noexcept { return emission_probability_; }
    double multiphoton_component() const noexcept { return multiphoton_component_; }
    double indistinguishability() const noexcept { return indistinguishability_; }
    double losses() const noexcept { return losses_; }
    bool g2_distinguishable() const noexcept { return g2_distinguishable_; }
    /// P2: both photons of a two-photon emission arrive.
    double two_photon_probability() const noexcept { return two_photon_probability_; }
    /// P1b: only the additional photon of a two-photon emission arrives.
    double additional_photon_probability() const noexcept { return additional_photon_probability_; }
    /// P1: exactly the signal photon arrives.
    double single_photon_probability() const noexcept { return single_photon_probability_; }
    /// P0: no photon arrives.
    double vacuum_probability() const noexcept { return vacuum_probability_; }
    /// D: probability that an arriving signal photon is distinguishable, 1 - sqrt(indistinguishability).
    double distinguishability() const noexcept { return distinguishability_; }
    /// Whether an additional photon carries a fresh tag: `g2_distinguishable` with g2 > 0.
    bool additional_distinguishable() const noexcept { return g2_distinguishable_ && multiphoton_component_ > 0; }

private:
    double emission_probability_;
    double multiphoton_component_;
    double indistinguishability_;
    double losses_;
    bool g2_distinguishable_;
    double two_photon_probability_ = 0;
    double additional_photon_probability_ = 0;
    double single_photon_probability_ = 0;
    double vacuum_probability_ = 0;
    double distinguishability_ = 0;
};
