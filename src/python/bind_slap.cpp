// Python face of the SLAP family: the classes `ConfiguratorMap`, `SLAP` and `SLAPSampler`.

#include <pybind11/complex.h>
#include <pybind11/eigen.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "backend/configurator_map.hpp"
#include "backend/slap.hpp"
#include "backend/slap_sampler.hpp"
#include "python/array_conversion.hpp"
#include "python/bindings.hpp"
#include "python/container_reading.hpp"
#include "python/opaque_types.hpp"
#include "python/result_objects.hpp"

namespace py = pybind11;
using Interface = Backend::IProbBackend;

namespace {

// Binds a configurator, the back-end that uses it, and a separate sampler. A `ConfiguratorMap` is
// built from Python arrays and handed to `SLAP`, which computes amplitudes or probabilities
// through the `IProbBackend` interface; `SLAPSampler` has its own unitary and returns counts. On
// `SLAP` the main unitary is set first, configurators are added after it in the order they apply,
// and results are asked for last. The methods that return long lists tell the C++ side how many
// bytes the Python objects take, because the list comes on top of the C++ vector it is converted
// from.
constexpr const char* configurator_map_docstring = R"doc(A feed-forward configurator.

It is defined by the modes whose photons are measured, the modes it configures, a default unitary and a
dict associating measurements (tuples of ints, one photon count per measured mode) with the unitary to
configure on the configured modes when that measurement is found.

:param first_measured_mode: the first measured mode
:param last_measured_mode: the last measured mode (equal to the first one for a configurator measuring
    one mode)
:param first_configured_mode: the first mode of the circuit that the configurator configures; it must come after
    last_measured_mode (SLAP.add_feed_forward_config refuses the configurator otherwise)
:param map: a dict from each measurement to the unitary configured for it; each key must have
    last_measured_mode - first_measured_mode + 1 entries
:param default_unitary: the unitary configured when the measurement is not in the dict
)doc";

constexpr const char* slap_docstring =
    R"doc(Strong simulation back-end able to compute all the probability amplitudes at once efficiently.

Example:
    >>> from lumenwarp import SLAP, FockState
    >>> slap = SLAP()
    >>> slap.set_unitary(unitary)
    >>> slap.set_input_state(FockState([1, 1, 0]))
    >>> probabilities = slap.all_probabilities()
)doc";

constexpr const char* slap_sampler_docstring =
    R"doc(Sampler drawing many output samples of a unitary acting on a Fock state at once, as a histogram.

All the samples start together and travel down the tree of partial outputs as counts, splitting at each
node in proportion to squared partial permanents, so the work grows with the branches the samples take,
not with their number.

The unitary is indexed [output mode, input mode]: entry [k, i] is the amplitude from input mode i to output
mode k.

Example:
    >>> from lumenwarp import SLAPSampler, FockState
    >>> sampler = SLAPSampler()
    >>> sampler.set_unitary(unitary)
    >>> counts = sampler.sampling(FockState([1, 1, 0]), 10000)  # one count per state of FSArray(3, 2)
)doc";

// A count is tied to its state by position alone, so a reader pairs the list with FSArray(m, n).
// For |1,1,0> there are 3 modes and 2 photons, hence C(4,2) = 6 counts, states that were not hit
// included as zeros.
constexpr const char* sampling_doc =
    "Draws output samples of the unitary acting on an input state.\n\n"
    ":param input_state: the input Fock state, with as many modes as the unitary\n"
    ":param n_samples: the number of samples to draw, from 0 to 2**31 - 1\n"
    ":return: the number of samples that fell on each output state, in the natural order of FSArray(m, n) (n the "
    "input's\n    photon count); the counts add up to n_samples";

/// The unitaries of a configurator as its argument reads them, each one for the photon counts measured.
using MeasureArgument = std::map<std::vector<int>, Python::MatrixArgument>;

/// The unitaries of `measures`, in the map that a configurator keeps.
std::map<std::vector<int>, Matrix> unitaries_of(MeasureArgument&& measures) {
    // The matrices are moved out of `measures`, which is why it is an rvalue reference: afterwards
    // the caller's map still has its keys, but its matrices must not be used.
    std::map<std::vector<int>, Matrix> unitaries;
    // Both maps sort their keys in the same way, so each key visited is greater than those already
    // stored and the end is the exact hint: an insertion needs no search. Measurements (0,), (1,),
    // (2,) each go straight after the previous one. The key is copied, because the keys of a map
    // are const; the matrix is moved.
    for (auto& [detection, unitary] : measures)
        unitaries.emplace_hint(unitaries.end(), detection, std::move(unitary.value));
    return unitaries;
}

}  // namespace

