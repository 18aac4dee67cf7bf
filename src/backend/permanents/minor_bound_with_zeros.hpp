#pragma once

// The bound shared by all minors of a tall matrix with exact zeros: well_scaled_minors' certificate with a doubly
// stochastic completion that keeps off the zeros.

#include <cstddef>
#include <cstdint>

namespace Backend {

/// well_scaled_minors for a matrix with zeros, its nonzero patterns as bit masks (row_columns[i]: bit j set for a
/// nonzero (i, j); column_rows by columns) and `allowance` in nats: the candidates it proves within it. O(rows x cols)
/// for a few passes over the entries, O(cols + zeros) per minor that the bound shared by all leaves, O(rows x cols)
/// per minor for those that a last shared sum leaves too; the last only with minor_by_minor_sums.
uint64_t well_scaled_minors_with_zeros(const double* magnitudes, const double* row_sums, const double* row_factors,
                                       const double* column_sums, std::size_t cols, const uint64_t* row_columns,
                                       const uint64_t* column_rows, uint64_t candidates, double allowance,
                                       bool minor_by_minor_sums) noexcept;

}  // namespace Backend
