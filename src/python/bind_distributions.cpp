// Python face of the distributions: `FSDistribution` and `FSFunction` over Fock states, which share one
// mapping protocol, and `SVDistribution`, the mixture of superpositions.

#include "python/opaque_types.hpp"

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "python/bindings.hpp"
#include "python/entry_iterator.hpp"
#include "spaces/fs_array.hpp"
#include "spaces/fs_distribution.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_products.hpp"

namespace py = pybind11;
using entry_iteration::EntryIterator;
using entry_iteration::Yield;

namespace {

using Distribution = FockSpaceDistribution;
using Function = FockSpaceFunction;

// ---------------------------------------------------------------------------------------------------
// The mapping protocol shared by FSDistribution and FSFunction

/// Copies, keyed reads behind the mode-count check, iteration, length and the text form.
template <class Container>
void def_mapping_protocol(py::classh<Container>& cls) {
    using Iterator = EntryIterator<Container, FsWeightMap>;
    Iterator::bind(cls);
    const auto iterate = [](Yield yield) {
        return [yield](py::object self) { return Iterator(self, self.cast<const Container&>().map(), yield); };
    };
    cls.def("__copy__", [](const Container& self) { return Container(self); })
        .def("__deepcopy__", [](const Container& self, const py::dict&) { return Container(self); })
        .def("__getitem__", [](const Container& self, const FockState& fs) { return self.check_m(fs).get(fs); },
             py::arg("fs"))
        .def("items", iterate(Yield::items), "Iterate over tuples of (Fock states, probability) contained in the distribution")
        .def("keys", iterate(Yield::keys), "Iterate over Fock states contained in the distribution")
        .def("values", iterate(Yield::values), "Iterate over the probabilities contained in the distribution")
        .def("__iter__", iterate(Yield::keys))
        .def("__contains__", [](const Container& self, const FockState& fs) { return self.check_m(fs).contains(fs); },
             py::arg("fs"))
        .def("__len__", &Container::size)
        .def("__repr__", [](const Container& self) { return fmt::format("{}", self); })
        .def("__str__", [](const Container& self) { return fmt::format("{}", self); });
}

constexpr const char* tensor_product_doc = R"doc(Compute the tensor product of two distributions.

:param bsd1: The first distribution
:param bsd2: The second distribution
:param merge_modes: If True, the resulting states merge their modes (both distributions must hold states of
 the same number of modes); otherwise a standard tensor product is applied
:param prob_threshold: The threshold under which probabilities are discarded during the product (0.: nothing
 is discarded)
:return: The product distribution
)doc";

constexpr const char* list_tensor_product_doc = R"doc(Compute a series of tensor products between the distributions of a list.

:param distributions: The list of distributions to multiply, in order
:param merge_modes: If True, the resulting states merge their modes (all distributions must hold states of
 the same number of modes); otherwise a standard tensor product is applied
:param prob_threshold: The threshold under which probabilities are discarded during the products (0.: nothing
 is discarded)
:return: The product distribution
)doc";

/// An in-place operator: applies `change(self, operand)` to the wrapped `Target` and returns the same
/// Python object, so that every name bound to it sees the change.
template <class Target, class Operand, class Change>
auto in_place(Change change) {
    return [change](py::object self, Operand operand) {
        change(self.cast<Target&>(), operand);
        return self;
    };
}

/// The power, the two static products and the mode count.
template <class Container>
void def_products(py::classh<Container>& cls) {
    cls.def("__pow__", [](const Container& self, std::size_t n) { return self.pow(n); })
        .def_static(
            "tensor_product",
            [](const Container& bsd1, const Container& bsd2, bool merge_modes, double prob_threshold) {
                return merge_modes ? merge_product(bsd1, bsd2, prob_threshold)
                                   : tensor_product(bsd1, bsd2, prob_threshold);
            },
            py::arg("bsd1"), py::arg("bsd2"), py::arg("merge_modes") = false, py::arg("prob_threshold") = 0.0,
            tensor_product_doc)
        .def_static(
            "list_tensor_product",
            [](const std::vector<Container>& distributions, bool merge_modes, double prob_threshold) {
                return merge_modes ? merge_product(distributions, prob_threshold)
                                   : tensor_product(distributions, prob_threshold);
            },
            py::arg("distributions"), py::arg("merge_modes") = false, py::arg("prob_threshold") = 0.0,
            list_tensor_product_doc)
        .def_property_readonly("m", &Container::get_m, ":return: The number of modes of all states in the distribution");
}

