#pragma once

#include <cmath>
#include <vector>

// Log-space helpers of the source's event tables, whose multinomial factors pass the range of a double
// beyond 170 emitters.

/// log k! for k = 0..n, summed once: O(n) to build, O(1) per look-up.
class LogFactorials {
public:
    explicit LogFactorials(int n) : values_(n + 1 > 0 ? n + 1 : 1, 0.0) {
        for (int k = 2; k <= n; ++k) values_[k] = values_[k - 1] + std::log(static_cast<double>(k));
    }
    double operator()(int k) const { return values_[k]; }

private:
    std::vector<double> values_;
};

/// log(p^k), with p^0 = 1 for every p (0 log 0 would be NaN).
inline double power_log(double p, int k) { return k == 0 ? 0.0 : k * std::log(p); }
