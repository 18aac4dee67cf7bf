// Python face of the photon-source model: `SourceSampler`, `SimpleSourceIterator` and `Source`.

#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "python/bindings.hpp"
#include "python/collectable.hpp"
#include "python/iteration.hpp"
#include "python/opaque_types.hpp"
#include "source/source.hpp"

namespace py = pybind11;

namespace {

// Exposes the photon-source model to Python through three binding functions, each of which fetches
// its class object for the module, attaches methods and properties, and sets the class docstring
// last. Control starts at `Source`, the one class given a constructor here; its `create_sampler`
// and `create_simple_iterator` hand out the other two kinds of object for a given expected input.
// The sampler draws random states, behind a memory check made before any drawing, while the
// iterator walks inputs with their probabilities. The docstrings are kept apart as constants so
// that the chains of definitions stay readable.
constexpr const char* sampler_docstring =
    R"doc(Sampler of the input states that a source delivers for an expected input.

It uses the simplified, source-specific structure of the source's distribution (how many emitters
delivered a single photon, only the additional photon, or a pair) instead of generating the whole
distribution, which makes it much lighter and faster. It must be created with `Source.create_sampler`.

Example:
    >>> from lumenwarp import Source, FockState
    >>> source = Source(emission_probability=0.9, multiphoton_component=0.02, indistinguishability=0.92)
    >>> sampler = source.create_sampler(FockState([1, 0, 1, 0]), min_photons_filter=1)
    >>> inputs = sampler.generate_samples(1000)
)doc";

// What one sample takes once it is a Python object in the result list, beside the C++ value: the object, its
// holder and its heap copy of the value, and the list's slot (about 300 bytes measured, for a NoisyFockState and
// for a BSSamples of a few groups).
constexpr double python_object_bytes = 320;

// The upper bound quoted here comes from the binding, not from the sampler: the lambda takes a C++
// `int`, so pybind11 rejects a larger Python integer with a TypeError before the body runs.
// Widening that parameter means changing this text too.
constexpr const char* generate_samples_docstring =
    R"doc(Generates noisy input states according to the source's distribution for the expected input.

:param n_samples: The number of states to generate, at most 2**31 - 1
:return: A list of `n_samples` NoisyFockState
)doc";

// The same `int` parameter sets the bound here. The text promises the same kind of result as
// separating noisy states one by one, so a change to how either sampling method treats noise tags
// has to keep the two in agreement.
constexpr const char* generate_separated_samples_docstring =
    R"doc(Generates input states already split into groups of mutually indistinguishable photons.

Each sample is what `NoisyFockState.separate_state` gives for one generated noisy state: one FockState per
group of photons sharing a noise tag. The procedure is simplified and faster than generating the noisy
states and separating them.

:param n_samples: The number of samples to generate, at most 2**31 - 1
:return: A list of `n_samples` BSSamples
)doc";

// The example sets `prob_threshold` after creation because `create_simple_iterator` takes no
// threshold argument. It is also the one writable property of the class; the expected input and
// the photon filter are fixed once the object exists.
constexpr const char* simple_iterator_docstring =
    R"doc(Walk over the likely inputs that a source delivers for an expected input, each with its probability,
without generating the whole distribution. It must be created with `Source.create_simple_iterator`.

Iterating yields (BSSamples, probability) tuples, one per input: the BSSamples holds one FockState per group
of mutually indistinguishable photons (a one-photon state per distinguishable photon, then the state of the
others). Inputs come event class by event class; classes whose probability is below `prob_threshold` are
skipped.

Example:
    >>> from lumenwarp import Source, FockState
    >>> walk = Source(emission_probability=0.9).create_simple_iterator(FockState([1, 0, 1]))
    >>> walk.prob_threshold = 1e-3
    >>> for groups, probability in walk:
    ...     print(groups, probability)
)doc";

// The filter's default of 0 is given where the method is bound, not in this text. A caller who
// wants to skip unlikely classes sets `prob_threshold` on the returned object before looping over
// it.
constexpr const char* create_simple_iterator_docstring =
    R"doc(Creates a SimpleSourceIterator, which walks the likely inputs of this source for the expected input
one by one, each with its probability, without generating the whole distribution.

:param expected_input: The expected input state: photons are generated where it has photons
:param min_photons_filter: The minimum number of photons of the inputs to walk
:return: The iterator
)doc";

