#pragma once

#include <cstdint>
#include <random>

namespace RNG {

/// The calling thread's generator behind every random draw. Each thread's generator is seeded at its first
/// use with one value from the random device (the loading thread's when the library loads), unless the
/// thread called `seed_thread` before using it.
extern thread_local std::mt19937 rng;

/// Seeds the calling thread's generator with `seed` (the standard mt19937 seeding, position reset). On a
/// thread that has not used its generator yet, it is created from `seed` directly and the random device
/// is not read: a task seeded by its launcher costs no device read.
void seed_thread(uint32_t seed);

/// One 32-bit seed from the random device "/dev/urandom"; falls back to a clock- and address-based
/// value when the device cannot be opened or read, so a broken device never stops the library loading.
uint32_t seed_from_random_device() noexcept;

}  // namespace RNG
