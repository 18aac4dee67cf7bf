#pragma once

// A certificate, through each minor's capacity, that the row-deleted walk over a tall matrix rounds a minor within a
// bound of what the minor's own scaling would: the minors it clears need no walk of their own.

#include <cstddef>
#include <cstdint>

namespace Backend {

/// A minor whose shared scaling may round more than this many bits worse than its own scaling is walked alone, with
/// its own: one bit above the gain at which the exact permanents start scaling columns, so that the shared walk stays
/// within reach of what the minor's own permanent would give.
inline constexpr double kMinorExcessBits = 4.0;

/// Bit r set, among `candidates`, when the walk over the (cols + 1) x cols magnitudes `magnitudes` (every entry a
/// normal double, positive, below 1; `row_sums` theirs) provably rounds the minor without row r within 2^excess_bits
/// of the best any column scaling of that minor could do: log2 prod_{i != r} sum_j m_ij - log2 cap(M_r) <=
/// excess_bits, cap the minor's capacity (the least such product over every column scaling, so at most every walk's).
/// Clears every minor of nearly every matrix without zeros whose entries do not range widely; the others may or may
/// not be within it. cols in [2, 63]. O(cols^2) for all minors.
uint64_t minors_within_capacity(const double* magnitudes, const double* row_sums, std::size_t cols,
                                uint64_t candidates, double excess_bits) noexcept;

}  // namespace Backend
