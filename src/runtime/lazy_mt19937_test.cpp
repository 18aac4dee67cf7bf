#include "runtime/lazy_mt19937.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Three blocks of 624 draws: the first twisted word by word, the next ones whole.
constexpr int kDraws = 3 * 624 + 5;
const uint32_t kSeeds[] = {0u, 1u, 5489u, 0x80000000u, 0xffffffffu, 2024u, 3141592653u};

TEST(LazyMt19937, DrawsWhatStdMt19937Draws) {
    for (const uint32_t seed : kSeeds) {
        std::mt19937 reference(seed);
        RNG::LazyMt19937 lazy(seed);
        for (int draw = 0; draw < kDraws; ++draw)
            ASSERT_EQ(lazy(), reference()) << "seed " << seed << ", draw " << draw;
    }
}

TEST(LazyMt19937, SeedingTogetherChangesNoDraw) {
    // Seeded side by side as far as a number of draws reads, then drawn beyond it: the depths straddle the
    // first draw, the last draw that reads a word 397 ahead, and the end of the first block.
    for (const unsigned depth : {0u, 1u, 100u, 226u, 227u, 228u, 623u, 624u, 2000u}) {
        std::vector<RNG::LazyMt19937> generators(std::begin(kSeeds), std::end(kSeeds));
        generators[2]();  // one generator no longer fresh: it keeps its own seeding
        RNG::LazyMt19937::seed_together(generators, depth);
        for (size_t index = 0; index < generators.size(); ++index) {
            std::mt19937 reference(kSeeds[index]);
            if (index == 2) reference();
            for (int draw = 0; draw < 700; ++draw)
                ASSERT_EQ(generators[index](), reference()) << "depth " << depth << ", generator " << index;
        }
    }
}

TEST(LazyMt19937, ServesStandardDistributions) {
    RNG::LazyMt19937 lazy(77);
    std::mt19937 reference(77);
    std::uniform_int_distribution<int> bit(0, 1);
    std::uniform_real_distribution<double> unit;
    for (int draw = 0; draw < 300; ++draw) {
        ASSERT_EQ(bit(lazy), bit(reference));
        ASSERT_EQ(unit(lazy), unit(reference));
    }
}

}  // namespace
