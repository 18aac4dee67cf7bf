#pragma once

// How much worse the row-deleted walk rounds a minor of a tall matrix than that minor's own scaling would.

#include <complex>
#include <cstddef>
#include <cstdint>

namespace Backend {

/// Bit r set, among the bits of `candidates`, when the walk over the (cols + 1) x cols row-major matrix `entries`
/// may round the minor without row r more than 2^excess_bits times worse than a walk over that minor balanced on its
/// own: an upper bound, in bits, on prod_{i != r} sum_j |a_ij| / cap(|A_r|), |A_r| the minor's magnitudes and cap
/// their capacity (the least such product over every column scaling). Needs cols >= 2; 0 for entries that are not
/// finite, or for cols outside [2, 63]. O(cols^2) for positive entries, O(cols^2) more per minor where the cheap bound falls short.
template <class T>
uint64_t poorly_scaled_minors(const T* entries, std::size_t cols, uint64_t candidates, double excess_bits);

}  // namespace Backend
