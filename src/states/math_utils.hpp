#pragma once

#include <cstdint>

namespace MathUtils {

/// The binomial coefficient C(n, k); 0 when n < k. Exact for every argument whose result fits 64
/// bits (128-bit intermediates); throws std::overflow_error when the result does not fit. O(min(k, n-k)).
uint64_t comb(unsigned int n, unsigned int k);

/// C(m + n - 1, n), the states of `n` photons over `m` modes, as a double: exact while it fits 53 bits, rounded
/// beyond (never an overflow). O(n).
double state_count(int m, int n) noexcept;

/// The number of partitions of n into parts no larger than k (k >= 0); partitions(n, 0) = 0 for
/// every n, partitions(0, k) = 1 for k >= 1, 0 for negative n.
int partitions(int n, int k);

}  // namespace MathUtils
