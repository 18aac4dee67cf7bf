#include "runtime/rng.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stdexcept>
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

// A task's draws run on the launching thread: the task draws what its own thread would draw after
// seed_thread(seed), across separate uses and through an exception, and the launcher's own draws go on
// as if the task had run elsewhere.
TEST(Rng, ATaskStreamRunsBesideTheThreadsOwnDraws) {
    RNG::rng.seed(11);
    std::mt19937 own(11), task(5);
    RNG::TaskStream stream(5);
    EXPECT_EQ(RNG::rng(), own());
    {
        const RNG::TaskStream::Use use(stream);
        EXPECT_EQ(draws(RNG::rng, 3), draws(task, 3));
    }
    EXPECT_EQ(draws(RNG::rng, 2), draws(own, 2));
    try {
        const RNG::TaskStream::Use use(stream);
        EXPECT_EQ(draws(RNG::rng, 700), draws(task, 700));  // past the first block of 624
        throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(draws(RNG::rng, 2), draws(own, 2));
    EXPECT_EQ(stream.generator(), task);

    // The rest of the task on another thread, fresh, goes on where its draws stopped.
    std::vector<uint32_t> elsewhere;
    std::thread([&] {
        RNG::adopt_thread_generator(stream.generator());
        elsewhere = draws(RNG::rng, 4);
    }).join();
    EXPECT_EQ(elsewhere, draws(task, 4));
    EXPECT_EQ(draws(RNG::rng, 2), draws(own, 2));
}

}  // namespace
