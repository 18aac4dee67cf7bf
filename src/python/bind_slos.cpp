// Python face of the exact back-ends: the classes `SLOS_V2`, `SLOS_V3` and `SLOS` and the module function
// `all_prob_normalize_output`.

#include "python/opaque_types.hpp"

#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <optional>

#include "backend/slos.hpp"
#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"
#include "postselect/post_select.hpp"
#include "python/bindings.hpp"

namespace py = pybind11;
using Interface = Backend::IProbBackend;

namespace {

constexpr const char* normalize_output_docstring = R"doc(Normalizes a vector of reals with the coefficients of the states of an FSArray: each entry is
multiplied by the product of the factorials of the photon counts of the state at its position.

Example, over the two-mode states of FSArray(2, 3) (|3,0>, |2,1>, |1,2>, |0,3>):
    >>> c = numpy.ones(4)
    >>> all_prob_normalize_output(c, FSArray(2, 3))
    >>> c
    array([6., 2., 2., 6.])

:param c: the vector of reals, changed in place (float64, writeable, contiguous)
:param fsa: an FSArray whose size must match the size of the vector
)doc";

/// The members that the three classes share, in their registration order up to `distribution`; every
/// call goes through the back-end interface.
template <typename BackendType>
void bind_backend_front(py::classh<BackendType>& cls) {
    cls.def(py::init<>())
        .def(
            "set_unitary", [](BackendType& self, Matrix u) { static_cast<Interface&>(self).setUnitary(std::move(u)); },
            py::arg("u"))
        .def(
            "set_input_state",
            [](BackendType& self, const FockState& fockstate) {
                static_cast<Interface&>(self).setInputState(fockstate);
            },
            py::arg("fockstate"))
        .def("all_amplitudes",
             [](BackendType& self) { return static_cast<Interface&>(self).getAmplitudes(); })
        .def("all_probabilities",
             [](BackendType& self) { return static_cast<Interface&>(self).computeProbabilities(); })
        .def("distribution", [](BackendType& self) {
            return static_cast<Interface&>(self).computeProbabilityDistribution();
        });
}

template <typename BackendType>
void bind_set_mask(py::classh<BackendType>& cls) {
    cls.def(
        "set_mask",
        [](BackendType& self, std::optional<FsMask> mask) {
            static_cast<Interface&>(self).setMask(std::move(mask));
        },
        py::arg("mask"));
}

/// `SLOS_V2` and `SLOS_V3`: the shared members with the post-selection before the mask (the two fill one
/// output-filter slot), then the backward flag, the index of a state and the list of output states.
template <typename BackendType>
void bind_layered_backend(py::module_& m, const char* name) {
    py::classh<BackendType> cls(m, name);
    bind_backend_front(cls);
    cls.def(
        "set_post_select",
        [](BackendType& self, std::optional<PostSelect> mask) {
            // The predicate owns its copy: later changes to the Python object do not reach the back-end.
            self.set_predicate(mask ? Backend::OutputPredicate(std::move(*mask)) : Backend::OutputPredicate());
        },
        py::arg("mask"));
    bind_set_mask(cls);
    cls.def(
           "set_backward", [](BackendType& self, bool value) { self.backward = value; }, py::arg("bool"))
        .def("get_index", [](const BackendType& self, const FockState& state) { return self.get_index(state); })
        .def("get_states", [](BackendType& self) -> BSSamples {
            return static_cast<Interface&>(self).getFockSpace();
        });
}

}  // namespace

void bind_SLOS(py::module_& m) {
    m.def(
        "all_prob_normalize_output",
        [](Eigen::Ref<Eigen::VectorXd> c, const FsArray& fsa) { Backend::allProbabilitiesNormalizeOutput(c, fsa); },
        py::arg("c").noconvert(), py::arg("fsa"), normalize_output_docstring);

    bind_layered_backend<Backend::SLOS_V2>(m, "SLOS_V2");
    bind_layered_backend<Backend::SLOS_V3>(m, "SLOS_V3");

    py::classh<Backend::SLOS> slos(m, "SLOS");
    bind_backend_front(slos);
    bind_set_mask(slos);
}
