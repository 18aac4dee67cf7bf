#pragma once

// When a conversion of an argument fails: refused, or failed with an exception that comes out of the call.
//
// A conversion runs the argument's own Python code (`__index__`, `__float__`, `__complex__`, numpy's reading of
// an array-like), where a signal handler may run and raise: a KeyboardInterrupt, or whatever else the handler
// raises. Such an exception comes out of the call, as it comes out of Python's own calls (`range(x)`,
// `float(x)`), instead of being cleared as a refusal, after which the call went on with the next overload (the
// Ctrl-C lost) or failed with TypeError. A refusal is what Python and numpy raise to say that a value does not
// convert (TypeError: `__index__` missing, numpy's "only integer scalar arrays can be converted to a scalar
// index") or does not fit (OverflowError): the conversion is then refused and the next overload tried, as before.
//
// An operator's other operand is refused for any ordinary exception (an Exception) of its conversion: the
// ValueError of a symbolic number's `__float__`, numpy failing to read a string as a number. The operator then
// answers NotImplemented and Python hands the operation to that operand's reflected method, as Python's own
// numbers do with what they cannot use (`2.0 * x` never converts `x`). KeyboardInterrupt and SystemExit, which
// are no Exception, still come out of the operator.
//
// The module's own casters use these, and so do its replacements of the binding library's conversions to
// `double` and `std::complex<double>` below, which read exactly what the library's read, in the same passes.
// They are full specialisations of the library's caster: every source that converts these types must see them
// before its first conversion, so this header is included by python/integer_caster.hpp, which every binding
// source includes first (through python/bindings.hpp or python/opaque_types.hpp), and by the sources that
// include neither.

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>

namespace lumenwarp_python {

/// For a conversion that failed with a Python error set: a refusal (TypeError, OverflowError) is cleared and
/// false is returned (a loader's answer: the next overload is tried); any other exception is thrown as
/// pybind11::error_already_set, for the call to raise.
bool refuse_conversion();

/// `refuse_conversion` for numpy's conversion of an object to an array, which refuses with ValueError too (a
/// string that is no number, rows of different lengths).
bool refuse_array_conversion();

/// While it lives, the conversions on this thread are those of an operator's operands (`operator_operands`),
/// refused for any Exception, or those of a function's arguments. The module's functions are called inside
/// one (python/surface_rules.cpp), so code that an operand's conversion runs and that calls another function
/// of the module converts that function's arguments under its own rule; the enclosing rule comes back after.
class ConversionRule {
public:
    explicit ConversionRule(bool operator_operands) noexcept;
    ~ConversionRule();
    ConversionRule(const ConversionRule&) = delete;
    ConversionRule& operator=(const ConversionRule&) = delete;

private:
    bool enclosing_operator_operands_;
};

}  // namespace lumenwarp_python

namespace pybind11::detail {

/// The library's conversion to double: a float (or subclass) in both passes; in the converting pass any object
/// with `__float__` or `__index__` (read through `__float__`, then through `float()` when that failed).
template <>
class type_caster<double> {
public:
    bool load(handle source, bool convert) {
        if (!source) return false;
        if (!convert && !PyFloat_Check(source.ptr())) return false;
        const double read = PyFloat_AsDouble(source.ptr());
        if (read == -1.0 && PyErr_Occurred()) {
            lumenwarp_python::refuse_conversion();
            if (!convert || PyNumber_Check(source.ptr()) == 0) return false;
            const auto converted = reinterpret_steal<object>(PyNumber_Float(source.ptr()));
            if (!converted) return lumenwarp_python::refuse_conversion();
            return load(converted, false);
        }
        value = read;
        return true;
    }

    static handle cast(double source, return_value_policy, handle) { return PyFloat_FromDouble(source); }

    PYBIND11_TYPE_CASTER(double, io_name("typing.SupportsFloat | typing.SupportsIndex", "float"));
};

/// The library's conversion to std::complex<double>: a complex (or subclass) in both passes; in the converting
/// pass any object with `__complex__`, `__float__` or `__index__`.
template <>
class type_caster<std::complex<double>> {
public:
    bool load(handle source, bool convert) {
        if (!source) return false;
        if (!convert && !PyComplex_Check(source.ptr())) return false;
        const Py_complex read = PyComplex_AsCComplex(source.ptr());
        if (read.real == -1.0 && PyErr_Occurred()) return lumenwarp_python::refuse_conversion();
        value = std::complex<double>(read.real, read.imag);
        return true;
    }

    static handle cast(const std::complex<double>& source, return_value_policy, handle) {
        return PyComplex_FromDoubles(source.real(), source.imag());
    }

    PYBIND11_TYPE_CASTER(std::complex<double>,
                         io_name("typing.SupportsComplex | typing.SupportsFloat | typing.SupportsIndex", "complex"));
};

}  // namespace pybind11::detail
