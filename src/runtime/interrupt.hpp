#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

/// A user's request to stop a computation: SIGINT ("Process interrupted by user.") or a progress
/// callback that asked for a stop ("Cancel requested."). Python sees it as KeyboardInterrupt.
class KeyboardInterruptException : public std::exception {
public:
    explicit KeyboardInterruptException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

namespace InterruptSignalHandler {

/// The process-wide stop flag: set by the SIGINT handler, cleared only when a computation is armed.
extern std::atomic<bool> interrupted;

/// The SIGINT handler: sets `interrupted` for SIGINT, and notes that a real SIGINT arrived (which a
/// progress callback's stop, setting only `interrupted`, does not); does nothing for any other signal.
void handle_signal(int signal_number) noexcept;

/// Throws KeyboardInterruptException "Process interrupted by user." when the flag is set.
inline void throw_if_interrupted() {
    if (interrupted.load(std::memory_order_relaxed)) throw KeyboardInterruptException("Process interrupted by user.");
}

/// True while the calling thread runs a computation under `run_interruptible`. Back-ends that poll the flag
/// on their own do so only then, so that a direct call never stops on a flag left from an earlier Ctrl-C.
bool armed_on_this_thread() noexcept;

/// The stop-flag poll of a computation that checks the flag on its own: live when taken (`on_this_thread`)
/// on a thread that runs an interruptible computation, inert otherwise and by default, so that a direct call
/// never stops on a flag left from an earlier Ctrl-C. Taken once per computation and handed down its loops;
/// a poll costs a test of the held bool and, when live, one relaxed load.
class Poll {
public:
    /// Entries between two polls of a loop that handles one entry at a time (`every`): a few milliseconds of
    /// the slowest such work (hash-map inserts), and one test among thousands of entries in the fastest.
    static constexpr std::size_t kStride = std::size_t(1) << 14;

    /// An inert poll: never throws.
    constexpr Poll() noexcept = default;
    /// Live when the calling thread runs an interruptible computation now.
    static Poll on_this_thread() noexcept { return Poll(armed_on_this_thread()); }

    bool live() const noexcept { return live_; }
    /// Throws KeyboardInterruptException "Process interrupted by user." when live and the flag is set.
    void operator()() const {
        if (live_ && interrupted.load(std::memory_order_relaxed)) [[unlikely]]
            _stop();
    }
    /// Polls when `index` is a multiple of kStride (so at the first entry of a loop too).
    void every(std::size_t index) const {
        if (live_ && (index & (kStride - 1)) == 0) (*this)();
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
    constexpr explicit Poll(bool live) noexcept : live_(live) {}
    // The throw stays out of the polling loops, so that a poll inlines as a test and a branch.
    [[noreturn, gnu::cold, gnu::noinline]] static void _stop() {
        throw KeyboardInterruptException("Process interrupted by user.");
    }
    bool live_ = false;
};

}  // namespace InterruptSignalHandler

/// Clears the stop flag atomically, then installs `InterruptSignalHandler::handle_signal` for SIGINT.
/// Returns the handler that was installed before.
void (*arm_interrupt_handler())(int);

/// Arms the SIGINT handler (flag cleared) for the duration of one interruptible computation. Guards
/// may overlap in any order, on any threads: a process-wide count under a lock puts the SIGINT
/// disposition that was in place before the first guard back, flags included, when the last one ends,
/// so Ctrl-C in plain Python behaves as usual once no computation runs.
///
/// A SIGINT is never lost: one that arrived while guards were alive and was not delivered as a
/// KeyboardInterruptException of a guarded computation (see `interruption_raised`) is raised again on the
/// ending thread once the last guard has put the previous disposition back, as if it had come right
/// after the computation: a handler then runs, an ignored SIGINT stays ignored, a default one ends the
/// process. Overlapping computations share one pending SIGINT: it is delivered once.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    /// Tells the guard that its computation ends with a KeyboardInterruptException: a SIGINT that
    /// arrived so far has reached the caller through it and is not raised again.
    void interruption_raised() noexcept { interruption_raised_ = true; }

private:
    bool interruption_raised_ = false;
};

/// Runs `computation` under an InterruptGuard and returns its result; a KeyboardInterruptException that
/// ends it counts as the delivery of the SIGINT that caused it (InterruptGuard::interruption_raised).
template <class Computation>
decltype(auto) run_interruptible(Computation&& computation) {
    InterruptGuard guard;
    try {
        return std::forward<Computation>(computation)();
    } catch (const KeyboardInterruptException&) {
        guard.interruption_raised();
        throw;
    }
}
