#pragma once

// A Python progress callable as the cores store it: a std::function that a run copies, calls on the thread
// that made the Python call and drops again. It is built so that a daemon thread that the interpreter ends
// inside it, at exit, ends as a pure-Python thread does, and so that Python's garbage collector sees the
// references it holds.

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>

namespace Python {

/// Forwards (progress, message) to a Python callable and returns its result as a bool (None counts as
/// False). A copy made by a thread that holds the interpreter lock owns a reference of its own; a copy made
/// without the lock shares the reference of the original, so copying never takes the lock. Dropping never
/// takes it either: the last holder of a reference releases it at once when its thread holds the lock,
/// hands it to the interpreter's main thread otherwise, and leaves it behind once the interpreter has begun to
/// exit (its exit hooks have run). While the callable runs, the only objects of its call are held by plain
/// pointers: a callable that gives the lock up (I/O, a sleep) while the interpreter finalizes ends this
/// thread inside it by unwinding its stack, and nothing on the way may take the lock or touch the freed state
/// of the thread.
class ProgressCallable {
public:
    /// Takes a new reference to `callable`.
    explicit ProgressCallable(pybind11::handle callable);

    /// A new reference to the same callable when the calling thread holds the interpreter lock, else a share
    /// of `other`'s.
    ProgressCallable(const ProgressCallable& other);
    ProgressCallable(ProgressCallable&& other) noexcept = default;
    ProgressCallable& operator=(const ProgressCallable& other) { return *this = ProgressCallable(other); }
    ProgressCallable& operator=(ProgressCallable&& other) noexcept = default;
    ~ProgressCallable() = default;

    /// Calls the callable with the interpreter lock held (taken when the calling thread does not hold it).
    bool operator()(double progress, const std::string& message) const;

    /// For Python's garbage collector: visits the callable when this copy is the only holder of its
    /// reference (a reference shared by copies belongs to none of them alone); 0 or what `visit` returned.
    int traverse(visitproc visit, void* arg) const noexcept;

private:
    std::shared_ptr<PyObject> callable_;
};

/// `ProgressCallable::traverse` of the callable that `function` holds; 0 when it holds none.
int traverse_progress_function(const std::function<bool(double, const std::string&)>& function, visitproc visit,
                               void* arg) noexcept;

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
