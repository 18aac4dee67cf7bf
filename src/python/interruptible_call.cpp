#include "python/interruptible_call.hpp"

namespace Python::detail {

void run_python_signal_handlers() {
    if (PyErr_CheckSignals() != 0) throw pybind11::error_already_set();
}

void run_python_signal_handlers_after_stop() {
    if (PyErr_CheckSignals() == 0) return;
    PyObject* const raised = PyErr_GetRaisedException();
    PyObject* const arguments = PyException_GetArgs(raised);
    const bool bare_keyboard_interrupt = Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt)) &&
                                         arguments != nullptr && PyTuple_GET_SIZE(arguments) == 0;
    Py_XDECREF(arguments);
    if (bare_keyboard_interrupt) {
        Py_DECREF(raised);
        return;
    }
    PyErr_SetRaisedException(raised);
    throw pybind11::error_already_set();
}

}  // namespace Python::detail
