/*
 * Has Python run the interrupt handler's steps around os.fork, one before it and one in the child;
 * registering twice would run them twice.
 */
#include "python/fork_hooks.hpp"

#include <pybind11/pybind11.h>

#include "runtime/interrupt.hpp"

namespace py = pybind11;

namespace Python {

void register_fork_hooks() {
    py::dict hooks;
    hooks["before"] = py::cpp_function([] { InterruptSignalHandler::before_fork_with_child_hooks(); });
    hooks["after_in_child"] = py::cpp_function([] { InterruptSignalHandler::after_fork_in_child(); });
    py::module_::import("os").attr("register_at_fork")(**hooks);
}

}  // namespace Python
