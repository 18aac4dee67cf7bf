// Python face of the exact back-ends: the classes `SLOS_V2`, `SLOS_V3` and `SLOS` and the module function
// `all_prob_normalize_output`.

#include "python/opaque_types.hpp"

#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <complex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "backend/slos.hpp"
#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"
#include "postselect/post_select.hpp"
#include "python/array_conversion.hpp"
#include "python/bindings.hpp"
#include "python/result_objects.hpp"
#include "runtime/memory_budget.hpp"

namespace py = pybind11;
using Interface = Backend::IProbBackend;

namespace {

// Binds three back-ends that are driven through the `IProbBackend` interface, and one function
// that rescales a vector in place. Templates register the members that the classes share and take
// the texts that differ from a `BackendDocs`. `SLOS_V2` and `SLOS_V3` add post-selection, a
// direction flag and state lookup, while `SLOS` has the shared members alone. A caller sets a
// matrix and an input state, and a filter if wanted, then asks for results. Lists of amplitudes
// and probabilities are checked against memory twice: before the computation, and again before the
// conversion to Python.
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

// The example can be checked by hand. From |1,1>, the amplitude of |1,1> is (1 x -1 + 1 x 1) / 2 =
// 0, as the two paths cancel. That of |2,0> is (1 x 1 + 1 x 1) / 2 / sqrt(2!) = 0.707, whose
// square is 0.5. The rounding removes the last digits of the floating-point results.
constexpr const char* slos_v2_docstring =
    R"doc(Strong simulation back-end computing all the output amplitudes of a circuit at once (SLOS).

The Fock space of the output modes is walked layer by layer, adding the input photons one at a time:
forward, each state feeding the states with one photon more, or backward (see `set_backward`).

The matrix is indexed [output mode, input mode]: entry [k, i] is the amplitude from input mode i to output
mode k. It needs to be neither unitary nor square (a lossy circuit is fine). Results list the output states
of the input's photon count in the natural order of FSArray(m, n), the order of `get_states`; states that a
mask or a post-selection rejects are left out. They are computed once per matrix and input state.

Example:
    >>> import numpy as np
    >>> from lumenwarp import SLOS_V2, FockState
    >>> backend = SLOS_V2()
    >>> backend.set_unitary(np.array([[1, 1], [1, -1]]) / np.sqrt(2))  # a balanced beam splitter
    >>> backend.set_input_state(FockState([1, 1]))
    >>> [round(p, 12) for p in backend.all_probabilities()]  # |2,0>, |1,1>, |0,2>
    [0.5, 0.0, 0.5]
)doc";

// In the example, with 3 modes, 2 photons and no filter, the space from 0 to 2 photons has 1 + 3 +
// 6 = 10 states, of which the last 6 are outputs. Changing the input to |2,0,0> keeps the photon
// count at 2, so the same tables serve again.
constexpr const char* slos_v3_docstring =
    R"doc(Strong simulation back-end computing all the output amplitudes of a circuit at once (SLOS), from tables.

The Fock space of the output modes, from 0 to n photons, is first compiled into transition tables, which
then serve every matrix and input state of the same photon count: the fastest choice when many circuits or
inputs of one size are simulated.

The matrix is indexed [output mode, input mode]: entry [k, i] is the amplitude from input mode i to output
mode k. It needs to be neither unitary nor square (a lossy circuit is fine). Results list the output states
of the input's photon count in the natural order of FSArray(m, n), the order of `get_states`; states that a
mask or a post-selection rejects are left out. They are computed once per matrix and input state.

Example:
    >>> from lumenwarp import SLOS_V3, FockState
    >>> backend = SLOS_V3()
    >>> backend.set_unitary(unitary)
    >>> backend.set_input_state(FockState([1, 1, 0]))
    >>> distribution = backend.distribution()  # an FSFunction: output state -> probability
)doc";

