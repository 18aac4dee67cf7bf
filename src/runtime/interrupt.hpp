#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

/// A user's request to stop a computation: SIGINT ("Process interrupted by user.") or a progress
/// callback that asked for a stop ("Cancel requested."). Python sees it as KeyboardInterrupt.
class KeyboardInterruptException : public std::exception {
public:
    explicit KeyboardInterruptException(std::string message) : message_(std::move(message)) { _count(1); }
    KeyboardInterruptException(const KeyboardInterruptException& other)
        : std::exception(other), message_(other.message_) {
        _count(1);
    }
    KeyboardInterruptException& operator=(const KeyboardInterruptException&) = default;
    ~KeyboardInterruptException() override { _count(-1); }
    const char* what() const noexcept override { return message_.c_str(); }

    /// How many of these exceptions exist now, on all threads together: more than 0 while an interruption is
    /// on its way to a caller (thrown, or held to be thrown again).
    static int alive() noexcept { return alive_.load(std::memory_order_relaxed); }

    /// In a child just forked: the exceptions of the parent's other threads, which the child does not have,
    /// are no longer counted.
    static void _forget_after_fork() noexcept { alive_.store(0, std::memory_order_relaxed); }

private:
    static void _count(int change) noexcept { alive_.fetch_add(change, std::memory_order_relaxed); }
    static inline std::atomic<int> alive_{0};
    std::string message_;
};

