#include "python/scalar_casters.hpp"

namespace lumenwarp_python {

namespace {

/// Whether this thread converts an operator's operands (see ConversionRule).
thread_local bool converting_operator_operands = false;

/// Clears the Python error set and returns false when it is a refusal: `refusal` for a function's argument, any
/// Exception for an operator's operand; throws it otherwise.
bool refused_unless(bool refusal) {
    if (!refusal && !(converting_operator_operands && PyErr_ExceptionMatches(PyExc_Exception)))
        throw pybind11::error_already_set();
    PyErr_Clear();
    return false;
}

}  // namespace

ConversionRule::ConversionRule(bool operator_operands) noexcept
    : enclosing_operator_operands_(converting_operator_operands) {
    converting_operator_operands = operator_operands;
}

ConversionRule::~ConversionRule() { converting_operator_operands = enclosing_operator_operands_; }

bool refuse_conversion() {
    return refused_unless(PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError));
}

bool refuse_array_conversion() {
    return refused_unless(PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError) ||
                          PyErr_ExceptionMatches(PyExc_ValueError));
}

}  // namespace lumenwarp_python
