#pragma once

#include <pybind11/pybind11.h>

// Rules that every class and function of the module follows beyond its own members.
//
// Pickling: a class that defines no state of its own for pickling (all but the logging enumerations) refuses
// every reduction, `__reduce__` and `__reduce_ex__` at any protocol, with TypeError "cannot pickle '...'
// object", as pickling refuses it; the others reduce to their class and their `__getstate__` at every
// protocol. Python's own reduction for protocols 0 and 1 would call the binding library's common base class
// on the object, which aborts the interpreter. copy.copy and copy.deepcopy keep what they do: a class's own
// `__copy__` and `__deepcopy__` first, else the reduction.
//
// Uninitialised objects: an object made by `cls.__new__(cls)` and never given a value by `__init__` holds no
// C++ value. A call that receives such an object (as `self` or as an argument, `__init__`'s own `self` apart)
// raises TypeError instead of running on memory the binding library would allocate without constructing it;
// an object nested in a container argument is refused with TypeError when it is converted.
//
// Results: when a result runs out of memory while it is converted to Python, the call raises that
// MemoryError instead of the binding library's TypeError "Unable to convert function return value to a
// Python type!" caused by it. The creation of objects of the module's classes is guarded (memory_reserve.hpp).
//
// These rules reach into the binding library below its public interface (its function records, its call
// dispatcher, its per-class type records and instance layout), as found in the exact release that CMake
// requires.

namespace Python {

/// Applies the rules to a class of the module and to its nested classes: its reductions, the guarded
/// creation of its objects, and the guarded call of every function in its dictionary (methods, static
/// methods, property accessors). A class is done once; later calls return at once.
void apply_surface_rules(pybind11::handle type);

/// Applies the rules to every function and class of the module, nested classes included.
void apply_surface_rules(pybind11::module_& m);

/// Raises TypeError for `object`, an object of the module that holds no C++ value (made by `__new__` and never
/// initialised); returns null, for a slot function to return.
PyObject* refuse_uninitialised(PyObject* object);

}  // namespace Python
