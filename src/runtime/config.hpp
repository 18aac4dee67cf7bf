#pragma once

#include <cstdint>

/// The one process-wide configuration record, written only by the Python class `Config`.
struct Config {
    bool use_single_precision = false;        ///< the Clifford2017 sampler uses std::complex<float> when true
    uint32_t compute_max_thread_count = 0;    ///< worker threads of parallel computations; 0 = hardware
    double unitary_check_precision = 1e-6;    ///< tolerance of every unitarity test
};

/// The global configuration; constant-initialised, so no constructor runs at load.
extern Config config;

/// The number of worker threads a parallel computation may use: `compute_max_thread_count`, or the
/// hardware concurrency when it is 0; never 0 (a hardware report of 0 counts as one thread).
unsigned effective_thread_count(const Config& settings = config) noexcept;
