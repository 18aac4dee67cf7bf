#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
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
    static unsigned alive() noexcept { return alive_.load(std::memory_order_relaxed); }

private:
    static void _count(int change) noexcept {
        alive_.fetch_add(static_cast<unsigned>(change), std::memory_order_relaxed);
    }
    static inline std::atomic<unsigned> alive_{0};
    std::string message_;
};

namespace InterruptSignalHandler {

/// The process-wide stop flag: set by a SIGINT during an interruptible computation (or by a sampling loop
/// whose progress callback asked for a stop), polled by long loops. Cleared only when an interruptible
/// computation starts while no other one runs, so a stop is never cleared before every running computation
/// has had the chance to see it.
extern std::atomic<bool> interrupted;

/// Throws KeyboardInterruptException "Process interrupted by user." when the flag is set.
inline void throw_if_interrupted() {
    if (interrupted.load(std::memory_order_relaxed)) throw KeyboardInterruptException("Process interrupted by user.");
}

/// True while the calling thread runs a computation under `run_interruptible`. Back-ends that poll the flag
/// on their own do so only then, so that a direct call never stops on a flag left from an earlier Ctrl-C.
bool armed_on_this_thread() noexcept;

namespace detail {
/// The non-template part of `run_interruptible`: runs `body(context)` with the module's SIGINT handler armed.
void run_armed(void (*body)(void*), void* context);

/// Runs `body()` with the module's SIGINT handler armed.
template <class Body>
void run_armed(Body& body) {
    run_armed([](void* context) { (*static_cast<Body*>(context))(); }, &body);
}
}  // namespace detail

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

/// Runs `computation` with Ctrl-C armed and returns its result; exceptions pass through unchanged.
///
/// While interruptible computations run (on any threads, overlapping in any order), a SIGINT sets the stop
/// flag and is passed on at once to the SIGINT handler that was installed before, on the main thread, which
/// therefore sees it as it would have without the computation (Python's own handler trips, and the main
/// thread raises KeyboardInterrupt wherever it waits). Where the disposition found is SIG_IGN or SIG_DFL
/// nothing is installed: an ignored SIGINT neither sets the flag nor stops anything, and a default one ends
/// the process. The first computation to start
/// clears the flag; the last to end puts the disposition it stood in for back, unless some other code has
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
