// Python face of the Fock-space tables: the module attribute `npos` and the classes `FSMask`, `FSArray`
// (with its iterator) and `FSMap`.

#include <fmt/format.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <complex>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "python/array_conversion.hpp"
#include "python/bindings.hpp"
#include "python/collectable.hpp"
#include "python/iteration.hpp"
#include "spaces/fs_array.hpp"
#include "spaces/fs_map.hpp"
#include "spaces/fs_mask.hpp"
#include "states/fock_state.hpp"

namespace py = pybind11;

namespace {

using Amplitudes = Eigen::Matrix<std::complex<double>, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
/// A numpy complex128 array written in place: taken only when it is C-contiguous and writeable, never copied.
using AmplitudesInPlace = Eigen::Ref<Amplitudes>;
/// A read-only complex array: referenced when already C-contiguous complex128, else converted to a temporary.
using AmplitudesIn = Eigen::Ref<const Amplitudes>;

/// `state` with its own photon code: a state read from a built array buffer borrows its bytes for more
/// than 8 photons, and a Python object must not outlive the array it points into.
FockState owned(FockState state) {
    // A plain return of the parameter moves it, and the move may carry the borrowed pointer along.
    // Naming the copy constructor forces a real copy, so this branch must not be folded into the
    // return below. States that already hold their photon code skip the extra copy.
    if (state.code().is_borrowed()) return FockState(state);  // the copy owns its bytes
    return state;
}

/// An `FsMap` together with the two arrays it reads: the map refers to the arrays without owning them, so
/// the Python `FSMap` holds this record and both arrays live as long as the map does.
struct MapWithLayers {
    // Both pointers must be non-null, because they are dereferenced to build the map. The map is
    // given the arrays through the members, not through the parameters, which are already moved
    // from by then. The current layer comes first and the parent second, the same order as in the
    // map's own constructor.
    MapWithLayers(std::shared_ptr<const FsArray> current_layer, std::shared_ptr<const FsArray> parent_layer,
                  bool generate)
        : current(std::move(current_layer)), parent(std::move(parent_layer)), map(*current, *parent, generate) {}

    // These pointers must stay declared before the map. Members are built in declaration order and
    // destroyed in reverse, so the arrays exist before the map first refers to them and are
    // released only after it is gone.
    std::shared_ptr<const FsArray> current;
    std::shared_ptr<const FsArray> parent;
    FsMap map;
};

/// `FsArray::norm_coefs` on an array checked to hold one value per state.
void norm_coefs(const FsArray& fsa, AmplitudesInPlace coefs) {
    // This is the total element count, rows times columns, made unsigned so that it compares
    // cleanly with the state count.
    const auto held = static_cast<unsigned long long>(coefs.size());
    // A longer array is accepted, a shorter one is not. For 3 modes and 2 photons without a mask
    // there are 6 states: 5 values throw, while a flat array of 6 or a 2 x 3 array passes, its
    // values taken row by row.
    if (held < fsa.count())
        throw std::invalid_argument(
            fmt::format("norm_coefs: the array holds {} values, fewer than the {} states", held, fsa.count()));
    // Only the bare pointer is handed over, so the length check above is the one place where the
    // array's size is compared with the number of states.
    fsa.norm_coefs(coefs.data());
}

/// The number of amplitudes that an array argument of `compute_slos_layer` stands for: its first dimension
/// (the length of a one-dimensional array), whose values the step reads or writes as one run from the first
/// element. std::invalid_argument when the array holds fewer elements than that (rows without columns): the
/// run would go past its data.
template <class AmplitudeArray>
unsigned long amplitude_rows(const AmplitudeArray& array, const char* role) {
    const auto rows = static_cast<unsigned long>(array.rows());
    const auto held = static_cast<unsigned long>(array.size());
    // An array of shape (4, 0) has 4 rows but 0 elements and is refused. A flat array of 4 values
    // gives 4 rows and 4 elements, so 4 is returned, and an empty flat array gives 0 without an
    // error.
    if (held < rows)
        throw std::invalid_argument(fmt::format(
            "compute_slos_layer: the {} holds {} elements, fewer than its first dimension {}", role, held, rows));
    return rows;
}

/// `FsMap::compute_slos_layer` once every array is known to hold what the step reads and writes.
void compute_slos_layer(const FsMap& map, Python::ReadOnlyArray<AmplitudesIn> unitary_argument, int m,
                        unsigned int col, AmplitudesInPlace out, Python::ReadOnlyArray<AmplitudesIn> in_argument) {
    const AmplitudesIn& unitary = *unitary_argument;
    const AmplitudesIn& in = *in_argument;
    // This test comes first because the later ones convert m to unsigned types. A negative m would
    // turn into a huge number there: -1 becomes 4294967295 as a 32-bit unsigned int, and the
    // column test would accept nearly anything.
    if (m != map.m())
        throw std::invalid_argument(fmt::format("compute_slos_layer: m={} differs from the map's m={}", m, map.m()));
    // Valid columns run from 0 to m - 1. With m = 0 no column is valid, so the call always ends
    // here.
    if (col >= static_cast<unsigned int>(m))
        throw std::out_of_range(fmt::format("compute_slos_layer: column {} out of range for m={}", col, m));
    // Both factors are widened before the multiplication, since a product of two 32-bit ints would
    // overflow from m = 46341 on.
    const auto needed = static_cast<unsigned long long>(m) * static_cast<unsigned long long>(m);
    // The element count is compared, not the shape: for m = 3, a 3 x 3 matrix and a flat array of
    // 9 values both pass. The values are handed on as one row-by-row run with m alone as the
    // dimension.
    if (static_cast<unsigned long long>(unitary.size()) < needed)
        throw std::invalid_argument(fmt::format(
            "compute_slos_layer: the unitary holds {} elements, fewer than m*m={}", unitary.size(), needed));
    const unsigned long out_size = amplitude_rows(out, "output");
    // The output may be longer than the current layer but never shorter, as every state of that
    // layer needs a slot. With 3 modes and 2 photons, unmasked, at least 6 amplitudes are
    // required.
    if (out_size < map.current_count())
        throw std::invalid_argument(
            fmt::format("compute_slos_layer: the output holds {} amplitudes, fewer than the {} states of the layer",
                        out_size, map.current_count()));
    const unsigned long in_count = amplitude_rows(in, "input");
    // The limit is reversed for the input: it may hold fewer amplitudes than the parent layer has
    // states, but not more, because a surplus index would have no row in the table. With 3 modes
    // and 1 photon, 3 amplitudes pass and 4 throw.
    if (in_count > map.count())
        throw std::invalid_argument(fmt::format(
            "compute_slos_layer: the input holds {} amplitudes, more than the {} states of the parent layer", in_count,
            map.count()));
    // The map receives raw pointers and counts, so each check above has to run before this call.
    map.compute_slos_layer(unitary.data(), m, col, out.data(), out_size, in.data(), in_count);
}

constexpr const char* fs_mask_docstring =
    R"doc(FSMask handles a list of simple conditions deciding whether a given Fock state is masked.

:param m: The number of modes the mask applies to
:param n: The number of expected photons
:param conditions: A list of strings, one character per mode: a digit is the expected photon count of that
    mode, a blank or "*" accepts any count. Several conditions combine as an or: a state that matches any of
    them passes the mask.
:param unbounded_modes: The modes in which the photon count may exceed the number given in the conditions
)doc";

