#include "runtime/rng.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/fork_test_support.hpp"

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

namespace {

// A forked child starts from a fresh seed, as a new process would, whatever its parent's generator held (seeded
// or not): siblings and parent draw different numbers, and a child that seeds itself draws that seed's numbers.
TEST(Rng, AForkedChildDrawsItsOwnNumbersUnlessItSeedsItself) {
    for (const bool parent_seeded : {false, true}) {
        if (parent_seeded) RNG::seed_thread(3);
        const unsigned generation = RNG::fork_generation();
        std::vector<std::vector<uint32_t>> drawn;
        for (int child = 0; child < 2; ++child) {
            fork_test::ForkedChild forked;
            if (forked.in_child()) {
                auto values = draws(RNG::rng, 8);
                values.push_back(RNG::fork_generation() - generation);
                forked.send(values);
            }
            drawn.push_back(forked.receive());
        }
        fork_test::ForkedChild seeding;
        if (seeding.in_child()) {
            RNG::seed_thread(3);
            seeding.send(draws(RNG::rng, 8));
        }
        const auto seeded_child = seeding.receive();

        for (auto& values : drawn) {
            EXPECT_EQ(values.back(), 1u) << "one fork since the parent's";
            values.pop_back();
        }
        const auto parent = draws(RNG::rng, 8);
        std::mt19937 reference(3);
        const auto seed_3 = draws(reference, 8);
        EXPECT_NE(drawn[0], drawn[1]) << "seeded parent: " << parent_seeded;
        EXPECT_NE(drawn[0], parent);
        EXPECT_NE(drawn[1], parent);
        if (parent_seeded) {
            EXPECT_EQ(parent, seed_3);
        }
        EXPECT_NE(drawn[0], seed_3);
        EXPECT_EQ(seeded_child, seed_3);
        EXPECT_EQ(RNG::fork_generation(), generation);  // the parent is no child
    }
}

// A fork while a task stream is in use gives the child fresh seeds for the task's draws and for the thread's
// own, which the use holds meanwhile: neither repeats the parent's.
TEST(Rng, AForkDuringATaskStreamUseRenewsTheTasksAndTheThreadsOwnDraws) {
    RNG::rng.seed(11);
    RNG::TaskStream stream(5);
    std::vector<uint32_t> task, own;
    std::optional<fork_test::ForkedChild> forked;
    {
        const RNG::TaskStream::Use use(stream);
        forked.emplace();
        task = draws(RNG::rng, 4);
    }
    own = draws(RNG::rng, 4);
    std::vector<uint32_t> both = task;
    both.insert(both.end(), own.begin(), own.end());
    if (forked->in_child()) forked->send(both);
    const auto child = forked->receive();
    ASSERT_EQ(child.size(), 8u);
    std::mt19937 task_reference(5), own_reference(11);
    EXPECT_EQ(task, draws(task_reference, 4));
    EXPECT_EQ(own, draws(own_reference, 4));
    EXPECT_NE(std::vector<uint32_t>(child.begin(), child.begin() + 4), task);
    EXPECT_NE(std::vector<uint32_t>(child.begin() + 4, child.end()), own);
}

}  // namespace
