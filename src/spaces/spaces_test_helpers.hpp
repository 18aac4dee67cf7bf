#pragma once

// Independent oracles for the Fock-space tests: layers listed by plain recursion, not by the code under test.

#include <cstdint>
#include <functional>
#include <vector>

namespace spaces_test {

/// Every photon code (non-decreasing mode list) of `n` photons over `m` modes, in lexicographic order.
inline std::vector<std::vector<int>> layer_codes(int m, int n) {
    std::vector<std::vector<int>> codes;
    std::vector<int> code;
    std::function<void(int)> place = [&](int lowest_mode) {
        if (static_cast<int>(code.size()) == n) {
            codes.push_back(code);
            return;
        }
        for (int mode = lowest_mode; mode < m; ++mode) {
            code.push_back(mode);
            place(mode);
            code.pop_back();
        }
    };
    if (m > 0 || n == 0) place(0);
    return codes;
}

/// The per-mode counts of a photon code.
inline std::vector<int> counts_of_code(int m, const std::vector<int>& code) {
    std::vector<int> counts(static_cast<std::size_t>(m), 0);
    for (int mode : code) ++counts[static_cast<std::size_t>(mode)];
    return counts;
}

/// Every state of the layer as per-mode counts, in natural order.
inline std::vector<std::vector<int>> layer_counts(int m, int n) {
    std::vector<std::vector<int>> layer;
    for (const auto& code : layer_codes(m, n)) layer.push_back(counts_of_code(m, code));
    return layer;
}

/// Position of `counts` in `layer`, or -1.
inline long long position_in(const std::vector<std::vector<int>>& layer, const std::vector<int>& counts) {
    for (std::size_t i = 0; i < layer.size(); ++i)
        if (layer[i] == counts) return static_cast<long long>(i);
    return -1;
}

/// C(n, k) by Pascal's rule in 128 bits.
inline unsigned __int128 binomial(unsigned n, unsigned k) {
    if (k > n) return 0;
    std::vector<unsigned __int128> row(k + 1, 0);
    row[0] = 1;
    for (unsigned i = 1; i <= n; ++i)
        for (unsigned j = std::min(i, k); j >= 1; --j) row[j] += row[j - 1];
    return row[k];
}

}  // namespace spaces_test
