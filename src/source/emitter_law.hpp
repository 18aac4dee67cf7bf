#pragma once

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
};
