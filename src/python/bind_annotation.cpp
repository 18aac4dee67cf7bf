// Python face of the annotations of photons and of the state-text reader: the classes `Annotation` and
// `ParsedBasicState`.

#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include <complex>
#include <optional>
#include <string>
#include <string_view>

#include "python/bindings.hpp"
#include "python/collectable.hpp"
#include "python/iteration.hpp"
#include "python/opaque_types.hpp"
#include "states/annotation.hpp"
#include "states/parsed_basic_state.hpp"

namespace py = pybind11;

namespace {

// Exposes two value classes to Python: a mapping from tags to complex numbers, and the parsed form
// of a state's text. Annotation gets a dict-like surface whose lookups widen the stored numbers to
// double precision for Python. ParsedBasicState is built from text in one step and afterwards only
// read, through getters that hand out copies. Each bind function works on its own class handle and
// shares no state with the other.
constexpr const char* annotation_docstring =
    R"doc(An Annotation is a mapping between string keys representing annotation names, and (complex) values that can be any number.
They are primarily used to annotate photons in AnnotatedStates.

Example:
    >>> import lumenwarp as lw
    >>> annotation = lw.Annotation("a:0,b:1+2j")
    >>> print(lw.FockState([1, 1]).inject_annotation(annotation))
    |{a:0,b:(1,2)},{a:0,b:(1,2)}>
)doc";

// In the example, mode 0 counts 2 because the photon in {P:H} is added to the 1 plain photon after
// it, while 2{3} puts tag 3 on both photons of mode 2, hence [3, 3].
constexpr const char* parsed_basic_state_docstring =
    R"doc(The text form of a basic state, read: the photon count of each mode, and the noise tags and annotations
read in each mode. FockState, NoisyFockState and AnnotatedFockState can be built from it.

Example:
    >>> from lumenwarp import ParsedBasicState
    >>> parsed = ParsedBasicState("|{P:H}1,0,2{3}>")
    >>> parsed.get_fs_vect(), parsed.get_noisy_modes(), parsed.is_annotated()
    ([2, 0, 2], {2: [3, 3]}, True)
)doc";

}  // namespace

void bind_Annotation(py::module_& m) {
    auto cls = class_at_step<Annotation>(m);
    // The operators carry is_operator, so comparing with an unrelated type yields NotImplemented
    // and Python falls back to its own rule instead of raising TypeError. pybind11 sets __hash__
    // to None on a class that defines __eq__ alone, so the explicit __hash__ at the end of the
    // chain is what lets annotations serve as dict keys. The two must stay consistent: equal
    // annotations need equal hashes.
    cls.def(py::init<>(), "empty annotation constructor")
        // The text ends at its first NUL character; None is refused (a text is always given).
        .def(py::init([](const std::string& s) { return Annotation(std::string_view(s.c_str())); }), py::arg("s"),
             "constructor from string")
        .def("__getitem__",
             [](const Annotation& self, const std::string& tag) -> std::optional<std::complex<double>> {
                 const auto found = self.values().find(tag);
                 // An absent tag becomes None in Python, not the KeyError a dict would raise;
                 // callers tell the cases apart by testing for None.
                 if (found == self.values().end()) return std::nullopt;
                 return std::complex<double>(found->second);
             })
        .def(
            "__iter__",
            [](const Annotation& self) {
                // The iterator is made from begin and end of self, and keep_alive<0, 1> on this
                // method ties the annotation's lifetime to the returned iterator, so a loop over a
                // temporary annotation does not lose its source.
                return Python::collected_iterator([&] { return Python::iterate(self.begin(), self.end()); });
            },
            py::keep_alive<0, 1>())
        .def("__str__", &Annotation::to_str)
        .def("__len__", &Annotation::size)
        .def("str_value", &Annotation::str_value, py::arg("tag"), "give string representation of the tag value")
        .def(
            "__eq__", [](const Annotation& self, const Annotation& other) { return self == other; }, py::is_operator())
        .def(
            "__ne__", [](const Annotation& self, const Annotation& other) { return self != other; }, py::is_operator())
        .def("__contains__", &Annotation::contains, py::arg("k"), "check if element is part of annotation")
        .def(
            "get",
            [](const Annotation& self, const std::string& k, std::complex<double> default_value) {
                // The default is narrowed to single precision before the lookup and the result
                // widened again, so a default of 0.1 enters the lookup as about 0.10000000149.
                // Compare such results with a tolerance.
                return std::complex<double>(self.get(k, std::complex<float>(default_value)));
            },
            py::arg("k"), py::arg("default"), "retrieve an annotation or a default value")
        .def("__hash__", [](const Annotation& self) { return static_cast<std::uint64_t>(self.hash()); });
    cls.doc() = annotation_docstring;
}

void bind_ParsedBasicState(py::module_& m) {
    // The getters below are lambdas returning by value, so Python receives a copy of each
    // container and changing it leaves the parsed state as it was. The constructor argument has no
    // name and can only be passed by position.
    auto cls = class_at_step<ParsedBasicState>(m);
    // The text ends at its first NUL character; None is refused (a text is always given).
    cls.def(py::init([](const std::string& text) { return ParsedBasicState(text.c_str()); }))
        .def(
            "get_fs_vect", [](const ParsedBasicState& self) { return self.fs_vect; },
            ":return: The photon count of each mode, in mode order.")
        .def(
            "get_noisy_modes", [](const ParsedBasicState& self) { return self.noisy_modes; },
            ":return: A dict from each mode where noise tags were read to the list of those tags, one per photon.")
        .def(
            "get_annotated_modes", [](const ParsedBasicState& self) { return self.annotated_modes; },
            ":return: A dict from each mode where annotations were read to the list of those Annotations.")
        .def("is_noisy", &ParsedBasicState::is_noisy,
             ":return: True when a noise-tag group was read in some mode (an empty one included).")
        .def("is_annotated", &ParsedBasicState::is_annotated,
             ":return: True when an annotation group was read in some mode.");
    cls.doc() = parsed_basic_state_docstring;
}
