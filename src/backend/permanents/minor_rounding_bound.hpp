#pragma once

// How much worse the row-deleted walk rounds a minor of a tall matrix than that minor's own scaling would.

#include <complex>
#include <cstddef>
#include <cstdint>

namespace Backend {

/// A minor whose shared scaling may round more than this many bits worse than its own balanced scaling is walked
/// alone, with its own: one bit above the gain at which the exact permanents start scaling columns, so that the
/// shared walk stays within reach of what the minor's own permanent would give.
inline constexpr double kMinorExcessBits = 4.0;

/// Bit r set, among the bits of `candidates`, when the walk over the (cols + 1) x cols row-major matrix `entries`
/// may round the minor without row r more than 2^excess_bits times worse than a walk over that minor balanced on its
/// own: an upper bound, in bits, on prod_{i != r} sum_j |a_ij| / cap(|A_r|), |A_r| the minor's magnitudes and cap
/// their capacity (the least such product over every column scaling). 0 for no candidates, for entries that are not
/// finite, or for cols outside [2, 63]. well_scaled_minors comes first, with row factors from a few of Sinkhorn's
/// sweeps (for every candidate, then for each one left near its own minor's balance), which clears most minors that
/// zeros kept the shared bound from clearing. O(cols^2) for positive entries, O(cols^2) more per minor where the cheap
/// bounds fall short.
template <class T>
uint64_t poorly_scaled_minors(const T* entries, std::size_t cols, uint64_t candidates, double excess_bits);

/// How far well_scaled_minors goes with zeros: up to its sums shared by the minors (a few passes over the entries and
/// O(cols + zeros) per minor), or on to a sum over the entries for each minor left, O(rows x cols) per minor.
enum class BoundStages { shared_sums, all };

/// The minors among `candidates` that one bound shared by all of them proves within 2^excess_bits of their own
/// balanced scaling, as poorly_scaled_minors measures it; the others may or may not be. `magnitudes` are the walked
/// entries' largest part magnitudes, (cols + 1) x cols, every one 0 or a normal double below 1; `row_sums` theirs;
/// `row_factors` any positive x_i and column_sums[j] = sum_i x_i m_ij. With zeros, `row_columns` and `column_rows`
/// are their nonzero patterns as bit masks (nullptr when there are none), and the candidates the minors that can be
/// nonzero. O(cols^2), with neither division nor logarithm per entry: a few passes over the entries, which prove every
/// minor of nearly every matrix whose entries do not range widely, and O(cols) per minor.
uint64_t well_scaled_minors(const double* magnitudes, const double* row_sums, const double* row_factors,
                            const double* column_sums, std::size_t cols, const uint64_t* row_columns,
                            const uint64_t* column_rows, uint64_t candidates, double excess_bits,
                            BoundStages stages = BoundStages::all) noexcept;

}  // namespace Backend
