#include "python/progress_callable.hpp"

namespace py = pybind11;

namespace Python {

namespace {

/// Drops one reference on the interpreter's main thread, which runs it with the lock held.
int release_on_main_thread(void* callable) {
    Py_DECREF(static_cast<PyObject*>(callable));
    return 0;
}

/// The deleter of a held reference. It runs wherever the last holder is destroyed, in the noexcept frame of
/// a shared pointer's release, so it never takes the interpreter lock: taking it while the interpreter
/// finalizes ends the thread by unwinding its stack, which through a noexcept frame is std::terminate.
void release_callable(PyObject* callable) noexcept {
    if (PyGILState_Check() != 0) {
        Py_DECREF(callable);
        return;
    }
    // At exit the interpreter may already have freed this thread's state: the reference is left behind, as
    // the references held by its own daemon threads are.
    if (_Py_IsFinalizing() != 0 || Py_IsInitialized() == 0) return;
    // A full queue of pending calls (a few dozen) leaves the reference behind as well.
    static_cast<void>(Py_AddPendingCall(&release_on_main_thread, callable));
}

/// A reference of its own to `callable`, released by `release_callable`.
std::shared_ptr<PyObject> hold(PyObject* callable) {
    Py_INCREF(callable);
    return std::shared_ptr<PyObject>(callable, release_callable);  // releases it again if this throws
}

}  // namespace

ProgressCallable::ProgressCallable(py::handle callable) : callable_(hold(callable.ptr())) {}

ProgressCallable::ProgressCallable(const ProgressCallable& other)
    : callable_(other.callable_ && PyGILState_Check() != 0 ? hold(other.callable_.get()) : other.callable_) {}

bool ProgressCallable::operator()(double progress, const std::string& message) const {
    if (PyGILState_Check() == 0) {
        const py::gil_scoped_acquire lock;  // not the thread of the Python call: no daemon thread of the caller
        return (*this)(progress, message);
    }
    PyObject* const arguments = py::make_tuple(progress, message).release().ptr();
    PyObject* const result = PyObject_Call(callable_.get(), arguments, nullptr);
    Py_DECREF(arguments);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result).cast<bool>();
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
