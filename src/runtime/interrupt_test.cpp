#include "runtime/interrupt.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Calls of the handlers installed before the computations, by each kind of handler.
volatile std::sig_atomic_t plain_calls = 0;
volatile std::sig_atomic_t informed_calls = 0;
volatile std::sig_atomic_t other_calls = 0;
volatile std::sig_atomic_t plain_calls_off_the_main_thread = 0;
void plain_handler(int) {
    plain_calls = plain_calls + 1;
    if (static_cast<pid_t>(syscall(SYS_gettid)) != getpid())
        plain_calls_off_the_main_thread = plain_calls_off_the_main_thread + 1;
}
void informed_handler(int signal_number, siginfo_t* info, void*) {
    if (signal_number == SIGINT && info != nullptr && info->si_signo == SIGINT) informed_calls = informed_calls + 1;
}
void other_handler(int) { other_calls = other_calls + 1; }
void reset_calls() {
    plain_calls = 0;
    plain_calls_off_the_main_thread = 0;
    informed_calls = 0;
    other_calls = 0;
}

struct sigaction disposition(void (*handler)(int), int flags) {
    struct sigaction result{};
    result.sa_handler = handler;
    sigemptyset(&result.sa_mask);
    result.sa_flags = flags;
    return result;
}

struct sigaction current() {
    struct sigaction now{};
    sigaction(SIGINT, nullptr, &now);
    return now;
}

void install(const struct sigaction& wanted) { ASSERT_EQ(sigaction(SIGINT, &wanted, nullptr), 0); }

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
    const bool informed = (a.sa_flags & SA_SIGINFO) != 0;
    if (informed != ((b.sa_flags & SA_SIGINFO) != 0)) return false;
    return informed ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler;
}

/// Python's own disposition (a plain handler with SA_ONSTACK and without SA_RESTART) is installed before each
/// test; the disposition found before the test is put back after it.
class Interruption : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sigaction(SIGINT, nullptr, &original_), 0);
        install(python_like);
        reset_calls();
    }
    void TearDown() override { sigaction(SIGINT, &original_, nullptr); }

    static void expect_disposition(const struct sigaction& expected, const char* when) {
        const struct sigaction now = current();
        EXPECT_TRUE(same_handler(now, expected)) << when;
        EXPECT_EQ(now.sa_flags & (SA_ONSTACK | SA_RESTART | SA_SIGINFO),
                  expected.sa_flags & (SA_ONSTACK | SA_RESTART | SA_SIGINFO))
            << when;
    }
    static bool module_handler_installed() {
        const struct sigaction now = current();
        return !same_handler(now, python_like) && (now.sa_flags & SA_SIGINFO) != 0;
    }

    static inline const struct sigaction python_like = disposition(plain_handler, SA_ONSTACK);

    // In a child forked inside a computation: installs `other` as the SIGINT handler, runs `after_install` (the
    // code that forked returning into the computation, or nothing), waits for the module to stand in for `other`,
    // then takes a SIGINT, which must stop the computation and reach `other` once. Ends the child with the failed
    // checks as bits of its exit status.
    [[noreturn]] static void hear_a_handler_installed_in_the_child(const struct sigaction& other,
                                                                   void (*after_install)());

private:
    struct sigaction original_{};
};

// Whether the calling thread's current run is stopped.
bool stopped() { return InterruptSignalHandler::Poll::on_this_thread().stopped(); }

void Interruption::hear_a_handler_installed_in_the_child(const struct sigaction& other, void (*after_install)()) {
    reset_calls();
    int failures = 0;
    if (sigaction(SIGINT, &other, nullptr) != 0) failures |= 1;
    if (after_install) after_install();
    for (int wait = 0; wait < 1000 && !module_handler_installed(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!module_handler_installed()) failures |= 2;
    raise(SIGINT);
    if (!stopped()) failures |= 4;
    if (other_calls != 1 || plain_calls != 0) failures |= 8;
    _exit(failures);
}

}  // namespace

