#include "states/math_utils.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace MathUtils {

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
