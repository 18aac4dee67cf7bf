#pragma once

#include <pybind11/pybind11.h>

// Two rules that every class and function of the module follows beyond its own members.
//
// Pickling: an object reduces at protocols 0 and 1 as at protocol 2. Python's reduction for protocols 0
// and 1 would call the binding library's common base class on the object, which aborts the interpreter;
// at protocol 2 and above nothing changes (most classes refuse with TypeError "cannot pickle '...'
// object"; the logging enumerations pickle), and neither do copy.copy and copy.deepcopy.
//
// Results: when a result runs out of memory while it is converted to Python, the call raises that
// MemoryError instead of the binding library's TypeError "Unable to convert function return value to a
// Python type!" caused by it.

namespace Python {

/// Applies both rules to a class of the module: its `__reduce_ex__`, and the guarded call of every function
/// in its dictionary (methods, static methods, property accessors) and in its nested classes. A class is
/// done once; later calls return at once.
void apply_surface_rules(pybind11::handle type);

/// Applies both rules to every function and class of the module, nested classes included.
void apply_surface_rules(pybind11::module_& m);

/// `iterator`, an iterator made by the binding library (which creates its class at its first use), once the
/// rules apply to its class.
template <class Iterator>
Iterator with_surface_rules(Iterator iterator) {
    apply_surface_rules(pybind11::type::handle_of(iterator));
    return iterator;
}

}  // namespace Python