constexpr const char* slos_docstring =
    R"doc(Strong simulation back-end computing all the output probabilities of a circuit at once (SLOS, first version).

The output Fock spaces of 1 to n photons are built and linked by FSMap successor tables, then the input
photons are added one at a time.

The matrix is square and indexed [output mode, input mode]: entry [k, i] is the amplitude from input mode i
to output mode k; it need not be unitary. Results list the output states of the input's photon count in the
natural order of FSArray(m, n); states that a mask rejects are left out.

Unlike the other back-ends, `all_amplitudes` gives path sums, not amplitudes: divide the path sum of output
state s by sqrt(input.prodnfact() / s.prodnfact()) to get its amplitude. `all_probabilities` and
`distribution` give probabilities, as the other back-ends do.
)doc";

constexpr const char* set_unitary_doc =
    "Sets the matrix of the circuit; the results computed so far are dropped.\n\n"
    ":param u: the matrix, entry [k, i] the amplitude from input mode i to output mode k (it need not be "
    "unitary)";
constexpr const char* slos_set_unitary_doc =
    "Sets the matrix of the circuit; the results computed so far are dropped.\n\n"
    ":param u: a square matrix, entry [k, i] the amplitude from input mode i to output mode k (it need not be "
    "unitary)";
// Columns are input modes and rows are output modes, so the two sizes may differ: a matrix of 4
// rows and 2 columns takes an input of 2 modes and gives output states of 4.
constexpr const char* set_input_state_doc =
    "Sets the input state; the results are computed again only when it differs from the current one.\n\n"
    ":param fockstate: a perfect Fock state with as many modes as the matrix has columns";
// In contrast with the text for the layered classes, no exception is made for an unchanged input:
// setting the same state again costs a new computation.
constexpr const char* slos_set_input_state_doc =
    "Sets the input state; the results computed so far are dropped.\n\n"
    ":param fockstate: a perfect Fock state with as many modes as the matrix";
constexpr const char* all_amplitudes_doc =
    "Computes the amplitudes of all the output states.\n\n"
    ":return: the complex amplitudes, in the natural order of the output states (that of FSArray(m, n)), "
    "rejected states left out";
// For example, |1,1> on a balanced beam splitter gives |2,0> the path sum 0.5. The input's
// factorial product is 1 and the output's is 2, so the amplitude is 0.5 / sqrt(1 / 2) = 0.707 and
// the probability 0.5. Squaring the path sum directly would give 0.25.
constexpr const char* slos_all_amplitudes_doc =
    "Computes the path sums of all the output states: the path sum of output state s divided by\n"
    "sqrt(input.prodnfact() / s.prodnfact()) is its amplitude.\n\n"
    ":return: the complex path sums, in the natural order of the output states (that of FSArray(m, n)), masked "
    "states left out";
constexpr const char* all_probabilities_doc =
    "Computes the probabilities of all the output states.\n\n"
    ":return: the probabilities, in the natural order of the output states (that of FSArray(m, n)), rejected "
    "states left out";
// A one-mode matrix [[0.5]] with one photon gives |1> the probability 0.25 and no other entry, so
// the total is 0.25. A caller who needs a total of 1 has to divide by the sum.
constexpr const char* distribution_doc =
    "Computes the probability distribution of the output states.\n\n"
    ":return: an FSFunction mapping each output state to its probability; it is not normalised, so with a mask "
    "or a matrix that is not unitary the probabilities need not add up to 1";
constexpr const char* set_mask_doc =
    "Sets a mask that discards part of the Fock space, to save time and memory: only the output states it "
    "accepts,\nand the intermediate states that can still lead to one, are computed. The results computed so "
    "far are dropped.\n\n"
    ":param mask: an FSMask, or None to keep every output state";
constexpr const char* layered_set_mask_doc =
    "Sets a mask that discards part of the Fock space, to save time and memory: only the output states it "
    "accepts,\nand the intermediate states that can still lead to one, are computed. The mask and the "
    "post-selection share\none place: each replaces the other. The results computed so far are dropped.\n\n"
    ":param mask: an FSMask, or None to keep every output state";
