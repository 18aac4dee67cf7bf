#include "python/surface_rules.hpp"

#include <cstring>
#include <unordered_set>
#include <vector>

#include "python/memory_reserve.hpp"
#include "python/scalar_casters.hpp"

namespace py = pybind11;

namespace Python {

namespace {

// The calling convention of METH_FASTCALL | METH_KEYWORDS functions.
using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

constexpr const char* kConversionFailure = "Unable to convert function return value to a Python type!";

/// The binding library's call dispatcher, read from the first of its functions met.
FastCall library_dispatch = nullptr;

// ---------------------------------------------------------------------------------------------------------
// Uninitialised objects

/// The binding library's metaclass, the type of each of its classes (the module's and their Python
/// subclasses), read when the rules are first applied.
PyTypeObject* library_metaclass = nullptr;

/// True when `candidate` is an object of a class of the binding library that holds no C++ value: made by
/// `__new__` and never initialised. Each class of the module wraps one C++ type, whose value pointer comes
/// first in the object's layout (the inline one, or the first of the separately allocated ones, which the
/// smart holder's size calls for). A few loads, no look-up.
inline bool is_uninitialised(PyObject* candidate) {
    if (Py_TYPE(Py_TYPE(candidate)) != library_metaclass) return false;
    const auto* instance = reinterpret_cast<const py::detail::instance*>(candidate);
    const void* value =
        instance->simple_layout ? instance->simple_value_holder[0] : instance->nonsimple.values_and_holders[0];
    return value == nullptr;
}

/// Raises TypeError when an argument of the call is an uninitialised object, the `self` of a constructor
/// (`__init__`, `__setstate__`) apart; false then.
inline bool arguments_initialised(PyObject* record, PyObject* const* arguments, Py_ssize_t count, PyObject* names) {
    const Py_ssize_t total = count + (names ? PyTuple_GET_SIZE(names) : 0);
    for (Py_ssize_t i = 0; i < total; ++i) {
        if (!is_uninitialised(arguments[i])) continue;
        if (i == 0 && count > 0 && py::detail::function_record_ptr_from_PyObject(record)->is_constructor) continue;
        refuse_uninitialised(arguments[i]);
        return false;
    }
    return true;
}

/// Where the binding library would allocate, without constructing it, the value of an object that has none
/// (an uninitialised object converted inside a container argument): refuses instead.
[[noreturn]] void* refuse_missing_value(std::size_t) {
    throw py::type_error("an object of the module is not initialised (made by __new__ without __init__)");
}

// ---------------------------------------------------------------------------------------------------------
// Results that run out of memory

/// When `raised` is the binding library's TypeError for a result it could not convert, caused by a
/// MemoryError, that MemoryError (a new reference); otherwise null.
PyObject* memory_error_behind(PyObject* raised) {
    if (!PyErr_GivenExceptionMatches(raised, PyExc_TypeError)) return nullptr;
    PyObject* cause = PyException_GetCause(raised);
    if (!cause || !PyErr_GivenExceptionMatches(cause, PyExc_MemoryError)) {
        Py_XDECREF(cause);
        return nullptr;
    }
    PyObject* arguments = PyException_GetArgs(raised);
    const char* message = nullptr;
    if (arguments && PyTuple_Check(arguments) && PyTuple_GET_SIZE(arguments) > 0 &&
        PyUnicode_Check(PyTuple_GET_ITEM(arguments, 0)))
        message = PyUnicode_AsUTF8(PyTuple_GET_ITEM(arguments, 0));  // ASCII text: no new allocation
    const bool conversion = message && std::strncmp(message, kConversionFailure, std::strlen(kConversionFailure)) == 0;
    Py_XDECREF(arguments);
    if (!conversion) {
        PyErr_Clear();  // a failed look-up of the text leaves the original error in charge
        Py_DECREF(cause);
        return nullptr;
    }
    return cause;
}

/// The module's functions are called through this. It refuses uninitialised arguments, and a constructor
/// when the memory reserve cannot be completed (the binding library completes the object after the
/// constructor's body, out of reach of the creation guard); then it calls the binding library's dispatcher,
/// under the conversion rule of an operator's operands or of a function's arguments (scalar_casters.hpp),
/// and, when the call failed because its result could not be converted for lack of memory, raises that
/// MemoryError.
PyObject* dispatch_guarded(PyObject* self, PyObject* const* arguments, Py_ssize_t count, PyObject* names) {
    if (!arguments_initialised(self, arguments, count, names)) return nullptr;
    const py::detail::function_record* record = py::detail::function_record_ptr_from_PyObject(self);
    if (!memory_reserve::replenish() && record->is_constructor) return PyErr_NoMemory();
    const lumenwarp_python::ConversionRule rule(record->is_operator);
    PyObject* result = library_dispatch(self, arguments, count, names);
    if (result) return result;
    PyObject* raised = PyErr_GetRaisedException();
    if (PyObject* memory_error = memory_error_behind(raised)) {
        Py_DECREF(raised);
        raised = memory_error;
    }
    PyErr_SetRaisedException(raised);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// None for `self`

/// Makes every overload of the method behind `record` refuse None as its `self` (constructors apart, whose
/// `self` the library checks itself), with the flag of `py::arg(...).none(false)`: the library's dispatcher
/// then passes the overload over before any conversion, as for an argument of another type. The library
/// records `self` with this flag first among the argument records of a method that names its arguments; a
/// method that names none has no argument records, and gets one for `self` alone, without a name (no keyword)
/// or default, as its arguments have.
void refuse_none_self(py::detail::function_record* record) {
    for (; record != nullptr; record = record->next)
        if (record->is_method && !record->is_constructor && record->nargs > 0 && record->args.empty())
            record->args.emplace_back(nullptr, nullptr, py::handle(), /*convert=*/true, /*none=*/false);
}

// ---------------------------------------------------------------------------------------------------------
// Guarded calls

/// Routes the calls of `candidate` through `dispatch_guarded` when it is a function of the binding library
/// (also behind an instance method, a static method or a property accessor), a method among them refusing
/// None as its `self`; anything else is left alone.
void guard_calls(py::handle candidate) {
    const py::handle function = py::detail::get_function(candidate);
    if (!function || !PyCFunction_Check(function.ptr())) return;
    auto* record = py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()));
    if (!record) return;
    refuse_none_self(record);
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function.ptr())->m_ml;
    if (definition->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) return;
    const auto dispatch = reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(definition->ml_meth));
    if (dispatch == &dispatch_guarded) return;
    if (!library_dispatch) library_dispatch = dispatch;
    if (dispatch != library_dispatch) return;
    definition->ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dispatch_guarded));
}

