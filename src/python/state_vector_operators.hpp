#pragma once

// The members of the three Python basic-state classes whose results are superpositions: products with a
// number, sums, differences and negation. Each keeps every state's own kind inside the resulting
// `StateVector` (no promotion), unlike the tensor products and merges of the state classes.

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include <complex>

#include "spaces/state_vector.hpp"

namespace state_vector_operators {

namespace py = pybind11;

/// `name` with an operand of each of `Kinds`, in that order: `operation` on both states, each of its own kind.
template <class X, class... Kinds, class Operation>
void def_with_each_kind(py::classh<X>& cls, const char* name, Operation operation) {
    (cls.def(
         name,
         [operation](const X& self, const Kinds& other) { return operation(AnyFockState(self), AnyFockState(other)); },
         py::is_operator()),
     ...);
}

/// Registers on the state class X, as operators (NotImplemented when no overload fits), `__mul__` and
/// `__rmul__` with a complex, a float, an int (in that order). To be called after the class's `__mul__`
/// overloads with states, which are tried first.
template <class X>
void def_scalar_products(py::classh<X>& cls) {
    using Amplitude = std::complex<double>;
    const auto op = py::is_operator();
    cls.def("__mul__", [](const X& self, Amplitude c) { return AnyFockState(self) * c; }, op)
        .def("__rmul__", [](const X& self, Amplitude c) { return c * AnyFockState(self); }, op)
        .def("__mul__", [](const X& self, double x) { return AnyFockState(self) * Amplitude(x, 0.0); }, op)
        .def("__rmul__", [](const X& self, double x) { return Amplitude(x, 0.0) * AnyFockState(self); }, op)
        .def("__mul__", [](const X& self, int x) { return AnyFockState(self) * Amplitude(x, 0.0); }, op)
        .def("__rmul__", [](const X& self, int x) { return Amplitude(x, 0.0) * AnyFockState(self); }, op);
}

/// Registers on the state class X, as operators, `__add__` and `__sub__` with a state of each kind (plain,
/// noisy, annotated), then `__neg__`.
template <class X>
void def_sums(py::classh<X>& cls) {
    const auto sum = [](const AnyFockState& a, const AnyFockState& b) { return a + b; };
    const auto difference = [](const AnyFockState& a, const AnyFockState& b) { return a - b; };
    def_with_each_kind<X, FockState, NoisyFockState, AnnotatedFockState>(cls, "__add__", sum);
    def_with_each_kind<X, FockState, NoisyFockState, AnnotatedFockState>(cls, "__sub__", difference);
    cls.def(
        "__neg__", [](const X& self) { return -AnyFockState(self); }, py::is_operator());
    // A state has a length and items, so numpy would read it as a sequence and `np.float32(2.5) * state`
    // would become an array; opting out of numpy's ufuncs hands such products to `__rmul__`.
    cls.attr("__array_ufunc__") = py::none();
}

}  // namespace state_vector_operators
