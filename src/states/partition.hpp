#pragma once

#include <vector>

#include "states/fock_state.hpp"

namespace Utils {

/// The distinct ways to distribute the photons of `state` over groups of the given sizes: each
/// result holds one state of the same m per group, in the order of `sizes`, with the photons of that
/// group. Photons left over belong to no group. Results come in the order of their first occurrence
/// when photon groups are chosen depth first, combinations in lexicographic order. A size of 0, or
/// sizes summing to more than n, give no result, at once; a negative size reached by the enumeration
/// (no earlier size of 0 or beyond the photons left) throws std::length_error. Cost: one step per
/// selection, n! / (product of sizes! and leftover!) of them, when every group can be filled.
/// Before anything is enumerated, a result that cannot be held throws `Memory::TooLarge` (a std::bad_alloc)
/// saying how many lists it holds; `caller_bytes_per_list` is what the caller adds per list once it has the
/// result (its own copy of each list), counted in that check.
std::vector<std::vector<FockState>> partition(const FockState& state, const std::vector<int>& sizes,
                                              double caller_bytes_per_list = 0);

/// The number of lists `partition(state, sizes)` returns, from above: the photon selections, and per mode
/// the ways to split its photons. When that bound exceeds `exact_above` and the groups are few and small
/// enough (at most 2^16 ways to fill them, 2^25 steps), the exact count over the modes. O(m + sizes)
/// without it.
double partition_count(const FockState& state, const std::vector<int>& sizes, double exact_above = 0);

}  // namespace Utils