TEST_F(Interruption, ASignalStopsTheRunAndReachesTheHandlerFromBeforeAtOnce) {
    struct sigaction informed{};
    informed.sa_sigaction = informed_handler;
    sigemptyset(&informed.sa_mask);
    informed.sa_flags = SA_SIGINFO | SA_RESTART;
    struct Case {
        const char* name;
        struct sigaction before;
        const volatile std::sig_atomic_t* calls;
    };
    const Case cases[] = {
        {"plain handler without SA_RESTART", python_like, &plain_calls},
        {"handler taking siginfo, with SA_RESTART", informed, &informed_calls},
    };
    for (const Case& c : cases) {
        install(c.before);
        reset_calls();
        const int result = run_interruptible([&] {
            EXPECT_TRUE(module_handler_installed()) << c.name;
            // The module's handler keeps the flags of the one it stands in for: without SA_RESTART, Ctrl-C
            // interrupts the main thread's blocking waits as it does without the module.
            EXPECT_EQ(current().sa_flags & (SA_ONSTACK | SA_RESTART), c.before.sa_flags & (SA_ONSTACK | SA_RESTART))
                << c.name;
            EXPECT_FALSE(stopped()) << c.name;
            raise(SIGINT);
            EXPECT_TRUE(stopped()) << c.name;
            EXPECT_EQ(*c.calls, 1) << c.name << ": passed on during the computation, not after it";
            return 7;
        });
        EXPECT_EQ(result, 7) << c.name;
        EXPECT_EQ(*c.calls, 1) << c.name << ": nothing raised again when the computation ends";
        expect_disposition(c.before, c.name);
    }
}

// Python handles signals on the main thread only, and only a signal that the main thread takes wakes it from a
// blocking wait: one that a computation's thread takes is sent on to the main thread. The Ctrl-C is counted once,
// on the thread that took it, at once: the main thread may take its copy only later (it blocks SIGINT meanwhile),
// and a computation that starts in between is not stopped by it.
TEST_F(Interruption, ASignalTakenOnAnotherThreadReachesTheHandlerFromBeforeOnTheMainThreadCountedOnce) {
    using InterruptSignalHandler::sigint_count;
    sigset_t sigint_only;
    sigemptyset(&sigint_only);
    sigaddset(&sigint_only, SIGINT);
    for (const bool main_thread_blocks_sigint : {false, true}) {
        reset_calls();
        sigset_t mask_before;
        pthread_sigmask(main_thread_blocks_sigint ? SIG_BLOCK : SIG_UNBLOCK, &sigint_only, &mask_before);
        const unsigned long count_before = sigint_count.load();
        std::thread([&] {
            pthread_sigmask(SIG_UNBLOCK, &sigint_only, nullptr);
            run_interruptible([] {
                raise(SIGINT);  // to this thread only
                EXPECT_TRUE(stopped());
            });
        }).join();
        EXPECT_EQ(sigint_count.load() - count_before, 1u) << main_thread_blocks_sigint;
        bool later_computation_stopped = true;
        run_interruptible([&] {
            pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);  // a copy held back arrives now
            for (int wait = 0; wait < 1000 && plain_calls == 0; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            later_computation_stopped = stopped();
        });
        EXPECT_FALSE(later_computation_stopped) << main_thread_blocks_sigint;
        EXPECT_EQ(sigint_count.load() - count_before, 1u) << main_thread_blocks_sigint;
        EXPECT_EQ(plain_calls, 1) << main_thread_blocks_sigint;
        EXPECT_EQ(plain_calls_off_the_main_thread, 0) << main_thread_blocks_sigint;
    }
}

TEST_F(Interruption, AnIgnoredOrDefaultSigintIsLeftInPlace) {
    for (void (*kept)(int) : {SIG_IGN, SIG_DFL}) {
        const struct sigaction before = disposition(kept, 0);
        install(before);
        run_interruptible([&] {
            EXPECT_EQ(current().sa_handler, kept);
            if (kept == SIG_IGN) raise(SIGINT);  // neither stops nor shortens anything
            EXPECT_FALSE(stopped());
            EXPECT_TRUE(InterruptSignalHandler::armed_on_this_thread());
        });
        expect_disposition(before, kept == SIG_IGN ? "ignored" : "default");
    }
}

