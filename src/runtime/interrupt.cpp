#include "runtime/interrupt.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <forward_list>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "runtime/launch.hpp"

namespace InterruptSignalHandler {

std::atomic<unsigned long> sigint_count{0};

}  // namespace InterruptSignalHandler

namespace {

static_assert(std::atomic<unsigned long>::is_always_lock_free, "the SIGINT handler counts Ctrl-Cs");
static_assert(std::atomic<const struct sigaction*>::is_always_lock_free, "the SIGINT handler reads a pointer");

// How many interruptible computations run on this thread: they nest when one calls another.
thread_local unsigned computations_on_this_thread = 0;

// The run of the innermost computation on this thread (run_interruptible or a RunScope), or nullptr.
thread_local const InterruptSignalHandler::Run* current_run_on_this_thread = nullptr;

// The disposition that the module's handler stands in for while computations run: every SIGINT it takes is
// passed on to it. The handler reads it without a lock; the records it points to are never changed or freed,
// so a handler that reads one while a computation starts and points elsewhere still reads a whole record.
std::atomic<const struct sigaction*> stood_in_for{nullptr};

// Lets the disposition that the module stands in for handle a SIGINT, as it would without the module.
void call_stood_in_for(int signal_number, siginfo_t* info, void* context) {
    const struct sigaction* previous = stood_in_for.load();
    if (previous == nullptr) return;
    if ((previous->sa_flags & SA_SIGINFO) != 0) {
        if (previous->sa_sigaction != nullptr) previous->sa_sigaction(signal_number, info, context);
    } else if (previous->sa_handler != SIG_IGN && previous->sa_handler != SIG_DFL) {
        previous->sa_handler(signal_number);
    }
}

// What marks a SIGINT that the module's handler sent on to the main thread: its address travels in the
// signal's value.
const char forwarded_marker = 0;

// Whether `info` is a SIGINT that the module's handler sent on to the main thread of `process`: one Ctrl-C,
// already counted on the thread that took it first.
bool forwarded_by_module(const siginfo_t* info, pid_t process) noexcept {
    return info != nullptr && info->si_code == SI_QUEUE && info->si_pid == process &&
           info->si_value.sival_ptr == &forwarded_marker;
}

// Sends the SIGINT that this thread took on to the main thread, marked as sent on. Where the kernel refuses a
// signal with a value (a filter of system calls), it goes on unmarked, and the main thread counts it again.
void forward_to_main_thread(pid_t process, int signal_number) noexcept {
    siginfo_t forwarded{};
    forwarded.si_signo = signal_number;
    forwarded.si_code = SI_QUEUE;
    forwarded.si_pid = process;
    forwarded.si_uid = getuid();
    forwarded.si_value.sival_ptr = const_cast<char*>(&forwarded_marker);
    if (syscall(SYS_rt_tgsigqueueinfo, process, process, signal_number, &forwarded) != 0)
        syscall(SYS_tgkill, process, process, signal_number);
}

// A fork made from inside computations, after which the child runs the module's after-fork hook: the process that
// makes it, from just before the fork until the fork has returned there (0 otherwise). A child that takes a SIGINT
// before its own fork handlers have run finds its parent's number here.
std::atomic<pid_t> forking_from_computations{0};

// Set by InterruptSignalHandler::before_fork_with_child_hooks on the thread about to fork, and taken back by the
// fork handler that runs next on it.
thread_local bool child_hooks_coming = false;

// In a child forked from inside computations by Python's os.fork, until the module's after-fork hook has run: Python
// prepares the child meanwhile, and the SIGINTs it takes are dropped (before_fork_with_child_hooks).
std::atomic<bool> preparing_child{false};

bool child_being_prepared(pid_t process) noexcept {
    if (preparing_child.load()) return true;
    const pid_t forking = forking_from_computations.load();
    return forking != 0 && forking != process;
}

static_assert(std::atomic<pid_t>::is_always_lock_free, "the SIGINT handler reads the forking process");

// The module's SIGINT handler: counts the Ctrl-C, which stops the computations running now, then lets the
// disposition it stands in for handle the signal on the main thread (Python's handler trips its flag, and the main
// thread, woken by the signal, raises KeyboardInterrupt wherever it waits). A Ctrl-C is counted once, where it is
// taken first: the copy sent on to the main thread is not counted again, whenever it arrives there (the main
// thread may block SIGINT for a while, and computations may start meanwhile that the Ctrl-C must not stop). A child
// forked from inside computations drops one taken while Python prepares it, as Python would lose it
// (before_fork_with_child_hooks).
void pass_on_sigint(int signal_number, siginfo_t* info, void* context) {
    const pid_t process = getpid();
    if (child_being_prepared(process)) return;
    const int saved_errno = errno;
    if (!forwarded_by_module(info, process)) InterruptSignalHandler::count_sigint();
    if (static_cast<pid_t>(syscall(SYS_gettid)) == process) {
        call_stood_in_for(signal_number, info, context);
    } else {
        // The kernel wakes the main thread for a SIGINT sent to the process, but a thread of a computation
        // that runs at that moment may take the signal first, and the main thread's wait then goes on as if
        // nothing had come. Sent on to the main thread, where this handler (or the disposition in place by
        // then) handles it.
        forward_to_main_thread(process, signal_number);
    }
    errno = saved_errno;
}

bool is_module_handler(const struct sigaction& disposition) {
    return (disposition.sa_flags & SA_SIGINFO) != 0 && disposition.sa_sigaction == pass_on_sigint;
}

// SIG_IGN and SIG_DFL are left in place: the module then takes no SIGINT, so an ignored one stops nothing
// and a default one ends the process, as it would without the module.
bool is_handler(const struct sigaction& disposition) {
    return (disposition.sa_flags & SA_SIGINFO) != 0 ||
           (disposition.sa_handler != SIG_IGN && disposition.sa_handler != SIG_DFL);
}

bool same_handler(const struct sigaction& a, const struct sigaction& b) {
    const bool informed = (a.sa_flags & SA_SIGINFO) != 0;
    return informed == ((b.sa_flags & SA_SIGINFO) != 0) &&
           (informed ? a.sa_sigaction == b.sa_sigaction : a.sa_handler == b.sa_handler);
}

bool same_disposition(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_flags == b.sa_flags && std::memcmp(&a.sa_mask, &b.sa_mask, sizeof a.sa_mask) == 0 && same_handler(a, b);
}

/// What the computations share about SIGINT, guarded by `mutex`. Never destroyed: the watcher thread and the
/// computations of daemon threads may still use it while the process exits.
struct Shared {
    std::mutex mutex;
    int computations_running = 0;
    unsigned long computations_started = 0;            // ever: tells the watcher whether any ran meanwhile
    std::forward_list<struct sigaction> dispositions;  // every record stood in for so far
    bool watcher_running = false;
};

alignas(Shared) unsigned char shared_storage[sizeof(Shared)];

Shared& shared() noexcept {
    static Shared* const instance = new (shared_storage) Shared();
    return *instance;
}

// The record equal to `found`, kept for the life of the process (one per distinct disposition met). Called
// with the lock held.
const struct sigaction* keep_record(const struct sigaction& found) {
    for (const auto& record : shared().dispositions)
        if (same_disposition(record, found)) return &record;
    return &shared().dispositions.emplace_front(found);
}

// The module's handler with the mask and flags of the disposition it stands in for: Python installs its own
// without SA_RESTART, so that Ctrl-C interrupts the main thread's blocking waits, and so must the module's.
struct sigaction module_handler_for(const struct sigaction& found) {
    struct sigaction module_handler{};
    module_handler.sa_sigaction = pass_on_sigint;
    module_handler.sa_mask = found.sa_mask;
    module_handler.sa_flags = found.sa_flags | SA_SIGINFO;
    return module_handler;
}

void install_module_handler(const struct sigaction& found) {
    const struct sigaction module_handler = module_handler_for(found);
    sigaction(SIGINT, &module_handler, nullptr);
}

// How often the watcher looks at the disposition while computations run.
constexpr auto kWatchInterval = std::chrono::milliseconds(20);

// Intervals after which a watcher that saw no computation run ends (a fifth of a second): a loop of short calls
// keeps one watcher for all of them, and a process whose calls have ended has its threads back soon after.
constexpr int kIdleIntervals = 10;

// A handler that other code installed while computations run (Python's signal.signal on the main thread,
// while other threads compute) takes SIGINT from the module's: the computations would no longer hear Ctrl-C.
// The module stands in for the newcomer instead, passing it every SIGINT as before. The disposition is
// exchanged in one call, and a change made between the read and the exchange is put back, so that a
// disposition set meanwhile (SIG_IGN above all) is never overridden. Called with the lock held.
void stand_in_for_newcomer() noexcept {
    struct sigaction found{};
    sigaction(SIGINT, nullptr, &found);
    if (is_module_handler(found) || !is_handler(found)) return;
    const struct sigaction* record = nullptr;
    try {
        record = keep_record(found);
    } catch (...) {
        return;  // no memory for the record: looked at again at the next interval
    }
    stood_in_for.store(record);
    const struct sigaction module_handler = module_handler_for(found);
    struct sigaction replaced{};
    sigaction(SIGINT, &module_handler, &replaced);
    // Compared by handler only: flags and mask may read back otherwise than they were set (a sanitizer's
    // interception of sigaction, for one).
    if (!same_handler(replaced, found)) sigaction(SIGINT, &replaced, nullptr);
}

// The watcher thread: while computations run, it looks at the disposition once per interval; it ends once
// none has run for kIdleIntervals intervals, and the next computation starts another. It sleeps without the
// lock, so that starting and ending a computation never waits for it nor wakes it. It touches no thread_local
// and no Python object, so that it can run while the process exits.
void watch_dispositions() noexcept {
    Shared& state = shared();
    std::unique_lock lock(state.mutex);
    int idle_intervals = 0;
    unsigned long started_before = state.computations_started;
    for (;;) {
        lock.unlock();
        std::this_thread::sleep_for(kWatchInterval);
        lock.lock();
        if (state.computations_running > 0) {
            stand_in_for_newcomer();
            idle_intervals = 0;
        } else if (state.computations_started != started_before) {
            idle_intervals = 0;
        } else if (++idle_intervals >= kIdleIntervals) {
            state.watcher_running = false;
            return;
        }
        started_before = state.computations_started;
    }
}

// The watcher's stack: it calls sigaction and sleeps, nothing more, so a small stack takes little of the address
// space (a limited one included).
constexpr BackgroundThread kWatcher{watch_dispositions, "lumenwarp watch", std::size_t(256) << 10};

// Starts a watcher for the computations that run when none runs (the first time, after one ended for lack of
// computations, in a child forked since, and in a child that goes on with a computation it was forked from);
// without a thread the computations run unwatched, and the next one to start tries again. Called with the lock
// held.
void ensure_watcher(Shared& state) noexcept {
    if (!state.watcher_running) state.watcher_running = start_background_thread(kWatcher);
}

/// One interruptible computation. The module starts and ends them with the interpreter lock held, so Python
/// code cannot set a disposition between a read of the disposition and the change that follows it.
class ArmedScope {
public:
    ArmedScope() {
        Shared& state = shared();
        const std::lock_guard lock(state.mutex);
        struct sigaction found{};
        sigaction(SIGINT, nullptr, &found);
        // A disposition that is not the module's was installed before the first computation, or by other code
        // since: the module stands in for it from now on.
        const bool foreign = !is_module_handler(found);
        if (foreign) stood_in_for.store(keep_record(found));
        ++state.computations_running;
        ++state.computations_started;
        ensure_watcher(state);
        if (foreign && is_handler(found)) install_module_handler(found);
        ++computations_on_this_thread;
    }

