#pragma once

// A Python progress callable as the cores store it: a std::function that a run copies, calls on the thread
// that made the Python call and drops again. It is built so that a daemon thread that the interpreter ends
// inside it, at exit, ends as a pure-Python thread does.

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>

namespace Python {

/// Forwards (progress, message) to a Python callable and returns its result as a bool (None counts as
/// False). Copies share one reference to the callable, so copying or dropping one never takes the
/// interpreter lock; the last one releases the reference under the lock, or leaves it to the interpreter
/// when the interpreter is finalizing. While the callable runs, the only objects of its call are held by
/// plain pointers: a callable that gives the lock up (I/O, a sleep) while the interpreter finalizes ends this
/// thread inside it by unwinding its stack, and nothing on the way may take the lock or touch the freed state
/// of the thread.
class ProgressCallable {
public:
    /// Takes a new reference to `callable`.
    explicit ProgressCallable(pybind11::handle callable);

    /// Calls the callable with the interpreter lock held (taken when the calling thread does not hold it).
    bool operator()(double progress, const std::string& message) const;

private:
    std::shared_ptr<PyObject> callable_;
};

/// The progress callable of a simulator as the setter of `progress_callback` receives it: a callable, or None
/// for no callback.
struct ProgressArgument {
    std::function<bool(double, const std::string&)> function;
};

}  // namespace Python

namespace pybind11::detail {

template <>
struct type_caster<Python::ProgressArgument> {
    PYBIND11_TYPE_CASTER(Python::ProgressArgument, const_name("collections.abc.Callable[[float, str], bool]"));

    // As the binding library's std::function conversion: None (in the pass with conversions) gives no
    // callback, any other callable is kept, anything else does not match.
    bool load(handle source, bool convert) {
        if (source.is_none()) {
            value.function = nullptr;
            return convert;
        }
        if (PyCallable_Check(source.ptr()) == 0) return false;
        value.function = Python::ProgressCallable(source);
        return true;
    }
};

}  // namespace pybind11::detail
