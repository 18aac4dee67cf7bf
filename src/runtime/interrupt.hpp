#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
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
}  // namespace detail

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
        InterruptSignalHandler::detail::run_armed([](void* context) { (*static_cast<decltype(body)*>(context))(); },
                                                  &body);
    } else {
        std::optional<Result> result;
        auto body = [&computation, &result] { result.emplace(computation()); };
        InterruptSignalHandler::detail::run_armed([](void* context) { (*static_cast<decltype(body)*>(context))(); },
                                                  &body);
        return std::move(*result);
    }
}
