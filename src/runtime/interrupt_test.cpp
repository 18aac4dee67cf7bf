#include "runtime/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

void handler_before_the_guards(int) {}

/// Installs `handler_before_the_guards` without SA_RESTART (as Python installs its own handler) and
/// puts the disposition found before the test back at the end.
class InterruptGuardDisposition : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction before{};
        before.sa_handler = handler_before_the_guards;
        sigemptyset(&before.sa_mask);
        before.sa_flags = SA_ONSTACK;
        ASSERT_EQ(sigaction(SIGINT, &before, &original_), 0);
    }
    void TearDown() override {
        sigaction(SIGINT, &original_, nullptr);
        InterruptSignalHandler::interrupted = false;
    }

    static struct sigaction current() {
        struct sigaction now{};
        sigaction(SIGINT, nullptr, &now);
        return now;
    }
    static void expect_disposition_from_before_the_guards() {
        const struct sigaction now = current();
        EXPECT_EQ(now.sa_handler, &handler_before_the_guards);
        EXPECT_EQ(now.sa_flags & (SA_ONSTACK | SA_RESTART), SA_ONSTACK);
    }
    static bool armed() { return current().sa_handler == &InterruptSignalHandler::handle_signal; }

private:
    struct sigaction original_{};
};

}  // namespace

TEST_F(InterruptGuardDisposition, GuardsThatEndInTheOrderTheyBeganRestoreTheFirstDisposition) {
    auto first = std::make_unique<InterruptGuard>();
    auto second = std::make_unique<InterruptGuard>();
    first.reset();
    EXPECT_TRUE(armed()) << "the second computation still runs";
    second.reset();
    expect_disposition_from_before_the_guards();
}

TEST_F(InterruptGuardDisposition, NestedGuardsRestoreTheFirstDisposition) {
    {
        InterruptGuard outer;
        {
            InterruptGuard inner;
            EXPECT_TRUE(armed());
        }
        EXPECT_TRUE(armed());
    }
    expect_disposition_from_before_the_guards();
}

TEST_F(InterruptGuardDisposition, EachGuardClearsTheFlagAndASignalSetsIt) {
    InterruptSignalHandler::interrupted = true;
    InterruptGuard outer;
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
    raise(SIGINT);
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
    InterruptGuard inner;
    EXPECT_FALSE(InterruptSignalHandler::interrupted.load());
}

TEST_F(InterruptGuardDisposition, GuardsOverlappingOnManyThreadsRestoreTheFirstDisposition) {
    constexpr int thread_count = 8;
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&start, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            while (!start.load()) std::this_thread::yield();
            for (int round = 0; round < 2000; ++round) {
                InterruptGuard guard;
                if (rng() % 4 == 0) std::this_thread::yield();
            }
        });
    }
    start = true;
    for (auto& thread : threads) thread.join();
    expect_disposition_from_before_the_guards();
}
