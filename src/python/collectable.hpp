#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <typeinfo>
#include <utility>

// How the objects of the module take part in Python's cyclic garbage collector.
//
// An object whose C++ value holds Python references can sit on a reference cycle: a simulator whose progress
// callback is a bound method of an object that holds the simulator, an iterator kept in an attribute of the
// Python subclass object it walks. Python frees a cycle only when every object on it tells the collector what
// it holds (tp_traverse), and objects on it can drop what they hold (tp_clear). Two kinds of class do:
// - classes whose values own references, declared with `collectable<T>()`, which traverse and clear what
//   `HeldReferences<T>` says the value holds;
// - classes whose objects keep other objects alive through the binding library's keep-alive (the iterators
//   and views of the containers): the collector visits what each object keeps alive. They drop nothing,
//   since their C++ iterators walk what they keep alive; a cycle through them always passes through the
//   `__dict__` of a Python subclass object, the only place a container can refer to anything, which the
//   collector clears.
//
// The collector runs these functions with the interpreter lock held: they take no lock, allocate nothing,
// and answer for objects that hold no C++ value (made by `__new__`, or not yet initialised).

namespace Python {

/// What the value of a class of the module holds of Python. A specialisation declares
///     static int traverse(const T& value, visitproc visit, void* arg) noexcept;
///         visits each reference that the value owns alone; 0, or the first nonzero result of `visit`
///     static void clear(T& value) noexcept;
///         drops those references; the value then works as if it had never held them
template <class T>
struct HeldReferences;

namespace detail {

/// The value of C++ type T that `self`, an object of a class of the binding library, holds; null while it
/// holds none.
template <class T>
T* constructed_value(PyObject* self) noexcept {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
    if (!instance->simple_layout && instance->nonsimple.values_and_holders == nullptr) return nullptr;
    // One value per class of the binding library among the object's bases (several for a Python class
    // derived from more than one).
    for (const auto& value_and_holder : pybind11::detail::values_and_holders(instance)) {
        if (!pybind11::detail::same_type(*value_and_holder.type->cpptype, typeid(T))) continue;
        return value_and_holder.holder_constructed() ? value_and_holder.template value_ptr<T>() : nullptr;
    }
    return nullptr;
}

template <class T>
int traverse_value(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));  // an object of a heap type holds a reference to its type
    const T* value = constructed_value<T>(self);
    return value ? HeldReferences<T>::traverse(*value, visit, arg) : 0;
}

template <class T>
int clear_value(PyObject* self) {
    if (T* value = constructed_value<T>(self)) HeldReferences<T>::clear(*value);
    return 0;
}

}  // namespace detail

/// The class option of a class whose values hold Python references (see `HeldReferences<T>`): its objects
/// take part in the garbage collector.
template <class T>
pybind11::custom_type_setup collectable() {
    return pybind11::custom_type_setup([](PyHeapTypeObject* heap_type) {
        PyTypeObject* type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = &detail::traverse_value<T>;
        type->tp_clear = &detail::clear_value<T>;
    });
}

/// Makes `type`, a class of the binding library whose objects the binding library's keep-alive ties to other
/// objects, take part in the garbage collector: the collector visits the objects that each of its objects
/// keeps alive. Only for a class of which no object exists (an object allocated before would be freed as
/// one of the collector's); a class is done once.
void collect_kept_alive(pybind11::handle type);

/// The iterator that `make` returns, an iterator whose class is created at its first use (`Python::iterate`)
/// and which a keep-alive ties to the container it walks, once its class takes part in the garbage collector.
/// At the class's first use, the first iterator is dropped before the class changes, and `make` is called
/// again.
template <class Make>
auto collected_iterator(Make make) {
    auto iterator = make();
    const pybind11::handle type = pybind11::type::handle_of(iterator);
    if (!PyType_IS_GC(reinterpret_cast<PyTypeObject*>(type.ptr()))) {
        if (Py_REFCNT(iterator.ptr()) != 1) throw std::logic_error("collected_iterator: the first iterator is shared");
        iterator = decltype(iterator)();
        collect_kept_alive(type);
        iterator = make();
    }
    return iterator;
}

}  // namespace Python
