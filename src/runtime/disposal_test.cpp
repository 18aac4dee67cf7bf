#include "runtime/disposal.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/fork_test_support.hpp"
#include "runtime/interrupt.hpp"

namespace {

// Every run of the test binary ends with the background frees done, so that the leak check at exit of the
// sanitizer build finds nothing still held by them.
class WaitForDisposals : public ::testing::Environment {
public:
    void TearDown() override { Disposal::wait_for_pending(); }
};
[[maybe_unused]] const auto* const wait_for_disposals = ::testing::AddGlobalTestEnvironment(new WaitForDisposals);

// Destructions of the elements below, and the thread of the last one.
std::atomic<std::size_t> destroyed{0};
std::atomic<std::thread::id> destroyed_on{};
// While false, the destructor of a gated element waits (at most 20 s), so that a test can tell whether a
// destruction went on without it.
std::atomic<bool> gate_open{true};
// Set when a gated destructor starts waiting at the gate.
std::atomic<bool> waiting_at_gate{false};

struct Element {
    bool gated = false;
    Element() = default;
    Element(const Element&) = default;
    ~Element() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        if (gated) waiting_at_gate = true;
        while (gated && !gate_open.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        destroyed.fetch_add(1);
        destroyed_on.store(std::this_thread::get_id());
    }
};

using Elements = Disposal::FreedAsideOnInterruption<std::vector<Element>>;

/// `count` elements, the first one gated when `gated`.
Elements elements(std::size_t count, bool gated) {
    Elements result(count);
    if (gated && count > 0) result.front().gated = true;
    destroyed = 0;
    destroyed_on = std::thread::id();
    return result;
}

/// Unwinds `exception` through a scope that holds `count` elements (gated or not); returns when caught.
template <class Exception>
void drop_by_throwing(std::size_t count, bool gated, const Exception& exception) {
    try {
        const Elements held = elements(count, gated);
        throw exception;
    } catch (const Exception&) {
    }
}

TEST(Disposal, AnInterruptionReachesItsCallerWithoutWaitingForTheFreeingOfALargeContainer) {
    const std::size_t count = Disposal::kLargeContainer + 3;
    gate_open = false;
    const auto start = std::chrono::steady_clock::now();
    drop_by_throwing(count, true, KeyboardInterruptException("Process interrupted by user."));
    const auto caught_after = std::chrono::steady_clock::now() - start;
    // The freeing waits at the gated element, on another thread: the throw has come through all the same.
    EXPECT_LT(caught_after, std::chrono::seconds(10));
    EXPECT_EQ(Disposal::pending(), 1u);
    EXPECT_LT(destroyed.load(), count);
    gate_open = true;
    Disposal::wait_for_pending();
    EXPECT_EQ(Disposal::pending(), 0u);
    EXPECT_EQ(destroyed.load(), count);
    EXPECT_NE(destroyed_on.load(), std::this_thread::get_id());
    EXPECT_EQ(KeyboardInterruptException::alive(), 0u);
}

TEST(Disposal, SeveralContainersDroppedByOneInterruptionAreAllFreed) {
    struct Holder {
        Elements first = elements(Disposal::kLargeContainer, false);
        Disposal::FreedAsideOnInterruption<std::vector<int>> second =
            std::vector<int>(2 * Disposal::kLargeContainer, 7);
        Elements third{Elements(Disposal::kLargeContainer + 1)};
    };
    try {
        const Holder holder;
        throw KeyboardInterruptException("Cancel requested.");
    } catch (const KeyboardInterruptException&) {
    }
    Disposal::wait_for_pending();
    EXPECT_EQ(destroyed.load(), 2 * Disposal::kLargeContainer + 1);
    EXPECT_EQ(Disposal::pending(), 0u);
}

TEST(Disposal, EveryOtherDestructionFreesInline) {
    const std::size_t large = Disposal::kLargeContainer;
    struct Case {
        const char* what;
        void (*drop)(std::size_t count);
        std::size_t count;
    };
    const Case cases[] = {
        {"a small container dropped by an interruption",
         [](std::size_t count) { drop_by_throwing(count, false, KeyboardInterruptException("x")); }, large - 1},
        {"a large container dropped by another exception",
         [](std::size_t count) { drop_by_throwing(count, false, std::runtime_error("x")); }, large},
        {"a large container destroyed normally", [](std::size_t count) { static_cast<void>(elements(count, false)); },
         large},
        {"a large container destroyed while an interruption is held but not unwinding",
         [](std::size_t count) {
             std::exception_ptr held;
             try {
                 throw KeyboardInterruptException("x");
             } catch (...) {
                 held = std::current_exception();
             }
             static_cast<void>(elements(count, false));
         },
         large},
        {"a large container destroyed in a handler of an interruption",
         [](std::size_t count) {
             try {
                 throw KeyboardInterruptException("x");
             } catch (const KeyboardInterruptException&) {
                 static_cast<void>(elements(count, false));
             }
         },
         large},
    };
    for (const Case& c : cases) {
        c.drop(c.count);
        EXPECT_EQ(Disposal::pending(), 0u) << c.what;
        EXPECT_EQ(destroyed.load(), c.count) << c.what;
        EXPECT_EQ(destroyed_on.load(), std::this_thread::get_id()) << c.what;
    }
    EXPECT_EQ(KeyboardInterruptException::alive(), 0u);
}

TEST(Disposal, MovesHandTheEntriesOverWithoutCopies) {
    // Moved from and to the plain container: the entries travel without a copy, and the last holder still
    // hands them to the background thread when an interruption drops it.
    Elements source = elements(Disposal::kLargeContainer, false);
    std::vector<Element> plain = std::move(source);
    Elements target;
    target = std::move(plain);
    EXPECT_TRUE(source.empty());
    EXPECT_TRUE(plain.empty());
    try {
        const Elements dropped = std::move(target);
        throw KeyboardInterruptException("x");
    } catch (const KeyboardInterruptException&) {
    }
    Disposal::wait_for_pending();
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(destroyed.load(), Disposal::kLargeContainer);
    EXPECT_NE(destroyed_on.load(), std::this_thread::get_id());
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMENWARP_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMENWARP_UNDER_SANITIZER 1
#endif
#endif

/// Drops a large container by an interruption once the address space has no room for a thread's stack left,
/// then ends the process: 0 when the interruption came through and the container was freed inline.
[[noreturn]] void drop_without_room_for_a_thread() {
    Elements held = elements(Disposal::kLargeContainer, false);
    if (!fork_test::limit_above_use(RLIMIT_AS, 1ul << 20, true)) std::_Exit(3);
    bool caught = false;
    try {
        const Elements dropped = std::move(held);
        throw KeyboardInterruptException("x");
    } catch (const KeyboardInterruptException&) {
        caught = true;
    }
    const bool freed_inline = destroyed.load() == Disposal::kLargeContainer &&
                              destroyed_on.load() == std::this_thread::get_id() && Disposal::pending() == 0;
    std::_Exit(!caught ? 1 : !freed_inline ? 2 : 0);
}

// In a fresh process whose address space is full, the background thread cannot start (no room for its
// stack): the container is freed inline and the interruption comes through as usual.
TEST(DisposalDeathTest, WithoutRoomForAThreadALargeContainerIsFreedInline) {
#ifdef LUMENWARP_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers reserve far more address space than a thread needs";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(drop_without_room_for_a_thread(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace

/// The number of threads of this process.
int thread_count() {
    int threads = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr)
            if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
        std::fclose(status);
    }
    return threads;
}

// A fork copies only the forking thread: a child forked while the background thread frees a container and
// another waits in the queue starts with no thread of its own; the queue's next use (a container handed over,
// or a wait for what is pending) starts a thread that frees the waiting one too, and nothing stays pending that
// the child cannot free (the one the parent's thread was freeing is left as it is, half freed).
TEST(Disposal, AChildForkedDuringAFreeingFreesWhatWaitsOnTheQueuesNextUse) {
    const std::size_t count = Disposal::kLargeContainer + 5;
    for (const bool first_use_hands_over : {true, false}) {
        gate_open = false;
        waiting_at_gate = false;
        drop_by_throwing(count, true, KeyboardInterruptException("Process interrupted by user."));  // at its gate
        while (!waiting_at_gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        drop_by_throwing(count, false, KeyboardInterruptException("Process interrupted by user."));  // queued behind
        ASSERT_EQ(Disposal::pending(), 2u);
        const pid_t child = fork();
        if (child == 0) {
            alarm(20);  // a wait for ever fails the test instead of blocking it
            int failures = 0;
            if (thread_count() != 1) failures |= 1;
            if (Disposal::pending() != 1 || destroyed.load() != 0) failures |= 2;
            if (first_use_hands_over) {
                drop_by_throwing(count, false, KeyboardInterruptException("Process interrupted by user."));
                Disposal::wait_for_pending();
                if (destroyed.load() != 2 * count) failures |= 4;
            } else {
                Disposal::wait_for_pending();
                if (destroyed.load() != count) failures |= 4;
            }
            if (destroyed_on.load() == std::this_thread::get_id()) failures |= 8;
            if (Disposal::pending() != 0) failures |= 16;
            _exit(failures);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        gate_open = true;
        Disposal::wait_for_pending();
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status) << ", first use "
                                          << (first_use_hands_over ? "hands over" : "waits");
    }
}
