#include "python/surface_rules.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "python/integer_caster.hpp"  // converts `protocol` as every binding source converts integers

namespace py = pybind11;

namespace Python {

namespace {

// The calling convention of METH_FASTCALL | METH_KEYWORDS functions.
using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

constexpr const char* kConversionFailure = "Unable to convert function return value to a Python type!";

/// The binding library's call dispatcher, read from the first of its functions met.
FastCall library_dispatch = nullptr;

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

/// The module's functions are called through this: the binding library's dispatcher, then, when the call
/// failed because its result could not be converted for lack of memory, that MemoryError is raised.
PyObject* dispatch_guarded(PyObject* self, PyObject* const* arguments, Py_ssize_t count, PyObject* names) {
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

/// Routes the calls of `candidate` through `dispatch_guarded` when it is a function of the binding library
/// (also behind an instance method, a static method or a property accessor); anything else is left alone.
void guard_calls(py::handle candidate) {
    const py::handle function = py::detail::get_function(candidate);
    if (!function || !PyCFunction_Check(function.ptr())) return;
    if (!py::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function.ptr()))) return;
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

/// The reduction behind pickling and copying: object.__reduce_ex__ at the protocol asked for, 2 at least.
py::object reduce_at_protocol_2_or_above(py::handle self, int protocol) {
    const py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return object_type.attr("__reduce_ex__")(self, std::max(protocol, 2));
}

bool is_class_of_the_binding_library(py::handle candidate) {
    return PyType_Check(candidate.ptr()) &&
           py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(candidate.ptr())) != nullptr;
}

}  // namespace

void apply_surface_rules(py::handle type) {
    static std::unordered_set<PyObject*> done;  // class objects live as long as the process; the GIL guards this
    if (!done.insert(type.ptr()).second) return;

    py::setattr(type, "__reduce_ex__",
                py::cpp_function(&reduce_at_protocol_2_or_above, py::name("__reduce_ex__"), py::is_method(type),
                                 py::arg("protocol"),
                                 "The reduction that pickling and copying use: that of the protocol asked for, "
                                 "protocol 2 at least."));

    std::vector<py::handle> nested;
    const auto members = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(type.ptr())->tp_dict);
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
