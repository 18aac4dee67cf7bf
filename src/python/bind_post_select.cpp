// Python face of the post-selection conditions: the class `PostSelect`.

#include <pybind11/stl.h>

#include <set>
#include <string>
#include <vector>

#include "postselect/post_select.hpp"
#include "python/bindings.hpp"
#include "states/annotated_fock_state.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

namespace py = pybind11;

namespace {

// In the first example the state |0,1,1> has 0 + 1 = 1 photon in modes 0 and 1, which meets == 1,
// and 1 photon in mode 2, which meets > 0, so the AND of both is true.
constexpr const char* post_select_docstring =
    R"doc(A callable basic-state predicate that filters out unwanted basic states.

It is built from the text form of the post-selection logic, a list of conditions on the photon counts of
output modes, and returns True for a basic state whose counts fulfil them.

A condition is written "[mode list] <operator> <photon count>": the photons of all the listed modes are
added up and compared with the photon count. The comparison operators are == (equal), != (not equal),
> (greater), >= (greater or equal), < (lower) and <= (lower or equal).

Conditions are combined with the logic operators AND (also written "and" or "&"), OR ("or", "|"),
XOR ("xor", "^") and NOT ("!"). Different logic operators need parentheses to be combined: they have no
precedence over each other. A NOT applies to everything that follows it up to the end of its group, so
write (NOT [0] == 1) AND [1] == 1 to negate a single condition.

Examples:
    >>> ps = PostSelect("[0, 1] == 1 & [2] > 0")
    >>> ps(FockState([0, 1, 1]))
    True
    >>> ps = PostSelect("([0] == 1 AND [1] == 0) OR [2] == 2")
    >>> ps = PostSelect("NOT ([0] > 0 | [3] == 2)")

:param expression: the text of the post-selection logic; an empty text gives a PostSelect without any
    condition, which every state passes.
)doc";

constexpr const char* call_doc = R"doc(
Returns whether a basic state validates the post-selection logic.

:param state: the basic state to test; only its photon counts matter.
:param total_photon_count: when given, the state is a partial state still to receive photons up to this
    total, and the result tells whether it can still validate the logic once completed.
:return: True when the state validates the post-selection logic.
)doc";

// With perm_vector [1, 2, 0] and first_mode 2, mode 2 becomes 3, mode 3 becomes 4 and mode 4
// becomes 2. The entries are offsets from first_mode, not absolute mode numbers.
constexpr const char* apply_permutation_doc = R"doc(
Applies a permutation to the modes of every condition, in place.

:param perm_vector: the permutation, a list holding each of 0 to len(perm_vector) - 1 once; mode
    first_mode + i becomes first_mode + perm_vector[i].
:param first_mode: the first mode the permutation acts on (0 by default).
)doc";

// A shift of 2 turns a condition on modes 0 and 1 into one on modes 2 and 3. A shift of -1 would
// not be valid for it, as mode 0 would become -1.
constexpr const char* shift_modes_doc = R"doc(
Shifts every mode index of every condition by the same amount, in place.

:param shift: the number added to every mode index (may be negative, as long as no mode becomes negative).
)doc";

// A condition on modes 0, 1 and 2 is compatible with a component on modes 0 and 1, which it covers
// in full, and with one on modes 3 and 4, which it does not touch. A component on modes 2 and 3
// cuts it, because mode 2 is covered and mode 3 is not.
constexpr const char* can_compose_with_doc = R"doc(
Tells whether the conditions are compatible with a composition on the given modes: every condition
covers either all of these modes or none of them.

:param modes: the modes of the composed component.
:return: True when the composition keeps every condition whole.
)doc";

// The call changes the object it is made on. Take a copy first when the conditions are still
// needed on their own.
constexpr const char* merge_doc = R"doc(
Merges the conditions of another PostSelect with an AND operator, in place.

:param other: the PostSelect whose conditions are added; it is not changed.
)doc";