constexpr const char* trim_doc = R"doc(Remove the entries whose magnitude is below a threshold.

:param threshold: Entries whose magnitude is at most this value are removed
)doc";

constexpr const char* fsdistribution_docstring = R"doc(A distribution of measured (perfect) Fock states, all of the same size (number of modes).

Negative values are discarded and the distribution is then normalised. The distribution is immutable; it can
be moved into an FSFunction to allow modifications.

It can be built from a single FockState (probability 1), from an existing dictionary or distribution of
perfect Fock states, or from an FSArray with a probability vector of the same size.
)doc";

constexpr const char* fsfunction_docstring = R"doc(A function over measured (perfect) Fock states, all of the same size (number of modes).

It can be built from an existing dictionary or FSFunction of perfect Fock states, or from an FSArray with a
values vector of the same size.
)doc";

void bind_FSDistribution(py::module_& m) {
    py::classh<Distribution> cls(m, "FSDistribution");
    cls.def(py::init<FockState>(), py::arg("fs"), "constructor from existing fockstate")
        .def(py::init([](const FsWeightMap& bsd) { return Distribution(bsd, false, 0.0); }), py::arg("bsd"),
             "constructor from dict of FockStates")
        .def(py::init([](const Distribution& bsd) { return Distribution(bsd); }), py::arg("bsd"),
             "constructor from existing FSDistribution")
        .def(py::init([](const FsArray& fsa, const std::vector<double>& probs) {
                 return Distribution(fsa, probs, 0.0);
             }),
             py::arg("fsa"), py::arg("probs"), "constructor from FsArray and list of probabilities")
        .def(py::init([](const Function& bsf) { return bsf.toFSD(0.0); }), py::arg("bsf"),
             "constructor from existing FSFunction");
    cls.def("to_function", [](const Distribution& self) { return self.toFockSpaceFunction(); },
            "convert to an editable FSFunction")
        .def("move_to_function", [](Distribution& self) { return std::move(self).toFockSpaceFunction(); },
             "transfer into an editable FSFunction - the current FSDistribution is cleared");
    def_mapping_protocol(cls);
    cls.def("__eq__", [](const Distribution& self, const Distribution& other) { return self == other; },
            py::is_operator())
        .def("__ne__", [](const Distribution& self, const Distribution& other) { return self != other; },
             py::is_operator())
        .def("__eq__", [](const Distribution& self, const Function& other) { return self == other; },
             py::is_operator())
        .def("__ne__", [](const Distribution& self, const Function& other) { return self != other; },
             py::is_operator())
        .def("__mul__", [](const Distribution& self, const Distribution& other) { return self * other; },
             py::is_operator())
        .def("__mul__", [](const Distribution& self, const FockState& fs) { return self * fs; },
             py::is_operator())
        .def("__rmul__", [](const Distribution& self, const FockState& fs) { return fs * self; },
             py::is_operator());
    def_products(cls);
    cls.def(
           "sample",
           [](const Distribution& self, unsigned long count, bool non_null) {
               return self.sample(count, !non_null);
           },
           py::arg("count"), py::arg("non_null") = true,
           R"doc(Generate an ordered list of samples following the distribution.

:param count: The expected number of samples
:param non_null: If True (default), the vacuum (a state of 0 photons) is never returned
:return: The samples, in draw order
)doc")
        .def("photon_threshold_simplification", &photon_threshold_simplification, py::arg("photon_threshold"),
             R"doc(Apply a maximum photon count per mode to every state.

:param photon_threshold: The largest photon count a mode keeps
:return: The thresholded distribution
)doc")
        .def("group_modes_simplification", &group_modes_simplification, py::arg("group_size"),
             R"doc(Group modes by merging their contents into shorter states, for a coarse comparison of large
distributions.

:param group_size: The size of the groups of modes (the last group may be shorter)
:return: The grouped distribution
)doc")
        .def("trim", &Distribution::trim, py::arg("threshold"), trim_doc)
        .def("trim_relative", &Distribution::trim_relative, py::arg("relative_threshold"),
             R"doc(Remove the entries below a fraction of the current largest value, then normalise again.

:param relative_threshold: Entries at most this times the largest value are removed
)doc");
    cls.attr("__doc__") = fsdistribution_docstring;
}