// Other code (Python's signal.signal on another thread) may install a disposition while computations run: it is
// kept when they end, and a computation that starts after it stands in for it.
TEST_F(Interruption, ADispositionInstalledDuringTheComputationsIsKept) {
    const struct sigaction ignored = disposition(SIG_IGN, 0);
    const struct sigaction other = disposition(other_handler, SA_ONSTACK);
    struct Case {
        const char* name;
        struct sigaction installed;
        int other_calls;  // when a computation started after the change takes a SIGINT
        bool stops;       // the computation running since before the change
    };
    const Case cases[] = {
        {"SIG_IGN", ignored, 0, false},
        {"another handler", other, 1, true},
    };
    for (const Case& c : cases) {
        reset_calls();
        run_interruptible([&] {
            install(c.installed);
            run_interruptible([&] {
                EXPECT_EQ(module_handler_installed(), c.installed.sa_handler != SIG_IGN) << c.name;
                raise(SIGINT);
            });
            EXPECT_EQ(stopped(), c.stops) << c.name;
        });
        EXPECT_EQ(other_calls, c.other_calls) << c.name;
        EXPECT_EQ(plain_calls, 0) << c.name << ": the replaced handler hears nothing";
        expect_disposition(c.installed, c.name);
        install(python_like);
    }
}

