// Python face of superpositions: the class `StateVector`.

#include "python/opaque_types.hpp"

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "python/bindings.hpp"
#include "python/iteration.hpp"
#include "python/result_objects.hpp"
#include "runtime/memory_budget.hpp"
#include "spaces/state_vector.hpp"

namespace py = pybind11;

namespace {

using Amplitude = std::complex<double>;

/// The integer operand of a scalar product. It loads only integers (Python ints and objects with
/// `__index__`, such as numpy integers) and never truncates: a number that is no integer, a numpy
/// float32 for instance, is left to the float overload. What the operand's own conversion raises, other
/// than a refusal, comes out of the product (python/scalar_casters.hpp); so for the real operand.
struct IntegerScalar {
    double value = 0.0;
};

/// The real operand of a scalar product: a Python float, and in the converting pass any number whose
/// complex value has no imaginary part. A complex number of another type (a numpy complex64) is left to
/// the complex overload instead of losing its imaginary part.
struct RealScalar {
    double value = 0.0;
};

}  // namespace

namespace pybind11::detail {
template <>
struct type_caster<IntegerScalar> {
    PYBIND11_TYPE_CASTER(IntegerScalar, const_name("int"));

    bool load(handle source, bool) {
        if (PyFloat_Check(source.ptr()) || !PyIndex_Check(source.ptr())) return false;
        object index = reinterpret_steal<object>(PyNumber_Index(source.ptr()));
        if (!index) return lumenwarp_python::refuse_conversion();  // what `__index__` itself raised comes out
        const double converted = PyLong_AsDouble(index.ptr());
        if (converted == -1.0 && PyErr_Occurred()) return lumenwarp_python::refuse_conversion();  // beyond doubles
        value.value = converted;
        return true;
    }
};

template <>
struct type_caster<RealScalar> {
    PYBIND11_TYPE_CASTER(RealScalar, const_name("float"));

    bool load(handle source, bool convert) {
        if (PyFloat_Check(source.ptr())) {
            value.value = PyFloat_AsDouble(source.ptr());
            return true;
        }
        if (!convert) return false;
        const Py_complex converted = PyComplex_AsCComplex(source.ptr());
        if (converted.real == -1.0 && PyErr_Occurred()) return lumenwarp_python::refuse_conversion();
        if (converted.imag != 0.0) return false;
        value.value = converted.real;
        return true;
    }
};
}  // namespace pybind11::detail

namespace {

constexpr const char* state_vector_docstring = R"doc(A superposition of Fock states with complex amplitudes.

Amplitudes are kept as given and normalised lazily, when an operation needs normalised values.

:param fock_state: (optional) the initial state, with amplitude 1: a ``FockState``, ``NoisyFockState`` or
    ``AnnotatedFockState``, the text form of a state (``"|1,{P:H},0>"``), or a list of photon counts per
    mode (``[1, 0, 1]``). Without it the state vector is empty.
)doc";

/// Walks a copy of a state vector's contents taken when the Python iterator is made, so that changing or
/// normalising the vector later never invalidates a running iteration.
template <class Item>
class SnapshotIterator {
public:
    SnapshotIterator(std::shared_ptr<const std::vector<Item>> items, std::size_t position) noexcept
        : items_(std::move(items)), position_(position) {}
    const Item& operator*() const { return (*items_)[position_]; }
    SnapshotIterator& operator++() noexcept {
        ++position_;
        return *this;
    }
    bool operator==(const SnapshotIterator& other) const noexcept { return position_ == other.position_; }

private:
    std::shared_ptr<const std::vector<Item>> items_;
    std::size_t position_;
};

/// A Python iterator yielding copies of the items that `project` makes of the components.
template <class Project>
auto iterate_copies(const StateVector& vector, Project project) {
    using Item = std::decay_t<decltype(project(*vector.begin_unnormalized()))>;
    auto items = std::make_shared<std::vector<Item>>();
    items->reserve(vector.size());
    for (auto component = vector.begin_unnormalized(); component != vector.end(); ++component)
        items->push_back(project(*component));
    const std::size_t count = items->size();
    return Python::iterate(SnapshotIterator<Item>(items, 0), SnapshotIterator<Item>(items, count));
}

const auto whole_component = [](const std::pair<const AnyFockState, Amplitude>& component) {
    return std::pair<AnyFockState, Amplitude>(component.first, component.second);
};
const auto key_only = [](const std::pair<const AnyFockState, Amplitude>& component) { return component.first; };

}  // namespace

