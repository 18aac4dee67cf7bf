/*
 * Resolves the thread setting through two fallbacks: 0 takes the cached hardware count, and an
 * unknown hardware count becomes 1.
 */
#include "runtime/config.hpp"

#include <thread>

constinit Config config{};

unsigned hardware_thread_count() noexcept {
    static const unsigned count = std::thread::hardware_concurrency();
    return count;
}

unsigned effective_thread_count(const Config& settings) noexcept {
    unsigned count = settings.compute_max_thread_count;
    if (count == 0) count = hardware_thread_count();
    return count == 0 ? 1u : count;
}
