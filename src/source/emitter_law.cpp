#include "source/emitter_law.hpp"

#include "source/source.hpp"

EmitterLaw emitter_law(const Source& source) noexcept {
    const double D = source.distinguishability();
    const double P1 = source.single_photon_probability(), P1b = source.additional_photon_probability();
    const double P2 = source.two_photon_probability();
    // A lone additional photon counts with the signal photon whose tag it shares: the common one, or a
    // fresh one when the additional photons are distinguishable.
    const bool fresh_additional = source.g2_distinguishable();
    EmitterLaw law;
    law.nothing = source.vacuum_probability();
    law.signal = P1;
    law.additional = P1b;
    law.pair = P2;
    law.common_single = (1 - D) * P1 + (fresh_additional ? 0.0 : P1b);
    law.fresh_single = D * P1 + (fresh_additional ? P1b : 0.0);
    law.pair_common_signal = (1 - D) * P2;
    law.pair_fresh_signal = D * P2;
    return law;
}
