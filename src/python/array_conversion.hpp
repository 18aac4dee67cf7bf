#pragma once

// numpy's reading of array-like arguments, under the module's rule for conversions that fail
// (python/scalar_casters.hpp).
//
// numpy turns an object into an array by running the object's own code: its `__array__`, its sequence
// protocol, each element's `__complex__` or `__float__`. What that code raises (a KeyboardInterrupt of a signal
// handler that ran there) comes out of the call; only numpy's refusals (TypeError, OverflowError, ValueError)
// leave the argument to the next overload. The binding library's own readers of arrays clear every error, which
// would turn such an exception into TypeError, so the module's matrix arguments are read here.

#include "python/integer_caster.hpp"

#include <pybind11/eigen.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "backend/matrix.hpp"

namespace lumenwarp_python {

/// numpy's conversion of `source` to an array (`PyArray_FromAny`) of `dtype` (numpy's own choice when `dtype`
/// is null) meeting the requirement `flags`. Null when numpy refuses it, the refusal cleared; any other
/// exception is thrown as pybind11::error_already_set.
inline pybind11::object array_from_any(pybind11::handle source, pybind11::object dtype, int flags) {
    PyObject* const converted = pybind11::detail::npy_api::get().PyArray_FromAny_(
        source.ptr(), dtype.release().ptr(), 0, 0, pybind11::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | flags,
        nullptr);
    if (converted == nullptr) {
        refuse_array_conversion();  // throws unless numpy refused
        return {};
    }
    return pybind11::reinterpret_steal<pybind11::object>(converted);
}

}  // namespace lumenwarp_python

namespace Python {

/// A complex matrix argument, read as the binding library reads a `Matrix` and under the same type name: an
/// array of complex128 in both passes; in the converting pass anything numpy turns into a one- or
/// two-dimensional array (a one-dimensional one of length L is L x 1), whose entries are cast to complex.
/// What the argument's own code raises while numpy reads it comes out of the call unless it is a refusal.
struct MatrixArgument {
    Matrix value;
};

}  // namespace Python

namespace pybind11::detail {

template <>
struct type_caster<Python::MatrixArgument> {
    using matrix_conv = make_caster<Matrix>;

    PYBIND11_TYPE_CASTER(Python::MatrixArgument, matrix_conv::name);

    bool load(handle source, bool convert) {
        using Scalar = Matrix::Scalar;
        if (!convert && !isinstance<array_t<Scalar>>(source)) return false;
        // The library's reader takes numpy's own array of the object, then copies it into the matrix, casting
        // each entry. Both steps that can run the object's code are taken here first, the same way: the reading
        // of the object, and the cast of an array of Python objects (each one's `__complex__` or `__float__`).
        object array = lumenwarp_python::array_from_any(source, object(), 0);
        if (!array) return false;
        const auto read = reinterpret_borrow<pybind11::array>(array);
        if (read.ndim() < 1 || read.ndim() > 2) return false;
        if (read.dtype().kind() == 'O') {
            array = lumenwarp_python::array_from_any(array, dtype::of<Scalar>(), array::forcecast);
            if (!array) return false;
        }
        matrix_conv matrix;
        if (!matrix.load(array, convert)) return false;
        value.value = cast_op<Matrix&&>(std::move(matrix));
        return true;
    }
};

}  // namespace pybind11::detail
