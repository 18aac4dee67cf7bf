#pragma once

#include <cstddef>
#include <functional>
#include <map>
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
/// does not matter. An input is laid out as the exact simulator takes it: one one-photon state per
/// distinguishable photon, in mode order, then the state of the common-tag photons (the vacuum included).
///
/// The modes are independent, so the walk combines one law per mode (its emitters' joint outcomes, O(k^3)
/// to build for k emitters) depth first over the modes, cutting every branch that cannot reach the floor
/// even with the most probable outcomes of the modes left. The figures that a floor is chosen from (the
/// largest probability of one input of the source's own distribution, the mass that passes the photon
/// filter) follow from the same laws. Immutable once built: several walks may run at once.
class SourceInputWalk {
public:
    /// The walk over the inputs of at least `min_photons` photons that `source` delivers for `expected_input`.
    SourceInputWalk(const Source& source, const FockState& expected_input, int min_photons);

    /// The largest probability of one input of at least the minimum photon count in the source's own
    /// distribution (`Source::generate_distribution`), where the fresh tags tell the emitters apart. Every
    /// such input lies inside one input of this walk, so a floor below it keeps the input that holds it.
    double largest_distribution_probability() const noexcept { return largest_distribution_probability_; }

    /// The total probability of the inputs of at least the minimum photon count.
    double physical_perf() const noexcept { return physical_perf_; }

    /// Calls `visit(groups, photons, probability)` once for every input of at least the minimum photon count
    /// whose probability is above `floor` (>= 0); `groups` is valid during the call only. The cost is that
    /// of the inputs visited times the modes, plus the branches cut at their first outcome below the floor.
    void for_each_above(double floor,
                        const std::function<void(const std::vector<FockState>&, int, double)>& visit) const;

private:
    /// One joint outcome of the emitters of a mode: common-tag photons, distinguishable photons, probability.
    struct Outcome {
        int common;
        int distinct;
        double probability;
    };
    /// The law of one mode fed by a given number of emitters.
    struct ModeLaw {
        /// Outcomes of positive probability, most probable first.
        std::vector<Outcome> outcomes;
        /// The probability of t photons on the mode, t = 0 .. 2 x emitters.
        std::vector<double> photons;
        /// The largest probability of one tagged one-mode state of t photons, as the source's distribution
        /// tells the emitters apart.
        std::vector<double> largest_tagged;
    };
    struct Active {
        int mode;
        const ModeLaw* law;
    };

    ModeLaw _mode_law(const Source& source, int emitters) const;
    /// `reach_[j][t]`: the largest probability of the outcomes of the active modes j.. that add at least t
    /// photons (t up to the minimum count), 0 when none can.
    void _build_reach();
    /// A walk in progress: its floor, its visitor, the outcome chosen on each active mode so far, and the
    /// groups of the input it visits (kept across inputs, so that their storage is reused).
    struct Cursor;
    void _walk(Cursor& cursor, std::size_t depth, int photons, double probability) const;
    void _emit(Cursor& cursor, int photons, double probability) const;

    int m_;
    int min_photons_;
    std::map<int, ModeLaw> laws_;  // by emitter count: modes fed alike share one law
    std::vector<Active> active_;
    std::vector<double> reach_;  // (active modes + 1) rows of (min_photons + 1)
    double largest_distribution_probability_ = 0;
    double physical_perf_ = 0;
};