constexpr const char* set_post_select_doc =
    "Keeps only the output states that a post-selection accepts, to save time and memory: the intermediate "
    "states\nthat cannot lead to one are not computed either. The post-selection and the mask share one "
    "place: each\nreplaces the other. The back-end keeps its own copy. The results computed so far are "
    "dropped.\n\n"
    ":param mask: a PostSelect, or None to keep every output state";
constexpr const char* v2_set_backward_doc =
    "Chooses the direction of the layer walk of the next computations: backward (each state gathers from the "
    "states\nwith one photon fewer) when True, forward (each state feeds the states with one photon more) "
    "when False,\nthe default. Both give the same results; the results computed so far are kept.\n\n"
    ":param bool: True for backward";
constexpr const char* v3_set_backward_doc =
    "Chooses the order of the transitions of the tables compiled from now on: grouped by target state when "
    "True,\nby source state when False, the default. Both give the same results; the tables and results "
    "computed so far\nare kept.\n\n"
    ":param bool: True to group by target state";
constexpr const char* v2_get_index_doc =
    "Gets the index of a state among the output states of the latest computation.\n\n"
    ":param arg0: the FockState to look for\n"
    ":return: its index in `all_amplitudes` and `get_states`, or None when it is no output state (another mode "
    "or\n    photon count, rejected, or nothing computed yet); nothing is computed";
constexpr const char* v3_get_index_doc =
    "Gets the index of a state among the output states of the current tables.\n\n"
    ":param arg0: the FockState to look for\n"
    ":return: its index in `all_amplitudes` and `get_states`, or None when it is no output state (another mode "
    "or\n    photon count, or rejected); nothing is computed";
constexpr const char* v2_get_states_doc =
    "Lists the output states of the latest computation, in the order of `all_amplitudes`: call it after\n"
    "`all_amplitudes`, `all_probabilities` or `distribution`.\n\n"
    ":return: the output states, a BSSamples";
constexpr const char* v3_get_states_doc =
    "Lists the output states for the current matrix and input state, in the order of `all_amplitudes`; the "
    "tables\nare compiled first when needed.\n\n"
    ":return: the output states, a BSSamples";

// As doubles, these sizes keep the sums with `sizeof` below in floating point.
constexpr double python_float_bytes = Python::kFloatBytes;
constexpr double python_complex_bytes = Python::kComplexBytes;

/// Refuses, before the list is built, a Python list of `count` numbers of `number_bytes` each (and a slot each)
/// that memory cannot hold: Memory::TooLarge, MemoryError "The list of {count} {what} takes about {B} bytes,
/// more than the {R} bytes of memory can hold".
void require_list_fits(std::size_t count, double number_bytes, const char* what) {
    // An entry costs its number object plus the pointer to it in the list: on a 64-bit platform,
    // 1000 numbers of b bytes take 1000 x (b + 8). The message callback receives the sizes as
    // arguments and captures `count` and `what` by reference, which holds until this function
    // returns.
    Memory::require_list(count, number_bytes + sizeof(PyObject*), 0, [&](double bytes, double room) {
        return fmt::format("The list of {} {} takes {}", count, what, Memory::beyond_room(bytes, room));
    });
}

/// The docstrings that differ between the three classes.
struct BackendDocs {
    // The defaults are the texts of `SLOS_V2` and `SLOS_V3`, which therefore name only the fields
    // that have no default. `SLOS` replaces these first four.
    const char* set_unitary = set_unitary_doc;
    const char* set_input_state = set_input_state_doc;
    const char* all_amplitudes = all_amplitudes_doc;
    // This default says that the mask and the post-selection replace each other. `SLOS` has no
    // `set_post_select` in Python, so it has to give another text.
    const char* set_mask = layered_set_mask_doc;
    // Null stands for a text not given. `bind_layered_backend` is the one reader of this field and
    // the next two, so `SLOS` can leave them null; a class bound through that template should fill
    // all three, or its methods show no description.
    const char* set_backward = nullptr;
    const char* get_index = nullptr;
    const char* get_states = nullptr;
};

