#pragma once

// How a bound member runs a computation: interruptible by Ctrl-C with Python's own SIGINT handling intact, and
// without the interpreter lock where the member releases it.

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/interrupt.hpp"

namespace Python {

namespace detail {

/// Runs the Python handlers of the signals received so far (only on the main thread, as Python does) and
/// throws pybind11::error_already_set with the exception one of them raised.
void run_python_signal_handlers();

/// The same after a computation stopped with KeyboardInterruptException, which then stays the outcome when
/// Python's default SIGINT handler raised a bare KeyboardInterrupt for the same Ctrl-C (it carries no message
/// and would otherwise be raised a second time, at the next bytecode).
void run_python_signal_handlers_after_stop();

}  // namespace detail

/// Runs `computation` under `run_interruptible`, with the interpreter lock held as it is on entry. A Ctrl-C
/// stops the computation and reaches Python's SIGINT handler at once: on the main thread that handler runs
/// before this returns (its exception, if any, is the outcome; Python's default KeyboardInterrupt carries the
/// computation's own message when the computation stopped with one); on any other thread Python runs it on
/// the main thread, as it runs every handler.
template <class Computation>
std::invoke_result_t<Computation&> call_interruptible(Computation&& computation) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Computation&>>) {
            run_interruptible(computation);
            detail::run_python_signal_handlers();
        } else {
            auto result = run_interruptible(computation);
            detail::run_python_signal_handlers();
            return result;
        }
    } catch (const KeyboardInterruptException&) {
        detail::run_python_signal_handlers_after_stop();
        throw;
    }
}

/// Runs `computation` without the interpreter lock, taken back once it returns or throws; exceptions pass
/// through. The lock is taken back in plain code, neither in a destructor nor inside a catch: when the
/// interpreter is finalizing, taking it ends this thread by unwinding its stack (as for a pure-Python daemon
/// thread), which a destructor's implicit noexcept would turn into std::terminate.
template <class Computation>
std::invoke_result_t<Computation&> call_without_interpreter_lock(Computation&& computation) {
    using Result = std::invoke_result_t<Computation&>;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    std::exception_ptr failure;
    PyThreadState* const thread_state = PyEval_SaveThread();
    try {
        if constexpr (std::is_void_v<Result>) {
            computation();
        } else {
            result.emplace(computation());
        }
    } catch (...) {  // the core's own exceptions: no Python code runs here, so no thread can be ended in it
        failure = std::current_exception();
    }
    PyEval_RestoreThread(thread_state);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace Python
