#pragma once

#include <pybind11/pybind11.h>

// Running out of memory while the module hands an object to Python.
//
// The binding library builds a Python object for a C++ value in steps: it allocates the Python object, copies
// or moves the value to the heap, registers the pair, then creates the shared ownership record. It is not safe
// against an allocation failing half-way: a null Python object is dereferenced, and a failed ownership record
// deletes the value that the half-built object deletes again when it is released (a double free).
//
// So every object of the module's classes is built in two guarded phases:
// - before the Python object is allocated, the module makes sure that a reserve of address space is complete
//   (re-mapping what was used), and refuses the object with MemoryError when it cannot: nothing is built yet,
//   so nothing has to be undone;
// - during the remaining steps, a C++ allocation that fails releases one chunk of the reserve and is tried
//   again (a new-handler), so those steps always complete.
// Constructors, whose last steps come after their body, check the reserve when they are called.

namespace Python::memory_reserve {

/// Maps the reserve, installs the new-handler that releases it, and gives the loading thread the
/// thread-local storage of the C++ runtime, which is otherwise allocated by the C library at the first C++
/// exception and aborts the process when that allocation fails. Called once, at import.
void install();

/// Maps again the chunks of the reserve that were released; false when memory is too short for that.
/// Call with the interpreter lock held. O(1) when the reserve is complete.
bool replenish() noexcept;

/// Guards the creation of objects of `type`, a class of the binding library, as described above: its
/// allocation slot refuses an object with MemoryError (a C++ std::bad_alloc with the Python error set)
/// when the reserve cannot be completed or the allocation fails, and its creation slot, through which
/// Python itself creates objects, turns that into a Python MemoryError. The class gets a `__new__` of its
/// own, so that `cls.__new__(cls)` goes through its creation slot too. A class is done once.
void guard_object_creation(PyTypeObject* type);

}  // namespace Python::memory_reserve