/// The members that the three classes share, in their registration order up to `distribution`; `set_unitary`
/// is the one of every back-end class, the other calls go through the back-end interface.
template <typename BackendType>
void bind_backend_front(py::classh<BackendType>& cls, const BackendDocs& docs) {
    // A member added to this chain appears on all three classes, so it has to be valid for each
    // `BackendType`.
    cls.def(py::init<>())
        .def("set_unitary", &Python::set_unitary<BackendType>, py::arg("u"), docs.set_unitary)
        .def(
            "set_input_state",
            [](BackendType& self, const FockState& fockstate) {
                // The cast makes the name lookup start in the interface, so a member of the
                // concrete class with the same name is not chosen in its place.
                static_cast<Interface&>(self).setInputState(fockstate);
            },
            py::arg("fockstate"), docs.set_input_state)
        .def(
            "all_amplitudes",
            // Converted from the back-end's own vector, not from a copy of it.
            [](BackendType& self) -> const std::vector<std::complex<double>>& {
                Interface& backend = self;
                // First check, ahead of the computation: the back-end is given the bytes that one
                // result takes in Python, number and pointer, so that a result too large for a
                // list can be refused before time is spent on it.
                backend.requireFits(Interface::Result::Amplitudes, python_complex_bytes + sizeof(PyObject*));
                // The `&` is essential: without it this would be a local copy, and the lambda
                // would return a reference to a vector that is destroyed on return.
                const auto& amplitudes = backend.getAmplitudes();
                // Second check, now with the exact number of entries and with the amplitudes
                // already in memory. It has to come before the return, because pybind11 builds the
                // list right after it.
                require_list_fits(amplitudes.size(), python_complex_bytes, "amplitudes");
                return amplitudes;
            },
            docs.all_amplitudes)
        .def(
            "all_probabilities",
            [](BackendType& self) {
                Interface& backend = self;
                backend.requireFits(Interface::Result::Probabilities, python_float_bytes + sizeof(PyObject*));
                // The probabilities are held by value, unlike the amplitudes: the vector belongs
                // to this call and is released once the list is built.
                std::vector<double> probabilities = backend.computeProbabilities();
                // The vector and the list exist together during the conversion, so the list is
                // checked while the vector is already allocated.
                require_list_fits(probabilities.size(), python_float_bytes, "probabilities");
                return probabilities;
            },
            all_probabilities_doc)
        .def(
            "distribution",
            [](BackendType& self) { return static_cast<Interface&>(self).computeProbabilityDistribution(); },
            distribution_doc);
}

// Kept apart from the front because of the registration order: the layered classes put
// `set_post_select` between the two, while `SLOS` puts nothing there.
template <typename BackendType>
void bind_set_mask(py::classh<BackendType>& cls, const BackendDocs& docs) {
    cls.def(
        "set_mask",
        [](BackendType& self, std::optional<FsMask> mask) { static_cast<Interface&>(self).setMask(std::move(mask)); },
        py::arg("mask"), docs.set_mask);
}

