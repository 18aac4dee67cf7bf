#pragma once

#include <cstdint>
#include <random>

namespace RNG {

/// The calling thread's generator behind every random draw; each thread starts from seed 5489
/// (the loading thread is reseeded once from the random device when the library loads).
extern thread_local std::mt19937 rng;

/// One 32-bit seed from the random device "/dev/urandom"; falls back to a clock- and address-based
/// value when the device cannot be opened or read, so a broken device never stops the library loading.
uint32_t seed_from_random_device() noexcept;

}  // namespace RNG
