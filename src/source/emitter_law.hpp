#pragma once

#include <array>

/// One outcome of an emitter, by the tags its photons carry: `common` photons with the common tag 0, and
/// whether a photon carries the emitter's first fresh tag (its signal photon, or a lone additional photon that
/// counts with it) or its second one (the additional photon of a pair, when additional photons have tags of
/// their own). A fresh tag names the emitter that gave it: no other emitter of the input carries it.
struct EmitterOutcome {
    int common = 0;
    bool first_fresh = false;
    bool second_fresh = false;
    double probability = 0;

    /// The photons that carry a fresh tag.
    int fresh() const noexcept { return (first_fresh ? 1 : 0) + (second_fresh ? 1 : 0); }
    /// All the photons the outcome delivers.
    int photons() const noexcept { return common + fresh(); }
    /// Whether the signal photon arrived and carries the common tag, or nothing fresh arrived: the outcomes that
    /// a source without tags delivers (its other outcomes have probability 0 there, as D = 0).
    bool common_signal() const noexcept { return !first_fresh; }
};

/// What one emitter of a `Source` delivers, in the two forms its views use. The photon-number classes say
/// what arrives; the tagged outcomes also say which photons carry the common tag 0 and which a fresh tag:
/// a signal photon carries a fresh tag with probability D, an additional photon carries one exactly when
/// `g2_distinguishable` is set. Each form sums to 1 up to rounding. The source's distribution, its sampler,
/// its iterator and the strong simulator's walk over its inputs all take the one-emitter law from
/// `Source::emitter_law`.
struct EmitterLaw {
    /// Nothing arrives (P0).
    double nothing = 0;
    /// Only the signal photon arrives (P1; it includes a pair whose additional photon was lost).
    double signal = 0;
    /// Only the additional photon of a two-photon emission arrives (P1b).
    double additional = 0;
    /// Both photons of a two-photon emission arrive (P2).
    double pair = 0;

    /// One photon, with the common tag: (1 - D) P1, plus P1b when the additional photon shares the tag.
    double common_single = 0;
    /// One photon, with a fresh tag: D P1, plus P1b when the additional photon has a tag of its own.
    double fresh_single = 0;
    /// Both photons, the signal photon with the common tag: (1 - D) P2.
    double pair_common_signal = 0;
    /// Both photons, the signal photon with a fresh tag: D P2.
    double pair_fresh_signal = 0;
    /// Whether the additional photon of a pair carries a fresh tag of its own (`g2_distinguishable`); it
    /// carries the common tag otherwise.
    bool fresh_additional = false;

    /// The five tagged outcomes, in this order: nothing, one photon with the first fresh tag, one photon with
    /// the common tag, a pair whose signal photon carries the common tag (the additional photon the common
    /// tag, or the second fresh tag), a pair whose signal photon carries the first fresh tag (the additional
    /// photon the common tag, or the second fresh tag). The one list that the distribution, its size check
    /// and the strong simulator's walk read the outcomes from.
    std::array<EmitterOutcome, 5> outcomes() const noexcept {
        return {{
            {0, false, false, nothing},
            {0, true, false, fresh_single},
            {1, false, false, common_single},
            {fresh_additional ? 1 : 2, false, fresh_additional, pair_common_signal},
            {fresh_additional ? 0 : 1, true, fresh_additional, pair_fresh_signal},
        }};
    }
};
