#pragma once

// The members that the three Python basic-state classes (FockState, NoisyFockState, AnnotatedFockState)
// share: sizes, indexing and slices, slice replacement, mode removal, iteration, hashing, copies,
// equality, tensor products and powers, merges, photon queries and threshold detection.
//
// Each class registers these pieces in its own order; the overloads inside one piece are registered in
// the fixed order that overload resolution relies on (the binding library tries them in that order,
// first without and then with argument conversion). Two states of different kinds are combined in the
// richer kind (plain < noisy < annotated): the poorer operand is converted first, `self` stays on the
// left.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "python/opaque_types.hpp"
#include "python/state_vector_operators.hpp"
#include "states/annotated_fock_state.hpp"
#include "states/any_fock_state.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

namespace state_protocol {

namespace py = pybind11;

// ---------------------------------------------------------------------------------------------------
// Kinds and promotion

template <class... Kinds>
struct kind_list {};

/// The three kinds, poorest first: the order in which overloads over "a state of any kind" are tried.
using all_kinds = kind_list<FockState, NoisyFockState, AnnotatedFockState>;

using AnyFSUtils::as_kind;
using AnyFSUtils::Richer;
using AnyFSUtils::richness;

inline const FockState& plain_part(const FockState& state) noexcept { return state; }
inline const FockState& plain_part(const NoisyFockState& state) noexcept { return state.state(); }
inline const FockState& plain_part(const AnnotatedFockState& state) noexcept { return state.fs(); }

/// Calls `action.template operator()<K>()` for every kind K of the list, in order.
template <class... Kinds, class Action>
void for_each_kind(kind_list<Kinds...>, Action&& action) {
    (action.template operator()<Kinds>(), ...);
}

// ---------------------------------------------------------------------------------------------------
// Shared docstrings

inline constexpr const char* m_doc = ":return: The number of modes";
inline constexpr const char* n_doc = ":return: The number of photons";
inline constexpr const char* merge_doc =
    "\n:param other: a Fock state object of any type with the same number of modes than ``self``.\n"
    ":return: A new state for which the photons the addition of the photons in ``self`` and in ``other``.\n"
    " the type of the state is automatically inferred from ``self`` and ``other`` so that it can contain all "
    "the information.\n"
    " Rules:\n\n"
    "  * A ``FockState`` photons are converted to {0} to give a ``NoisyFockState``.\n"
    "  * A ``NoisyFockState`` photons are converted to {_:`noise_tag`} for an ``AnnotatedFockState``.\n";
inline constexpr const char* set_slice_doc =
    "\nCreates a new state from ``self`` with a section replaced by an ``other`` state.\n\n"
    ":param other: The state to replace part of ``self`` with. Must have :math:`end - start` modes\n"
    ":param start: The first mode to replace.\n"
    ":param end: The last mode to replace (excluded).\n"
    ":return: A new state, promoted to the smallest possible type given ``self`` and ``other``,\n"
    " where the section between start and end is ``other``, and the remaining comes from ``self``.\n";
inline constexpr const char* slice_doc =
    "\nCreates a new state from the modes start, start + step, ... below end of ``self``, with their photons\n"
    "(and their noise tags or annotations): the same as ``self[start:end:step]``, negative bounds counting\n"
    "from the last mode.\n\n"
    ":param start: The first mode kept.\n"
    ":param end: The mode at which to stop (excluded).\n"
    ":param step: The distance between two kept modes, at least 1.\n"
    ":return: A new state of the same kind holding the kept modes, in order.\n";
inline constexpr const char* remove_modes_doc =
    "\n:param modes: The list of modes to remove.\n"
    ":return: A new state with only the modes that are not in ``modes``\n";
inline constexpr const char* prodnfact_doc =
    ":return: The product of factorials of the photon count in each mode (``self[0]! * self[1]! * ... * "
    "self[m-1]!``)";
inline constexpr const char* clear_annotations_doc =
    ":return: The underlying ``FockState`` containing only the photon positions";
inline constexpr const char* get_mode_annotations_doc =
    "\n:param m: The mode to get the annotations from.\n"
    ":return: A list of all annotations on this mode, with repetition if more than one photon share the same "
    "annotation.\n";
inline constexpr const char* get_photon_annotation_doc =
    "\n:param n: The photon to take the annotation from, where photons are sorted mode by mode.\n"
    ":return: The Annotation of the given photon.\n";
inline constexpr const char* inject_annotation_doc =
    "\n:param annot: The annotation to inject\n"
    ":return: A new state where photons are at the same position and are all annotated with ``annot``\n";
inline constexpr const char* threshold_detection_doc =
    "\n:param threshold: Maximum number of photons per mode.\n"
    ":return: a new ``FockState`` where the photon count of mode m is min(threshold, self[m])\n";
inline constexpr const char* photon2mode_doc =
    "\n:param n: The photon index.\n"
    ":return: The mode of the nth photon, where photons are sorted by ascending mode number.\n";
inline constexpr const char* mode2photon_doc =
    "\n:param mode: The mode of the photon.\n"
    ":return: The index of the first photon in the given mode (when photons are ordered mode by mode), or -1 "
    "if the mode is empty.\n";
inline constexpr const char* has_annotations_doc =
    ":return: ``True`` if the state has any photon with annotation, ``False`` otherwise.";
inline constexpr const char* has_polarization_doc =
    ":return: ``True`` if the state has any photon with polarization annotation (key \"P\"), ``False`` "
    "otherwise.";

// ---------------------------------------------------------------------------------------------------
// Slices

struct SliceBounds {
    int start;
    int stop;
    int step;
};

/// Start, stop and step of a Python slice over `length` modes, adjusted as Python adjusts them for a
/// sequence (negative values count from the end, values beyond the ends are clamped). The interpreter's
/// own errors (a step of 0, bounds without `__index__`) propagate. A step beyond the int range selects
/// the same modes as the largest int step; a step below 1 is left to the state's slice, which refuses it.
inline SliceBounds resolve_slice(const py::slice& slice, int length) {
    Py_ssize_t start = 0, stop = 0, step = 0;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0) throw py::error_already_set();
    PySlice_AdjustIndices(length, &start, &stop, step);
    step = std::clamp<Py_ssize_t>(step, INT_MIN, INT_MAX);
    return {static_cast<int>(start), static_cast<int>(stop), static_cast<int>(step)};
}

