// Python face of the sampling simulator: the class `SamplingSimulator`.

#include <pybind11/stl.h>

#include <memory>
#include <optional>

#include "python/bindings.hpp"
#include "python/interruptible_call.hpp"
#include "python/opaque_types.hpp"
#include "python/simulator_members.hpp"
#include "simulators/sampling_simulator.hpp"
#include "source/source.hpp"

namespace py = pybind11;

namespace {

using simulators::SamplingSimulator;

// Exposes the sampling simulator to Python as a thin layer: a call to `samples` is matched by
// argument types to one of two overloads, converted by pybind11, and run by the C++ object inside
// `call_interruptible`. The other members come from shared helpers, some of which reach the
// simulator's fields through small accessor lambdas. Heralds, progress callback and callback
// interval are thus state of the simulator object: they are set before `samples` is called, and
// the performances are read from the same object after it. The docstring here describes both
// overloads, since the second one is registered without a text.
constexpr const char* samples_docstring =
    R"doc(Runs a noisy sampling simulation and returns its results.

Two signatures exist:

- ``samples(svd: SVDistribution, max_samples: int, max_shots: int | None)``
- ``samples(source: Source, perfect_input: FockState, max_samples: int, max_shots: int | None)``
  (positional arguments only): the input states are drawn from the photon source plugged on
  ``perfect_input``.

``max_samples`` and ``max_shots`` act as a dual threshold: the acquisition stops as soon as one of them
is reached. A sample is any sampled state that passes all selections (minimum photon filter, heralds,
post-selection, detectors); a shot is one input drawn and sent through the circuit, whether its result is
kept or not. None for ``max_shots`` means no limit. A state without photons (the vacuum: the source delivered
none, or the detectors detected none) passes the default ``min_photons_filter`` of 0, so the samples include
it; a filter of 1 or more leaves it out. The physical and logical performances of the run are read afterwards
with ``get_physical_perf`` and ``get_logical_perf``.

Only inputs with at least ``min_photons_filter`` photons plus those the heralds expect are drawn. With a filter
of 0 and no heralds, the vacuum inputs are drawn too and count as shots: ``Source(0.5, losses=0.3)`` on
``|1,1,0,0>`` with ``max_shots`` 10000 gives 10,000 samples, about 4,200 of them the vacuum. When the filter
plus the heralds ask for 2 photons or more (from a Source: when ``min_photons_filter`` alone is 2 or more, the
heralds not counted), ``max_shots`` is read as a budget over the inputs that hold photons and converted, before
anything is drawn, to one over the inputs drawn: ``max_shots`` times the probability of an input with enough
photons, divided by that of an input other than the vacuum, rounded down (2,121 shots in the example above with
a filter of 2: 10000 x 0.1225 / 0.5775).

With detectors set, the input must have one mode per detector: otherwise the call fails before anything is
drawn with ValueError "State length (M) and detector count (N) do not match" (M the input's modes, N the number
of detectors); an empty input distribution fails the same way, with M = -1 and the note that the input is
empty.
Without detectors, an empty input fails when the first input is drawn, with RuntimeError "Unable to sample from
empty distribution", and so does an input whose probabilities are all 0 (unless it is one plain state that nothing
noisy, heralded or post-selected asks to draw). A probability that ``SVDistribution.sample`` refuses (negative, NaN,
infinite) is refused before anything is drawn, with the same ValueError ("Probability of |1,0> is negative").

Ctrl-C stops it with KeyboardInterrupt. A run stopped between two samples returns those drawn so far
instead when the stop came from a SIGINT handler that does not raise, or from the progress callback.

Without a progress callback, every sample that the smaller of ``max_samples`` and ``max_shots`` allows must
fit in memory: a run whose samples cannot be held raises MemoryError, saying how much they take, before any
is drawn. With a progress callback, the callback bounds the run by asking for a stop (a large
``max_samples``, up to 2**31 - 1, then only means "until stopped"), and the samples are gathered as they come:
once memory cannot hold more of them, the run ends with MemoryError, saying how many were drawn.

:param svd: the input distribution of plain or noisy Fock states (no superposition)
:param max_samples: the number of samples wanted, from 0 to 2**31 - 1
:param max_shots: the number of shots allowed, from 0 to 2**31 - 1, or None for no limit
:return: the sampled states, a BSSamples
)doc";

}  // namespace

// pybind11 writes the signature text of a method when `def` runs, so the bound classes that the
// signatures mention, such as the back-end or `Source`, have to be registered earlier for the text
// to show their Python names.
void bind_SamplingSimulator(py::module_& m) {
    auto cls = class_at_step<SamplingSimulator>(m);
    // `none(false)` makes pybind11 refuse None with TypeError. Without it None would arrive as a
    // null pointer and go on to the constructor.
    cls.def(py::init([](std::shared_ptr<Backend::Clifford2017> sampling_backend) {
                return std::make_shared<SamplingSimulator>(std::move(sampling_backend));
            }),
            py::arg("sampling_backend").none(false));

    // The getter returns a reference, so reading makes no copy at this point. The setter assigns
    // the whole set of heralds: the previous ones are replaced, not merged.
    simulator_members::def_selection_members(
        cls, [](const SamplingSimulator& self) -> const auto& { return self.heralds; },
        [](SamplingSimulator& self, const simulator_members::Heralds& heralds) { self.heralds = heralds; });
    // Both accessors return mutable references, so one lambda can serve for reading and for
    // assigning. With a plain `auto` as return type they would give copies, and a value written to
    // one would be lost.
    simulator_members::def_progress_members(
        cls, [](SamplingSimulator& self) -> auto& { return self.progress_callback; },
        [](SamplingSimulator& self) -> auto& { return self.callback_interval; },
        simulator_members::sampling_callback_interval_doc);
    simulator_members::def_detector_and_performance_members(cls, simulator_members::sampling_performance_docs);

    // Overloads are tried in registration order, the distribution first. A Python int of 2**31
    // does not fit `int`, so it matches no overload and ends in TypeError before the simulator is
    // called. Of the two limits only `max_shots` accepts None, which arrives as an empty optional.
    cls.def(
           "samples",
           [](SamplingSimulator& self, const StateVectorDistribution& svd, int max_samples,
              std::optional<int> max_shots) -> BSSamples {
               // Capturing by reference is valid because the converted arguments live until this
               // call returns.
               return Python::call_interruptible([&] { return self.samples(svd, max_samples, max_shots); });
           },
           py::arg("svd"), py::arg("max_samples"), py::arg("max_shots"), samples_docstring)
        .def("samples", [](SamplingSimulator& self, const Source& source, const FockState& perfect_input,
                           int max_samples, std::optional<int> max_shots) -> BSSamples {
            // Without `py::arg`, pybind11 has no names to match here, so a call that writes
            // `max_samples=` can only fit the first overload.
            return Python::call_interruptible(
                [&] { return self.samples(source, perfect_input, max_samples, max_shots); });
        });
    cls.doc() = simulator_members::sampling_class_doc;
}