// The parameters are listed in the order of the constructor's arguments, four doubles and then a
// bool, which is also the order for positional calls. Their defaults are set in `bind_Source`;
// changing one there also affects the statement in the distribution's docstring that `Source()` is
// perfect.
constexpr const char* source_docstring =
    R"doc(Definition of a source

The source follows a phenomenological model of an imperfect quantum-dot single-photon source: it delivers
a statistical mixture of Fock states, in which each emitter independently gives no photon, its signal
photon, or a two-photon emission whose photons may be lost. Photons that are not indistinguishable from the
others carry noise tags of their own.

See H. Ollivier et al., "Hong-Ou-Mandel interference with imperfect single photon sources", Phys. Rev. Lett.
126, 063602 (2021), and P. Senellart, G. Solomon and A. White, "High-performance semiconductor quantum-dot
single-photon sources", Nature Nanotechnology 12, 1026 (2017).

:param emission_probability: The probability that the source emits at least one photon
:param multiphoton_component: The second-order intensity autocorrelation at zero time delay, g2(0)
:param indistinguishability: The two-photon mean wavepacket overlap
:param losses: The optical losses
:param g2_distinguishable: True if the additional photons are distinguishable from all other photons
)doc";

// The first cut drops values equal to the threshold, while the two later cuts drop only values
// strictly below it. Take the example's source with two emitters on one mode: each outcome has
// probability 0.5 and each of the four combinations 0.25. A threshold of 0.25 keeps everything,
// since 0.5 is above it and 0.25 is not below it; 0.3 passes the first cut but loses every
// combination; 0.5 already empties the first cut. The doctest values depend on these comparisons,
// so changing one of them means recomputing the examples.
constexpr const char* generate_distribution_docstring =
    R"doc(Simulates plugging the source on the modes of the expected input and turning it on, and computes the
resulting input probability distribution.

A perfect source always delivers the expected state; imperfect ones may deliver other states. Their number
grows exponentially with the emitters on a mode when photons are distinguishable, and multiplies across
modes; a distribution that cannot fit in memory is refused at once with MemoryError, its states counted as the
threshold's pruning keeps them before they are built.
StrongSimulator.probs_svd(source, expected_input) simulates the source without building its distribution.

The threshold prunes while the distribution is built, before equal states merge: it drops each outcome of one
emitter whose probability is at or below it; then, on a mode fed by several emitters, each combination of their
outcomes (one per emitter) whose probability, the product of theirs, is below it, before the combinations that
give the same state are added up; then each product across modes (one state per mode) whose probability is
below it. What is left is normalised. A state whose merged probability is above the threshold can therefore be missing:
two emitters of probability 0.5 on one mode give |1> with probability 0.5, but along two combinations of 0.25
each, so a threshold of 0.3 leaves nothing. A threshold at or above every outcome of one emitter gives an empty
distribution for an imperfect source on an input with photons.

A perfect source (``is_perfect``: emission probability 1, no multiphoton component, indistinguishability 1 and
no losses, as ``Source()``) has no emitter outcomes to drop, and neither has a mode without photons, whatever the
source: such a mode delivers its own state with probability 1. So a perfect source gives a one-mode input back
whatever the threshold; on several modes, the step across modes drops the input once the threshold is above 1,
the probability 1 of their product being below it. A NaN threshold is refused with ValueError.

Example:
    >>> from lumenwarp import Source, FockState
    >>> source = Source(emission_probability=0.5)  # one emitter gives |0> and |1>, 0.5 each
    >>> sorted((str(state), p) for state, p in source.generate_distribution(FockState([2])).items())
    [('|0>', 0.25), ('|1>', 0.5), ('|2>', 0.25)]
    >>> len(source.generate_distribution(FockState([2]), 0.3))
    0
    >>> sorted((str(state), p) for state, p in Source().generate_distribution(FockState([1]), 2.0).items())
    [('|1>', 1.0)]
    >>> len(Source().generate_distribution(FockState([1, 1]), 2.0))  # dropped across modes: 1 < 2
    0

:param expected_input: The expected input state: a photon is emitted on each of its photons' modes
:param prob_threshold: The pruning threshold (default 0.0): outcomes of one emitter at or below it, combinations
 of the outcomes of several emitters on one mode below it, and products of the modes' states below it are
 dropped, as described above (a perfect source and a mode without photons have no emitter outcomes to drop)
:return: The input distribution, as an SVDistribution
)doc";

