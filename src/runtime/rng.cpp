#include "runtime/rng.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace RNG {

namespace {

// The seed that `seed_thread` gives a thread whose generator does not exist yet. Both are constant-
// initialised, so reading them never creates the generator.
thread_local bool first_seed_given = false;
thread_local uint32_t first_seed = 0;

std::mt19937 first_generator() {
    return std::mt19937(first_seed_given ? first_seed : seed_from_random_device());
}

std::atomic<unsigned> forks{0};

// The innermost task-stream use on this thread, which holds the thread's own generator (or an outer use's).
thread_local TaskStream::Use* innermost_use = nullptr;

// A seed for a child just forked: the kernel's random bytes, read without allocating (the child of a
// threaded process may only call async-signal-safe functions); the clock and the process id otherwise.
uint32_t seed_in_child() noexcept {
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof seed)) return seed;
    uint64_t mixed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     (static_cast<uint64_t>(getpid()) << 32);
    mixed ^= mixed >> 33;
    mixed *= 0xff51afd7ed558ccdULL;
    mixed ^= mixed >> 33;
    return static_cast<uint32_t>(mixed);
}

}  // namespace

// Created at the thread's first use: a thread that draws without seeding gets its own random sequence,
// not the generator's fixed default one shared by every thread.
thread_local std::mt19937 rng = first_generator();

void seed_thread(uint32_t seed) {
    first_seed_given = true;
    first_seed = seed;
    rng.seed(seed);  // a generator created just now from `seed` is seeded again: same state, no device read
}

unsigned fork_generation() noexcept { return forks.load(std::memory_order_relaxed); }

void reseed_after_fork() noexcept {
    forks.fetch_add(1, std::memory_order_relaxed);
    seed_thread(seed_in_child());
    for (TaskStream::Use* use = innermost_use; use != nullptr; use = use->outer_) use->own_.seed(seed_in_child());
}

TaskStream::Use::Use(TaskStream& stream) : stream_(stream), own_(rng), outer_(innermost_use) {
    rng = stream_.generator_;
    innermost_use = this;
}

TaskStream::Use::~Use() {
    innermost_use = outer_;
    stream_.generator_ = rng;
    rng = own_;
}

void adopt_thread_generator(const std::mt19937& generator) {
    first_seed_given = true;  // a generator created by the assignment below starts from a seed, not the device
    rng = generator;
}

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
// The loading thread's generator is created (from the random device) when the library loads, so runs
// differ unless the caller seeds.
[[maybe_unused]] const std::mt19937* const loading_thread_generator = std::addressof(rng);

// A forked child starts its draws afresh, as a new process would, instead of repeating its parent's (and its
// siblings') numbers; one that wants reproducible draws seeds itself.
[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, reseed_after_fork);
}  // namespace

}  // namespace RNG