namespace InterruptSignalHandler {

/// Ctrl-Cs taken by the module's SIGINT handler since the process started (it is installed only while
/// interruptible computations run). A computation stops when this count has moved since it started, so a Ctrl-C
/// stops the computations running at that moment, on every thread, and none that starts after it.
extern std::atomic<unsigned long> sigint_count;

/// Counts one Ctrl-C: what the module's SIGINT handler does first. Async-signal-safe; tests call it to stand
/// for a Ctrl-C that the handler took.
inline void count_sigint() noexcept { sigint_count.fetch_add(1, std::memory_order_relaxed); }

/// The stop state of one computation ("run"). An interruptible computation's run is stopped by a Ctrl-C
/// counted after it started; a nested run (a sampler's own, see `RunScope`) is stopped with the run it is
/// nested in and by its own `request_stop`, which stops nothing else. Read by polls on any thread without a
/// lock; lives on the stack of the thread that runs the computation, whose tasks end before it does.
class Run {
public:
    /// A run that a Ctrl-C counted from now on stops, nested in no other.
    struct HearsCtrlC {};
    explicit Run(HearsCtrlC) noexcept
        : hears_ctrl_c_(true), sigints_at_start_(sigint_count.load(std::memory_order_relaxed)) {}
    /// A run nested in `outer` (nullptr for none): stopped when `outer` is, and by its own `request_stop`.
    explicit Run(const Run* outer) noexcept
        : outer_(outer),
          hears_ctrl_c_(outer != nullptr && outer->hears_ctrl_c_),
          sigints_at_start_(outer != nullptr ? outer->sigints_at_start_ : 0) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    /// True once a Ctrl-C was counted since the outermost run started (when it hears Ctrl-C), or once this
    /// run or one it is nested in was asked to stop.
    bool stopped() const noexcept {
        if (hears_ctrl_c_ && sigint_count.load(std::memory_order_relaxed) != sigints_at_start_) return true;
        for (const Run* run = this; run != nullptr; run = run->outer_)
            if (run->stop_requested_.load(std::memory_order_relaxed)) return true;
        return false;
    }
    /// Asks this run, and the runs nested in it, to stop: their polls see it; no other run does.
    void request_stop() const noexcept { stop_requested_.store(true, std::memory_order_relaxed); }

private:
    const Run* outer_ = nullptr;
    bool hears_ctrl_c_;
    unsigned long sigints_at_start_;
    mutable std::atomic<bool> stop_requested_{false};
};

/// The run of the innermost computation that the calling thread runs now (an interruptible computation or a
/// `RunScope`), or nullptr. Task threads have none of their own: a computation hands its run to its tasks.
const Run* current_run() noexcept;

/// True while the calling thread runs a computation under `run_interruptible`.
bool armed_on_this_thread() noexcept;

/// Called where a computation goes on after its caller's code ran on its thread (a progress callback returned).
/// That code may have forked: a child that goes on with the computation has none of its parent's threads, the
/// one that watches the SIGINT disposition included, and so would not hear a handler that it sets from then on.
/// In such a child, when the watcher was not started at the fork (`after_fork_in_child`: a fork that ran no
/// Python hook, or a start that failed), this starts it (once; a start that fails is tried again at the next
/// call); elsewhere it costs a relaxed load.
void resume_after_callback() noexcept;

/// Called on the thread that forks, just before a fork after which the child calls `after_fork_in_child` (Python's
/// os.fork runs the module's before-fork hook, then its after-fork hooks in the child). A child forked so from inside
/// computations drops the SIGINTs it takes until then: Python, which prepares it meanwhile, clears the signals
/// pending at the fork and ignores what its after-fork hooks raise, so such a SIGINT is lost as it would be in a
/// child that Python forks outside the module; dropped, it stops none of the computations that the child may go on
/// with either. A fork made without this call (the C library's fork called directly, which runs no Python hook and
/// after which Python clears no signal) leaves the SIGINT disposition in charge at once.
void before_fork_with_child_hooks() noexcept;

/// Called in a child just forked, once the fork has returned, where a thread may start (Python runs it from its
/// after-fork hook, with the interpreter lock held). From then on the child's SIGINTs reach the disposition and stop
/// its computations at once, as in any process. When the child was forked from inside computations (a progress
/// callback forked), it starts the watcher (once; a start that fails is tried again by `resume_after_callback`), so
/// that a handler that the child sets while still inside the callback is stood in for as in any process, and a
/// Ctrl-C it takes there stops the computation once the callback returns. Elsewhere it costs two relaxed loads.
void after_fork_in_child() noexcept;

/// Holds back the signals of `signal_numbers` that the process takes while it lives, for code that their handlers
/// must not interrupt half-way (Python runs its handlers inside any call that checks for signals): the dispositions
/// in place take none of them meanwhile. `release` puts those dispositions back and sends the process each signal
/// that came, once, so that its disposition handles it then. A signal whose disposition is SIG_IGN or SIG_DFL is
/// not held: an ignored one stays ignored, and a default one takes its default action. A disposition that other
/// code installs during the hold stays in place. Holds do not nest: a signal that one hold holds is not held by
/// another made meanwhile. Numbers outside 1 to 64 are left out. Not for use while interruptible computations run.
class SignalHold {
public:
    explicit SignalHold(std::span<const int> signal_numbers) noexcept;
    ~SignalHold() { release(); }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

    /// Ends the hold (at the first call): true when any signal came while it held, each of them then sent again
    /// to the process, in ascending order; false otherwise and at later calls.
    bool release() noexcept;

private:
    std::uint64_t holding_ = 0;  // bit n - 1 for signal n, held by this hold
};

/// Makes a run nested in the calling thread's current run (or, outside any, a run that only its own requests
/// stop) the current run of the thread while it lives. A computation that its caller may stop on its own
/// (a sampler whose progress callback asks for a stop) runs under one and stops its tasks through it, so that
/// the stop ends that computation and nothing else.
class RunScope {
public:
    RunScope() noexcept;
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