void bind_StateVector(py::module_& m) {
    auto cls = class_at_step<StateVector>(m);
    const auto op = py::is_operator();
    cls.def(py::init<>())
        .def(py::init<AnyFockState>(), py::arg("fock_state"))
        .def(py::init([](const std::string& text) { return StateVector(AnyFSUtils::parse(text)); }))
        .def(py::init([](const std::vector<int>& counts) { return StateVector(FockState(counts)); }))
        .def("__eq__", [](const StateVector& v, const StateVector& w) { return v == w; }, op)
        .def("__ne__", [](const StateVector& v, const StateVector& w) { return v != w; }, op)
        .def("__getitem__", [](StateVector& v, const AnyFockState& state) { return v[state]; })
        .def("__getitem__",
             [](const StateVector& v, unsigned long long pos) -> AnyFockState { return v.componentAt(pos); })
        .def(
            "__iter__",
            [](StateVector& v) {
                v.normalize();
                return iterate_copies(v, whole_component);
            },
            "Iterate over the (state, amplitude) pairs of the state vector, after normalising the amplitudes")
        .def(
            "unnormalized_iterator", [](const StateVector& v) { return iterate_copies(v, whole_component); },
            "Iterate over the (state, amplitude) pairs of the state vector without normalising the amplitudes")
        .def(
            "keys", [](const StateVector& v) { return iterate_copies(v, key_only); },
            "Iterates over the states composing the state vector without normalising the amplitudes")
        .def("__contains__", [](const StateVector& v, const AnyFockState& state) { return v.hasComponent(state); })
        .def("__len__", &StateVector::size)
        .def("__str__", [](const StateVector& v) { return fmt::format("{}", v); })
        .def("__repr__", [](const StateVector& v) { return fmt::format("{}", v); })
        .def("__hash__", [](const StateVector& v) { return static_cast<std::uint64_t>(v.hash()); })
        .def("__copy__", [](const StateVector& v) { return StateVector(v); })
        .def("__deepcopy__", [](const StateVector& v, const py::dict&) { return StateVector(v); })
        // Sums and differences.
        .def("__add__", [](const StateVector& v, const StateVector& w) { return v + w; }, op)
        .def("__iadd__", [](StateVector& v, const StateVector& w) -> StateVector& { return v += w; }, op)
        .def("__add__", [](const StateVector& v, const AnyFockState& s) { return v + s; }, op)
        .def("__iadd__", [](StateVector& v, const AnyFockState& s) -> StateVector& { return v += s; }, op)
        .def("__radd__", [](const StateVector& v, const AnyFockState& s) { return s + v; }, op)
        .def("__sub__", [](const StateVector& v, const StateVector& w) { return v - w; }, op)
        .def("__isub__", [](StateVector& v, const StateVector& w) -> StateVector& { return v -= w; }, op)
        .def("__sub__", [](const StateVector& v, const AnyFockState& s) { return v - s; }, op)
        .def("__rsub__", [](const StateVector& v, const AnyFockState& s) { return s - v; }, op)
        .def("__isub__", [](StateVector& v, const AnyFockState& s) -> StateVector& { return v -= s; }, op)
        .def("__neg__", [](const StateVector& v) { return -v; }, op)
        // Scalar and tensor products.
        .def("__mul__", [](const StateVector& v, IntegerScalar x) { return v * Amplitude(x.value, 0.0); }, op)
        .def("__mul__", [](const StateVector& v, RealScalar x) { return v * Amplitude(x.value, 0.0); }, op)
        .def("__mul__", [](const StateVector& v, Amplitude c) { return v * c; }, op)
        .def("__mul__", [](const StateVector& v, const AnyFockState& s) { return v * s; }, op)
        .def("__rmul__", [](const StateVector& v, IntegerScalar x) { return Amplitude(x.value, 0.0) * v; }, op)
        .def("__rmul__", [](const StateVector& v, RealScalar x) { return Amplitude(x.value, 0.0) * v; }, op)
        .def("__rmul__", [](const StateVector& v, Amplitude c) { return c * v; }, op)
        .def("__rmul__", [](const StateVector& v, const AnyFockState& s) { return s * v; }, op)
        .def("__imul__", [](StateVector& v, IntegerScalar x) -> StateVector& { return v *= Amplitude(x.value, 0.0); },
             op)
        .def("__imul__", [](StateVector& v, RealScalar x) -> StateVector& { return v *= Amplitude(x.value, 0.0); }, op)
        .def("__imul__", [](StateVector& v, Amplitude c) -> StateVector& { return v *= c; }, op)
        .def("__imul__", [](StateVector& v, const AnyFockState& s) -> StateVector& { return v *= s; }, op)
        .def("__mul__", [](const StateVector& v, const StateVector& w) { return v * w; }, op)
        .def("__pow__", [](const StateVector& v, unsigned long long k) { return v.pow(k); })
        // Normalisation, properties, sampling and measurement.
        .def("normalize", &StateVector::normalize, "Normalize the amplitudes")
        .def_property_readonly(
            "is_normalized", &StateVector::isNormalized,
            ":return: `True` if the state vector remained unchanged since the previous normalisation, `False` "
            "otherwise.")
        .def_property_readonly("m", &StateVector::modeCount, ":return: The number of modes")
        .def_property_readonly("n", &StateVector::n, ":return: The set of the different photon counts of the states")
        .def(
            "sample", [](StateVector& v) -> AnyFockState { return v.sample(); },
            ":return: One sample following the normalised probability amplitudes")
        .def(
            "samples",
            [](StateVector& v, unsigned long count) {
                // Each state drawn becomes a Python object holding it.
                return v.samples(count, Python::kResultObjectBytes + Memory::heap_block(sizeof(AnyFockState)));
            },
            py::arg("count"),
             ":param count: The number of samples to draw\n"
             ":return: An ordered list of `count` samples following the normalised probability amplitudes")
        .def("measure", &StateVector::measure, py::arg("modes"),
             "Measure the state vector on a list of modes.\n\n"
             ":param modes: The modes to measure\n"
             ":return: For each measurement result, its probability and the state vector remaining on the other "
             "modes");
    // A vector has a length and items, so numpy would read it as a sequence: `np.float32(2.5) * v` would try
    // to build an array from it. Opting out of numpy's ufuncs makes numpy hand such products to `__rmul__`.
    cls.attr("__array_ufunc__") = py::none();
    cls.attr("__doc__") = state_vector_docstring;
}