void bind_FSFunction(py::module_& m) {
    py::classh<Function> cls(m, "FSFunction");
    cls.def(py::init<>(), "null function")
        .def(py::init([](const FsWeightMap& bsd) { return Function(bsd, false); }), py::arg("bsd"),
             "constructor from dict of FockStates")
        .def(py::init([](const Function& bsf) { return Function(bsf); }), py::arg("bsf"),
             "constructor from existing FSFunction")
        .def(py::init([](const FsArray& fsa, const std::vector<double>& values) {
                 return Function(fsa, values, -1.0);
             }),
             py::arg("fsa"), py::arg("values"), "constructor from FsArray and list of values")
        .def(py::init([](const Distribution& bsd) { return bsd.toFockSpaceFunction(); }), py::arg("bsd"),
             "constructor from existing FSDistribution");
    cls.def("to_distribution", [](const Function& self) { return self.toFSD(0.0); },
            "normalize and returns a FSDistribution")
        .def("move_to_distribution", [](Function& self) { return std::move(self).toFSD(0.0); },
             "transform into a normalized FSDistribution - the current FSDistribution is cleared");
    def_mapping_protocol(cls);
    cls.def("__setitem__", [](Function& self, const FockState& fs, double value) { self.check_m(fs).set(fs, value); },
            py::arg("fs"), py::arg("value"))
        .def("__delitem__", [](Function& self, const FockState& fs) { return self.check_m(fs).erase(fs); },
             py::arg("fs"))
        .def("__eq__", [](const Function& self, const Function& other) { return self == other; },
             py::is_operator())
        .def("__ne__", [](const Function& self, const Function& other) { return self != other; },
             py::is_operator())
        .def("__mul__", [](const Function& self, const Function& other) { return self * other; },
             py::is_operator())
        .def("__mul__", [](const Function& self, const FockState& fs) { return self * fs; }, py::is_operator())
        .def("__rmul__", [](const Function& self, const FockState& fs) { return fs * self; }, py::is_operator())
        .def("__mul__", [](const Function& self, const Distribution& bsd) { return self * bsd; },
             py::is_operator())
        .def("__rmul__", [](const Function& self, const Distribution& bsd) { return bsd * self; },
             py::is_operator())
        .def("__neg__", [](const Function& self) { return -self; }, py::is_operator())
        .def("__mul__", [](const Function& self, double x) { return self * x; }, py::is_operator())
        .def("__rmul__", [](const Function& self, double x) { return x * self; }, py::is_operator())
        .def("__truediv__", [](const Function& self, double x) { return self / x; }, py::is_operator())
        .def("__add__", [](const Function& self, const Function& other) { return self + other; },
             py::is_operator())
        .def("__sub__", [](const Function& self, const Function& other) { return self - other; },
             py::is_operator())
        .def("__imul__", in_place<Function, double>([](Function& self, double x) { self *= x; }), py::is_operator())
        .def("__itruediv__", in_place<Function, double>([](Function& self, double x) { self /= x; }),
             py::is_operator())
        .def("__iadd__", in_place<Function, const Function&>([](Function& self, const Function& other) { self += other; }),
             py::is_operator())
        .def("__isub__", in_place<Function, const Function&>([](Function& self, const Function& other) { self -= other; }),
             py::is_operator());
    def_products(cls);
    cls.def("trim", &Function::trim, py::arg("threshold"), trim_doc);
    cls.attr("__doc__") = fsfunction_docstring;
}

}  // namespace

void bind_FSDistribution_FSFunction(py::module_& m) {
    bind_FSDistribution(m);
    bind_FSFunction(m);
}
