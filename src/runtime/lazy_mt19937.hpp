#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>

namespace RNG {

/// Draws exactly the numbers that a `std::mt19937` seeded with the same value draws, but seeds and twists
/// its state only as far as its draws read: the first k draws (k < 227) read 398 + k of the 624 seeded words
/// and twist about k of them, where std::mt19937 seeds and twists all 624 before its first draw. For tasks
/// that draw a few hundred numbers from a seed of their own. 2.5 kB; a uniform random bit generator.
class LazyMt19937 {
public:
    using result_type = uint32_t;
    static constexpr result_type min() noexcept { return 0; }
    static constexpr result_type max() noexcept { return std::numeric_limits<result_type>::max(); }

    /// The generator of `seed` before its first draw; nothing is computed yet.
    explicit LazyMt19937(uint32_t seed) noexcept : seeded_(1) { words_[0] = seed; }

    /// The next number of std::mt19937(seed).
    result_type operator()() noexcept {
        if (next_ == ready_) _extend();
        return _temper(words_[next_++]);
    }

    /// Prepares the fresh `generators` for their first `draws` draws, seeding them side by side: one
    /// generator's seeding is a chain of dependent multiplications, so the chains of several take about the
    /// time of one. A generator that has drawn already is left as it is.
    static void seed_together(std::span<LazyMt19937> generators, unsigned draws) noexcept;

private:
    static constexpr unsigned kWords = 624;
    static constexpr unsigned kShift = 397;

    static result_type _temper(result_type y) noexcept {
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    }
    // Seeds words up to (excluding) `count` of the first block.
    void _seedTo(unsigned count) noexcept;
    // Twists words ready_ .. to - 1 of the first block, after seeding the words they read.
    void _twistFirstBlock(unsigned to) noexcept;
    // More words to draw: the next few of the first block, or the whole next block.
    void _extend() noexcept;

    std::array<uint32_t, kWords> words_;
    unsigned seeded_;          // words of the first block's seeded state computed so far
    unsigned ready_ = 0;       // words of the current block twisted, ready to draw
    unsigned next_ = 0;        // position of the next draw in the current block
    bool first_block_ = true;  // the first block is twisted a few words at a time, as its draws need them
};

}  // namespace RNG