/// `self` with the modes that `slice` selects replaced by `other` (both already of the result kind K);
/// only a step of 1 is supported.
template <class K>
K set_slice_with_slice(const K& self, const py::slice& slice, const K& other) {
    const SliceBounds bounds = resolve_slice(slice, plain_part(self).m());
    if (bounds.step != 1) throw std::runtime_error("set_slice does not support step!=1");
    return self.set_slice(other, bounds.start, bounds.stop);
}

// ---------------------------------------------------------------------------------------------------
// Iteration

/// Yields the photon count of each mode of a state, in mode order. It shares ownership of the state's
/// plain part and re-reads its current photon code at every step with bounds checks, so a state changed
/// in place while an iterator walks it (`*=`) never makes the iterator read freed memory: the iterator
/// goes on with the counts of the changed state. Once exhausted it stays exhausted.
class mode_iterator {
public:
    explicit mode_iterator(std::shared_ptr<const FockState> state) noexcept : state_(std::move(state)) {}

    /// The count of the next mode; none after the last mode.
    std::optional<int> next() {
        const FockState& state = *state_;
        if (exhausted_ || mode_ >= state.m()) {
            exhausted_ = true;
            return std::nullopt;
        }
        const unsigned char* code = state.code().data();
        const int n = state.n();
        // The code is sorted: skip photons of earlier modes (none unless the state changed), then count.
        while (photon_ < n && code[photon_] < mode_) ++photon_;
        int count = 0;
        for (; photon_ < n && code[photon_] == mode_; ++photon_) ++count;
        ++mode_;
        return count;
    }

private:
    std::shared_ptr<const FockState> state_;
    int photon_ = 0;  // next photon-code position not read yet
    int mode_ = 0;    // the mode whose count the next call yields
    bool exhausted_ = false;
};

// ---------------------------------------------------------------------------------------------------
// Member groups, each registered by `def_<group>(cls)`

template <class X>
void def_sizes(py::classh<X>& cls) {
    cls.def("__len__", [](const X& self) { return plain_part(self).m(); })
        .def_property_readonly(
            "m", [](const X& self) { return plain_part(self).m(); }, m_doc)
        .def_property_readonly("n", [](const X& self) { return plain_part(self).n(); }, n_doc);
}

template <class X>
void def_getitem(py::classh<X>& cls) {
    cls.def(
           "__getitem__", [](const X& self, int mode) { return self[mode]; }, py::arg("mk"))
        .def("__getitem__", [](const X& self, const py::slice& slice) {
            const SliceBounds bounds = resolve_slice(slice, plain_part(self).m());
            return self.slice(bounds.start, bounds.stop, bounds.step);
        });
}

/// `set_slice(slice, other)` with an operand of kind O, then `set_slice(other, start, end)`.
template <class X, class O>
void def_set_slice_with_slice(py::classh<X>& cls) {
    using K = Richer<X, O>;
    cls.def("set_slice", [](const X& self, const py::slice& slice, const O& other) {
        return set_slice_with_slice<K>(as_kind<K>(self), slice, as_kind<K>(other));
    });
}

template <class X>
void def_set_slice(py::classh<X>& cls) {
    for_each_kind(all_kinds{}, [&]<class O>() {
        if constexpr (!std::is_same_v<O, X>) def_set_slice_with_slice<X, O>(cls);
    });
    def_set_slice_with_slice<X, X>(cls);
    for_each_kind(all_kinds{}, [&]<class O>() {
        using K = Richer<X, O>;
        auto replace = [](const X& self, const O& other, int start, int end) {
            return as_kind<K>(self).set_slice(as_kind<K>(other), start, end);
        };
        if constexpr (std::is_same_v<O, X>)
            cls.def("set_slice", replace, set_slice_doc);
        else
            cls.def("set_slice", replace);
    });
}

template <class X>
void def_slice(py::classh<X>& cls) {
    cls.def(
        "slice", [](const X& self, int start, int end, int step) { return self.slice(start, end, step); }, slice_doc);
}