constexpr const char* match_doc =
    R"doc(Check whether a given Fock state matches the mask.

:param fs: The Fock state to check
:param allow_missing: When True, the photon counts of a condition are maxima and the state is judged as a
    partial state that may still receive the missing photons; when False, the check is strict.
:return: True when the state matches any of the conditions
)doc";

constexpr const char* fs_array_docstring =
    R"doc(FSArray iterates over the Fock space of a given size and yields each state once, in natural order.

The natural order sorts the states by the list of the modes of their photons, in ascending order: for 3 modes
and 2 photons, |2,0,0>, |1,1,0>, |1,0,1>, |0,2,0>, |0,1,1>, |0,0,2>. The exact back-ends and the samplers give
their results over the output states in this order.

When masked, it visits only the matching states, which saves time and memory in some computations.

:param m: The number of modes
:param n: The number of photons
:param mask: An optional FSMask hiding part of the Fock space
)doc";

constexpr const char* find_doc =
    "Get the index of a Fock state in natural order\n\n"
    ":param fs: The Fock state to look for\n"
    ":return: Its index, or npos when the array does not hold it\n";

constexpr const char* count_doc = "Get the size of the represented Fock space (its number of states)";

constexpr const char* generate_doc = "Create a contiguous buffer containing all Fock states in the represented space.";

constexpr const char* size_doc = "Get the memory in bytes used by the array after all its states are generated";

// For example, the value standing for |2,1,0> is multiplied by sqrt(2! * 1! * 0!) = sqrt(2), while
// the one for |1,1,1> is unchanged.
constexpr const char* norm_coefs_doc =
    "Normalise a vector of complex values in place: each value is multiplied by the square root of the product of "
    "the factorials of the photon counts of the state it stands for\n";

constexpr const char* fs_map_docstring =
    R"doc(FSMap is the successor table between two consecutive layers of a Fock space, one step of the SLOS
computation: for each state of the parent layer (n photons) and each mode, the index in the current layer
(n + 1 photons) of the state with one more photon in that mode.

Example:
    >>> from lumenwarp import FSArray, FSMap, FockState
    >>> parent, current = FSArray(3, 1), FSArray(3, 2)
    >>> fsm = FSMap(current, parent)
    >>> current[fsm.get(parent.find(FockState([1, 0, 0])), 2)]  # |1,0,0> plus a photon in mode 2
    |1,0,1>

:param fsa_current: The FSArray of the current layer (n + 1 photons)
:param fsa_parent: The FSArray of the parent layer (n photons, the same modes)
:param generate: When True, the table is built at once; otherwise at its first use
)doc";

