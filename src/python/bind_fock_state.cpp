// Python face of the plain state: the classes `ModeIterator` and `FockState`.

#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <string>
#include <utility>
#include <vector>

#include "python/basic_state_protocol.hpp"
#include "python/bindings.hpp"
#include "python/iteration.hpp"
#include "python/opaque_types.hpp"
#include "python/result_objects.hpp"
#include "runtime/memory_budget.hpp"
#include "states/annotation.hpp"
#include "states/parsed_basic_state.hpp"
#include "states/partition.hpp"

namespace py = pybind11;
using namespace state_protocol;

namespace {

constexpr const char* fock_state_docstring =
    R"doc(A FockState is an immutable container representing the positions of n indistinguishable photons in m modes.

Example:
    >>> from lumenwarp import FockState
    >>> fs = FockState([1, 2, 3])  # 1 photon in the first mode, 2 in the second mode, and 3 in the last mode
    >>> print(fs, "containing", fs.n, "photons")
    |1,2,3> containing 6 photons
)doc";

constexpr const char* mode_iterator_docstring =
    "Iterator over the photon counts of the modes of a state, in mode order: what iter() gives for a FockState,\n"
    "a NoisyFockState or an AnnotatedFockState. It keeps its state alive.";

// The example gives two ways and not three because photons of one mode are not told apart. For
// |2,1> and sizes 1 and 2, the single photon comes from mode 0, leaving |1,1>, or from mode 1,
// leaving |2,0>; taking the other photon of mode 0 would repeat the first way.
constexpr const char* partition_doc = R"doc(
Lists the distinct ways to distribute the photons of this state over groups of given sizes.

Each way is a BSSamples holding one state per group, in the order of ``vector``, each over the same modes as
``self`` and holding the photons of its group; photons left over belong to no group. A size of 0, or sizes
adding up to more than ``n``, give no way at all.

>>> print(FockState([2, 1]).partition([1, 2]))
[BSSamples[|1,0>, |1,1>], BSSamples[|0,1>, |2,0>]]

:param vector: The sizes of the groups, in photons.
:return: A list of BSSamples, one per distinct way.
)doc";

constexpr const char* inject_tag_doc =
    "\n:param tag: The noise tag to inject in this state\n"
    ":return: A NoisyFockState where photons are at the same position than in `self`, all with the specified "
    "noise tag.\n";

}  // namespace

// Registers the iterator class, then fills FockState through one chain of def calls and the shared
// def_ helpers. pybind11 tries the overloads of a name in the order they are defined, first
// without conversions and then with them, so moving a constructor or an inject_annotation form can
// change which one a call reaches.
void bind_FockState(py::module_& m) {
    // The iterator comes first because pybind11 writes a signature when def runs: a type it does
    // not know by then appears there under its C++ name.
    auto iterator = class_at_step<mode_iterator>(m);
    Python::def_iteration(iterator);
    iterator.doc() = mode_iterator_docstring;

    auto cls = class_at_step<FockState>(m);
    cls.def(py::init<>(), "empty fockstate")
        .def(py::init<int>(), "vacuum state constructor, 0 photons")
        .def(py::init([](const FockState& fs) { return FockState(fs); }), py::arg("fs"),
             "constructor from existing fockstate (FockState class)")
        .def(py::init<const std::vector<int>&>(), py::arg("code"),
             "constructor from existing fockstate vector (vector of modes)")
        .def(py::init([](const ParsedBasicState& parsed_bs) { return FockState(parsed_bs); }), py::arg("parsed_bs"),
             "constructor from parsed basic state")
        // A text argument is a str or bytes object, never None: the reader always gets a text.
        .def(py::init([](const std::string& text) { return FockState(ParsedBasicState(text.c_str())); }),
             py::arg("str"), "constructor from string representation");
    def_sizes(cls);
    // One lambda serves both names, so str() and repr() give the same text.
    const auto text = [](const FockState& self) { return self.to_str(); };
    cls.def("__str__", text).def("__repr__", text);
    def_iter(cls);
    // The hash goes in ahead of equality: pybind11 sets `__hash__` to None on a class that
    // receives `__eq__` while it has no `__hash__` of its own.
    def_hash(cls);
    def_copy(cls);
    def_eq(cls);
    def_products(cls);
    def_pow(cls);
    def_merge(cls);
    def_getitem(cls);
    def_set_slice(cls);
    def_slice(cls);
    def_remove_modes(cls);
    def_photon_queries(cls);
    def_prodnfact(cls);
    // A plain state has nothing to clear, so the lambda returns a reference to the object it was
    // called on. pybind11 finds that address already registered and hands back the same Python
    // object, not a copy.
    cls.def(
           "clear_annotations", [](FockState& self) -> FockState& { return self; }, clear_annotations_doc)
        // A plain state has no annotation: None, typed as what the annotated class returns.
        .def(
            "get_mode_annotations",
            [](const FockState&, int) { return py::typing::Optional<py::typing::List<Annotation>>(py::none()); },
            py::arg("m"), get_mode_annotations_doc)
        .def(
            "get_photon_annotation", [](const FockState&, int) { return py::typing::Optional<Annotation>(py::none()); },
            py::arg("n"), get_photon_annotation_doc)
        .def_property_readonly(
            "has_annotations", [](const FockState&) { return false; }, has_annotations_doc)
        .def_property_readonly(
            "has_polarization", [](const FockState&) { return false; }, has_polarization_doc)
        .def(
            "inject_annotation",
            [](const FockState& self, unsigned char tag) {
                // The vector holds one tag per photon, not per mode: |1,0,2> has n = 3, so tag 4
                // gives 4, 4, 4, and a state without photons gives an empty vector. An integer
                // outside 0 to 255 does not convert to unsigned char, so it does not match this
                // overload.
                return NoisyFockState(self, std::vector<unsigned char>(self.n(), tag), false);
            },
            py::arg("tag"), inject_tag_doc)
        .def(
            "inject_annotation",
            [](const FockState& self, const Annotation& annot) {
                // inject_annotation changes the object it is called on, so it runs on a new
                // annotated state built from a copy; self is const and keeps its value.
                AnnotatedFockState annotated{FockState(self)};
                annotated.inject_annotation(annot);
                return annotated;
            },
            py::arg("annot"), inject_annotation_doc)
        .def(
            "partition",
            [](const FockState& self, const std::vector<int>& sizes) {
                py::typing::List<BSSamples> partitions;
                // Each list becomes a Python object holding it.
                const double object_bytes = Python::kResultObjectBytes + Memory::heap_block(sizeof(BSSamples));
                // The loop variable is a non-const reference so that each BSSamples can be moved
                // into its Python object instead of copied. The byte cost passed along covers that
                // object, which the partition itself does not create. When there is no way to form
                // the groups, the loop does not run and the caller gets an empty list.
                for (BSSamples& groups : Utils::partition(self, sizes, object_bytes))
                    partitions.append(py::cast(std::move(groups)));
                return partitions;
            },
            py::arg("vector"), partition_doc);
    def_threshold_detection(cls);
    cls.doc() = fock_state_docstring;
}
