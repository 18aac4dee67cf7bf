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

/// numpy's array of `source` with numbers of `Scalar` or other numeric entries, read as the binding library's
/// converters of arrays read it: numpy's own array of the object, then, when that holds Python objects, their
/// cast to `Scalar` (each one's `__complex__` or `__float__`). Both steps run the object's code and are taken
/// here, under the module's rule; null when numpy refuses the object.
template <class Scalar>
pybind11::object numeric_array_of(pybind11::handle source) {
    pybind11::object array = array_from_any(source, pybind11::object(), 0);
    if (array && pybind11::reinterpret_borrow<pybind11::array>(array).dtype().kind() == 'O')
        array = array_from_any(array, pybind11::dtype::of<Scalar>(), pybind11::array::forcecast);
    return array;
}

/// Whether `source` already is a numpy array of numbers (of any dtype but object). numpy's array of such an
/// array is the array itself (a plain view of a subclass), found without running any of the object's code, so
/// `numeric_array_of` would only repeat what the binding library's reader does next; the readers below skip it.
inline bool is_array_of_numbers(pybind11::handle source) {
    return pybind11::isinstance<pybind11::array>(source) &&
           pybind11::reinterpret_borrow<pybind11::array>(source).dtype().kind() != 'O';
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

/// The `set_unitary` member of every back-end class: the back-end's `setUnitary` on the matrix argument,
/// whose matrix it takes over.
template <class BackendType>
void set_unitary(BackendType& backend, MatrixArgument u) {
    backend.setUnitary(std::move(u.value));
}

/// A read-only array argument of the Eigen::Ref<const ...> type `Ref`, read by the binding library's reader of
/// that type and under its type name: referenced where the array already fits, a converted copy otherwise. An
/// object that is no array is first turned into one by `numeric_array_of`, so what its own code raises comes out
/// of the call unless it is a refusal.
template <class Ref>
struct ReadOnlyArray {
    const Ref* ref = nullptr;
    const Ref& operator*() const noexcept { return *ref; }
    const Ref* operator->() const noexcept { return ref; }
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
        // each entry: the steps that can run the object's code are taken first, the same way. An array of
        // numbers runs none, and goes to the library's reader as it is.
        const object array = lumenwarp_python::is_array_of_numbers(source)
                                 ? reinterpret_borrow<object>(source)
                                 : lumenwarp_python::numeric_array_of<Scalar>(source);
        if (!array) return false;
        const int dimensions = reinterpret_borrow<pybind11::array>(array).ndim();
        if (dimensions < 1 || dimensions > 2) return false;
        matrix_conv matrix;
        if (!matrix.load(array, convert)) return false;
        value.value = cast_op<Matrix&&>(std::move(matrix));
        return true;
    }
};

template <class Ref>
struct type_caster<Python::ReadOnlyArray<Ref>> {
    using library_caster = make_caster<Ref>;

    PYBIND11_TYPE_CASTER(Python::ReadOnlyArray<Ref>, library_caster::name);

    bool load(handle source, bool convert) {
        object array = reinterpret_borrow<object>(source);
        if (convert && !lumenwarp_python::is_array_of_numbers(source)) {
            array = lumenwarp_python::numeric_array_of<typename Ref::Scalar>(source);
            if (!array) return false;
        }
        if (!library_.load(array, convert)) return false;
        value.ref = &static_cast<Ref&>(library_);
        return true;
    }

private:
    library_caster library_;  // holds the array the reference points into for as long as the call runs
};

}  // namespace pybind11::detail
