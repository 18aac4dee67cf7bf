#include "python/interpreter_lock.hpp"

// The module's integer conversions, before the array header's first integer conversion (integer_caster.hpp).
#include "python/integer_caster.hpp"

#include <pybind11/numpy.h>

namespace Python::interpreter_lock {

bool held() noexcept {
    PyThreadState* const current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

PyThreadState* give_up() noexcept { return PyEval_SaveThread(); }

void take_back(PyThreadState* thread_state) { PyEval_RestoreThread(thread_state); }

void prepare_numpy_interface() {
    // numpy itself is imported first, in plain code, where an import that gives the lock up may end this thread:
    // the lookup then finds the modules it imports loaded already, and gives the lock up only for the moment of
    // its one-time guard.
    PyObject* const numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) {
        PyErr_Clear();
        return;
    }
    Py_DECREF(numpy);
    try {
        static_cast<void>(pybind11::detail::npy_api::get());
    } catch (const pybind11::error_already_set&) {
        // A numpy without the C interface the library expects: the first conversion reports it, as before.
    }
}

}  // namespace Python::interpreter_lock
