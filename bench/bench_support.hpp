#pragma once

// Helpers shared by the benchmarks: seeded random unitaries, and the peak resident memory of a run read from
// /proc/self/status (Linux).

#include <malloc.h>

#include <Eigen/QR>

#include <fstream>
#include <random>
#include <string>

#include "backend/matrix.hpp"

namespace bench_support {

/// The unitary Q factor of a seeded complex Gaussian matrix.
inline Matrix random_unitary(int m, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Matrix gaussian(m, m);
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < m; ++c) gaussian(r, c) = {normal(generator), normal(generator)};
    Eigen::HouseholderQR<Matrix> qr(gaussian);
    return qr.householderQ();
}

/// Resident-set figures of this process, in bytes, from /proc/self/status ("VmRSS" or "VmHWM").
inline long long status_bytes(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
    return 0;
}

/// Starts a new peak: freed heap memory goes back to the system, then the kernel resets the high-water mark
/// to the current resident size. Returns that size.
inline long long reset_peak() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return status_bytes("VmRSS");
}

}  // namespace bench_support