// All the sampler's properties are read-only in Python, so sampling with another filter or another
// expected input takes a new call to `create_sampler`.
constexpr const char* create_sampler_docstring =
    R"doc(Creates a SourceSampler, which samples states according to this source's input distribution for
the expected input without generating that distribution.

:param expected_input: The expected input state: photons are generated where it has photons
:param min_photons_filter: The minimum number of photons of the states to generate
:return: The sampler
)doc";

}  // namespace

// No constructor is defined here, so Python code gets its instances from `Source.create_sampler`
// or by copying one. Both copy methods use the C++ copy constructor, and the deep copy ignores the
// memo dictionary that Python passes. The property lambdas return by value, so Python receives a
// copy of `expected_input` and not a reference into the sampler. The photon filter is cast to
// double, so a filter of 2 reads as 2.0.
void bind_SourceSampler(py::module_& m) {
    auto cls = class_at_step<SourceSampler>(m);
    cls.def("__copy__", [](const SourceSampler& self) { return SourceSampler(self); })
        .def("__deepcopy__", [](const SourceSampler& self, const py::dict&) { return SourceSampler(self); })
        .def(
            "generate_samples",
            [](const SourceSampler& self, int n_samples) {
                // The guard must precede the cast: a count of -1 turned into `std::size_t` would
                // become the largest value of that type and ask for an absurd amount of memory.
                // The check also has to run before the drawing, so that a refused request has
                // built nothing. At 320 bytes each, 1000 samples add about 320,000 bytes of Python
                // objects to their C++ values.
                if (n_samples > 0)
                    self.require_samples_fit(static_cast<std::size_t>(n_samples), false, python_object_bytes);
                // Conversion to Python objects starts only after this return, when the C++ samples
                // already exist, which is why their Python share is counted in advance. Zero and
                // negative counts arrive here unchecked, and their handling is left to the
                // sampler.
                return self.generate_samples(n_samples);
            },
            py::arg("n_samples"), generate_samples_docstring)
        .def(
            "generate_separated_samples",
            [](const SourceSampler& self, int n_samples) {
                // The flag is true here and false in `generate_samples`, and has to match the
                // method called below, because the Python share per sample is the same constant
                // for both and cannot tell the two forms apart.
                if (n_samples > 0)
                    self.require_samples_fit(static_cast<std::size_t>(n_samples), true, python_object_bytes);
                return self.generate_separated_samples(n_samples);
            },
            py::arg("n_samples"), generate_separated_samples_docstring)
        .def_property_readonly(
            "zpp", [](const SourceSampler& self) { return self.zpp; },
            ":return: The probability of the 0-photon state in the original distribution.")
        .def_property_readonly(
            "physical_perf", [](const SourceSampler& self) { return self.physical_perf; },
            ":return: The probability that the source delivers at least `min_photons_filter` photons.")
        .def_property_readonly(
            "min_photons_filter",
            [](const SourceSampler& self) { return static_cast<double>(self.min_photons_filter); },
            ":return: The minimum number of wanted photons. States having less than this number of photons will not "
            "be generated.")
        .def_property_readonly(
            "expected_input", [](const SourceSampler& self) { return self.expected_input; },
            ":return: The target state that will be sampled from.");
    // The class object comes from `class_at_step`, which is given only the module, so the
    // docstring is attached separately.
    cls.doc() = sampler_docstring;
}

// The bound class is an iterable rather than a Python iterator: each `__iter__` call starts a new
// walk from `begin()`, so the same object can be looped over again. In `keep_alive<0, 1>`, 0 is
// the returned iterator and 1 is `self`; without it, looping directly over the result of
// `create_simple_iterator` could leave the walk pointing at a destroyed object. The threshold
// setter writes to the very object a running walk refers to, whereas a copy has a threshold of its
// own.
void bind_SimpleSourceIterator(py::module_& m) {
    auto cls = class_at_step<SimpleSourceIterator>(m);
    cls.def("__copy__", [](const SimpleSourceIterator& self) { return SimpleSourceIterator(self); })
        .def("__deepcopy__",
             [](const SimpleSourceIterator& self, const py::dict&) { return SimpleSourceIterator(self); })
        .def(
            "__iter__",
            [](const SimpleSourceIterator& self) {
                // Each item is copied into a new (BSSamples, float) tuple; the walk refers to `self`, which the
                // keep-alive below holds for as long as the Python iterator lives.
                return Python::collected_iterator([&] { return Python::iterate(self.begin(), self.end()); });
            },
            py::keep_alive<0, 1>())
        .def_property(
            "prob_threshold", [](const SimpleSourceIterator& self) { return self.prob_threshold; },
            [](SimpleSourceIterator& self, double threshold) { self.prob_threshold = threshold; },
            "The probability below which an event class is skipped (0 at creation); a walk reads it each time it "
            "moves\nto a new class.")
        .def_property_readonly(
            "max_p", [](const SimpleSourceIterator& self) { return self.max_p; },
            ":return: The largest probability of a single input: a `prob_threshold` above it skips every input.")
        .def_property_readonly(
            "physical_perf", [](const SimpleSourceIterator& self) { return self.physical_perf; },
            ":return: The probability that the source delivers at least `min_photons_filter` photons.")
        .def_property_readonly(
            "min_photons_filter",
            [](const SimpleSourceIterator& self) { return static_cast<double>(self.min_photons_filter); },
            ":return: The minimum number of photons of the inputs walked.")
        .def_property_readonly(
            "expected_input", [](const SimpleSourceIterator& self) { return self.expected_input; },
            ":return: The expected input state the source is plugged on.");
    cls.doc() = simple_iterator_docstring;
}

