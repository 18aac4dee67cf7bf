#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

/// The 64-bit hash primitives behind the hashes of every basic state and annotation. They are
/// written out here, not taken from a library, so the values stay the same across builds and
/// library versions.
namespace Utils {

/// Final mixing step of a 64-bit combination.
constexpr std::uint64_t hash_mix(std::uint64_t x) noexcept {
    constexpr std::uint64_t multiplier = 0xe9846af9b1a615dULL;
    x ^= x >> 32;
    x *= multiplier;
    x ^= x >> 32;
    x *= multiplier;
    x ^= x >> 28;
    return x;
}

/// Folds `value` into `seed`: mix(seed + 0x9e3779b9 + value), all modulo 2^64.
constexpr std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t value) noexcept {
    return hash_mix(seed + 0x9e3779b9ULL + value);
}

namespace detail {
__extension__ typedef unsigned __int128 uint128_t;

/// XOR of the high and low halves of the 128-bit product.
inline std::uint64_t hash_mulx(std::uint64_t a, std::uint64_t b) noexcept {
    const uint128_t product = static_cast<uint128_t>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

template <typename Word>
inline std::uint64_t read_le(const unsigned char* p) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        Word value;
        std::memcpy(&value, p, sizeof value);
        return value;
    } else {
        std::uint64_t value = 0;
        for (std::size_t i = sizeof(Word); i-- > 0;) value = (value << 8) | p[i];
        return value;
    }
}
}  // namespace detail

/// Hash of a byte range, reading 8 bytes at a time, with the given seed. O(count).
inline std::uint64_t hash_bytes(const unsigned char* p, std::size_t count, std::uint64_t seed = 0) noexcept {
    constexpr std::uint64_t q = 0x9e3779b97f4a7c15ULL;
    constexpr std::uint64_t k = 0xdf442d22ce4859b9ULL;
    std::uint64_t w = detail::hash_mulx(seed + q, k);
    std::uint64_t h = w ^ count;
    while (count >= 8) {
        w += q;
        h ^= detail::hash_mulx(detail::read_le<std::uint64_t>(p) + w, k);
        p += 8;
        count -= 8;
    }
    std::uint64_t tail = 0;
    if (count >= 4) {
        tail = detail::read_le<std::uint32_t>(p + count - 4) << (8 * (count - 4)) | detail::read_le<std::uint32_t>(p);
    } else if (count >= 1) {
        const std::size_t x1 = (count - 1) & 2;
        const std::size_t x2 = count >> 1;
        tail = static_cast<std::uint64_t>(p[x1]) << (8 * x1) | static_cast<std::uint64_t>(p[x2]) << (8 * x2) |
               static_cast<std::uint64_t>(p[0]);
    }
    w += q;
    h ^= detail::hash_mulx(tail + w, k);
    return detail::hash_mulx(h + w, k);
}

}  // namespace Utils
