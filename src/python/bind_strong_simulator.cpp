// Python face of the exact simulator: the class `StrongSimulator`.

#include <pybind11/stl.h>

#include <memory>
#include <utility>

#include "backend/slap.hpp"
#include "backend/slos.hpp"
#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"
#include "python/bindings.hpp"
#include "python/interruptible_call.hpp"
#include "python/simulator_members.hpp"
#include "simulators/strong_simulator.hpp"

namespace py = pybind11;

namespace {

// In the example, the two-photon input alone passes the filter, which gives the physical 0.8. From
// |1,1,0> the Fourier matrix reaches |1,1,0> and |1,0,1> with probability 1/9 each, the two
// outputs with exactly one photon in mode 0, which gives 2/9. With differentiate_perf off, these
// figures cannot be assumed to hold.
constexpr const char* class_doc =
    R"doc(An exact simulation: computes the output probability distribution of an input distribution (SVDistribution)
or of a photon source (Source) plugged on an expected input state, through the unitary set on an exact
back-end, while taking noise and post-processing (heralds, post-selection, detector characteristics) into
account. Besides the distribution, each run computes a physical performance (the probability that enough
photons are detected, see ``min_photons_filter``) and a logical performance (the probability that such a
state also meets the heralds and the post-selection).

The back-end is a SLOS, SLOS_V2, SLOS_V3 or SLAP object, shared with the simulator.

Example:
    >>> import numpy as np
    >>> from lumenwarp import SLOS_V2, StrongSimulator, SVDistribution, FockState, PostSelect
    >>> backend = SLOS_V2()
    >>> backend.set_unitary(np.exp(2j * np.pi * np.outer(range(3), range(3)) / 3) / np.sqrt(3))
    >>> simulator = StrongSimulator(backend)
    >>> simulator.differentiate_perf = True  # each figure correct on its own
    >>> simulator.min_photons_filter = 2
    >>> simulator.postselect = PostSelect("[0] == 1")
    >>> inputs = SVDistribution({FockState([1, 1, 0]): 0.8, FockState([1, 0, 0]): 0.2})  # a photon lost 1 in 5
    >>> distribution = simulator.probs_svd(inputs)
    >>> round(simulator.get_physical_perf(), 9), round(simulator.get_logical_perf(), 9)  # 0.8 and 2/9
    (0.8, 0.222222222)

:param sampling_backend: the exact back-end, a SLOS, SLOS_V2, SLOS_V3 or SLAP object
)doc";

// Attached to the first constructor overload only: the binding library joins the overloads'
// docstrings into one, so this text serves the four back-ends without being repeated.
constexpr const char* init_doc =
    "Creates an exact simulator on a shared back-end: the unitary set on the back-end is the one simulated,\n"
    "and the back-end keeps the mask and input state of the last computation.\n\n"
    ":param sampling_backend: the exact back-end, a SLOS, SLOS_V2, SLOS_V3 or SLAP object";

// The floor scales with the input: at 1e-6, when the likeliest input with enough photons has
// probability 0.8, inputs at or below 8e-7 are left out.
constexpr const char* rel_precision_doc = "Precision relative to the highest probability of interest in probs_svd\n";

constexpr const char* use_vector_cache_doc =
    "Whether or not to use vector cache. Speed and memory may depend on this value and whether the results are "
    "sparse or not\n";

// Worked case of the accuracy recipe: for e = 1e-3, start at rel_precision = 1e-6. If 1 -
// get_logical_perf() then reads 4e-3, its ratio to e is 4, so divide by 40 and run again at
// 2.5e-8. This text also covers the source overload, so a change to either signature belongs here.
constexpr const char* probs_svd_doc =
    R"doc(Computes the exact output probability distribution of an input, with performance scores.

Two signatures exist:
    - probs_svd(svd): the input is an SVDistribution, a mixture of basic states and superpositions;
    - probs_svd(source, perfect_input): the input is what a Source delivers when plugged on the modes of the
      FockState perfect_input (positional arguments only).

The output states are over the back-end's output modes: the rows of the matrix, which for a rectangular one
(SLOS_V2, SLOS_V3) differ from the input's modes; detectors (one per output mode), heralds and post-selection
count those modes. The output states go through the detectors, then the heralds and the post-selection. The
physical performance is the probability that the detectors see at least `min_photons_filter` photons (plus the
heralded ones); the logical performance is the probability that such a state also passes the heralds and the
post-selection. Read them afterwards with `get_physical_perf` and `get_logical_perf`.

