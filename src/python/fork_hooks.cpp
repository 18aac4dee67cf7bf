#include "python/fork_hooks.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "python/integer_caster.hpp"  // the tool ids and events are converted as every integer is
#include "runtime/interrupt.hpp"

namespace py = pybind11;

namespace Python {

namespace {

// The tool ids of sys.monitoring, those that Python assigns to no kind of tool first.
constexpr int kToolIds[] = {3, 4, 0, 1, 2, 5};
constexpr int kNoTool = -1;
constexpr const char* kToolName = "lumenwarp fork watch";

// The progress callback that runs on this thread, if any, and the frame it was called from (nullptr for none). A
// fork copies the forking thread's values into the child's only thread.
thread_local bool callback_active = false;
thread_local PyFrameObject* callback_caller = nullptr;

// The functions of sys.monitoring that end a watch, taken when it starts, each a reference of the watch's: its end
// then depends on no attribute that code may set meanwhile.
struct Undo {
    PyObject* set_local_events = nullptr;
    PyObject* set_events = nullptr;
    PyObject* register_callback = nullptr;
    PyObject* free_tool_id = nullptr;
};

// In a child that holds its SIGINTs since the fork: the frames watched, from the one that forked (first) out to the
// callback's own (last), each a reference of the watch's, and the monitoring tool that watches them (kNoTool when
// none does). Plain pointers: the watch outlives no interpreter, and a process that exits with one leaves its
// references behind.
struct Watch {
    int tool = kNoTool;
    std::vector<PyObject*> frames;
    std::vector<long> lines_at_fork;    // the line that each frame was running at the fork
    std::vector<PyObject*> events;      // LINE, PY_RETURN, PY_UNWIND, the watch's references
    Undo undo;
    // Once the watch has done its work, its callbacks pass, and its end waits for a pending call (see end_watch).
    bool done = false;
    std::intptr_t number = 0;  // each watch's own, so that a pending call meant for an earlier one ends no other
};
Watch watch;

constexpr const char* kEventNames[] = {"LINE", "PY_RETURN", "PY_UNWIND"};

// The Python frame that runs on this thread, or nullptr for none. Its frame object is made the first time it is asked
// for: where that fails for want of memory, none is given, and Python holds no error.
PyFrameObject* current_frame() noexcept {
    PyFrameObject* const frame = PyEval_GetFrame();
    if (frame == nullptr) PyErr_Clear();
    return frame;
}

py::object monitoring() { return py::module_::import("sys").attr("monitoring"); }

// `frame`'s place among the frames watched (0 for the forking frame), or -1 when it is none of them: the same code
// may run in other frames.
std::ptrdiff_t watched_position(PyFrameObject* frame) {
    for (std::size_t position = 0; position < watch.frames.size(); ++position)
        if (watch.frames[position] == reinterpret_cast<PyObject*>(frame)) return static_cast<std::ptrdiff_t>(position);
    return -1;
}

bool is_callbacks_frame(std::ptrdiff_t position) {
    return static_cast<std::size_t>(position) + 1 == watch.frames.size();
}

PyObject* code_of(PyObject* frame) {
    return reinterpret_cast<PyObject*>(PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(frame)));
}

// Calls `function` with the integers and objects of `format` (Py_BuildValue's), dropping what it raises: each step of
// a watch's end is tried whatever the others did.
template <class... Arguments>
void call_quietly(PyObject* function, const char* format, Arguments... arguments) {
    if (function == nullptr) return;
    PyObject* const result = PyObject_CallFunction(function, format, arguments...);
    if (result == nullptr) PyErr_Clear();
    Py_XDECREF(result);
}

void release(Undo& undo) {
    for (PyObject** reference : {&undo.set_local_events, &undo.set_events, &undo.register_callback, &undo.free_tool_id})
        Py_CLEAR(*reference);
}

// Ends the watch: the frames' code runs unmonitored again, the tool's callbacks are gone and its id is free. An error
// that Python holds meanwhile is kept as it is.
void stop_watching() {
    if (watch.tool == kNoTool) {
        release(watch.undo);  // a watch that found no tool id, or failed before it took one
        return;
    }
    Watch ended = std::exchange(watch, Watch{});
    watch.number = ended.number + 1;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    for (PyObject* frame : ended.frames) {
        PyObject* const code = code_of(frame);
        call_quietly(ended.undo.set_local_events, "iOi", ended.tool, code, 0);
        Py_DECREF(code);
    }
    call_quietly(ended.undo.set_events, "ii", ended.tool, 0);
    for (PyObject* event : ended.events) call_quietly(ended.undo.register_callback, "iOO", ended.tool, event, Py_None);
    call_quietly(ended.undo.free_tool_id, "i", ended.tool);
    for (PyObject* reference : ended.frames) Py_DECREF(reference);
    for (PyObject* reference : ended.events) Py_DECREF(reference);
    release(ended.undo);
    PyErr_Restore(type, value, traceback);
}

int stop_watching_if_still(void* number) {
    if (reinterpret_cast<std::intptr_t>(number) == watch.number) stop_watching();
    return 0;
}

// Ends the watch from one of its callbacks. Python's instrumentation of a code object changed while it dispatches
// one of its events would skip another tool's event of that instruction: the events are turned off at Python's next
// check for pending work instead, and pass meanwhile.
void end_watch() {
    if (watch.tool == kNoTool || watch.done) return;
    watch.done = true;
    if (Py_AddPendingCall(&stop_watching_if_still, reinterpret_cast<void*>(watch.number)) != 0) stop_watching();
}

// Called by Python at each new line of the watched frames' code, in whatever frame runs it. A watched frame going on
// to another line than the one it ran at the fork means that the statement that forked is over: the hold ends. In
// the callback's own frame, what was held is handed over, and Python's handler runs at once, so that what it raises
// comes out of that line. (Python also reports the line a frame is on again as a call made there returns into it:
// that is the statement that forked, still under way.)
void on_line(py::handle /*code*/, py::handle line) {
    if (watch.done) return;
    const std::ptrdiff_t position = watched_position(current_frame());
    if (position < 0 || PyLong_AsLong(line.ptr()) == watch.lines_at_fork[static_cast<std::size_t>(position)]) return;
    InterruptSignalHandler::end_sigint_hold_since_fork();
    if (!is_callbacks_frame(position)) return;
    end_watch();
    InterruptSignalHandler::hand_over_sigints_held_since_fork();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Called by Python as a watched frame's code returns or is left by an exception. The forking frame's end ends the
// statement that forked; the callback's end ends the watch, and its computation hands over what was held.
void on_frame_end(py::handle /*code*/, py::handle /*offset*/, py::handle /*value*/) {
    if (watch.done) return;
    const std::ptrdiff_t position = watched_position(current_frame());
    if (position < 0) return;
    if (position == 0) InterruptSignalHandler::end_sigint_hold_since_fork();
    if (is_callbacks_frame(position)) end_watch();
}

// The callbacks, made once and never released: the watch unregisters them from inside a call of theirs.
const py::object& line_callback() {
    static const py::object* const callback = new py::object(py::cpp_function(&on_line));
    return *callback;
}
const py::object& frame_end_callback() {
    static const py::object* const callback = new py::object(py::cpp_function(&on_frame_end));
    return *callback;
}

// A tool id that no tool uses, taken; kNoTool when every one is in use.
int take_tool_id(const py::object& sys_monitoring) {
    for (const int tool : kToolIds) {
        if (!sys_monitoring.attr("get_tool")(tool).is_none()) continue;
        sys_monitoring.attr("use_tool_id")(tool, kToolName);
        return tool;
    }
    return kNoTool;
}

// The frames from `forking` out to the progress callback's own, each a new reference: out to the frame called from
// the callback's caller (the outermost frame when the callback was called from none), or `forking` alone when no
// callback runs on this thread, or the callback is not on its way out.
std::vector<PyObject*> frames_out_to_callback(PyFrameObject* forking) {
    Py_INCREF(forking);
    std::vector<PyObject*> frames{reinterpret_cast<PyObject*>(forking)};
    if (!callback_active) return frames;
    for (;;) {
        PyFrameObject* const back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frames.back()));
        if (back == callback_caller) {
            Py_XDECREF(back);
            return frames;
        }
        if (back == nullptr) break;
        frames.push_back(reinterpret_cast<PyObject*>(back));
    }
    for (std::size_t position = 1; position < frames.size(); ++position) Py_DECREF(frames[position]);
    frames.resize(1);
    return frames;
}