constexpr const char* is_independent_with_doc = R"doc(
Tells whether two PostSelect share no mode.

:param other: the other PostSelect.
:return: True when no mode appears in the conditions of both (always when either has no condition).
)doc";

}  // namespace

// Exposes PostSelect as a callable object whose state can be changed in place. `__call__` has one
// overload for each pairing of a state class with or without a photon total; pybind11 picks by
// argument type and count, and joins the docstrings of overloads into one text, which is why
// call_doc is attached just once.
void bind_PostSelect(py::module_& m) {
    // The class defines `__eq__` and no `__hash__`, and pybind11 then sets `__hash__` to None.
    // That suits an object that clear, merge or shift_modes can change: it cannot be used as a
    // dictionary key or a set member.
    auto cls = class_at_step<PostSelect>(m);
    // Equality is marked with is_operator, so comparing with an object of another type returns
    // NotImplemented instead of raising TypeError, and Python settles the comparison itself.
    // `__deepcopy__` has to accept the memo dictionary that Python's copy module passes, although
    // it makes the same copy as `__copy__`.
    cls.def(py::init<>())
        .def(py::init<const std::string&>(), py::arg("expression"))
        .def(
            "__call__", [](const PostSelect& self, const FockState& state) { return self(state); }, py::arg("state"),
            call_doc)
        .def(
            "__call__", [](const PostSelect& self, const NoisyFockState& state) { return self(state); },
            py::arg("state"))
        .def(
            "__call__", [](const PostSelect& self, const AnnotatedFockState& state) { return self(state); },
            py::arg("state"))
        .def(
            "__call__",
            [](const PostSelect& self, const FockState& state, int total_photon_count) {
                // Passing a total changes the question that is asked: no longer whether the counts
                // fulfil the conditions now, but whether they still can once the missing photons
                // have arrived. It is a separate overload so that leaving the total out needs no
                // special number to mean "none".
                return self(state, total_photon_count);
            },
            py::arg("state"), py::arg("total_photon_count"))
        .def(
            "__call__",
            [](const PostSelect& self, const NoisyFockState& state, int total_photon_count) {
                // The noisy state follows the same two-argument form; its tags play no part in the
                // answer, as the conditions compare photon counts.
                return self(state, total_photon_count);
            },
            py::arg("state"), py::arg("total_photon_count"))
        .def(
            "__call__",
            [](const PostSelect& self, const AnnotatedFockState& state, int total_photon_count) {
                // Annotations are likewise without effect on the answer.
                return self(state, total_photon_count);
            },
            py::arg("state"), py::arg("total_photon_count"))
        .def("__str__", &PostSelect::toString)
        .def("__repr__", &PostSelect::toString)
        .def(
            "__eq__", [](const PostSelect& self, const PostSelect& other) { return self == other; }, py::is_operator())
        .def("__copy__", [](const PostSelect& self) { return PostSelect(self); })
        .def("__deepcopy__", [](const PostSelect& self, const py::dict&) { return PostSelect(self); })
        .def_property_readonly("modes", &PostSelect::getModes, ":return: The set of the modes that the conditions name")
        .def("clear", &PostSelect::clear, "Clear all existing conditions")
        .def("apply_permutation", &PostSelect::applyPermutation, py::arg("perm_vector"), py::arg("first_mode") = 0,
             apply_permutation_doc)
        .def("shift_modes", &PostSelect::shiftModes, py::arg("shift"), shift_modes_doc)
        .def("can_compose_with", &PostSelect::isAllSubsetOrIndependent, py::arg("modes"), can_compose_with_doc)
        .def("merge", &PostSelect::merge, py::arg("other"), merge_doc)
        .def_property_readonly("has_condition", &PostSelect::hasCondition,
                               "Returns True if at least one condition is defined")
        .def("is_independent_with", &PostSelect::isIndependentWith, py::arg("other"), is_independent_with_doc);
    cls.doc() = post_select_docstring;
}
