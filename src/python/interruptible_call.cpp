/*
 * Settles what Python's signal handlers raise around a computation into one outcome: a handler's
 * own exception unchanged, or a single interrupt with one message.
 */
#include "python/interruptible_call.hpp"

namespace Python::detail {

void run_python_signal_handlers(const KeyboardInterruptException* stop) {
    if (PyErr_CheckSignals() == 0) return;
    PyObject* const raised = PyErr_GetRaisedException();
    PyObject* const arguments = PyException_GetArgs(raised);
    // The exact type and empty arguments matter: a subclass, or KeyboardInterrupt("x") from a
    // custom handler, passes through unchanged.
    const bool bare_keyboard_interrupt = Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt)) &&
                                         arguments != nullptr && PyTuple_GET_SIZE(arguments) == 0;
    Py_XDECREF(arguments);
    if (!bare_keyboard_interrupt) {
        // This call takes over the reference to `raised`, so only the other path drops it.
        PyErr_SetRaisedException(raised);
        throw pybind11::error_already_set();
    }
    Py_DECREF(raised);
    // Python's default handler: the Ctrl-C that stopped the computation, told with the computation's message.
    if (stop != nullptr) return;
    PyErr_SetString(PyExc_KeyboardInterrupt, "Process interrupted by user.");
    throw pybind11::error_already_set();
}

}  // namespace Python::detail