// A handler that other code installs while a computation runs (Python's signal.signal on the main thread while
// other threads compute) takes SIGINT over; within a watch interval the module stands in for it, so that the
// computation hears Ctrl-C again and the new handler still gets every one. An ignored SIGINT stays ignored.
TEST_F(Interruption, AHandlerInstalledDuringAComputationLetsItHearCtrlCAgain) {
    const struct sigaction other = disposition(other_handler, SA_ONSTACK);
    const struct sigaction ignored = disposition(SIG_IGN, 0);
    run_interruptible([&] {
        install(other);
        for (int wait = 0; wait < 5000 && !module_handler_installed(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(module_handler_installed());
        EXPECT_FALSE(stopped());
        raise(SIGINT);
        EXPECT_TRUE(stopped());
        EXPECT_EQ(other_calls, 1);
        EXPECT_EQ(plain_calls, 0);
        install(ignored);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(current().sa_handler, SIG_IGN);
    });
    expect_disposition(ignored, "after the computation");
}

// A Ctrl-C stops the computations that run at that moment, on every thread, and none that starts after it,
// however the computations overlap: a thread that keeps starting them after a Ctrl-C (a notebook's workers)
// is not stopped again.
TEST_F(Interruption, ACtrlCStopsTheRunningComputationsAndNoneThatStartsLater) {
    std::promise<void> first_running, ctrl_c_pressed, later_done;
    std::shared_future<void> pressed = ctrl_c_pressed.get_future().share();
    std::atomic<bool> first_stopped{false}, later_stopped_on_other_thread{true};
    auto first = std::async(std::launch::async, [&] {
        run_interruptible([&] {
            first_running.set_value();
            pressed.wait();
            first_stopped = stopped();
            // Calls started on this thread after the Ctrl-C, while this one is still running.
            run_interruptible([&] { later_stopped_on_other_thread = stopped(); });
            later_done.get_future().wait();
        });
    });
    first_running.get_future().wait();
    EXPECT_FALSE(stopped()) << "outside any run";
    run_interruptible([&] {
        raise(SIGINT);
        EXPECT_TRUE(stopped());
    });
    ctrl_c_pressed.set_value();
    // Overlapping the first computation, which has not ended yet.
    for (int call = 0; call < 100; ++call) run_interruptible([] { EXPECT_FALSE(stopped()); });
    EXPECT_TRUE(module_handler_installed()) << "the first computation still runs";
    later_done.set_value();
    first.get();
    EXPECT_TRUE(first_stopped.load());
    EXPECT_FALSE(later_stopped_on_other_thread.load());
    expect_disposition(python_like, "after all");
    EXPECT_EQ(plain_calls, 1);
}

// A run of its own (a sampler's) is stopped by its own request, which reaches no other run, and by the stop of
// the run it is nested in; outside an interruptible computation no Ctrl-C reaches it.
TEST_F(Interruption, ARunsOwnStopEndsThatRunAndNothingElse) {
    using InterruptSignalHandler::RunScope;
    run_interruptible([] {
        const InterruptSignalHandler::Run* armed = InterruptSignalHandler::current_run();
        {
            const RunScope sampler;
            EXPECT_EQ(InterruptSignalHandler::current_run(), &sampler.run());
            InterruptSignalHandler::Poll(&sampler.run()).request_stop();
            EXPECT_TRUE(stopped());
            EXPECT_FALSE(armed->stopped()) << "the enclosing computation goes on";
            const RunScope inner;
            EXPECT_TRUE(stopped()) << "nested in a stopped run";
        }
        EXPECT_EQ(InterruptSignalHandler::current_run(), armed);
        EXPECT_FALSE(stopped());
        const RunScope sampler;
        InterruptSignalHandler::count_sigint();
        EXPECT_TRUE(stopped()) << "a Ctrl-C stops the sampler's run with the computation";
    });
    const RunScope direct;
    InterruptSignalHandler::count_sigint();
    EXPECT_FALSE(stopped()) << "outside an interruptible computation a Ctrl-C stops nothing";
    InterruptSignalHandler::Poll(&direct.run()).request_stop();
    EXPECT_TRUE(stopped());
}

// A fork copies only the forking thread: a child forked while another thread computes has no computation
// running, Python's disposition back in place, and computations that hear Ctrl-C again.
TEST_F(Interruption, AChildForkedDuringAComputationStartsWithNoneRunning) {
    std::promise<void> running, release;
    auto other = std::async(std::launch::async, [&] {
        run_interruptible([&] {
            running.set_value();
            release.get_future().wait();
        });
    });
    running.get_future().wait();
    ASSERT_TRUE(module_handler_installed());
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a hang fails the test instead of blocking it
        reset_calls();
        int failures = 0;
        if (!same_handler(current(), python_like)) failures |= 1;
        run_interruptible([&] {
            if (!module_handler_installed()) failures |= 2;
            raise(SIGINT);
            if (!stopped()) failures |= 4;
        });
        if (plain_calls != 1) failures |= 8;
        if (!same_handler(current(), python_like)) failures |= 16;
        run_interruptible([&] {
            if (stopped()) failures |= 32;
        });
        _exit(failures);
    }
    release.set_value();
    other.get();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
    expect_disposition(python_like, "in the parent, after the computation");
}

// A child forked from inside a computation (by a progress callback) that goes on with it has none of its parent's
// threads, the watcher included: once the code that forked has returned into the computation, a handler that the
// child installed is stood in for within a watch interval, so that the computation hears Ctrl-C again and the new
// handler still gets it. The parent is left as it was.
TEST_F(Interruption, AChildGoingOnWithAComputationHearsAHandlerItInstalls) {
    const struct sigaction other = disposition(other_handler, SA_ONSTACK);
    run_interruptible([&] {
        const pid_t child = fork();
        if (child == 0) {
            alarm(20);  // a hang fails the test instead of blocking it
            // The callback that forked returns into the computation once the handler is installed.
            hear_a_handler_installed_in_the_child(other, InterruptSignalHandler::resume_after_callback);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
        EXPECT_TRUE(module_handler_installed());
        EXPECT_FALSE(stopped());
    });
    expect_disposition(python_like, "in the parent, after the computation");
}

// Python's after-fork hook calls after_fork_in_child in a child forked from inside a computation: the watcher runs
// there before the code that forked returns, so that a handler the child installs meanwhile is stood in for, and a
// SIGINT taken while that code still runs stops the computation.
TEST_F(Interruption, AChildStartsItsWatcherAtTheForkAndHearsAHandlerItInstallsBeforeReturning) {
    const struct sigaction other = disposition(other_handler, SA_ONSTACK);
    run_interruptible([&] {
        InterruptSignalHandler::before_fork_with_child_hooks();  // as Python's os.fork does
        const pid_t child = fork();
        if (child == 0) {
            alarm(20);  // a hang fails the test instead of blocking it
            InterruptSignalHandler::after_fork_in_child();
            hear_a_handler_installed_in_the_child(other, nullptr);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
    });
    expect_disposition(python_like, "in the parent, after the computation");
}

// Python loses a SIGINT that a child takes while Python prepares it after os.fork (it clears the pending signals, then
// ignores what its after-fork hooks raise). A child that os.fork makes from inside a computation (Python's
// before-fork hook calls before_fork_with_child_hooks) drops the SIGINTs it takes until the module's after-fork hook
// (after_fork_in_child) has run, even inside a computation that it starts meanwhile: they neither reach the
// disposition nor stop anything, and nothing of them comes later. From the hook on, every SIGINT reaches the
// disposition and stops the computations at once. A child of a fork that runs no Python hook (the C library's fork
// called directly) drops nothing; nor does the parent.
TEST_F(Interruption, AChildForkedInsideAComputationDropsTheSigintsItTakesUntilTheModulesAfterForkHook) {
    struct Case {
        const char* name;
        bool python_fork;
        int sigints;                  // taken before the module's after-fork hook
        bool in_a_later_computation;  // taken in a computation that the child starts meanwhile
    };
    const Case cases[] = {
        {"two SIGINTs", true, 2, false},
        {"no SIGINT", true, 0, false},
        {"one SIGINT in a computation that the child starts", true, 1, true},
        {"a fork that runs no Python hook, one SIGINT", false, 1, false},
    };
    for (const Case& c : cases) {
        reset_calls();
        pid_t child = -1;
        int failures = 0;  // in the child, as bits
        run_interruptible([&] {
            if (c.python_fork) InterruptSignalHandler::before_fork_with_child_hooks();
            child = fork();
            if (child != 0) return;
            alarm(20);  // a hang fails the test instead of blocking it
            auto take_sigints = [&] {
                for (int i = 0; i < c.sigints; ++i) raise(SIGINT);
            };
            if (c.in_a_later_computation) {
                run_interruptible([&] {
                    take_sigints();
                    if (stopped()) failures |= 1;
                });
            } else {
                take_sigints();
            }
            // Dropped: nothing, now or later. Not dropped: at once.
            const int heard = c.python_fork ? 0 : c.sigints;
            if (stopped() != (heard > 0) || plain_calls != heard) failures |= 2;
            InterruptSignalHandler::after_fork_in_child();
            InterruptSignalHandler::resume_after_callback();
            if (stopped() != (heard > 0) || plain_calls != heard) failures |= 4;
            raise(SIGINT);  // from the hook on, at once
            if (!stopped() || plain_calls != heard + 1) failures |= 8;
        });
        if (child == 0) _exit(failures);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.name << ": the child ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": failed checks (bits): " << WEXITSTATUS(status);
    }
    EXPECT_EQ(plain_calls, 0);  // nothing reached the parent
    run_interruptible([&] {
        InterruptSignalHandler::before_fork_with_child_hooks();
        const pid_t child = fork();
        if (child == 0) _exit(0);
        raise(SIGINT);  // the parent, while its child is being prepared, drops nothing
        EXPECT_TRUE(stopped());
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
    });
    EXPECT_EQ(plain_calls, 1);
}

// A child forked outside any computation gets no watcher from the hook: it has no thread more than the one forked.
TEST_F(Interruption, AChildForkedOutsideComputationsStartsNoThreadAtTheFork) {
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        InterruptSignalHandler::after_fork_in_child();
        int threads = 0;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (const dirent* entry = readdir(tasks))
                if (entry->d_name[0] != '.') ++threads;
            closedir(tasks);
        }
        _exit(threads);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// A hold of SIGINT keeps every SIGINT from the disposition in place, then hands it one; SIG_IGN stays as it is, a
// disposition installed during the hold stays in place, and a hold made during another is inert.
TEST_F(Interruption, ASignalHoldHandsTheDispositionOneSigintWhenItEnds) {
    const struct sigaction ignored = disposition(SIG_IGN, 0);
    const struct sigaction other = disposition(other_handler, SA_ONSTACK);
    struct Case {
        const char* name;
        struct sigaction before;
        const struct sigaction* installed_during;  // nullptr: none
        int sigints;
        bool nested;
        bool released;     // what release() says
        int plain_after;   // calls of the disposition from before, after the release
        int other_after;   // calls of the disposition installed during the hold
        struct sigaction after;
    };
    const Case cases[] = {
        {"no SIGINT", python_like, nullptr, 0, false, false, 0, 0, python_like},
        {"one SIGINT", python_like, nullptr, 1, false, true, 1, 0, python_like},
        {"three SIGINTs", python_like, nullptr, 3, false, true, 1, 0, python_like},
        {"another handler installed during the hold", python_like, &other, 1, false, true, 0, 1, other},
        {"SIG_IGN installed during the hold", python_like, &ignored, 1, false, true, 0, 0, ignored},
        {"ignored", ignored, nullptr, 2, false, false, 0, 0, ignored},
        {"a hold inside the hold", python_like, nullptr, 2, true, true, 1, 0, python_like},
    };
    const int sigint[] = {SIGINT};
    for (const Case& c : cases) {
        install(c.before);
        reset_calls();
        InterruptSignalHandler::SignalHold hold(sigint);
        if (c.nested) {
            InterruptSignalHandler::SignalHold inner(sigint);
            raise(SIGINT);
            EXPECT_FALSE(inner.release()) << c.name << ": an inner hold holds nothing";
        }
        for (int i = c.nested ? 1 : 0; i < c.sigints; ++i) raise(SIGINT);
        EXPECT_EQ(plain_calls + other_calls, 0) << c.name << ": held";
        if (c.installed_during != nullptr) install(*c.installed_during);
        EXPECT_EQ(hold.release(), c.released) << c.name;
        EXPECT_EQ(plain_calls, c.plain_after) << c.name;
        EXPECT_EQ(other_calls, c.other_after) << c.name;
        EXPECT_FALSE(hold.release()) << c.name << ": released once";
        EXPECT_EQ(plain_calls + other_calls, c.plain_after + c.other_after) << c.name << ": handed once";
        expect_disposition(c.after, c.name);
    }
}

// Signals of a hold's list that came reach their own dispositions once each, in ascending order, when it ends; a
// signal left out of the list, or whose disposition is the default one, is not held, and numbers that are no
// signal are passed over.
TEST_F(Interruption, ASignalHoldHandsEachSignalThatCameToItsOwnDisposition) {
    static std::vector<int> taken;  // in the order the handlers ran (raise() runs them at once, on this thread)
    taken.clear();
    taken.reserve(8);
    const auto record = [](int signal_number) { taken.push_back(signal_number); };
    constexpr int kSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGWINCH};
    struct sigaction before[std::size(kSignals)]{};
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        const struct sigaction recording = disposition(record, SA_ONSTACK);
        const struct sigaction default_action = disposition(SIG_DFL, 0);
        // SIGWINCH, whose default action is to ignore it, keeps that default: it is not held.
        ASSERT_EQ(sigaction(kSignals[i], kSignals[i] == SIGWINCH ? &default_action : &recording, &before[i]), 0);
    }
    {
        const int held[] = {0, SIGUSR2, SIGUSR1, SIGWINCH, 65, -3};  // SIGALRM is left out
        InterruptSignalHandler::SignalHold hold(held);
        for (const int signal_number : {SIGUSR2, SIGALRM, SIGUSR2, SIGUSR1, SIGWINCH}) raise(signal_number);
        EXPECT_EQ(taken, std::vector<int>{SIGALRM}) << "only the signal left out reached its handler";
        EXPECT_TRUE(hold.release());
        EXPECT_EQ(taken, (std::vector<int>{SIGALRM, SIGUSR1, SIGUSR2}));
        EXPECT_FALSE(hold.release());
    }
    EXPECT_EQ(taken.size(), 3u) << "handed once";
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        struct sigaction now{};
        sigaction(kSignals[i], &before[i], &now);
        if (kSignals[i] != SIGWINCH) {
            EXPECT_TRUE(same_handler(now, disposition(record, 0))) << kSignals[i];
        }
    }
}

