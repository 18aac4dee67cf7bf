#include "python/progress_callable.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <thread>

#include "python/interpreter_lock.hpp"
#include "python/scalar_casters.hpp"  // the reports' progress is converted to Python as every double is

namespace py = pybind11;

namespace Python {

namespace {

using interpreter_lock::held;

// The hand-over of references that threads without the interpreter lock drop: the main thread releases them.
// The interpreter's exit closes it, in an exit hook that runs before the interpreter finalizes, and waits for the
// hand-overs under way; a reference dropped after that is left behind, as those of the interpreter's own daemon
// threads are. So a hand-over never reaches an interpreter that is tearing its queue of pending calls down.
std::atomic<int> hand_overs_under_way{0};
std::atomic<bool> hand_over_closed{false};
bool exit_hook_registered = false;  // guarded by the interpreter lock

/// Drops one reference on the interpreter's main thread, which runs it with the lock held.
int release_on_main_thread(void* callable) {
    Py_DECREF(static_cast<PyObject*>(callable));
    return 0;
}

void hand_over(PyObject* callable) noexcept {
    hand_overs_under_way.fetch_add(1);
    // A full queue of pending calls (a few dozen) leaves the reference behind as well.
    if (!hand_over_closed.load()) static_cast<void>(Py_AddPendingCall(&release_on_main_thread, callable));
    hand_overs_under_way.fetch_sub(1);
}

/// The exit hook: closes the hand-over once the hand-overs under way (a call each) are done.
void close_hand_over() noexcept {
    hand_over_closed.store(true);
    while (hand_overs_under_way.load() != 0) std::this_thread::yield();
}

/// Registers the exit hook with the interpreter, once; where that fails, the hand-over is closed from the start.
/// Called with the interpreter lock held.
void register_exit_hook() {
    if (exit_hook_registered) return;
    try {
        py::module_::import("atexit").attr("register")(py::cpp_function(&close_hand_over));
    } catch (const std::exception&) {
        hand_over_closed.store(true);
    }
    exit_hook_registered = true;
}

/// The callable's result as a request to stop: True or False, None as False, otherwise what the result's own
/// `__bool__` answers, whose exception (a KeyboardInterrupt of a signal handler that ran there) comes out of the
/// call. A result without `__bool__` is refused as the binding library's conversion to bool refuses it.
bool stop_requested(PyObject* result) {
    if (result == Py_True) return true;
    if (result == Py_False || result == Py_None) return false;
    const PyNumberMethods* const number = Py_TYPE(result)->tp_as_number;
    if (number == nullptr || number->nb_bool == nullptr) return py::handle(result).cast<bool>();
    const int truth = number->nb_bool(result);
    if (truth < 0) throw py::error_already_set();
    return truth != 0;
}

// A child forked while another thread handed a reference over has no such thread.
[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, [] { hand_overs_under_way.store(0); });

/// The deleter of a held reference. It runs wherever the last holder is destroyed, in the noexcept frame of
/// a shared pointer's release, so it never takes the interpreter lock: taking it while the interpreter
/// finalizes ends the thread by unwinding its stack, which through a noexcept frame is std::terminate.
void release_callable(PyObject* callable) noexcept {
    if (held()) {
        Py_DECREF(callable);
        return;
    }
    hand_over(callable);
}

/// A reference of its own to `callable`, released by `release_callable`. Called with the interpreter lock held.
std::shared_ptr<PyObject> hold(PyObject* callable) {
    register_exit_hook();
    Py_INCREF(callable);
    return std::shared_ptr<PyObject>(callable, release_callable);  // releases it again if this throws
}

}  // namespace

ProgressCallable::ProgressCallable(py::handle callable) : callable_(hold(callable.ptr())) {}

ProgressCallable::ProgressCallable(const ProgressCallable& other)
    : callable_(other.callable_ && held() ? hold(other.callable_.get()) : other.callable_) {}

bool ProgressCallable::operator()(double progress, const std::string& message) const {
    // Not the thread of the Python call: the lock is taken and given up in plain code (interpreter_lock.hpp).
    if (!held()) return interpreter_lock::run_with_lock([&] { return (*this)(progress, message); });
    PyObject* const arguments = py::make_tuple(progress, message).release().ptr();
    PyObject* const result = PyObject_Call(callable_.get(), arguments, nullptr);
    Py_DECREF(arguments);
    if (result == nullptr) throw py::error_already_set();
    bool stop = false;
    try {
        stop = stop_requested(result);  // may run the result's own __bool__
    } catch (const std::exception&) {
        Py_DECREF(result);
        throw;
    }
    Py_DECREF(result);
    return stop;
}

int ProgressCallable::traverse(visitproc visit, void* arg) const noexcept {
    if (callable_.use_count() == 1) Py_VISIT(callable_.get());
    return 0;
}

int traverse_progress_function(const std::function<bool(double, const std::string&)>& function, visitproc visit,
                               void* arg) noexcept {
    const auto* callable = function.target<ProgressCallable>();
    return callable ? callable->traverse(visit, arg) : 0;
}

}  // namespace Python
