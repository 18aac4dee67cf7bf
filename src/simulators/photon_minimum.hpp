#pragma once

// The fewest photons a result must hold to pass a simulator's photon filter and heralds.

#include <climits>

namespace simulators {

/// `min_photons_filter` plus the heralded photons, at most INT_MAX: a filter near the top of int's range asks
/// for more photons than any state holds, and the sum must not wrap round to a minimum that every state passes.
/// Heralded photons are never negative (each herald expects 0 to 255).
constexpr int photon_minimum(int min_photons_filter, int herald_photons) noexcept {
    const long long minimum = static_cast<long long>(min_photons_filter) + herald_photons;
    return minimum > INT_MAX ? INT_MAX : static_cast<int>(minimum);
}

}  // namespace simulators
