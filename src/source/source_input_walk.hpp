#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "states/fock_state.hpp"

class Source;

/// The distinct inputs that a `Source` delivers for one expected input, each with the total probability of
/// the emitter outcomes that make it, walked one at a time without building the input distribution.
///
/// What an exact simulation can tell apart of an input is, per mode, the number of photons carrying the
/// common tag and the number of photons carrying a fresh tag each (a distinguishable photon is a group of
/// its own, wherever its tag came from). Every emitter outcome that gives the same counts on every mode
/// makes the same input: which emitters of a mode emitted, and which of their photons are distinguishable,
/// does not matter. Nor does a lone common-tag photon differ from a distinguishable one: the inputs with at
/// most one common-tag photon in all are one input, every photon distinguishable. An input is laid out as the
/// exact simulator takes it: one one-photon state per distinguishable photon, in mode order, then the state
/// of the common-tag photons (the vacuum included).
///
/// The modes are independent, so the walk combines one law per mode (its emitters' joint outcomes, O(k^3)
/// to build for k emitters) depth first over the modes, cutting every branch that cannot reach the floor
/// even with the most probable outcomes of the modes left. The figures that a floor is chosen from (the
/// largest probability of one input of the source's own distribution, the mass that passes the photon
/// filter) follow from the same laws. Immutable once built: several walks may run at once. A filter above the
/// photons that the emitters can deliver leaves nothing to walk, at once whatever its size. The object holds
/// positions into its own tables, not addresses, so a copy or a moved-to object walks on its own.
class SourceInputWalk {
public:
    using Visit = std::function<void(const std::vector<FockState>&, int, double)>;

    /// The walk over the inputs of at least `min_photons` photons that `source` delivers for `expected_input`.
    SourceInputWalk(const Source& source, const FockState& expected_input, int min_photons);

    /// The largest probability of one input of at least the minimum photon count in the source's own
    /// distribution (`Source::generate_distribution`), where the fresh tags tell the emitters apart. Every
    /// such input lies inside one input of this walk, so a floor below it keeps the input that holds it.
    double largest_distribution_probability() const noexcept { return largest_distribution_probability_; }

    /// The total probability of the inputs of at least the minimum photon count.
    double physical_perf() const noexcept { return physical_perf_; }

    /// Calls `visit(groups, photons, probability)` once for every input of at least the minimum photon count
    /// whose probability is above `floor` (>= 0; none is above a NaN); `groups` is valid during the call only.
    /// Every visit holds both conditions, whatever the floor. The cost is that of the inputs visited times the
    /// modes, plus the branches cut at their first outcome below the floor.
    void for_each_above(double floor, const Visit& visit) const;

private:
    /// One joint outcome of the emitters of a mode: common-tag photons, distinguishable photons, probability.
    struct Outcome {
        int common;
        int distinct;
        double probability;
    };
    /// t photons on a mode with no common-tag photon (probability `none`) or one (`one`).
    struct Lone {
        int photons;
        double none;
        double one;
    };
    /// The law of one mode fed by a given number of emitters; per-count vectors run over t = 0 .. 2 x emitters.
    struct ModeLaw {
        /// Outcomes of positive probability, most probable first.
        std::vector<Outcome> outcomes;
        /// The photon counts reached with at most one common-tag photon, most probable first.
        std::vector<Lone> lone;
        /// The probability of t photons.
        std::vector<double> photons;
        /// The most photons of an outcome of positive probability.
        int most_photons = 0;
        /// The largest probability of an outcome of t photons, of one of `lone` and of one tagged one-mode
        /// state (as the source's distribution tells the emitters apart).
        std::vector<double> largest_outcome;
        std::vector<double> largest_lone;
        std::vector<double> largest_tagged;
    };
    struct Active {
        int mode;
        std::size_t law;  // position in `laws_`
    };
    /// A walk in progress: its floor, its visitor, the choice made on each active mode so far, and the groups
    /// of the input it visits (kept across inputs, so that their storage is reused).
    struct Cursor;

    /// Inputs of two or more common-tag photons: one outcome per mode, the common-tag count kept along.
    void _walk_common(Cursor& cursor, std::size_t depth, int photons, int common, double probability) const;
    /// Inputs of at most one common-tag photon: one photon count per mode, with the probabilities of the
    /// branch without a common-tag photon and with one.
    void _walk_distinguishable(Cursor& cursor, std::size_t depth, int photons, double none, double one) const;
    /// Visits the input chosen on every mode: `common` and `distinct` photons per mode.
    void _emit(Cursor& cursor, int photons, double probability) const;
    /// The law of a mode fed by `emitters` of `source`.
    static ModeLaw _mode_law(const Source& source, int emitters);

    int m_;
    int min_photons_;
    std::vector<ModeLaw> laws_;  // one per distinct emitter count: modes fed alike share one law
    std::vector<Active> active_;
    // Whether the emitters can deliver the minimum photon count at all; when not, the tables stay empty.
    bool reachable_ = false;
    // For each walk, (active modes + 1) rows of (min_photons + 1): entry [j][t] is the largest probability of
    // the modes j.. adding at least t photons (0 when none can), which bounds every branch from there.
    std::vector<double> reach_common_;
    std::vector<double> reach_lone_;
    double largest_distribution_probability_ = 0;
    double physical_perf_ = 0;
};
