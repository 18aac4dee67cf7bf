// Conversions and docstrings of the configuration members that `SamplingSimulator` and `StrongSimulator`
// share, and the class docstring of `SamplingSimulator`.

#include "python/simulator_members.hpp"

#include <fmt/format.h>

#include <cmath>
#include <sstream>

#include "detector/ppnr_detector.hpp"
#include "serial/detector_deserializer.hpp"

namespace simulator_members {

// The list is built in a local vector, so an exception at any description destroys the detectors
// made so far. `set_detectors` in the binding receives only a finished list, which is why the
// simulator's earlier detectors survive a bad description. An empty input gives an empty list, not
// a list of perfect detectors.
std::vector<std::unique_ptr<Detector::ADetector>> deserialize_detector_list(
    const std::vector<std::string>& serialized) {
    std::vector<std::unique_ptr<Detector::ADetector>> detectors;
    detectors.reserve(serialized.size());
    for (const std::string& description : serialized) {
        // Zero bytes also form a valid protobuf message with every field unset, so the empty case
        // is decided here, before the reader sees it.
        if (description.empty()) {
            // A detector is pushed rather than the entry skipped, because position is what ties a
            // detector to its mode: for an empty description followed by a real one, the real one
            // must land at index 1, not 0.
            detectors.push_back(std::make_unique<Detector::PPNRDetector>(0, 0, 1.0, "Perfect"));
            continue;
        }
        // The stream takes the string with its length, so zero bytes inside the binary document do
        // not cut it short.
        std::istringstream stream(description);
        detectors.push_back(Serial::DetectorDeserializer::deserialize(stream)->clone());
    }
    return detectors;
}

// The `callback_interval` setter calls this before it assigns, so a refused value leaves the
// stored interval as it was. Examples: 2.5 gives 2500, 0.0015 gives 1, and -0.0005 gives 0.
std::int64_t interval_ms_from_seconds(double seconds) {
    // Truncating first means that the range check below judges the very value that is cast. The
    // product can overflow although the input is finite: 1e306 seconds becomes infinity here and
    // is refused.
    const double milliseconds = std::trunc(seconds * 1000.0);
    // 2^63 is exactly representable; every double below it in magnitude fits the signed 64-bit range.
    constexpr double limit = 9223372036854775808.0;
    // Casting a double outside the target's range is undefined behaviour, hence the check before
    // the cast. The bounds differ on purpose: -2^63 is a valid int64_t, while 2^63 is one too
    // many. NaN compares false with both limits, so only `isfinite` catches it.
    if (!std::isfinite(milliseconds) || milliseconds >= limit || milliseconds < -limit)
        throw pybind11::value_error(fmt::format(
            "callback_interval must be a finite number of seconds whose milliseconds fit in 64 bits, got {}", seconds));
    return static_cast<std::int64_t>(milliseconds);
}

// A const pointer at namespace scope has internal linkage by default; the `extern` declarations in
// the included header are what let the binding sources link to this and the docstrings below.
const char* const sampling_class_doc =
    R"doc(A simulation that runs a perfect sampling algorithm in parallel, computing several output states at once,
while taking noise and post-processing (heralds, post-selection, detector characteristics) into account.

Its samples include states without photons (the vacuum) unless ``min_photons_filter``, 0 by default, asks for
photons.

Example:
    >>> from lumenwarp import Clifford2017, SamplingSimulator, Source, FockState
    >>> clifford = Clifford2017()
    >>> clifford.set_unitary(unitary)
    >>> simulator = SamplingSimulator(clifford)
    >>> samples = simulator.samples(Source(emission_probability=0.9), FockState([1, 1, 0]), 1000, None)

:param sampling_backend: a sampling back-end, such as Clifford2017, shared with the simulator
)doc";

const char* const min_photons_filter_doc =
    "The minimum number of detected photons a resulting state must hold, herald photons not counted.\n"
    "States with fewer photons are discarded and counted into the physical performance.";

const char* const keep_heralds_doc =
    "Whether the herald modes stay in the resulting states (default True).\n"
    "Herald modes that stay hold the heralded photon counts.";

// The last sentence follows from the getter, which builds a fresh `Heralds` map at each read:
// editing the returned dict never reaches the simulator.
const char* const heralds_doc =
    "The heralds: a dict mapping a mode to the number of photons that must be detected on it.\n"
    "States that do not fulfil every herald are rejected and counted into the logical performance.\n"
    "Reading gives a new dict; assign a whole dict to change the heralds.";

// The asymmetry described here comes from the accessors: the getter hands out a pointer into the
// simulator, the setter copies the condition's fields.
const char* const postselect_doc =
    "The PostSelect that every resulting state must fulfil.\n"
    "Rejected states are counted into the logical performance. Reading gives the simulator's own condition:\n"
    "changing it in place changes the simulator; assigning copies the given condition.";