template <class X>
void def_remove_modes(py::classh<X>& cls) {
    cls.def(
        "remove_modes",
        [](const X& self, std::vector<unsigned char> modes) { return self.remove_modes(std::move(modes)); },
        py::arg("modes"), remove_modes_doc);
}

template <class X>
void def_iter(py::classh<X>& cls) {
    cls.def("__iter__", [](std::shared_ptr<const X> self) {
        const FockState& plain = plain_part(*self);
        return mode_iterator(std::shared_ptr<const FockState>(std::move(self), &plain));
    });
}

template <class X>
void def_hash(py::classh<X>& cls) {
    cls.def("__hash__", [](const X& self) { return static_cast<std::uint64_t>(self.hash()); });
}

template <class X>
void def_copy(py::classh<X>& cls) {
    cls.def("__copy__", [](const X& self) { return X(self); });
    cls.def("__deepcopy__", [](const X& self, const py::dict&) { return X(self); });
}

template <class X>
void def_eq(py::classh<X>& cls) {
    cls.def(
           "__eq__", [](const X& self, const X& other) { return self == other; }, py::is_operator())
        .def("__ne__", [](const X& self, const X& other) { return self != other; }, py::is_operator());
}

/// Tensor products `__mul__` with a state of each kind and the products with a number, then `__imul__` with
/// each kind not richer than X (a richer operand falls back to `__mul__` and rebinds the name to a new object
/// of the richer kind), then the sums, differences and negation, which keep each state's kind.
template <class X>
void def_products(py::classh<X>& cls) {
    for_each_kind(all_kinds{}, [&]<class O>() {
        using K = Richer<X, O>;
        cls.def(
            "__mul__",
            [](const X& self, const O& other) {
                K product(as_kind<K>(self));
                product *= as_kind<K>(other);
                return product;
            },
            py::is_operator());
    });
    state_vector_operators::def_scalar_products(cls);
    for_each_kind(all_kinds{}, [&]<class O>() {
        if constexpr (richness<O> <= richness<X>)
            cls.def(
                "__imul__",
                [](X& self, const O& other) -> X& {
                    if constexpr (std::is_same_v<O, X>)
                        self *= other;  // `a *= a` is handled by the state itself
                    else
                        self *= X(other);
                    return self;
                },
                py::is_operator());
    });
    state_vector_operators::def_sums(cls);
}

template <class X>
void def_pow(py::classh<X>& cls) {
    cls.def("__pow__", [](const X& self, unsigned int power) { return self.pow(power); });
}

/// `merge` with a state of the own kind first (it carries the docstring), then the other kinds.
template <class X>
void def_merge(py::classh<X>& cls) {
    auto merged = []<class O>(const X& self, const O& other) {
        using K = Richer<X, O>;
        const auto& left = as_kind<K>(self);
        const auto& right = as_kind<K>(other);
        return left.merge(right);
    };
    cls.def("merge", [merged](const X& self, const X& other) { return merged(self, other); }, merge_doc);
    for_each_kind(all_kinds{}, [&]<class O>() {
        if constexpr (!std::is_same_v<O, X>)
            cls.def("merge", [merged](const X& self, const O& other) { return merged(self, other); });
    });
}

template <class X>
void def_photon_queries(py::classh<X>& cls) {
    cls.def(
           "photon2mode", [](const X& self, int n) { return plain_part(self).photon2mode(n); }, py::arg("n"),
           photon2mode_doc)
        .def(
            "mode2photon", [](const X& self, int mode) { return plain_part(self).mode2photon(mode); }, py::arg("mode"),
            mode2photon_doc);
}

template <class X>
void def_prodnfact(py::classh<X>& cls) {
    cls.def("prodnfact", [](const X& self) { return plain_part(self).prodnfact(); }, prodnfact_doc);
}

template <class X>
void def_threshold_detection(py::classh<X>& cls) {
    cls.def("threshold_detection", [](const X& self) { return plain_part(self).threshold_detection(); })
        .def(
            "threshold_detection",
            [](const X& self, int threshold) { return plain_part(self).threshold_detection(threshold); },
            py::arg("threshold"), threshold_detection_doc);
}

// ---------------------------------------------------------------------------------------------------
// Runs of members that the noisy and annotated classes register in the same order

/// Sizes, indexing and slices, slice replacement, mode removal, iteration, then the text forms with
/// (default) or without the noise tags or annotations.
template <class X>
void def_sequence_and_text(py::classh<X>& cls) {
    def_sizes(cls);
    def_getitem(cls);
    def_set_slice(cls);
    def_slice(cls);
    def_remove_modes(cls);
    def_iter(cls);
    cls.def("__str__", &X::to_str, py::arg("show_annotations") = true)
        .def("__repr__", &X::to_str, py::arg("show_annotations") = true);
}

/// Hash, copies, tensor products and the power.
template <class X>
void def_hash_copies_and_products(py::classh<X>& cls) {
    def_hash(cls);
    def_copy(cls);
    def_products(cls);
    def_pow(cls);
}

}  // namespace state_protocol
