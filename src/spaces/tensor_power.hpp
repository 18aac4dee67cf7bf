#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/memory_budget.hpp"
#include "spaces/fs_weight_map.hpp"
#include "states/any_fock_state.hpp"
#include "states/fock_state.hpp"

// What the tensor powers of the containers (weight maps, state vectors, state-vector distributions)
// check before they build anything, and the one-branch power that spares them a walk k levels deep.
// A power is refused from its operands alone, in O(size) and without allocating: first by the rules
// of `FockState::pow` applied to the states it repeats, then when the number of terms it would hold
// cannot fit in memory.

namespace TensorPower {

/// The reach of the states that a power repeats: the most photons and modes of one of them, and the
/// highest mode that holds a photon in any of them (-1: none does).
struct Extent {
    std::uint64_t photons = 0;
    std::int64_t modes = 0;
    std::int64_t highest_photon_mode = -1;

    void include(const FockState& state) noexcept;
    void include(const AnyFockState& state) noexcept;
    /// Widens the mode count only (a container's own mode count, which its power multiplies too).
    void include_modes(std::int64_t mode_count) noexcept;
    /// Throws what `FockState::pow` throws for the k-fold power of a state of this reach.
    void check(std::uint64_t k) const { FockState::check_power(photons, modes, highest_photon_mode, k); }
};

/// Throws Memory::TooLarge when `bytes`, the peak of building a power of up to `terms`^k terms, exceed what
/// this process can still take. `term_name` names the terms in the message ("entries", "components"). O(1).
void check_terms(std::size_t terms, std::uint64_t k, double bytes, std::string_view term_name);

/// `weight` multiplied into itself k - 1 times, left to right, as the depth-first products form the
/// weight of a branch (k >= 1, weight not NaN). O(min(k, steps until the product stops changing)) up
/// to 2^32 - 1 factors; beyond (a power that only states without modes can take) std::pow.
double repeated_weight(double weight, std::uint64_t k);

/// `amplitude` multiplied by itself k - 1 times, the product so far on the left, as the tensor products
/// of state vectors form it (1 <= k <= 2^32 - 1). O(min(k, steps until the product stops changing)).
std::complex<double> repeated_amplitude(std::complex<double> amplitude, std::uint64_t k);

/// The k-fold tensor power of `state`, k >= 1, once `FockState::check_power` has passed: beyond
/// 2^32 - 1 copies only a state without modes passes, and each of its powers is the empty state.
FockState power_of(const FockState& state, std::uint64_t k);

/// Applies both checks to the k-fold power of a weight map (entries whose weight is NaN take no part:
/// the products drop every branch through them) and returns how many entries take part.
std::size_t check_weight_map_power(const FsWeightMap& map, std::uint64_t k);

/// The k-fold tensor power (k >= 2) of a weight map in which at most one entry takes part, as the
/// depth-first product forms it: that entry's state to the power k with `repeated_weight`, or nothing.
FsWeightMap one_branch_power(const FsWeightMap& map, std::uint64_t k);

}  // namespace TensorPower