    const Run& run() const noexcept { return run_; }

private:
    const Run* previous_;
    Run run_;
};

namespace detail {
/// The non-template part of `run_interruptible`: runs `body(context)` with the module's SIGINT handler armed,
/// under a run that a Ctrl-C from now on stops.
void run_armed(void (*body)(void*), void* context);

/// Runs `body()` with the module's SIGINT handler armed.
template <class Body>
void run_armed(Body& body) {
    run_armed([](void* context) { (*static_cast<Body*>(context))(); }, &body);
}
}  // namespace detail

/// A computation's view of its run, handed down its loops and to its tasks by value: live when it holds a
/// run, inert (never stops) otherwise and by default, so that a direct call, outside any run, never stops.
/// A poll costs a test of the held pointer and, when live, two relaxed loads.
class Poll {
public:
    /// Entries between two polls of a loop that handles one entry at a time (`every`): a few milliseconds of
    /// the slowest such work (hash-map inserts), and one test among thousands of entries in the fastest.
    static constexpr std::size_t kStride = std::size_t(1) << 14;

    /// An inert poll: never stops.
    constexpr Poll() noexcept = default;
    /// A poll of `run` (inert for nullptr).
    constexpr explicit Poll(const Run* run) noexcept : run_(run) {}
    /// A poll of the calling thread's current run: inert outside any.
    static Poll on_this_thread() noexcept { return Poll(current_run()); }

    bool live() const noexcept { return run_ != nullptr; }
    /// True when the run is stopped: for loops that stop without throwing (the samplers keep what they drew).
    bool stopped() const noexcept { return run_ != nullptr && run_->stopped(); }
    /// Asks the run to stop (nothing when inert): how a computation's own caller stops its tasks.
    void request_stop() const noexcept {
        if (run_ != nullptr) run_->request_stop();
    }
    /// Throws KeyboardInterruptException "Process interrupted by user." when the run is stopped.
    void operator()() const {
        if (stopped()) [[unlikely]]
            _stop();
    }
    /// Polls when `index` is a multiple of kStride (so at the first entry of a loop too).
    void every(std::size_t index) const {
        if (run_ != nullptr && (index & (kStride - 1)) == 0) (*this)();
    }
    /// Calls `body(i)` for i = 0 .. count - 1, polling before each block of kStride indices: for loops whose
    /// body is so cheap (a compare that mostly skips) that a test per entry would show.
    template <typename Body>
    void for_each_index(std::size_t count, Body&& body) const {
        for (std::size_t start = 0; start < count; start += kStride) {
            (*this)();
            const std::size_t end = count - start < kStride ? count : start + kStride;
            for (std::size_t i = start; i < end; ++i) body(i);
        }
    }

private:
    // The throw stays out of the polling loops, so that a poll inlines as a test and a branch.
    [[noreturn, gnu::cold, gnu::noinline]] static void _stop() {
        throw KeyboardInterruptException("Process interrupted by user.");
    }
    const Run* run_ = nullptr;
};

}  // namespace InterruptSignalHandler

/// Runs `computation` with Ctrl-C armed and returns its result; exceptions pass through unchanged.
///
/// The computation runs under a run of its own (`Run`): a SIGINT taken while it runs stops it at its next
/// poll, and so does any later one until it ends; a SIGINT taken before it started does not. While
/// interruptible computations run (on any threads, overlapping in any order), a SIGINT is counted once, on the
/// thread that takes it, and passed on at once to the SIGINT handler that was installed before, on the main
/// thread, which therefore sees it as it would have without the computation (Python's own handler trips, and
/// the main thread raises KeyboardInterrupt wherever it waits). Where the disposition found is SIG_IGN or SIG_DFL
/// nothing is installed: an ignored SIGINT is neither counted nor stops anything, and a default one ends the
/// process. The last computation to end puts the disposition it stood in for back, unless some other code has
/// installed a disposition of its own since, which stays. A computation that finds such a disposition when it
/// starts stands in for that one instead.
template <class Computation>
std::invoke_result_t<Computation&> run_interruptible(Computation&& computation) {
    using Result = std::invoke_result_t<Computation&>;
    if constexpr (std::is_void_v<Result>) {
        auto body = [&computation] { computation(); };
        InterruptSignalHandler::detail::run_armed(body);
    } else {
        std::optional<Result> result;
        auto body = [&computation, &result] { result.emplace(computation()); };
        InterruptSignalHandler::detail::run_armed(body);
        return std::move(*result);
    }
}