Inputs at or below a floor are left out, and the result is renormalised. The floor is `rel_precision` times
the largest probability of one input of the distribution: of the SVDistribution given, or for a source of its
generated distribution (Source.generate_distribution), where a distinguishable photon's noise tag names the
emitter it came from; in both, among the inputs with enough photons for the filter. The source's road compares
with that floor what the simulation tells apart, the emitter outcomes that make the same input counted
together, so it keeps every input that the road through the distribution keeps. The mass left out counts as
lost in the logical performance: with a unitary (or isometric) matrix and without heralds, post-selection or
detectors, 1 - get_logical_perf() is that mass and bounds the result's error in total variation; a lossy
matrix, or one with gain, puts its own loss or gain there too. The mass left out grows with the number of
inputs, to thousands of times `rel_precision` at 8 photons with a multi-photon component and over ten
thousand times at 10: for an accuracy e, start from `rel_precision` = e / 1000, read 1 - get_logical_perf()
once and, while it is above e, divide `rel_precision` by ten times its ratio to e and run again. A NaN or
infinite precision is refused with ValueError; one of 1 or more leaves out every input, and the call fails
with RuntimeError "Unable to normalize an empty distribution", whose note says so; the same message comes with
a note that names the cause when the input is empty or when the photon filter, the heralds or the
post-selection keep nothing. With detectors set, an empty input fails first with ValueError "State length (-1)
and detector count (N) do not match" (N the number of detectors), with the note that the input is empty. A
probability of the input that SVDistribution.sample refuses (negative, NaN, infinite) is refused before any work,
with the same ValueError ("Probability of |1,0> is negative").

Ctrl-C stops it with KeyboardInterrupt, within a second wherever it is ("Process interrupted by user."); a
progress callback that returns True stops it at that report with KeyboardInterrupt "Cancel requested.".

The back-end is shared: a progress callback may set another matrix, input state or mask on it, or compute on
it, while the call goes on. The call still computes with the back-end's settings it started with; the
callback finds the back-end as it left it at its next call, and the back-end keeps what the callback set once
the call has returned (or stopped, or failed).

:param svd: the input SVDistribution
:return: the post-selected output distribution, an FSDistribution
)doc";

// Adds one constructor overload for a back-end type; a call picks the overload whose type matches
// the Python object. Inside this template `Backend` is the type parameter and hides the namespace
// of the same name. A null `doc` adds no text, while the overload's signature is still listed.
template <typename Backend>
void def_constructor(py::classh<StrongSimulator>& cls, const char* doc) {
    // The simulator receives a shared_ptr, so it co-owns the back-end with the Python object and
    // keeps it alive after the script drops its own name for it. The binding library would
    // otherwise turn None into a null pointer; `none(false)` makes the overload reject it, and the
    // call ends in TypeError before a simulator is built.
    cls.def(py::init(
                [](std::shared_ptr<Backend> backend) { return std::make_shared<StrongSimulator>(std::move(backend)); }),
            py::arg("sampling_backend").none(false), doc);
}

}  // namespace

// Fills in the class object that must already be declared for StrongSimulator, as class_at_step
// looks it up by C++ type and fails when none is registered. The computations bound here all go
// through the interruptible call, while settings are plain member accesses.
void bind_StrongSimulator(py::module_& m) {
    auto cls = class_at_step<StrongSimulator>(m);
    def_constructor<Backend::SLOS>(cls, init_doc);
    def_constructor<Backend::SLOS_V2>(cls, nullptr);
    def_constructor<Backend::SLOS_V3>(cls, nullptr);
    def_constructor<Backend::SLAP>(cls, nullptr);

    // The explicit reference return type matters: a lambda without it would return by value and
    // copy the heralds at each read. Writes go through set_heralds rather than to a field.
    simulator_members::def_selection_members(
        cls, [](const StrongSimulator& self) -> const simulator_members::Heralds& { return self.get_heralds(); },
        [](StrongSimulator& self, const simulator_members::Heralds& heralds) { self.set_heralds(heralds); });
    // Assignment stores the value without any check, so a NaN or infinite precision is refused by
    // the next computation, not by the line of Python that set it.
    cls.def_readwrite("rel_precision", &StrongSimulator::rel_precision, rel_precision_doc)
        .def_readwrite("use_vector_cache", &StrongSimulator::use_vector_cache, use_vector_cache_doc);
    // Both accessors return the simulator's own field by non-const reference, so one accessor
    // serves reading and writing. Without the `&` a write would land in a temporary copy and never
    // reach the simulator.
    simulator_members::def_progress_members(
        cls, [](StrongSimulator& self) -> simulator_members::ProgressFunction& { return self.progress.callback; },
        [](StrongSimulator& self) -> std::int64_t& { return self.progress.interval_ms; },
        simulator_members::strong_callback_interval_doc);
    simulator_members::def_detector_and_performance_members(cls, simulator_members::strong_performance_docs);

    // The two overloads differ in their number of arguments, one against two, so their order does
    // not affect which one runs. Only this one names its argument and can be called with `svd=`.
    cls.def(
           "probs_svd",
           [](StrongSimulator& self, const StateVectorDistribution& svd) {
               // The inner lambda captures self and svd by reference, which is enough because both
               // outlive this call; it must not be kept or run after the call returns.
               return Python::call_interruptible([&] { return self.compute(svd); });
           },
           py::arg("svd"), probs_svd_doc)
        .def("probs_svd", [](StrongSimulator& self, const Source& source, const FockState& perfect_input) {
            // No py::arg is given, so the generated signature shows arg0 and arg1, and the real
            // names cannot be used as keywords.
            return Python::call_interruptible([&] { return self.compute(source, perfect_input); });
        });
    // Set on the finished class because declare_class created it earlier without a docstring.
    cls.doc() = class_doc;
}