// A new reference to sys.monitoring's `name`.
PyObject* function_of(const py::object& sys_monitoring, const char* name) {
    return py::object(sys_monitoring.attr(name)).release().ptr();
}

// Has Python call on_line at each new line of the code of the frames from `forking` out to the callback's, and
// on_frame_end as they end. False when no tool id is free.
bool watch_out_to_callback(PyFrameObject* forking) {
    const py::object sys_monitoring = monitoring();
    watch.undo = {function_of(sys_monitoring, "set_local_events"), function_of(sys_monitoring, "set_events"),
                  function_of(sys_monitoring, "register_callback"), function_of(sys_monitoring, "free_tool_id")};
    const int tool = take_tool_id(sys_monitoring);
    if (tool == kNoTool) {
        release(watch.undo);
        return false;
    }
    watch.tool = tool;
    watch.frames = frames_out_to_callback(forking);
    for (PyObject* frame : watch.frames)
        watch.lines_at_fork.push_back(PyFrame_GetLineNumber(reinterpret_cast<PyFrameObject*>(frame)));
    const py::object events = sys_monitoring.attr("events");
    for (const char* name : kEventNames) watch.events.push_back(py::object(events.attr(name)).release().ptr());
    const py::handle line = watch.events[0], returned = watch.events[1], unwound = watch.events[2];
    sys_monitoring.attr("register_callback")(tool, line, line_callback());
    sys_monitoring.attr("register_callback")(tool, returned, frame_end_callback());
    sys_monitoring.attr("register_callback")(tool, unwound, frame_end_callback());
    // Unwinding is an event of the whole interpreter's: on_frame_end passes over every other frame's.
    sys_monitoring.attr("set_events")(tool, unwound);
    const py::object local_events = line | returned;
    for (PyObject* frame : watch.frames) {
        const auto code = py::reinterpret_steal<py::object>(code_of(frame));
        sys_monitoring.attr("set_local_events")(tool, code, local_events);
    }
    return true;
}

