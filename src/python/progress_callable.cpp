#include "python/progress_callable.hpp"

namespace py = pybind11;

namespace Python {

namespace {

void release_callable(PyObject* callable) {
    // At exit the interpreter may already have freed this thread's state: the reference is left behind, as
    // the references held by its own daemon threads are.
    if (_Py_IsFinalizing() != 0 || Py_IsInitialized() == 0) return;
    const py::gil_scoped_acquire lock;
    Py_DECREF(callable);
}

}  // namespace

ProgressCallable::ProgressCallable(py::handle callable)
    : callable_(callable.inc_ref().ptr(), release_callable) {}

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

}  // namespace Python
