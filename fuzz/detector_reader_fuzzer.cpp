// libFuzzer target for the detector reader: each input is read as a `veltrane.schema.IDetector`
// description, as the simulators' `set_detectors` read them.
//
// std::runtime_error (parse errors, a description without member) and std::invalid_argument (values the
// detector models refuse) are fine. Anything else is a finding: a crash, a sanitizer report, another
// exception, a null detector, or a detector whose distribution for a few photons is not n + 1 entries.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include "detector/bs_layered_detector.hpp"
#include "serial/detector_deserializer.hpp"
#include "serial_fuzz_support.hpp"

namespace {

using serial_fuzz::finding;

constexpr int kMaxLayersToEvaluate = 4;  // a layered detector enumerates 2^layers outputs

void check(const std::string& bytes) {
    std::istringstream stream(bytes);
    std::shared_ptr<Detector::ADetector> detector;
    try {
        detector = Serial::DetectorDeserializer::deserialize(stream);
    } catch (const std::runtime_error&) {
        return;
    } catch (const std::invalid_argument&) {
        return;
    }
    if (!detector) finding("the reader returned no detector");
    const auto* layered = dynamic_cast<const Detector::BSLayeredDetector*>(detector.get());
    if (layered && layered->bs_layers() > kMaxLayersToEvaluate) return;
    for (int photons = 0; photons <= 3; ++photons)
        if (detector->detect(photons).size() != std::size_t(photons) + 1) finding("a distribution of the wrong size");
    (void)detector->clone()->behaviour();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return serial_fuzz::run_input(data, size, check);
}
