#include "runtime/lazy_mt19937.hpp"

#include <algorithm>

namespace RNG {

namespace {

constexpr uint32_t kMultiplier = 1812433253u;  // the seeding recurrence of std::mt19937
constexpr uint32_t kTwist = 0x9908b0dfu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7fffffffu;
constexpr unsigned kStep = 32;  // first-block words twisted at a time when no preparation said how many

// How many seeded words the first `draws` draws of the first block read: draw k reads words k, k + 1 and,
// below 227, k + 397 (from 227 on, the words it reads beyond k have been read before).
unsigned words_read(unsigned draws) noexcept {
    if (draws == 0) return 1;
    return draws <= 227 ? draws + 397 : 624;
}

// The twisted value of a word from itself, the next word and the word 397 further (indices modulo 624).
inline uint32_t twisted(uint32_t word, uint32_t next, uint32_t shifted) noexcept {
    const uint32_t y = (word & kUpper) | (next & kLower);
    return shifted ^ (y >> 1) ^ ((y & 1u) ? kTwist : 0u);
}

}  // namespace

void LazyMt19937::_seedTo(unsigned count) noexcept {
    for (; seeded_ < count; ++seeded_) {
        const uint32_t previous = words_[seeded_ - 1];
        words_[seeded_] = kMultiplier * (previous ^ (previous >> 30)) + seeded_;
    }
}

void LazyMt19937::_twistFirstBlock(unsigned to) noexcept {
    _seedTo(words_read(to));
    // In increasing order, in place, as std::mt19937 twists: word k reads words k + 1 and k + 397 still
    // seeded below 227, and from 227 on word k - 227, already twisted. Three runs without wrap-around.
    unsigned k = ready_;
    for (; k < std::min(to, kWords - kShift); ++k) words_[k] = twisted(words_[k], words_[k + 1], words_[k + kShift]);
    for (; k < std::min(to, kWords - 1); ++k)
        words_[k] = twisted(words_[k], words_[k + 1], words_[k + kShift - kWords]);
    if (k < to) words_[k] = twisted(words_[k], words_[0], words_[kShift - 1]);
    ready_ = to;
}

void LazyMt19937::_extend() noexcept {
    if (first_block_ && ready_ < kWords) {
        _twistFirstBlock(std::min(kWords, ready_ + kStep));
        return;
    }
    // Every word of the block drawn: the next block, twisted whole as std::mt19937 does.
    first_block_ = false;
    ready_ = 0;
    _twistFirstBlock(kWords);  // every word is seeded: the same twist over the whole block
    next_ = 0;
}

void LazyMt19937::seed_together(std::span<LazyMt19937> generators, unsigned draws) noexcept {
    const unsigned count = words_read(draws);
    for (unsigned word = 1; word < count; ++word)
        for (LazyMt19937& generator : generators) {
            if (generator.seeded_ != word) continue;  // not fresh, or further already
            const uint32_t previous = generator.words_[word - 1];
            generator.words_[word] = kMultiplier * (previous ^ (previous >> 30)) + word;
            generator.seeded_ = word + 1;
        }
    for (LazyMt19937& generator : generators)
        if (generator.first_block_ && generator.ready_ < draws) generator._twistFirstBlock(std::min(draws, kWords));
}

}  // namespace RNG
