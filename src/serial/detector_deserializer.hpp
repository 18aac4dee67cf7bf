#pragma once

// Detector descriptions (`veltrane.schema.IDetector` documents) read into detector models.

#include <filesystem>
#include <istream>
#include <memory>

#include "detector/detector.hpp"
#include "serial/schema_types.hpp"

namespace Serial {

/// Reads detector descriptions; the format has no writer for them. Stateless.
class DetectorDeserializer {
public:
    /// A new `Detector::PPNRDetector`(n_wires, max_detections, wire_efficiency, name).
    static std::shared_ptr<Detector::ADetector> deserialize(const veltrane::schema::Detector& message);
    /// A new `Detector::BSLayeredDetector`(bs_layers, reflectivity, name).
    static std::shared_ptr<Detector::ADetector> deserialize(const veltrane::schema::BSLayeredPPNR& message);
    /// The detector of the description's member: `ppnr` a layered detector, `detector` a wire detector;
    /// without member std::runtime_error "Component type not supported by serialization". The detector
    /// constructors' own refusals pass through.
    static std::shared_ptr<Detector::ADetector> deserialize(const veltrane::schema::IDetector& message);
    /// The detector of the description that is the whole remaining content of `stream`, never null;
    /// std::runtime_error "Could not parse serialized content" when it is not one. Zero bytes are a
    /// description without member.
    static std::shared_ptr<Detector::ADetector> deserialize(std::istream& stream);
    /// The detector of the description in the file `path`; std::runtime_error "File not found: <path>" or
    /// "Could not open file: <path>" when it cannot be read.
    static std::shared_ptr<Detector::ADetector> deserialize(const std::filesystem::path& path);
};

}  // namespace Serial
