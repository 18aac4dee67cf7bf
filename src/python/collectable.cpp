#include "python/collectable.hpp"

#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace py = pybind11;

namespace Python {

namespace {

/// The binding library's record of the objects that keep others alive: object -> the objects it keeps
/// alive, one reference each. Read from its internals when the first class is done; the internals live as
/// long as the process.
const std::unordered_map<const PyObject*, std::vector<PyObject*>>* kept_alive = nullptr;

int traverse_kept_alive(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!reinterpret_cast<const py::detail::instance*>(self)->has_patients) return 0;
    const auto found = kept_alive->find(self);
    if (found == kept_alive->end()) return 0;
    for (PyObject* patient : found->second) Py_VISIT(patient);
    return 0;
}

}  // namespace

void collect_kept_alive(py::handle type) {
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.ptr());
    if (PyType_IS_GC(type_object)) return;
    if (type_object->tp_free != PyObject_Free || type_object->tp_traverse != nullptr)
        throw std::logic_error("collect_kept_alive: a class with its own freeing or traversal");
    if (kept_alive == nullptr) kept_alive = &py::detail::get_internals().patients;
    // The objects of a collected class carry the collector's header in front of them, which allocation adds
    // and freeing removes once the flag is set.
    type_object->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type_object->tp_traverse = &traverse_kept_alive;
    type_object->tp_free = PyObject_GC_Del;
    PyType_Modified(type_object);
}

}  // namespace Python
