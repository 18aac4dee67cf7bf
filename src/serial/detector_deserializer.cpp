/*
 * Turns detector documents into detector models. Each overload does one step and hands on: a path
 * becomes a stream, a stream becomes a parsed IDetector message, and the member set in that
 * message selects the class to build. Field values go to the constructors as they are, so range
 * checks happen there and their exceptions reach the caller.
 */
#include "serial/detector_deserializer.hpp"

#include <stdexcept>

#include "detector/bs_layered_detector.hpp"
#include "detector/ppnr_detector.hpp"
#include "schema/circuit.pb.h"
#include "serial/document_io.hpp"

namespace Serial {

namespace schema = veltrane::schema;

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(const schema::Detector& message) {
    return std::make_shared<Detector::PPNRDetector>(message.n_wires(), message.max_detections(),
                                                    message.wire_efficiency(), message.name());
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(const schema::BSLayeredPPNR& message) {
    return std::make_shared<Detector::BSLayeredDetector>(message.bs_layers(), message.reflectivity(), message.name());
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(const schema::IDetector& message) {
    switch (message.type_case()) {
        case schema::IDetector::kPpnr:
            return deserialize(message.ppnr());
        case schema::IDetector::kDetector:
            return deserialize(message.detector());
        // Also taken when no member is set. Zero bytes parse without error into such a message, so
        // an empty file ends here and not in the parser.
        default:
            throw std::runtime_error("Component type not supported by serialization");
    }
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(std::istream& stream) {
    schema::IDetector message;
    parseDocument(message, stream);
    return deserialize(message);
}

std::shared_ptr<Detector::ADetector> DetectorDeserializer::deserialize(const std::filesystem::path& path) {
    std::ifstream stream = openForReading(path);
    return deserialize(stream);
}

}  // namespace Serial