// `ConfiguratorMap` is registered before `SLAP` so that the signature of
// `add_feed_forward_config`, written when that method is defined, can show the Python class name
// instead of the C++ one.
void bind_SLAP(py::module_& m) {
    auto configurator = class_at_step<ConfiguratorMap>(m);
    // The measured modes are inclusive bounds: measuring modes 1 to 2 makes each key 2 - 1 + 1 = 2
    // counts long, and the configured modes can then start at 3 at the earliest.
    configurator
        .def(py::init([](int first_measured_mode, int last_measured_mode, int first_configured_mode,
                         Python::MapArgument<MeasureArgument> map, Python::MatrixArgument default_unitary) {
                 // The wrappers arrive by value, so the lambda owns them and may empty them: the
                 // matrices pass on to the configurator without being copied in this step.
                 return ConfiguratorMap(first_measured_mode, last_measured_mode, first_configured_mode,
                                        unitaries_of(std::move(map.value)), std::move(default_unitary.value));
             }),
             py::arg("first_measured_mode"), py::arg("last_measured_mode"), py::arg("first_configured_mode"),
             py::arg("map"), py::arg("default_unitary"))
        .def_readonly("first_measured_mode", &ConfiguratorMap::first_measured_mode,
                      ":return: The first mode whose photons are measured")
        .def_readonly("last_measured_mode", &ConfiguratorMap::last_measured_mode,
                      ":return: The last mode whose photons are measured")
        .def_readonly("first_configured_mode", &ConfiguratorMap::first_configured_mode,
                      ":return: The first mode of the circuit that the configurator configures")
        // A read-only view of the stored matrix that keeps the configurator alive.
        .def_readonly("default_unitary", &ConfiguratorMap::default_unitary,
                      ":return: The unitary configured for every measurement without one of its own (read-only)")
        .def(
            "is_default",
            [](const ConfiguratorMap& self, const std::vector<int>& detection) { return self.is_default(detection); },
            py::arg("detection"),
            "Tells whether a measurement falls back on the default unitary.\n\n"
            ":param detection: the photon counts measured, one per measured mode\n"
            ":return: True when no unitary of its own is configured for that measurement")
        .def(
            "__getitem__",
            [](const ConfiguratorMap& self, const std::vector<int>& detection) -> Matrix { return self[detection]; },
            py::arg("detection"),
            "The unitary configured for a measurement, as a new array: its own, or the default unitary.");
    configurator.attr("__doc__") = configurator_map_docstring;

    auto slap = class_at_step<Backend::SLAP>(m);
    slap.def(py::init<>())
        .def(
            "all_amplitudes",
            // Converted from the back-end's own vector, not from a copy of it.
            [](Backend::SLAP& self) -> const std::vector<std::complex<double>>& {
                // Through this reference, names are looked up in the interface, whatever `SLAP`
                // itself declares under the same names. Virtual calls still reach the
                // implementation in `SLAP`.
                Interface& backend = self;
                // An entry of the Python list costs a complex object plus the list's pointer to
                // it, so both are counted. The check has to precede `getAmplitudes`: after it, the
                // time and the memory would already be spent.
                backend.requireFits(Interface::Result::Amplitudes, Python::kComplexBytes + sizeof(PyObject*));
                // The written return type keeps this a reference; a deduced one would copy the
                // vector. pybind11 builds the list before the call ends, so the list is
                // independent of what the back-end computes later.
                return backend.getAmplitudes();
            },
            "Computes the amplitudes of all possible output states.\n\n"
            ":return: the amplitudes, in the natural order of the output states")
        .def(
            "all_probabilities",
            [](Backend::SLAP& self) {
                Interface& backend = self;
                // The size follows the element type of the result: a float object here, where the
                // amplitudes need a complex one.
                backend.requireFits(Interface::Result::Probabilities, Python::kFloatBytes + sizeof(PyObject*));
                // The return type is deduced, so the vector is returned by value and released once
                // the list is built.
                return backend.computeProbabilities();
            },
            "Computes the probabilities of all possible output states.\n\n"
            ":return: the probabilities, in the natural order of the output states")
        .def(
            "distribution",
            [](Backend::SLAP& self) { return static_cast<Interface&>(self).computeProbabilityDistribution(); },
            "Computes the probability distribution of the output states from the unitary and the input state.\n\n"
            ":return: an FSFunction mapping each output state to its probability")
        .def("set_unitary", &Python::set_unitary<Backend::SLAP>, py::arg("u"),
             "Sets the unitary matrix of a linear optics circuit.\n\n"
             ":param u: the unitary matrix of the circuit, entry [k, i] the amplitude from input mode i to output mode "
             "k")
        .def(
            "set_input_state",
            [](Backend::SLAP& self, const FockState& input_state) {
                static_cast<Interface&>(self).setInputState(input_state);
            },
            py::arg("input_state"),
            "Sets the input state.\n\n:param input_state: a perfect Fock state whose size matches the unitary's")
        .def(
            "set_mask",
            [](Backend::SLAP& self, std::optional<FsMask> mask) {
                // None arrives as an empty optional, which stands for no mask. The optional
                // belongs to this call, hence the move.
                static_cast<Interface&>(self).setMask(std::move(mask));
            },
            py::arg("mask"),
            "Sets a mask that discards part of the Fock space, to save time and memory.\n\n"
            ":param mask: an FSMask, or None to keep every output state")
        .def(
            "add_feed_forward_config",
            [](Backend::SLAP& self, const ConfiguratorMap& cfg_map) { self.addFfMap(cfg_map); }, py::arg("cfg_map"),
            "Adds a feed-forward configurator; configurators apply in the order they are given.\n\n"
            "Also accepts a tuple (matrix, int): the unitary of a fixed component and the first mode it acts on.\n"
            "The main unitary must be set first. A configurator's configured modes must all come after its measured\n"
            "modes: one whose first configured mode is not after its last measured mode raises RuntimeError.\n\n"
            ":param cfg_map: a ConfiguratorMap, or a tuple (unitary, first mode)")
        .def(
            "add_feed_forward_config",
            [](Backend::SLAP& self, std::pair<Python::MatrixArgument, int> cfg_map) {
                // Reached when the overload above does not take the argument. For the tuple
                // `(matrix, 2)`, the braces build the argument of `addFfUnitary` from the matrix
                // and the first mode 2. This overload has no text of its own; the docstring of the
                // first one covers the tuple form.
                self.addFfUnitary({std::move(cfg_map.first.value), cfg_map.second});
            },
            py::arg("cfg_map"))
        .def(
            "reset_feed_forward", [](Backend::SLAP& self) { self.resetFfMap(); },
            "Clears any pre-existing feed-forward information.");
    slap.attr("__doc__") = slap_docstring;

    // The sampler is a separate object with its own matrix: setting the unitary of a `SLAP` does
    // not set it here.
    auto sampler = class_at_step<Backend::SLAPSampler>(m);
    sampler.def(py::init<>())
        .def("set_unitary", &Python::set_unitary<Backend::SLAPSampler>, py::arg("u"),
             "Sets the unitary matrix to sample with.\n\n"
             ":param u: a square unitary matrix, entry [k, i] the amplitude from input mode i to output mode k")
        .def(
            "sampling",
            // Converted from the sampler's own counts, not from a copy of them: a slot per output, and an int
            // object per count beyond the interpreter's shared ones (at most one per that many samples).
            [](Backend::SLAPSampler& self, const FockState& input_state,
               int n_samples) -> const std::vector<int>& {
                // Bounds how many counts can need an int object of their own. Such a count is at
                // least the largest shared int plus 1, and the counts add up to `n_samples`, so
                // there are at most `n_samples` divided by that number. If the largest shared int
                // were 256, 10000 samples would give 10000 / 257 = 38.9, hence 38. Adding 1.0 and
                // not 1 makes this a floating-point division.
                const double large_counts = std::floor(n_samples / (Python::kLargestSharedInt + 1.0));
                // The callback turns a number of outputs into the bytes of the Python list. The
                // large counts cannot outnumber the outputs, hence the `min`: with a bound of 38,
                // 6 outputs cost 6 pointers and at most 6 int objects, while a million outputs
                // cost a million pointers and at most 38 int objects. Output numbers are doubles,
                // so a huge space does not overflow an integer here. The bound is captured by
                // value, so the callback does not depend on this scope.
                return self.generateSamples(input_state, n_samples, [large_counts](double outputs) {
                    return outputs * sizeof(PyObject*) + std::min(outputs, large_counts) * Python::kIntBytes;
                });
            },
            py::arg("input_state"), py::arg("n_samples"), sampling_doc);
    sampler.doc() = slap_sampler_docstring;
}