// The `py::arg` names are part of the Python interface, since callers may pass them as keywords;
// renaming one breaks such calls. With every argument defaulted, `Source()` gets emission 1, no
// multiphoton component, indistinguishability 1 and no losses.
void bind_Source(py::module_& m) {
    auto cls = class_at_step<Source>(m);
    cls.def(py::init<double, double, double, double, bool>(), py::arg("emission_probability") = 1.0,
            py::arg("multiphoton_component") = 0.0, py::arg("indistinguishability") = 1.0, py::arg("losses") = 0.0,
            py::arg("g2_distinguishable") = true, "Generic source constructor")
        .def(
            "__eq__",
            [](const Source& self, const Source& other) {
                // Equality is exact, with no tolerance: losses that differ only by rounding, such
                // as 0.1 + 0.2 against 0.3, make two sources unequal, and a NaN parameter makes a
                // source unequal even to itself. A parameter added to the constructor must be
                // compared here as well, or different sources would pass as equal. With
                // `py::is_operator`, comparing with an unrelated type yields NotImplemented
                // instead of a TypeError, so Python falls back to its default answer.
                return self.emission_probability() == other.emission_probability() &&
                       self.multiphoton_component() == other.multiphoton_component() &&
                       self.indistinguishability() == other.indistinguishability() && self.losses() == other.losses() &&
                       self.g2_distinguishable() == other.g2_distinguishable();
            },
            py::is_operator())
        .def("__copy__", [](const Source& self) { return Source(self); })
        .def("__deepcopy__", [](const Source& self, const py::dict&) { return Source(self); })
        .def("generate_distribution", &Source::generate_distribution, py::arg("expected_input"),
             py::arg("prob_threshold") = 0.0, generate_distribution_docstring)
        .def("create_sampler", &Source::create_sampler, py::arg("expected_input"), py::arg("min_photons_filter") = 0,
             create_sampler_docstring)
        .def("create_simple_iterator", &Source::create_simple_iterator, py::arg("expected_input"),
             py::arg("min_photons_filter") = 0, create_simple_iterator_docstring)
        .def_property_readonly("partially_distinguishable", &Source::is_partially_distinguishable,
                               ":return: ``True`` if the source needs to use NoisyStates to describe the distribution, "
                               "``False`` otherwise (only FockStates)")
        .def_property_readonly("is_perfect", &Source::is_perfect,
                               ":return: ``True`` if the source is perfect (the distribution consists of the expected "
                               "state with probability one), ``False`` otherwise")
        .def_property_readonly("emission_probability", &Source::emission_probability,
                               ":return: The probability that the source emits at least one photon")
        .def_property_readonly("multiphoton_component", &Source::multiphoton_component,
                               ":return: The second-order intensity autocorrelation at zero time delay, g2(0)")
        .def_property_readonly("indistinguishability", &Source::indistinguishability,
                               ":return: The two-photon mean wavepacket overlap")
        .def_property_readonly("losses", &Source::losses, ":return: The optical losses")
        .def_property_readonly("is_g2_distinguishable", &Source::g2_distinguishable,
                               ":return: ``True`` if the additional photons are distinguishable from all other "
                               "photons");
    // The constructor's own docstring is a single phrase, so the meaning of its parameters is
    // found in this class text.
    cls.doc() = source_docstring;
}
