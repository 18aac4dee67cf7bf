#pragma once

// Where the module gives the interpreter lock up and takes it back, so that the interpreter's exit can end a
// thread of the module's callers as it ends a pure-Python one.
//
// Once the interpreter has begun to finalize, a thread other than the finalizing one that takes the lock (or is
// waiting for it) does not get it: CPython ends the thread where it stands, by unwinding its stack with glibc's
// forced unwind (abi::__forced_unwind), as it does for a daemon thread that runs Python code. That unwind must
// reach the start of the thread. It ends the whole process instead (std::terminate, "terminate called without
// an active exception", exit status 134) when it meets a noexcept frame, when it starts inside a destructor,
// or when a catch (...) swallows it. Any point where Python code runs can be such a point: the lock is given
// up by the module itself, and by Python code the module calls (a progress callable that sleeps or prints, a
// finalizer that a dropped reference runs). Hence the rules the module keeps:
//
// - It takes the lock back only in plain code, through `take_back` (or `run_with_lock` for a thread that does
//   not hold it): never in a destructor (no scoped lock guard), a noexcept function or a catch block.
// - Every catch (...) on a path where Python code may run rethrows, or lets the unwind through first
//   (`catch (abi::__forced_unwind&) { throw; }`), and functions on such paths are not noexcept.
// - Nothing of the binding library gives the lock up after the module is imported: its lookup of numpy's C
//   interface, which gives the lock up and takes it back in a destructor, runs at import
//   (`prepare_numpy_interface`), and an import interrupted there fails, so that the lookup is never left to a
//   thread's first conversion while numpy is there; and the binding library is only ever set up in the main
//   interpreter, since once the library has seen another one, that lookup gives the lock up at every numpy
//   conversion: the module entry refuses every sub-interpreter, isolated or legacy, before anything of the
//   library is set up there.

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace Python::interpreter_lock {

/// Whether the calling thread holds the interpreter lock: its own thread state is the current one. (Not
/// PyGILState_Check, which answers yes on every thread once a sub-interpreter has existed in the process.)
bool held() noexcept;

/// Gives the lock up; the calling thread holds it. Returns the thread state to hand to `take_back`.
PyThreadState* give_up() noexcept;

/// Takes the lock back for `thread_state`. While the interpreter finalizes this ends the calling thread (see
/// above), so it is called in plain code only.
void take_back(PyThreadState* thread_state);

/// Runs `call` with the lock held: at once when the calling thread holds it; otherwise the lock is taken first
/// (with a thread state of its own for a thread that has none) and given up again once `call` returns or
/// throws, both in plain code. An exception of `call` passes through; a thread that the interpreter's exit
/// ends inside `call` leaves without giving anything up, as it holds nothing by then.
template <class Call>
std::invoke_result_t<Call&> run_with_lock(Call&& call) {
    using Result = std::invoke_result_t<Call&>;
    if (held()) return call();
    const PyGILState_STATE state = PyGILState_Ensure();
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<Result>) {
            call();
        } else {
            result.emplace(call());
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    PyGILState_Release(state);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

/// Looks numpy's C interface up for the binding library's array conversions, on the importing thread with the
/// lock held: true. Without numpy installed (its import raises ModuleNotFoundError for numpy itself) the error is
/// cleared and the first conversion looks it up, as before: true. Any other exception of numpy's import or of
/// the lookup (the KeyboardInterrupt of a Ctrl-C, whatever else a signal handler raises, the ImportError of an
/// installed numpy that fails to import) is left set: false, and the module's import is to fail with it.
/// Called at every import, first.
bool prepare_numpy_interface();

}  // namespace Python::interpreter_lock