// In the class example, |1,0,0> is state 0 of the parent layer, and a photon added in mode 2 gives
// |1,0,1>. The current layer starts |2,0,0>, |1,1,0>, |1,0,1>, so the result is 2.
constexpr const char* map_get_doc =
    "Get the index in the current layer of a parent state with one more photon in a given mode\n\n"
    ":param idx: The index of the parent state in its layer\n"
    ":param mk: The mode that receives the photon\n"
    ":return: The index in the current layer, or npos when that state is not in it (masked out)\n";

constexpr const char* compute_slos_layer_doc =
    R"doc(Compute one SLOS step: the amplitudes of the current layer from those of the parent layer.

A photon entering in input mode c is added to every parent state: the output is first set to zero, then for
each parent state i and output mode j, ``out[get(i, j)] += in[i] * U[j, c]``.

The five arguments are positional, in this order:

- U: the m x m matrix, row j and column c holding the amplitude from input mode c to output mode j
  (complex128; other arrays are converted)
- m: the number of modes
- c: the input mode of the added photon
- out: the amplitudes of the current layer, written in place (a complex128 numpy array, writeable and
  C-contiguous)
- in: the amplitudes of the parent layer (complex128; other arrays are converted)
)doc";

}  // namespace

// The classes are registered in order of dependence: the mask before the array that takes one, the
// array before the map that takes two. pybind11 writes the signatures in the help text when a
// method is defined, and a type not yet registered would appear there under its C++ name.
void bind_FSMask_FSArray_FSMap(py::module_& m) {
    // Exposed so that Python code can compare the results of find and get with it.
    m.attr("npos") = py::int_(fs_npos);

    auto mask = class_at_step<FsMask>(m);
    // The two constructors are separate overloads, told apart by the number of arguments. Note
    // that match is lenient by default: a caller judging a complete state strictly has to pass
    // allow_missing=False.
    mask.def(py::init<int, int, std::list<std::string>>(), py::arg("m"), py::arg("n"), py::arg("conditions"))
        .def(py::init<int, int, std::list<std::string>, const std::vector<int>&>(), py::arg("m"), py::arg("n"),
             py::arg("conditions"), py::arg("unbounded_modes"))
        .def("match", &FsMask::match, py::arg("fs"), py::arg("allow_missing") = true, match_doc);
    mask.doc() = fs_mask_docstring;

    // The index of __getitem__ is unsigned, so a negative Python index is rejected during argument
    // conversion instead of counting from the end.
    auto array = class_at_step<FsArray>(m);
    array
        .def(py::init<int, int, const std::optional<FsMask>&>(), py::arg("m"), py::arg("n"),
             py::arg("mask") = py::none())
        .def(
            "__getitem__", [](const FsArray& self, unsigned long long idx) { return owned(self[idx]); }, py::arg("idx"))
        .def(
            "__iter__",
            [](const FsArray& self) {
                // Every state yielded owns its bytes.
                return Python::collected_iterator([&] {
                    // The begin and end positions refer to the array, so the keep_alive below ties
                    // the array's lifetime to the returned iterator. Without it, looping over a
                    // temporary FSArray could read a destroyed object.
                    return Python::iterate(self.begin(), self.end(),
                                           [](const FsArray::const_iterator& position) { return owned(*position); });
                });
            },
            py::keep_alive<0, 1>())
        .def("find", &FsArray::find_idx, py::arg("fs"), find_doc)
        .def("count", &FsArray::count, count_doc)
        .def("generate", &FsArray::generate, generate_doc)
        .def("size", &FsArray::size, size_doc)
        .def_property_readonly("m", &FsArray::m, ":return: The number of modes")
        .def_property_readonly("n", &FsArray::n, ":return: The number of photons of every state")
        .def("norm_coefs", &norm_coefs, norm_coefs_doc);
    array.doc() = fs_array_docstring;

    auto map = class_at_step<FsMap>(m);
    // None is refused for both arrays because it would arrive as a null pointer, which the
    // record's constructor dereferences.
    map.def(py::init([](std::shared_ptr<const FsArray> fsa_current, std::shared_ptr<const FsArray> fsa_parent,
                        bool generate) {
                auto record = std::make_shared<MapWithLayers>(std::move(fsa_current), std::move(fsa_parent), generate);
                // The returned pointer addresses the map inside the record but counts references
                // on the whole record. When Python drops the last one, the record is destroyed
                // with its map and its hold on both arrays, so FSMap(FSArray(3, 2), FSArray(3, 1))
                // works with temporaries. A separate owner made from the bare map address would
                // try to delete a member.
                return std::shared_ptr<FsMap>(record, &record->map);  // shares the record's ownership
            }),
            py::arg("fsa_current").none(false), py::arg("fsa_parent").none(false), py::arg("generate") = false)
        .def("get", &FsMap::get, py::arg("idx"), py::arg("mk"), map_get_doc)
        .def("count", &FsMap::count, "Get the number of parent states (the rows of the table)")
        .def("size", &FsMap::size, "Get the memory in bytes used by the table once built")
        .def_property_readonly("m", &FsMap::m, ":return: The number of modes")
        .def_property_readonly("n", &FsMap::n, ":return: The number of photons of the parent layer")
        .def("compute_slos_layer", &compute_slos_layer, compute_slos_layer_doc);
    map.doc() = fs_map_docstring;
}
