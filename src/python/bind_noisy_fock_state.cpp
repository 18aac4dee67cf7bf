// Python face of the noisy state: the class `NoisyFockState`.

#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "python/basic_state_protocol.hpp"
#include "python/bindings.hpp"
#include "python/opaque_types.hpp"
#include "states/parsed_basic_state.hpp"

namespace py = pybind11;
using namespace state_protocol;

namespace {

// In the example the tags 0, 0, 1 are dealt out mode by mode: the first goes to the photon of mode
// 0, mode 1 has no photon and takes none, and the last two go to the photons of mode 2, which
// gives {0}{1} there.
constexpr const char* noisy_fock_state_docstring =
    R"doc(A NoisyFockState is a collection of one or several batches of indistinguishable photons where the photons from different batches are distinguishable.
Each batch is represented by an integer noise tag between 0 and 255. As for annotated states, the photons are
written with braces, which here hold only the noise tag.

A NoisyFockState is built from a FockState and a list of noise tags of size n where each tag corresponds to the tag of one photon,
starting from mode 0.

Example:
    >>> from lumenwarp import FockState, NoisyFockState
    >>> nfs = NoisyFockState(FockState([1, 0, 2]), [0, 0, 1])
    >>> print(nfs)
    |{0},0,{0}{1}>
)doc";

// With the state |{0},0,{0}{1}> of the class example, mode 2 gives the tags 0 and 1 and mode 1,
// which is empty, has no tag to list.
constexpr const char* get_mode_tags_doc =
    "\n:param m: The mode to get the annotations from.\n"
    ":return: A list of all noise tags on this mode, with repetition if more than 1 photon share the same tag.\n";

constexpr const char* get_photon_tag_doc =
    "\n:param n: The photon to take the noise from, where photons are sorted mode by mode.\n"
    ":return: The noise tag of the given photon.\n";

constexpr const char* inject_annotation_refused_doc =
    "\nRefused whatever the arguments: raises RuntimeError, since a noisy state carries noise tags, not\n"
    "annotations. A product, merge or slice replacement with an AnnotatedFockState gives an annotated state\n"
    "instead, in which each noise tag t has become the annotation ``_:t``.\n";

// In the example the two photons tagged 0 sit in modes 0 and 1 and give |1,1>, while the photon
// tagged 1 sits in mode 1 and gives |0,1>. Each result keeps the full number of modes, so the
// counts of the results add up mode by mode to the original |1,2>.
constexpr const char* separate_state_doc = R"doc(
Separate a noisy state into a list of perfect Fock states.
All intra-state photons are all indistinguishables, whereas inter-state ones are all distinguishable.

>>> print(NoisyFockState(FockState([1, 2]), [0, 0, 1]).separate_state())
[ |1, 1>, |0, 1> ]

:return: A list of Fock states where each represents a collection of indistinguishable photons from the original state
)doc";

// This gives the same states as separate_state in its example, but keyed by tag, for callers that
// need to know which tag a state came from.
constexpr const char* split_state_doc = R"doc(
Split a noisy state into one perfect Fock state per noise tag.

>>> print(NoisyFockState(FockState([1, 2]), [0, 0, 1]).split_state())
{0: |1, 1>, 1: |0, 1>}

:return: A dict of states where each state represents a collection of indistinguishable photons from the original state,
    associated with the noise tag they were defined with.
)doc";

}  // namespace

// Fills the class in the same way as the plain state, but with members that answer from the noise
// tags. Several of them share their Python name with a FockState member while returning another
// type: get_mode_annotations gives tags here, where the plain state gives None.
void bind_NoisyFockState(py::module_& m) {
    auto cls = class_at_step<NoisyFockState>(m);
    cls.def(py::init<>(), "Empty noisy fockstate")
        .def(py::init([](const NoisyFockState& nfs) { return NoisyFockState(nfs); }), py::arg("nfs"),
             "Constructor from existing noisy fockstate")
        .def(py::init([](const FockState& fs) { return NoisyFockState(FockState(fs)); }), py::arg("fs"),
             "Constructor from existing fockstate, setting all photons to a {0} noise tag")
        .def(py::init([](const FockState& fs, const std::vector<unsigned char>& noise) {
                 // The state is copied before it is handed over, so the caller's FockState stays
                 // as it was. The tags are matched to photons and not to modes: a state |1,2>
                 // needs three of them.
                 return NoisyFockState(FockState(fs), noise, false);
             }),
             py::arg("fs"), py::arg("noise"),
             "Constructor from existing fockstate and a noise tag list describing the tag for each photon (in order)")
        .def(py::init([](const ParsedBasicState& parsed_bs) { return NoisyFockState(parsed_bs); }),
             py::arg("parsed_bs"), "Constructor from parsed basic state")
        // A text argument is a str or bytes object, never None: the reader always gets a text.
        .def(py::init([](const std::string& text) { return NoisyFockState(ParsedBasicState(text.c_str())); }),
             py::arg("str"), "Constructor from string representation");
    def_sequence_and_text(cls);
    // Hashing is set up before def_eq for the same reason as in FockState: pybind11 would
    // otherwise mark the class as unhashable when `__eq__` arrives.
    def_hash_copies_and_products(cls);
    def_eq(cls);
    // Dropping the tags changes the class, so this returns a new FockState copied from the inner
    // state and leaves the noisy one untouched. Since each photon carries a tag, has_annotations
    // further down needs no look at the tags: it is true as soon as there is one photon, even when
    // its tag is 0.
    cls.def(
           "clear_annotations", [](const NoisyFockState& self) { return FockState(self.state()); },
           clear_annotations_doc)
        .def("get_mode_annotations", &NoisyFockState::get_mode_annotations, py::arg("m"), get_mode_tags_doc)
        .def("get_photon_annotation", &NoisyFockState::get_photon_annotation, py::arg("n"), get_photon_tag_doc)
        .def_property_readonly(
            "has_annotations", [](const NoisyFockState& self) { return self.n() > 0; }, has_annotations_doc)
        .def(
            "inject_annotation",
            [](const NoisyFockState&, const py::args&, const py::kwargs&) {
                // Taking args and kwargs lets a call with whatever arguments get this far; with a
                // fixed parameter list, a mismatch would end in pybind11's TypeError instead.
                // pybind11 turns std::runtime_error into the RuntimeError that the docstring
                // announces.
                throw std::runtime_error("Can't inject annotation in a NoisyFockState");
            },
            inject_annotation_refused_doc)
        .def_property_readonly(
            "has_polarization", [](const NoisyFockState&) { return false; }, has_polarization_doc)
        .def("separate_state", &NoisyFockState::separate_state, separate_state_doc)
        .def("split_state", &NoisyFockState::split_state, split_state_doc);
    def_photon_queries(cls);
    def_prodnfact(cls);
    def_merge(cls);
    def_threshold_detection(cls);
    cls.doc() = noisy_fock_state_docstring;
}