const char* const differentiate_perf_doc =
    "Whether the physical and logical performances are computed each on its own.\n"
    "When True, both are correct at some cost in speed; when False (the default), heralds are applied as\n"
    "early as possible and only their product, the global performance, is correct.";

const char* const progress_callback_doc =
    "A Python callable that monitors the progress of a computation and can stop it.\n"
    "It takes the progress (a float in [0, 1]) and a message (str) and returns a bool: True to stop early.\n"
    "It is called at most once every `callback_interval` seconds (a float), for this simulator's own runs\n"
    "only: a back-end shared with the simulator keeps neither. None removes the callback.";

// The opening words of both interval docstrings; what an interval below one millisecond means differs.
#define LUMENWARP_INTERVAL_DOC_HEAD                                                                          \
    "The interval, in seconds (a float, default 1.0), between two calls of the progress callback: the\n"     \
    "callback is not called more often than that. It is kept in whole milliseconds, truncated toward zero\n" \
    "(0.0005 reads back as 0.0)"

// The shared opening ends without punctuation so that each class can continue the sentence its own
// way, here with a full stop, below with a semicolon.
const char* const sampling_callback_interval_doc =
    LUMENWARP_INTERVAL_DOC_HEAD
    ".\nBelow 0.001 s, a run that the back-end draws by itself (one plain FockState, or a perfect Source, with no\n"
    "heralds, no post-selection condition and no detectors but perfect ones) takes it as 1.0 s, so its callback\n"
    "can stop it a second after its start at the earliest (the answer to the first call, at 0.0, is not used);\n"
    "every other run calls the callback without a pause.";

const char* const strong_callback_interval_doc =
    LUMENWARP_INTERVAL_DOC_HEAD "; below 0.001 s every progress report of a run reaches the callback.";

#undef LUMENWARP_INTERVAL_DOC_HEAD

const char* const set_detectors_doc =
    "Sets the detectors applied to every result before the logical selection (heralds and post-selection).\n\n"
    ":param serialized_detectors: either an empty list (no detectors, the same as perfect detectors) or one\n"
    "    detector per output mode (per row of the back-end's matrix, which may have more or fewer rows than\n"
    "    columns), each a serialized detector description (bytes); an empty description stands for a perfect\n"
    "    detector. A wire_efficiency or reflectivity outside [0, 1] (NaN included) or a bs_layers above 8\n"
    "    raises ValueError. The previous detectors are kept when a description cannot be read or is refused.";

// Both figures come from the latest run; their docstrings name the method that runs it.
#define LUMENWARP_PERFORMANCE_CAVEAT                                                                          \
    "Physical and logical performance are each correct only when ``differentiate_perf`` is True; their\n" \
    "product, the global performance, is always correct.\n"

// Initialised by position, physical before logical. Both fields are plain strings, so a swap would
// compile and put each text on the wrong getter.
const PerformanceDocs sampling_performance_docs = {
    "Return the computed physical perf. Must be called after a call to the ``samples`` method.\n"
    LUMENWARP_PERFORMANCE_CAVEAT,
    "Return the computed logical perf. Must be called after a call to the ``samples`` method.\n"
    LUMENWARP_PERFORMANCE_CAVEAT,
};

const PerformanceDocs strong_performance_docs = {
    "Return the computed physical perf. Must be called after a call to the ``probs_svd`` method.\n"
    LUMENWARP_PERFORMANCE_CAVEAT,
    "Return the computed logical perf. Must be called after a call to the ``probs_svd`` method.\n"
    LUMENWARP_PERFORMANCE_CAVEAT,
};

#undef LUMENWARP_PERFORMANCE_CAVEAT

}  // namespace simulator_members

namespace Python {

// A callback that refers back to its simulator forms a reference cycle, which Python's collector
// can find only if the callable is reported here. The visitor's result must be passed on, since a
// nonzero value stops the traversal.
int HeldReferences<StrongSimulator>::traverse(const StrongSimulator& simulator, visitproc visit, void* arg) noexcept {
    return traverse_progress_function(simulator.progress.callback, visit, arg);
}

// Emptying the function destroys the stored callable and so breaks such a cycle. It must act on
// the same field that `traverse` reports.
void HeldReferences<StrongSimulator>::clear(StrongSimulator& simulator) noexcept {
    simulator.progress.callback = nullptr;
}

int HeldReferences<simulators::SamplingSimulator>::traverse(const simulators::SamplingSimulator& simulator,
                                                            visitproc visit, void* arg) noexcept {
    return traverse_progress_function(simulator.progress_callback, visit, arg);
}

void HeldReferences<simulators::SamplingSimulator>::clear(simulators::SamplingSimulator& simulator) noexcept {
    simulator.progress_callback = nullptr;
}

}  // namespace Python
