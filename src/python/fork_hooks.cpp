#include "python/fork_hooks.hpp"

#include <pybind11/pybind11.h>

#include <utility>

#include "runtime/interrupt.hpp"

namespace py = pybind11;

namespace Python {

namespace {

// The tool ids of sys.monitoring, those that Python assigns to no kind of tool first.
constexpr int kToolIds[] = {3, 4, 0, 1, 2, 5};
constexpr int kNoTool = -1;

// In a child that holds its SIGINTs since the fork: the frame that forked, on top of which Python runs its
// after-fork hooks, and the monitoring tool that waits for it to go on (kNoTool when none does).
PyFrameObject* forking_frame = nullptr;
int watching_tool = kNoTool;

py::object monitoring() { return py::module_::import("sys").attr("monitoring"); }

py::object instruction_event(const py::object& sys_monitoring) {
    return sys_monitoring.attr("events").attr("INSTRUCTION");
}

// Ends the watch: the forking frame's code runs unmonitored again, and the tool id is free.
void stop_watching() {
    if (watching_tool == kNoTool) return;
    const int tool = std::exchange(watching_tool, kNoTool);
    const auto frame =
        py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(std::exchange(forking_frame, nullptr)));
    const auto code = py::reinterpret_steal<py::object>(
        reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame.ptr()))));
    const py::object sys_monitoring = monitoring();
    sys_monitoring.attr("set_local_events")(tool, code, 0);
    sys_monitoring.attr("register_callback")(tool, instruction_event(sys_monitoring), py::none());
    sys_monitoring.attr("free_tool_id")(tool);
}

// As stop_watching, where an error can only be dropped: in an after-fork hook, whose exceptions Python ignores.
void stop_watching_quietly() {
    try {
        stop_watching();
    } catch (py::error_already_set&) {
    }
}

// Called by Python before each instruction of the forking frame's code, in whatever frame runs it. Once the forking
// frame runs one, Python's after-fork hooks are over and the code that forked goes on: the SIGINTs held since the
// fork are handed over there, and Python's handler runs at once, so that what it raises comes out of that
// instruction. Once they were handed over elsewhere (the code returned into the computation), the watch just ends.
void on_instruction_of_forking_code(py::handle /*code*/, py::handle /*offset*/) {
    if (InterruptSignalHandler::holding_sigints_since_fork() && PyEval_GetFrame() != forking_frame) return;
    stop_watching();
    InterruptSignalHandler::hand_over_sigints_held_since_fork();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// The callback, made once and never released: the watch unregisters it from inside a call of it.
const py::object& instruction_callback() {
    static const py::object* const callback = new py::object(py::cpp_function(&on_instruction_of_forking_code));
    return *callback;
}

// A tool id that no tool uses, taken; kNoTool when every one is in use.
int take_tool_id(const py::object& sys_monitoring) {
    for (const int tool : kToolIds) {
        if (!sys_monitoring.attr("get_tool")(tool).is_none()) continue;
        sys_monitoring.attr("use_tool_id")(tool, "lumenwarp fork watch");
        return tool;
    }
    return kNoTool;
}

// Has Python call on_instruction_of_forking_code before each instruction of `frame`'s code.
void watch_for_forking_code(PyFrameObject* frame) {
    const py::object sys_monitoring = monitoring();
    const int tool = take_tool_id(sys_monitoring);
    if (tool == kNoTool) return;
    Py_INCREF(frame);
    forking_frame = frame;
    watching_tool = tool;
    const auto code = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    const py::object event = instruction_event(sys_monitoring);
    sys_monitoring.attr("register_callback")(tool, event, instruction_callback());
    sys_monitoring.attr("set_local_events")(tool, code, event);
}

void before_fork() { InterruptSignalHandler::before_fork_with_child_hooks(); }

void after_fork_in_child() {
    InterruptSignalHandler::after_fork_in_child();
    stop_watching_quietly();  // a watch of the parent's, which forked before its own forking code went on
    if (!InterruptSignalHandler::holding_sigints_since_fork()) return;
    PyFrameObject* const frame = PyEval_GetFrame();
    if (frame == nullptr) return;
    try {
        watch_for_forking_code(frame);
    } catch (py::error_already_set&) {
        stop_watching_quietly();
    }
}

}  // namespace

void register_fork_hooks() {
    py::dict hooks;
    hooks["before"] = py::cpp_function(&before_fork);
    hooks["after_in_child"] = py::cpp_function(&after_fork_in_child);
    py::module_::import("os").attr("register_at_fork")(**hooks);
}

}  // namespace Python
