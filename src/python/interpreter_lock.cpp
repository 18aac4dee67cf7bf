#include "python/interpreter_lock.hpp"

// The module's integer conversions, before the array header's first integer conversion (integer_caster.hpp).
#include "python/integer_caster.hpp"

#include <pybind11/numpy.h>

#include <stdexcept>

namespace Python::interpreter_lock {

bool held() noexcept {
    PyThreadState* const current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

PyThreadState* give_up() noexcept { return PyEval_SaveThread(); }

void take_back(PyThreadState* thread_state) { PyEval_RestoreThread(thread_state); }

namespace {

/// Whether `error`, a ModuleNotFoundError, names numpy itself: numpy is not installed (or a None in sys.modules
/// blocks it).
bool names_numpy(PyObject* error) {
    PyObject* const name = PyObject_GetAttrString(error, "name");
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool numpy = PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "numpy") == 0;
    Py_DECREF(name);
    return numpy;
}

/// After numpy's import or the lookup failed, with its error set. Without numpy installed the error is cleared
/// and the module goes on without numpy's interface: true. Anything else is left set for the module's import to
/// raise, as a pure-Python module's import of numpy would: false. That is a KeyboardInterrupt or whatever else a
/// signal handler raises during numpy's import, and also any ImportError of an installed numpy, which a Ctrl-C
/// can be too (the interpreter reports a module import interrupted inside numpy's core as an ImportError of its
/// own): a numpy that is there is never left for a later conversion to look up.
bool go_on_without_numpy() {
    PyObject* const error = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(error, PyExc_ModuleNotFoundError) && names_numpy(error)) {
        Py_DECREF(error);
        return true;
    }
    PyErr_SetRaisedException(error);
    return false;
}

}  // namespace

bool prepare_numpy_interface() {
    // numpy itself is imported first, in plain code, where an import that gives the lock up may end this thread:
    // the lookup then finds the modules it imports loaded already, and gives the lock up only for the moment of
    // its one-time guard.
    PyObject* const numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) return go_on_without_numpy();
    Py_DECREF(numpy);
    try {
        static_cast<void>(pybind11::detail::npy_api::get());
    } catch (pybind11::error_already_set& error) {
        // The lookup runs Python code too (it reads numpy's version), where a signal handler may raise.
        error.restore();
        return go_on_without_numpy();
    } catch (const std::runtime_error&) {
        // A numpy older than the library takes: the first conversion reports it, as before.
    }
    return true;
}

}  // namespace Python::interpreter_lock
