#pragma once

#include <vector>

#include "states/fock_state.hpp"

namespace Utils {

/// The distinct ways to distribute the photons of `state` over groups of the given sizes: each
/// result holds one state of the same m per group, in the order of `sizes`, with the photons of that
/// group. Photons left over belong to no group. Results come in the order of their first occurrence
/// when photon groups are chosen depth first, combinations in lexicographic order. A size of 0, or
/// sizes summing to more than n, give no result; a negative size reached by the enumeration throws
/// std::length_error. Cost: one step per selection, n! / (product of sizes! and leftover!) of them.
std::vector<std::vector<FockState>> partition(const FockState& state, const std::vector<int>& sizes);

}  // namespace Utils
