#include "python/interruptible_call.hpp"

namespace Python::detail {

void run_python_signal_handlers(const KeyboardInterruptException* stop) {
    if (PyErr_CheckSignals() == 0) return;
    PyObject* const raised = PyErr_GetRaisedException();
    PyObject* const arguments = PyException_GetArgs(raised);
    const bool bare_keyboard_interrupt = Py_IS_TYPE(raised, reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt)) &&
                                         arguments != nullptr && PyTuple_GET_SIZE(arguments) == 0;
    Py_XDECREF(arguments);
    if (!bare_keyboard_interrupt) {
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

namespace Python {

namespace {

// The frame that forked, in a child that holds its SIGINTs since the fork, and the instruction it was at: Python's
// after-fork hooks run on top of it, at that instruction.
PyFrameObject* forking_frame = nullptr;
int forking_instruction = -1;

// Looks for the code that forked going on, at Python's checks for pending work while its after-fork hooks run: each
// look costs about a tenth of a microsecond, and a call that adds itself again is made up to 32 times at each check.
// A hook that runs longer than this many looks (about a millisecond) gets the SIGINTs handed over where it runs.
constexpr int kLooksAtMost = 1 << 14;
int looks_left = 0;

// Whether the code that forked goes on: its frame runs again, or has moved on from the fork (into a call).
bool back_in_forking_code() {
    return PyEval_GetFrame() == forking_frame || PyFrame_GetLasti(forking_frame) != forking_instruction;
}

// A call that Python makes at its next check for pending work on the main thread: it hands the held SIGINTs over
// once the code that forked goes on, and asks to be called again while a hook still runs.
int hand_over_when_back(void*) {
    if (InterruptSignalHandler::holding_sigints_since_fork() && !back_in_forking_code() && --looks_left > 0 &&
        Py_AddPendingCall(&hand_over_when_back, nullptr) == 0)
        return 0;
    Py_CLEAR(forking_frame);
    InterruptSignalHandler::hand_over_sigints_held_since_fork();
    return 0;
}

}  // namespace

void hand_over_sigints_once_back_from_fork() {
    if (!InterruptSignalHandler::holding_sigints_since_fork()) return;
    PyFrameObject* const frame = PyEval_GetFrame();
    if (frame == nullptr) return;
    Py_INCREF(frame);
    Py_XSETREF(forking_frame, frame);
    forking_instruction = PyFrame_GetLasti(frame);
    looks_left = kLooksAtMost;
    // No room left for the call: handed over now, where the hooks left to run may lose them.
    if (Py_AddPendingCall(&hand_over_when_back, nullptr) != 0) hand_over_when_back(nullptr);
}

}  // namespace Python