/// Guards `member` of a class dictionary, whatever holds the function: a property (its accessors), a
/// static method or the function itself.
void guard_member(py::handle member) {
    if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type)) {
        for (const char* accessor : {"fget", "fset"})
            if (const py::object function = member.attr(accessor); !function.is_none()) guard_calls(function);
    } else if (PyObject_TypeCheck(member.ptr(), &PyStaticMethod_Type)) {
        guard_calls(member.attr("__func__"));
    } else {
        guard_calls(member);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Pickling. The reductions are plain method descriptors: they never read the object's C++ value, so they
// answer for uninitialised objects too.

PyObject* refuse_reduction(PyObject* self, PyObject*) {
    return PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
}

/// The reduction of a class with a state of its own: `copyreg.__newobj__`, the class and `__getstate__()`,
/// what Python's reduction gives at protocol 2.
PyObject* reduce_by_state(PyObject* self, PyObject*) {
    try {
        const py::object make = py::module_::import("copyreg").attr("__newobj__");
        const py::object state = py::reinterpret_borrow<py::object>(self).attr("__getstate__")();
        return py::make_tuple(make, py::make_tuple(py::type::handle_of(self)), state).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
    } catch (const std::exception& error) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

PyMethodDef refusing_reductions[] = {
    {"__reduce__", &refuse_reduction, METH_NOARGS, "Refuses: objects of this class cannot be pickled."},
    {"__reduce_ex__", &refuse_reduction, METH_O, "Refuses: objects of this class cannot be pickled."},
};

PyMethodDef state_reductions[] = {
    {"__reduce__", &reduce_by_state, METH_NOARGS,
     "The reduction that pickling and copying use: the class and the state from ``__getstate__``."},
    {"__reduce_ex__", &reduce_by_state, METH_O,
     "The reduction that pickling and copying use, at every protocol: the class and the state from "
     "``__getstate__``."},
};

/// Sets `__reduce__` and `__reduce_ex__` of `type`: the state reductions when the class defines
/// `__getstate__` itself, the refusals otherwise.
void define_reductions(PyTypeObject* type) {
    const bool has_state = PyDict_GetItemString(type->tp_dict, "__getstate__") != nullptr;
    for (PyMethodDef& definition : has_state ? state_reductions : refusing_reductions) {
        const py::object descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &definition));
        if (!descriptor) throw py::error_already_set();
        py::setattr(reinterpret_cast<PyObject*>(type), definition.ml_name, descriptor);
    }
}

bool is_class_of_the_binding_library(py::handle candidate) {
    return PyType_Check(candidate.ptr()) &&
           py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(candidate.ptr())) != nullptr;
}

}  // namespace

PyObject* refuse_uninitialised(PyObject* object) {
    return PyErr_Format(PyExc_TypeError, "'%.200s' object is not initialised (made by __new__ without __init__)",
                        Py_TYPE(object)->tp_name);
}

void apply_surface_rules(py::handle type) {
    static std::unordered_set<PyObject*> done;  // class objects live as long as the process; the GIL guards this
    if (!done.insert(type.ptr()).second) return;

    auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());
    if (library_metaclass == nullptr) library_metaclass = Py_TYPE(type.ptr());
    define_reductions(type_object);
    memory_reserve::guard_object_creation(type_object);
    py::detail::get_type_info(type_object)->operator_new = &refuse_missing_value;

    std::vector<py::handle> nested;
    const auto members = py::reinterpret_borrow<py::dict>(type_object->tp_dict);
    for (const auto& [name, member] : members) {
        if (is_class_of_the_binding_library(member))
            nested.push_back(member);
        else
            guard_member(member);
    }
    for (const py::handle inner : nested) apply_surface_rules(inner);
}

void apply_surface_rules(py::module_& m) {
    std::vector<py::handle> classes;
    for (const auto& [name, value] : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        if (is_class_of_the_binding_library(value))
            classes.push_back(value);
        else
            guard_calls(value);
    }
    for (const py::handle cls : classes) apply_surface_rules(cls);
}

}  // namespace Python
