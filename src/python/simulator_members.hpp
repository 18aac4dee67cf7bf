#pragma once

// The configuration members that `SamplingSimulator` and `StrongSimulator` share: same names, Python types,
// conversions and docstrings, written once and registered by each class at its place in its own member
// order. The fields `min_photons_filter`, `keep_heralds`, `differentiate_perf` and `postselect` are read by
// name; what the two classes reach differently (the heralds, the progress callable and its interval) is
// passed in as accessors.

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detector/detector.hpp"
#include "postselect/post_select.hpp"
#include "python/bindings.hpp"
#include "python/collectable.hpp"
#include "python/container_reading.hpp"
#include "python/progress_callable.hpp"
#include "python/serialized_bytes.hpp"
#include "simulators/sampling_simulator.hpp"
#include "simulators/strong_simulator.hpp"

namespace simulator_members {

/// The Python progress callable as the cores store it: (progress, message) -> true to stop.
using ProgressFunction = std::function<bool(double, const std::string&)>;
/// Heralds: mode -> expected detected photon count.
using Heralds = std::map<unsigned char, unsigned char>;

/// One detector per serialized description, in order: an empty description is a perfect photon-number-
/// resolving detector, any other is read as a `veltrane.schema.IDetector` document and cloned. The first
/// description that fails ends the call with the reader's error ("Could not parse serialized content",
/// "Component type not supported by serialization") or the detector model's refusal of a setting outside
/// the model (std::invalid_argument naming the field and the value); nothing is returned then.
std::vector<std::unique_ptr<Detector::ADetector>> deserialize_detector_list(const std::vector<std::string>& serialized);

/// Seconds to whole milliseconds, truncated toward zero. NaN, infinities and values whose milliseconds do
/// not fit a signed 64-bit integer raise ValueError; negative values are kept (no pause between reports).
std::int64_t interval_ms_from_seconds(double seconds);
/// Milliseconds to seconds.
inline double seconds_from_interval_ms(std::int64_t milliseconds) { return static_cast<double>(milliseconds) / 1000.0; }

/// The class docstring of `SamplingSimulator` (`StrongSimulator` has its own, in its binding source).
extern const char* const sampling_class_doc;
/// The docstrings of the shared members.
extern const char* const min_photons_filter_doc;
extern const char* const keep_heralds_doc;
extern const char* const heralds_doc;
extern const char* const postselect_doc;
extern const char* const differentiate_perf_doc;
extern const char* const progress_callback_doc;
/// `callback_interval`: what an interval below one millisecond means differs between the two classes.
extern const char* const sampling_callback_interval_doc;
extern const char* const strong_callback_interval_doc;
extern const char* const set_detectors_doc;

/// The docstrings of `get_physical_perf` and `get_logical_perf`, which name the method of the class whose run
/// they report.
struct PerformanceDocs {
    const char* physical;
    const char* logical;
};
/// After ``samples``.
extern const PerformanceDocs sampling_performance_docs;
/// After ``probs_svd``.
extern const PerformanceDocs strong_performance_docs;

/// Registers `min_photons_filter`, `keep_heralds`, `heralds`, `postselect` and `differentiate_perf`, in this
/// order. `get_heralds(const Simulator&)` returns the heralds; `set_heralds(Simulator&, const Heralds&)`
/// replaces them. The `postselect` getter returns the simulator's own condition, sharing ownership of the
/// simulator; the setter copies the assigned condition into it.
template <typename Simulator, typename GetHeralds, typename SetHeralds>
void def_selection_members(pybind11::classh<Simulator>& cls, GetHeralds get_heralds, SetHeralds set_heralds) {
    namespace py = pybind11;
    cls.def_property(
           "min_photons_filter", [](const Simulator& self) { return self.min_photons_filter; },
           [](Simulator& self, int value) { self.min_photons_filter = value; }, min_photons_filter_doc)
        .def_property(
            "keep_heralds", [](const Simulator& self) { return self.keep_heralds; },
            [](Simulator& self, bool value) { self.keep_heralds = value; }, keep_heralds_doc)
        .def_property(
            "heralds", [get_heralds](const Simulator& self) { return Heralds(get_heralds(self)); },
            [set_heralds](Simulator& self, const Python::MapArgument<Heralds>& value) {
                set_heralds(self, value.value);
            },
            heralds_doc)
        .def_property(
            "postselect",
            [](const std::shared_ptr<Simulator>& self) {
                // Aliasing pointer: the condition lives inside the simulator, which it keeps alive.
                return std::shared_ptr<PostSelect>(self, &self->postselect);
            },
            [](Simulator& self, const PostSelect& value) {
                if (&value == &self.postselect) return;
                self.postselect.root = value.root;
                self.postselect.always_true = value.always_true;
            },
            postselect_doc)
        .def_property(
            "differentiate_perf", [](const Simulator& self) { return self.differentiate_perf; },
            [](Simulator& self, bool value) { self.differentiate_perf = value; }, differentiate_perf_doc);
}

/// Registers `progress_callback` and `callback_interval` (with `interval_doc`), in this order.
/// `callback_of(Simulator&)` returns a reference to the stored `ProgressFunction`, `interval_ms_of(Simulator&)` one
/// to the interval in milliseconds (int64_t). The stored callable keeps a strong reference to the Python callable
/// (see Python::ProgressCallable); reading it back gives a new callable that forwards to it.
template <typename Simulator, typename CallbackOf, typename IntervalOf>
void def_progress_members(pybind11::classh<Simulator>& cls, CallbackOf callback_of, IntervalOf interval_ms_of,
                          const char* interval_doc) {
    cls.def_property(
           "progress_callback", [callback_of](Simulator& self) { return ProgressFunction(callback_of(self)); },
           [callback_of](Simulator& self, Python::ProgressArgument value) {
               callback_of(self) = std::move(value.function);
           },
           progress_callback_doc)
        .def_property(
            "callback_interval",
            [interval_ms_of](Simulator& self) { return seconds_from_interval_ms(interval_ms_of(self)); },
            [interval_ms_of](Simulator& self, double seconds) {
                interval_ms_of(self) = interval_ms_from_seconds(seconds);
            },
            interval_doc);
}

/// Registers `set_detectors`, `get_physical_perf` and `get_logical_perf`, in this order, the getters with
/// `performance_docs`. The detectors are replaced only once every description has been read; the signature
/// names them bytes, and a str is still taken as its UTF-8 encoding.
template <typename Simulator>
void def_detector_and_performance_members(pybind11::classh<Simulator>& cls, const PerformanceDocs& performance_docs) {
    namespace py = pybind11;
    cls.def(
           "set_detectors",
           [](Simulator& self, std::vector<lumenwarp_python::SerializedBytes> serialized_detectors) {
               std::vector<std::string> descriptions;
               descriptions.reserve(serialized_detectors.size());
               for (auto& description : serialized_detectors) descriptions.push_back(std::move(description.value));
               self.set_detectors(deserialize_detector_list(descriptions));
           },
           py::arg("serialized_detectors"), set_detectors_doc)
        .def(
            "get_physical_perf", [](const Simulator& self) { return self.get_physical_perf(); },
            performance_docs.physical)
        .def(
            "get_logical_perf", [](const Simulator& self) { return self.get_logical_perf(); },
            performance_docs.logical);
}

}  // namespace simulator_members

// The Python references that the simulators hold: progress callables (see Python::ProgressCallable for which
// copy owns which reference). The sampling back-end holds none: a simulator's callable serves its own runs.

/// A strong simulator holds its progress callable.
template <>
struct Python::HeldReferences<StrongSimulator> {
    static int traverse(const StrongSimulator& simulator, visitproc visit, void* arg) noexcept;
    static void clear(StrongSimulator& simulator) noexcept;
};

/// A sampling simulator holds its progress callable.
template <>
struct Python::HeldReferences<simulators::SamplingSimulator> {
    static int traverse(const simulators::SamplingSimulator& simulator, visitproc visit, void* arg) noexcept;
    static void clear(simulators::SamplingSimulator& simulator) noexcept;
};