    ~ArmedScope() {
        --computations_on_this_thread;
        {
            Shared& state = shared();
            const std::lock_guard lock(state.mutex);
            if (--state.computations_running == 0) put_back_stood_in_for();
        }
    }

    ArmedScope(const ArmedScope&) = delete;
    ArmedScope& operator=(const ArmedScope&) = delete;

    /// Puts back the disposition stood in for, only over the module's own handler: a disposition installed
    /// during the computations stays. Async-signal-safe (for the child of a fork).
    static void put_back_stood_in_for() noexcept {
        struct sigaction current{};
        sigaction(SIGINT, nullptr, &current);
        if (is_module_handler(current)) sigaction(SIGINT, stood_in_for.load(), nullptr);
    }
};

// Makes `run` the current run of this thread while it lives.
class CurrentRun {
public:
    explicit CurrentRun(const InterruptSignalHandler::Run& run) noexcept : previous_(current_run_on_this_thread) {
        current_run_on_this_thread = &run;
    }
    ~CurrentRun() { current_run_on_this_thread = previous_; }
    CurrentRun(const CurrentRun&) = delete;
    CurrentRun& operator=(const CurrentRun&) = delete;

private:
    const InterruptSignalHandler::Run* previous_;
};

// Set in a child forked while the forking thread ran computations, until their watcher is started again: once the
// fork has returned (`after_fork_in_child`, from Python's after-fork hook), or else when the code that forked (a
// progress callback) returns into one of them (`resume_after_callback`).
std::atomic<bool> watcher_lost_in_fork{false};

// A fork copies only the forking thread. The child keeps the computations of that thread (it may fork from a
// progress callback) and none of the others: without this, the child would count the computations of threads
// it does not have, keep the module's handler for ever and stand in for nothing that ends. Nor has it the
// watcher. It is not started here, inside the C library's fork, but in plain code once the fork has returned
// (Python's after-fork hook), and only in a child forked from inside computations: a child forked outside any
// gets no thread. The lock is held across the fork, so that the child's copy of it is free and the shared state
// whole. A child forked from inside computations by Python's os.fork drops the SIGINTs it takes from its first instant
// (a SIGINT sent to it at once may come before its fork handlers run) until the module's after-fork hook has run; the
// parent drops nothing, nor does a child of a fork that runs no Python hook.
void lock_before_fork() noexcept {
    shared().mutex.lock();
    const bool child_hooks = std::exchange(child_hooks_coming, false);
    if (computations_on_this_thread > 0 && child_hooks) forking_from_computations.store(getpid());
}
void unlock_in_parent() noexcept {
    forking_from_computations.store(0);
    shared().mutex.unlock();
}
void reset_in_child() noexcept {
    preparing_child.store(forking_from_computations.load() != 0);
    forking_from_computations.store(0);
    Shared& state = shared();
    state.computations_running = static_cast<int>(computations_on_this_thread);
    if (state.computations_running == 0) ArmedScope::put_back_stood_in_for();
    state.watcher_running = false;
    watcher_lost_in_fork.store(state.computations_running > 0, std::memory_order_relaxed);
    KeyboardInterruptException::_forget_after_fork();
    state.mutex.unlock();
}

[[maybe_unused]] const int fork_handlers_registered =
    pthread_atfork(lock_before_fork, unlock_in_parent, reset_in_child);

// Starts the watcher in a child forked while computations ran, which lost it in the fork (once; a start that
// fails is tried again at the next call).
void start_watcher_lost_in_fork() noexcept {
    if (!watcher_lost_in_fork.load(std::memory_order_relaxed)) return;
    Shared& state = shared();
    const std::lock_guard lock(state.mutex);
    if (state.computations_running > 0) ensure_watcher(state);
    // Once the child's computations have ended, the next one starts a watcher as usual.
    watcher_lost_in_fork.store(state.computations_running > 0 && !state.watcher_running, std::memory_order_relaxed);
}

// Signals 1 to 64, which a SignalHold can hold, as bits: bit n - 1 for signal n.
constexpr int kHoldableSignals = 64;
static_assert(NSIG <= kHoldableSignals + 1, "every signal has a bit");
constexpr std::uint64_t signal_bit(int signal_number) { return std::uint64_t(1) << (signal_number - 1); }

// Signals taken during a SignalHold, and the dispositions it holds them back from (holds do not nest).
std::atomic<std::uint64_t> held_signals_taken{0};
struct sigaction held_dispositions[kHoldableSignals + 1]{};

void hold_signal(int signal_number, siginfo_t*, void*) { held_signals_taken.fetch_or(signal_bit(signal_number)); }

bool is_hold_handler(const struct sigaction& disposition) {
    return (disposition.sa_flags & SA_SIGINFO) != 0 && disposition.sa_sigaction == hold_signal;
}

// Holds `signal_number` back from the disposition in place, a handler that no hold holds yet; true when it does.
bool hold_back(int signal_number) noexcept {
    struct sigaction found{};
    if (sigaction(signal_number, nullptr, &found) != 0 || !is_handler(found) || is_hold_handler(found)) return false;
    held_dispositions[signal_number] = found;
    held_signals_taken.fetch_and(~signal_bit(signal_number));
    struct sigaction hold{};
    hold.sa_sigaction = hold_signal;
    hold.sa_mask = found.sa_mask;
    hold.sa_flags = (found.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;  // the hold takes every signal that comes
    return sigaction(signal_number, &hold, nullptr) == 0;
}

// Puts the disposition held back from back, unless other code installed one of its own during the hold.
void put_back_held(int signal_number) noexcept {
    struct sigaction replaced{};
    sigaction(signal_number, &held_dispositions[signal_number], &replaced);
    if (!is_hold_handler(replaced)) sigaction(signal_number, &replaced, nullptr);
}

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the hold's handler records signals");

}  // namespace

namespace InterruptSignalHandler {

const Run* current_run() noexcept { return current_run_on_this_thread; }

bool armed_on_this_thread() noexcept { return computations_on_this_thread > 0; }

void resume_after_callback() noexcept { start_watcher_lost_in_fork(); }

void before_fork_with_child_hooks() noexcept { child_hooks_coming = true; }

void after_fork_in_child() noexcept {
    preparing_child.store(false);
    start_watcher_lost_in_fork();
}

SignalHold::SignalHold(std::span<const int> signal_numbers) noexcept {
    for (const int signal_number : signal_numbers)
        if (signal_number >= 1 && signal_number <= kHoldableSignals && hold_back(signal_number))
            holding_ |= signal_bit(signal_number);
}

bool SignalHold::release() noexcept {
    const std::uint64_t holding = std::exchange(holding_, 0);
    if (holding == 0) return false;
    for (int signal_number = 1; signal_number <= kHoldableSignals; ++signal_number)
        if ((holding & signal_bit(signal_number)) != 0) put_back_held(signal_number);
    const std::uint64_t came = held_signals_taken.fetch_and(~holding) & holding;
    const pid_t process = getpid();
    for (int signal_number = 1; signal_number <= kHoldableSignals; ++signal_number)
        if ((came & signal_bit(signal_number)) != 0) kill(process, signal_number);
    return came != 0;
}

RunScope::RunScope() noexcept : previous_(current_run_on_this_thread), run_(previous_) {
    current_run_on_this_thread = &run_;
}

RunScope::~RunScope() { current_run_on_this_thread = previous_; }

void detail::run_armed(void (*body)(void*), void* context) {
    const ArmedScope armed;
    const Run run{Run::HearsCtrlC{}};
    const CurrentRun current(run);
    body(context);
}

}  // namespace InterruptSignalHandler
