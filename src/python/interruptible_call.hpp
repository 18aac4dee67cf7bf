#pragma once

// How a bound member runs a computation: interruptible by Ctrl-C with Python's own SIGINT handling intact, and
// without the interpreter lock where the member releases it.

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "python/interpreter_lock.hpp"
#include "runtime/disposal.hpp"
#include "runtime/interrupt.hpp"

namespace Python {

namespace detail {

/// Runs the Python handlers of the signals received so far (on the main thread only, as Python does) and
/// throws pybind11::error_already_set with the exception one of them raised. A bare KeyboardInterrupt of
/// Python's default SIGINT handler is the Ctrl-C that stopped the computation: it gives way to `stop`, the
/// computation's own KeyboardInterruptException, when there is one (the caller rethrows it), and otherwise
/// carries the message "Process interrupted by user.".
void run_python_signal_handlers(const KeyboardInterruptException* stop);

/// Runs the Python signal handlers for a computation that returned `result`: when one of them raises, a
/// large result (millions of samples a stopped sampler kept) is freed on the background thread, so that the
/// exception reaches Python at once instead of after every entry is freed.
template <class Result>
void run_python_signal_handlers_over(Result& result) {
    try {
        run_python_signal_handlers(nullptr);
    } catch (...) {
        if constexpr (requires { result.size(); })
            if (static_cast<std::size_t>(result.size()) >= Disposal::kLargeContainer)
                Disposal::free_in_background(result);
        throw;
    }
}

}  // namespace detail

/// Runs `computation` under `run_interruptible`, with the interpreter lock held as it is on entry. A Ctrl-C
/// stops the computations running at that moment (on every thread, none that starts later) and reaches
/// Python's SIGINT handler at once. On the main thread that handler runs
/// before this returns, and its exception, if any, is the outcome: Python's default KeyboardInterrupt, raised
/// once, with the computation's message. On any other thread Python runs it on the main thread, as it runs
/// every handler.
template <class Computation>
std::invoke_result_t<Computation&> call_interruptible(Computation&& computation) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Computation&>>) {
            run_interruptible(computation);
            detail::run_python_signal_handlers(nullptr);
        } else {
            auto result = run_interruptible(computation);
            detail::run_python_signal_handlers_over(result);
            return result;
        }
    } catch (const KeyboardInterruptException& stop) {
        detail::run_python_signal_handlers(&stop);
        throw;
    }
}

/// Runs `computation` without the interpreter lock, taken back once it returns or throws; exceptions pass
/// through. The lock is taken back in plain code, neither in a destructor nor inside a catch
/// (interpreter_lock.hpp): when the interpreter is finalizing, taking it ends this thread by unwinding its
/// stack, as for a pure-Python daemon thread.
template <class Computation>
std::invoke_result_t<Computation&> call_without_interpreter_lock(Computation&& computation) {
    using Result = std::invoke_result_t<Computation&>;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    std::exception_ptr failure;
    PyThreadState* const thread_state = interpreter_lock::give_up();
    try {
        if constexpr (std::is_void_v<Result>) {
            computation();
        } else {
            result.emplace(computation());
        }
    } catch (...) {  // the core's own exceptions: no Python code runs here, so no thread can be ended in it
        failure = std::current_exception();
    }
    interpreter_lock::take_back(thread_state);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace Python
