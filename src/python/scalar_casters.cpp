#include "python/scalar_casters.hpp"

namespace lumenwarp_python {

namespace {

bool refused_unless(bool refusal) {
    if (!refusal) throw pybind11::error_already_set();
    PyErr_Clear();
    return false;
}

}  // namespace

bool refuse_conversion() {
    return refused_unless(PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError));
}

bool refuse_array_conversion() {
    return refused_unless(PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError) ||
                          PyErr_ExceptionMatches(PyExc_ValueError));
}

}  // namespace lumenwarp_python