TEST_F(Interruption, ComputationsOverlappingOnManyThreadsRestoreTheFirstDisposition) {
    constexpr int thread_count = 8;
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&start, t] {
            std::mt19937 rng(static_cast<unsigned>(t));
            while (!start.load()) std::this_thread::yield();
            for (int round = 0; round < 2000; ++round) {
                run_interruptible([&] {
                    if (rng() % 4 == 0) std::this_thread::yield();
                    if (rng() % 8 == 0) run_interruptible([] {});
                });
            }
        });
    }
    start = true;
    for (auto& thread : threads) thread.join();
    expect_disposition(python_like, "after all");
}

TEST_F(Interruption, ResultsAndExceptionsPassThrough) {
    auto owned = run_interruptible([] { return std::make_unique<int>(5); });
    EXPECT_EQ(*owned, 5);
    EXPECT_THROW(run_interruptible([]() -> int { throw std::out_of_range("mode"); }), std::out_of_range);
    EXPECT_THROW(run_interruptible([] {
                     raise(SIGINT);
                     InterruptSignalHandler::Poll::on_this_thread()();
                 }),
                 KeyboardInterruptException);
    EXPECT_EQ(plain_calls, 1);
    EXPECT_FALSE(InterruptSignalHandler::armed_on_this_thread());
    expect_disposition(python_like, "after the exceptions");
}

TEST_F(Interruption, OnlyTheThreadRunningAnInterruptibleComputationIsArmed) {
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
