#include "runtime/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

// How often the disposition from before the guards has handled a SIGINT.
volatile std::sig_atomic_t signals_before_the_guards = 0;
void handler_before_the_guards(int) { signals_before_the_guards = signals_before_the_guards + 1; }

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
        signals_before_the_guards = 0;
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

// A SIGINT that arrives during interruptible computations reaches the disposition from before them once,
// when the last one ends, unless a computation ended by raising KeyboardInterruptException for it.
TEST_F(InterruptGuardDisposition, ASignalThatNoComputationRaisedIsHandedOnOnceWhenTheLastEnds) {
    struct Case {
        const char* name;
        bool signal;             // a real SIGINT arrives during the computations
        bool stop_flag;          // the flag is raised without a signal (a progress callback's stop)
        bool overlapping;        // a second computation runs around the first and ends after it
        bool first_raises;       // the first computation ends with KeyboardInterruptException
        int handed_on;           // SIGINTs that reach the disposition from before
    };
    const Case cases[] = {
        {"signal, computation returns", true, false, false, false, 1},
        {"signal, computation raises", true, false, false, true, 0},
        {"flag raised by a stop request", false, true, false, false, 0},
        {"signal, both return", true, false, true, false, 1},
        {"signal, inner raises, outer returns", true, false, true, true, 0},
        {"nothing", false, false, true, false, 0},
    };
    for (const Case& c : cases) {
        signals_before_the_guards = 0;
        auto outer = c.overlapping ? std::make_unique<InterruptGuard>() : nullptr;
        auto computation = [&] {
            if (c.signal) raise(SIGINT);
            if (c.stop_flag) InterruptSignalHandler::interrupted.exchange(true);
            if (c.first_raises) InterruptSignalHandler::throw_if_interrupted();
            return 7;
        };
        int result = 0;
        try {
            result = run_interruptible(computation);
        } catch (const KeyboardInterruptException&) {
            result = -1;
        }
        EXPECT_EQ(result, c.first_raises ? -1 : 7) << c.name;
        if (outer) {
            EXPECT_EQ(signals_before_the_guards, 0) << c.name << ": the outer computation still runs";
            outer.reset();
        }
        EXPECT_EQ(signals_before_the_guards, c.handed_on) << c.name;
        expect_disposition_from_before_the_guards();
    }
}

TEST_F(InterruptGuardDisposition, ASignalHandedOnMeetsAnIgnoredDispositionAsIgnored) {
    struct sigaction ignored{};
    ignored.sa_handler = SIG_IGN;
    sigemptyset(&ignored.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &ignored, nullptr), 0);
    run_interruptible([] { raise(SIGINT); });  // would end the test process if the SIGINT were not ignored
    EXPECT_EQ(current().sa_handler, SIG_IGN);
}

TEST_F(InterruptGuardDisposition, ASignalNotedOutsideAnyComputationIsNotHandedOnByTheNext) {
    void (*replaced)(int) = arm_interrupt_handler();  // the handler installed for good, no guard alive
    raise(SIGINT);
    EXPECT_TRUE(InterruptSignalHandler::interrupted.load());
    std::signal(SIGINT, replaced);
    run_interruptible([] {});
    EXPECT_EQ(signals_before_the_guards, 0);
}

TEST_F(InterruptGuardDisposition, OnlyTheThreadRunningAnInterruptibleComputationIsArmed) {
    EXPECT_FALSE(InterruptSignalHandler::armed_on_this_thread());
    bool armed_inside = false, armed_elsewhere = true;
    run_interruptible([&] {
        armed_inside = InterruptSignalHandler::armed_on_this_thread();
        std::thread([&] { armed_elsewhere = InterruptSignalHandler::armed_on_this_thread(); }).join();
    });
    EXPECT_TRUE(armed_inside);
    EXPECT_FALSE(armed_elsewhere);
    EXPECT_FALSE(InterruptSignalHandler::armed_on_this_thread());
    try {
        run_interruptible([] { throw KeyboardInterruptException("Process interrupted by user."); });
    } catch (const KeyboardInterruptException&) {
    }
    EXPECT_FALSE(InterruptSignalHandler::armed_on_this_thread()) << "a computation that raised disarms too";
}
