#pragma once

#include <vector>

#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

/// Draws the noisy inputs that a `Source` delivers for one expected input without building the input
/// distribution: a class of events (how many emitters delivered the signal photon only, the additional
/// photon only, or both) is drawn from a table, spread over the emitters by a uniform shuffle, and the
/// photons get their noise tags. Made by `Source::create_sampler`; keeps copies of what it needs. The
/// generation calls read its fields only, so several threads may draw from one sampler at once, each
/// from its own `RNG::rng`.
class SourceSampler {
public:
    /// The outcome of one emitter.
    enum PhotonType : int { NoPhoton = 0, Signal = 1, Pair = 2, Additional = 3 };
    /// How a signal photon is tagged: always fresh, always 0, or 0 with probability
    /// sqrt(indistinguishability). Chosen by exact comparison of the indistinguishability with 0 and 1.
    enum HOMType : int { Distinguishable = 0, Indistinguishable = 1, Partial = 2 };

    /// One event class: the numbers of emitters with outcome `Signal`, `Additional` and `Pair`.
    struct Event {
        int n_signal = 0;
        int n_additional = 0;
        int n_pair = 0;
        /// The photons the class delivers.
        int photons() const noexcept { return n_signal + n_additional + 2 * n_pair; }
        bool operator==(const Event&) const = default;
    };

    /// `count` noisy inputs over the expected input's modes, in drawing order. A perfect source gives
    /// copies of the expected input (every tag 0) without drawing. Throws std::length_error for a
    /// negative count (before anything is allocated), std::out_of_range when no event passes the photon
    /// filter, and std::runtime_error "Too many distinguishable photons: more than 255 noise tags needed"
    /// for a sample with more fresh-tag photons than tags. Per sample O(n + m) after an O(log classes) draw.
    std::vector<NoisyFockState> generate_samples(int count) const;
    /// `count` samples, each the list of plain states of its groups of mutually indistinguishable photons:
    /// one one-photon state per fresh-tag photon, then the state of the tag-0 photons (present when it
    /// holds photons or when the list would be empty otherwise). Same draws and errors as
    /// `generate_samples`, except that fresh tags are never numbered, so nothing limits their count.
    std::vector<std::vector<FockState>> generate_separated_samples(int count) const;

    /// Refuses, before anything is drawn, `count` samples (separated ones when `separated`) that memory cannot
    /// hold, each taking its bytes in the result (the largest event's) plus `extra_bytes` (what a caller adds per
    /// sample, such as the objects it converts them to): Memory::TooLarge (MemoryError in Python) "{count} noisy
    /// input states of up to {n} photons take about {B} bytes, more than the {R} bytes of memory can hold". The
    /// generation calls check their own results so.
    void require_samples_fit(std::size_t count, bool separated, double extra_bytes = 0) const;

    /// The event classes that pass the filter, in table order (signal, then additional, then pair counts ascending).
    std::vector<Event> events;
    /// Normalised running sums of the class probabilities, all but the last: a draw u in [0, 1) picks the
    /// class whose index is the number of sums at most u.
    std::vector<double> cumulative;
    /// P0^n: the probability that the source delivers no photon at all, whatever the filter.
    double zpp = 0;
    /// The total probability of the classes that pass the filter: that of at least `min_photons_filter` photons.
    double physical_perf = 0;
    int min_photons_filter = 0;
    FockState expected_input;
    double indistinguishability = 1;
    /// Whether an additional photon carries a fresh tag (else tag 0).
    bool additional_distinguishable = false;
    /// A perfect source: every sample is the expected input.
    bool perfect = false;

private:
    /// Draws a class (two 32-bit words of the thread's generator); out_of_range for an empty table.
    const Event& _draw_event() const;
    HOMType _hom_type() const noexcept;
    /// Fills `kinds` with the class's outcomes (signal, additional, pair, then none) and shuffles them.
    void _spread(const Event& event, std::vector<PhotonType>& kinds) const;
};

/// The result of `Source::_compute_sampler_prob_table`: the classes with their probabilities and the
/// figures the sampler keeps.
struct SamplerProbTable {
    std::vector<SourceSampler::Event> events;
    std::vector<double> probabilities;
    double zpp = 0;
    double physical_perf = 0;
    int min_photons_filter = 0;
};
