#include "states/math_utils.hpp"

#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace MathUtils {

double state_count(int m, int n) noexcept {
    if (m <= 0 || n < 0) return m == 0 && n == 0 ? 1.0 : 0.0;
    // After step i: C(m - 1 + i, i), exact in 128 bits while it fits 64; a product of ratios beyond.
    unsigned __int128 exact = 1;
    double approximate = 1.0;
    bool overflowed = false;
    for (int i = 1; i <= n; ++i) {
        approximate *= static_cast<double>(m - 1 + i) / i;
        if (overflowed) continue;
        exact = exact * static_cast<unsigned>(m - 1 + i) / static_cast<unsigned>(i);
        overflowed = exact > UINT64_MAX;
    }
    return overflowed ? approximate : static_cast<double>(static_cast<std::uint64_t>(exact));
}

uint64_t comb(unsigned int n, unsigned int k) {
    if (n < k) return 0;
    if (k > n - k) k = n - k;
    // After step i, result = C(n - k + i, i) exactly; result * (n - k + i) < 2^64 * 2^32 fits 128 bits.
    unsigned __int128 result = 1;
    for (unsigned int i = 1; i <= k; ++i) {
        result = result * (n - k + i) / i;
        if (result > UINT64_MAX)
            throw std::overflow_error(fmt::format("binomial coefficient C({}, {}) does not fit 64 bits", n, k));
    }
    return static_cast<uint64_t>(result);
}

int partitions(int n, int k) {
    if (n < 0) return 0;
    if (k <= 0) return 0;
    if (k == 1) return 1;
    int total = 0;
    for (int remainder = n; remainder >= 0; remainder -= k) total += partitions(remainder, k - 1);
    return total;
}

}  // namespace MathUtils
