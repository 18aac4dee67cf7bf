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
// None for an object: None where the binding library would hand the C++ code a null pointer or null shared
// pointer is refused like an argument of another type, with the library's TypeError "incompatible function
// arguments" ("incompatible constructor arguments" for a constructor), and an operator answers NotImplemented.
// For `self` it is this rule: every method refuses None as its `self` (`FSArray.count(None)`, a property's
// `fget(None)`), which the library otherwise converts to a null object for a method that takes its object by
// pointer (a member function bound directly, a member property) or by shared pointer and names no argument. For
// any other argument taken by shared pointer it is the definition's `py::arg(...).none(false)`, the flag that
// this rule sets on `self`. None stays accepted where a definition documents it (a mask, a callback, a limit).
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
/// methods, property accessors), None refused as the `self` of its methods. A class is done once; later calls
/// return at once.
void apply_surface_rules(pybind11::handle type);

/// Applies the rules to every function and class of the module, nested classes included.
void apply_surface_rules(pybind11::module_& m);

/// Raises TypeError for `object`, an object of the module that holds no C++ value (made by `__new__` and never
/// initialised); returns null, for a slot function to return.
PyObject* refuse_uninitialised(PyObject* object);

}  // namespace Python
