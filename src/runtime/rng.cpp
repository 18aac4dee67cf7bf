#include "runtime/rng.hpp"

#include <chrono>
#include <thread>

namespace RNG {

thread_local std::mt19937 rng;  // default-constructed: seed 5489

uint32_t seed_from_random_device() noexcept {
    try {
        std::random_device device("/dev/urandom");
        return static_cast<uint32_t>(device());
    } catch (...) {
        const auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const auto wall = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
        const auto here = reinterpret_cast<uintptr_t>(&ticks);
        uint64_t mixed = ticks ^ (wall << 1) ^ (static_cast<uint64_t>(here) << 7);
        mixed ^= mixed >> 33;
        mixed *= 0xff51afd7ed558ccdULL;
        mixed ^= mixed >> 33;
        return static_cast<uint32_t>(mixed);
    }
}

namespace {
// Reseeds the loading thread's generator once, so runs differ unless the caller seeds.
const bool loading_thread_reseeded = [] {
    rng.seed(seed_from_random_device());
    return true;
}();
}  // namespace

}  // namespace RNG