// Without a tool id: the thread's profile function stands in, which Python calls at each call and return made in
// Python code, of Python and C functions alike. While a later after-fork hook of Python's runs, on top of the forking
// frame waiting in os.fork, its events come from the hook's frames. Once the forking frame itself makes one, or has
// gone on from the instruction that forked (a call of a Python function, whose frame makes the event), Python's
// hooks are over: the hold ends, and the profile function that was in place (none, as a rule) is put back at
// Python's next check for pending work. It is called through meanwhile.
struct ProfileStandIn {
    PyObject* forking_frame = nullptr;  // a reference of the stand-in's; nullptr when none stands in
    int instruction_at_fork = -1;
    Py_tracefunc stood_in_for = nullptr;
    PyObject* stood_in_for_object = nullptr;  // a reference of the stand-in's
    bool hooks_over = false;
    std::intptr_t number = 0;  // each stand-in's own, so that a pending call meant for an earlier one ends no other
};
ProfileStandIn profile_stand_in;

int profile_past_hooks(PyObject*, PyFrameObject* frame, int what, PyObject* argument);

// Puts back the profile function stood in for, unless other code set one of its own meanwhile, which stays.
void end_profile_stand_in() {
    ProfileStandIn& stand_in = profile_stand_in;
    if (stand_in.forking_frame == nullptr) return;
    ++stand_in.number;
    if (PyThreadState_Get()->c_profilefunc == &profile_past_hooks)
        PyEval_SetProfile(stand_in.stood_in_for, stand_in.stood_in_for_object);
    Py_CLEAR(stand_in.forking_frame);
    Py_CLEAR(stand_in.stood_in_for_object);
    stand_in.stood_in_for = nullptr;
    stand_in.hooks_over = false;
}

int end_profile_stand_in_if_still(void* number) {
    if (reinterpret_cast<std::intptr_t>(number) == profile_stand_in.number) end_profile_stand_in();
    return 0;
}

int profile_past_hooks(PyObject*, PyFrameObject* frame, int what, PyObject* argument) {
    ProfileStandIn& stand_in = profile_stand_in;
    const int result = stand_in.stood_in_for != nullptr
                           ? stand_in.stood_in_for(stand_in.stood_in_for_object, frame, what, argument)
                           : 0;
    if (stand_in.hooks_over || stand_in.forking_frame == nullptr) return result;
    PyFrameObject* const forking = reinterpret_cast<PyFrameObject*>(stand_in.forking_frame);
    if (frame != forking && PyFrame_GetLasti(forking) == stand_in.instruction_at_fork) return result;
    stand_in.hooks_over = true;
    InterruptSignalHandler::end_sigint_hold_since_fork();
    // Not from inside Python's dispatch of this event, whose instrumentation it changes.
    if (Py_AddPendingCall(&end_profile_stand_in_if_still, reinterpret_cast<void*>(stand_in.number)) != 0)
        end_profile_stand_in();
    return result;
}

void stand_in_for_profile(PyFrameObject* forking) {
    ProfileStandIn& stand_in = profile_stand_in;
    PyThreadState* const thread = PyThreadState_Get();
    Py_INCREF(forking);
    stand_in.forking_frame = reinterpret_cast<PyObject*>(forking);
    stand_in.instruction_at_fork = PyFrame_GetLasti(forking);
    stand_in.stood_in_for = thread->c_profilefunc;
    stand_in.stood_in_for_object = Py_XNewRef(thread->c_profileobj);
    PyEval_SetProfile(&profile_past_hooks, nullptr);
}

void before_fork() { InterruptSignalHandler::before_fork_with_child_hooks(); }

void after_fork_in_child() {
    InterruptSignalHandler::after_fork_in_child();
    // A watch or stand-in of the parent's, which forked before its own callback went on.
    stop_watching();
    end_profile_stand_in();
    if (!InterruptSignalHandler::holding_sigints_since_fork()) return;
    PyFrameObject* const forking = current_frame();
    if (forking == nullptr) return;
    bool watched = false;
    try {
        watched = watch_out_to_callback(forking);
    } catch (const std::exception&) {
        stop_watching();  // what was set up is undone, and the hold ends as without a tool id
    }
    if (!watched) stand_in_for_profile(forking);
}

}  // namespace

CallbackCall::CallbackCall() noexcept : previous_active_(callback_active), previous_caller_(callback_caller) {
    callback_active = true;
    callback_caller = current_frame();
}

CallbackCall::~CallbackCall() {
    callback_active = previous_active_;
    callback_caller = previous_caller_;
}

void register_fork_hooks() {
    py::dict hooks;
    hooks["before"] = py::cpp_function(&before_fork);
    hooks["after_in_child"] = py::cpp_function(&after_fork_in_child);
    py::module_::import("os").attr("register_at_fork")(**hooks);
}

}  // namespace Python