/// `SLOS_V2` and `SLOS_V3`: the shared members with the post-selection before the mask (the two fill one
/// output-filter slot), then the backward flag, the index of a state and the list of output states.
template <typename BackendType>
void bind_layered_backend(py::module_& m, const char* class_docstring, const BackendDocs& docs) {
    auto cls = class_at_step<BackendType>(m);
    bind_backend_front(cls, docs);
    // None gives a default-built predicate, which means no filter; otherwise the post-selection is
    // moved out of the optional into the predicate. Both branches name `OutputPredicate` so that
    // the conditional has a single type. The keyword is `mask` here as well:
    // `set_post_select(mask=ps)`.
    cls.def(
        "set_post_select",
        [](BackendType& self, std::optional<PostSelect> mask) {
            // The predicate owns its copy: later changes to the Python object do not reach the back-end.
            self.set_predicate(mask ? Backend::OutputPredicate(std::move(*mask)) : Backend::OutputPredicate());
        },
        py::arg("mask"), set_post_select_doc);
    bind_set_mask(cls, docs);
    // `set_backward` writes a field and calls nothing, so it drops no results; the flag matters at
    // the next layer walk of `SLOS_V2` or the next table compilation of `SLOS_V3`. `get_index` has
    // no `py::arg`, hence the name arg0 in its text and no keyword form. It takes a const back-end
    // and reads what is there, whereas `get_states` takes a mutable one, since `SLOS_V3` may have
    // to compile its tables first.
    cls.def(
           "set_backward", [](BackendType& self, bool value) { self.backward = value; }, py::arg("bool"),
           docs.set_backward)
        .def(
            "get_index", [](const BackendType& self, const FockState& state) { return self.get_index(state); },
            docs.get_index)
        .def(
            "get_states", [](BackendType& self) -> BSSamples { return static_cast<Interface&>(self).getFockSpace(); },
            docs.get_states);
    cls.doc() = class_docstring;
}

}  // namespace

// Converting the arguments of a call requires the classes used in the signatures, such as
// `FsArray`, `FsMask` and `PostSelect`, to be registered with pybind11 by the time of that call.
void bind_SLOS(py::module_& m) {
    // A non-const `Eigen::Ref` works on the numpy buffer itself, which is how the caller sees the
    // change. `noconvert` rules out a converted copy, on which the result would be lost: a list or
    // a float32 array raises TypeError. For |2,1>, the entry is multiplied by 2! x 1! = 2.
    m.def(
        "all_prob_normalize_output",
        [](Eigen::Ref<Eigen::VectorXd> c, const FsArray& fsa) { Backend::allProbabilitiesNormalizeOutput(c, fsa); },
        py::arg("c").noconvert(), py::arg("fsa"), normalize_output_docstring);

    // Fields not named keep their defaults, so the texts of the matrix, input, amplitudes and mask
    // stay those of the layered classes. The named ones have to follow the declaration order of
    // `BackendDocs`, as C++ requires of designated initializers.
    bind_layered_backend<Backend::SLOS_V2>(
        m, slos_v2_docstring,
        {.set_backward = v2_set_backward_doc, .get_index = v2_get_index_doc, .get_states = v2_get_states_doc});
    // These three texts differ from those of `SLOS_V2` because the flag acts when tables are
    // compiled, and because the lookups follow the current tables and not the latest computation.
    bind_layered_backend<Backend::SLOS_V3>(
        m, slos_v3_docstring,
        {.set_backward = v3_set_backward_doc, .get_index = v3_get_index_doc, .get_states = v3_get_states_doc});

    // Bound without `bind_layered_backend`, which uses `set_predicate`, `backward` and `get_index`
    // of its back-end; in Python this class offers none of the methods built on them.
    auto slos = class_at_step<Backend::SLOS>(m);
    // The texts depart from the defaults on four points: the matrix has to be square, setting an
    // input drops the results in every case, `all_amplitudes` gives path sums, and the mask shares
    // its place with nothing.
    const BackendDocs slos_docs{.set_unitary = slos_set_unitary_doc,
                                .set_input_state = slos_set_input_state_doc,
                                .all_amplitudes = slos_all_amplitudes_doc,
                                .set_mask = set_mask_doc};
    // The memory checks and the calls are the same as for the other two classes. Only the meaning
    // of `all_amplitudes` changes, so code that switches between back-ends has to rescale its
    // values, but not the probabilities.
    bind_backend_front(slos, slos_docs);
    bind_set_mask(slos, slos_docs);
    slos.doc() = slos_docstring;
}
