#include "runtime/rng.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

std::vector<uint32_t> draws(std::mt19937& generator, int count) {
    std::vector<uint32_t> drawn;
    for (int i = 0; i < count; ++i) drawn.push_back(generator());
    return drawn;
}

/// The first draws of `count` fresh threads, each run to its end before the next starts.
std::vector<std::vector<uint32_t>> fresh_thread_draws(int threads, int count) {
    std::vector<std::vector<uint32_t>> drawn(static_cast<std::size_t>(threads));
    for (auto& sequence : drawn) std::thread([&] { sequence = draws(RNG::rng, count); }).join();
    return drawn;
}

TEST(Rng, FreshThreadsDrawTheirOwnSequences) {
    const auto drawn = fresh_thread_draws(4, 8);
    const std::set<std::vector<uint32_t>> distinct(drawn.begin(), drawn.end());
    EXPECT_EQ(distinct.size(), drawn.size());
    std::mt19937 default_seeded;  // 5489: what every thread used to start from
    EXPECT_EQ(distinct.count(draws(default_seeded, 8)), 0u);
}

TEST(Rng, ASeededThreadFollowsItsSeed) {
    std::vector<uint32_t> fresh, used;
    std::thread([&] {
        RNG::seed_thread(7);  // before any draw: the generator is made from the seed
        fresh = draws(RNG::rng, 6);
    }).join();
    std::thread([&] {
        draws(RNG::rng, 3);
        RNG::seed_thread(7);  // after draws: reseeded, position reset
        used = draws(RNG::rng, 6);
    }).join();
    std::mt19937 reference(7);
    const auto expected = draws(reference, 6);
    EXPECT_EQ(fresh, expected);
    EXPECT_EQ(used, expected);
}

}  // namespace
