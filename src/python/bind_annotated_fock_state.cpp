// Python face of the annotated state: the class `AnnotatedFockState`.

#include <pybind11/stl.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "python/basic_state_protocol.hpp"
#include "python/bindings.hpp"
#include "python/container_reading.hpp"
#include "python/opaque_types.hpp"
#include "states/annotation.hpp"
#include "states/parsed_basic_state.hpp"

namespace py = pybind11;
using namespace state_protocol;

namespace {

// Builds the Python side of AnnotatedFockState on a class handle obtained from the module.
// Constructors are registered first; state text passes through ParsedBasicState before the state
// is built from it. Shared def_ helpers then add the protocol parts that need only the class
// handle, and the members specific to annotations are bound directly. The docstring is attached
// last.
constexpr const char* annotated_fock_state_docstring =
    R"doc(An annotated Fock state aims at being a general descriptor of a state.
It maps Annotations to photons in order to perform state arithmetic with any kind of photons you might want (annotated with wavelength, polarization...)

Warning: it is generally impossible to infer how annotations should be translated into distinguishability. Before
simulating such a state, write a translator from its annotations to something the veltrane framework can handle
(noise tags, distinguishable photons).

Example:
    >>> from lumenwarp import AnnotatedFockState
    >>> afs = AnnotatedFockState("|0, {lambda:625.2}, {lambda:625.3}>")
)doc";

}  // namespace

void bind_AnnotatedFockState(py::module_& m) {
    auto cls = class_at_step<AnnotatedFockState>(m);
    // pybind11 tries overloads in registration order, first without implicit conversions and then
    // with them, so moving a constructor in this chain can change which one a Python call reaches.
    cls.def(py::init<>(), "Empty Fock state")
        .def(py::init([](const AnnotatedFockState& fs) { return AnnotatedFockState(fs); }), py::arg("fs"),
             "Constructor from an existing Fock state")
        .def(py::init<int>(), "Vacuum state constructor, 0 photon")
        .def(py::init([](const ParsedBasicState& parsed_bs) { return AnnotatedFockState(parsed_bs); }),
             py::arg("parsed_bs"), "Constructor from parsed basic state")
        // A text argument is a str or bytes object, never None: the reader always gets a text.
        .def(py::init([](const std::string& text) { return AnnotatedFockState(ParsedBasicState(text.c_str())); }),
             py::arg("str"), "Constructor from string representation")
        .def(py::init<const std::vector<int>&>(), py::arg("fs_vec"), "Constructor from int vector")
        .def(py::init([](const std::vector<int>& fs_vec,
                         const Python::MapArgument<std::map<int, std::list<std::string>>>& mode_annotation) {
                 // The argument wrapper is opened here: its value maps an int key to a list of
                 // annotation texts, and the state constructor receives those texts unparsed by
                 // this binding.
                 return AnnotatedFockState(fs_vec, mode_annotation.value);
             }),
             py::arg("fs_vec"), py::arg("mode_annotation"), "Constructor from int vector and annotation map");
    def_sequence_and_text(cls);
    def_hash_copies_and_products(cls);
    def_merge(cls);
    def_eq(cls);
    // The two getters and the two modifiers are plain member pointers, so their errors reach
    // Python through pybind11's exception translation. has_annotations has no flag of its own: it
    // is worked out on each access from whether annotations() is empty.
    cls.def("clear_annotations", &AnnotatedFockState::clear_annotations, clear_annotations_doc)
        .def("get_mode_annotations", &AnnotatedFockState::get_mode_annotations, py::arg("m"), get_mode_annotations_doc)
        .def("get_photon_annotation", &AnnotatedFockState::get_photon_annotation, py::arg("n"),
             get_photon_annotation_doc)
        .def("inject_annotation", &AnnotatedFockState::inject_annotation, py::arg("annot"), inject_annotation_doc)
        .def_property_readonly(
            "has_annotations", [](const AnnotatedFockState& self) { return !self.annotations().empty(); },
            has_annotations_doc)
        .def_property_readonly("has_polarization", &AnnotatedFockState::has_polarization, has_polarization_doc);
    def_photon_queries(cls);
    def_prodnfact(cls);
    def_threshold_detection(cls);
    cls.doc() = annotated_fock_state_docstring;
}
