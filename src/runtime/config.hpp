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

/// `std::thread::hardware_concurrency()` (0 when the platform does not know), read once per process: the C
/// library reads it from the system at every call, which costs more than a small permanent.
unsigned hardware_thread_count() noexcept;

/// The number of worker threads a parallel computation may use: `compute_max_thread_count`, or the
/// hardware concurrency when it is 0; never 0 (a hardware report of 0 counts as one thread).
unsigned effective_thread_count(const Config& settings = config) noexcept;
