#pragma once

// Composite circuits from `veltrane.schema.Circuit` documents, as messages, streams and files.

#include <filesystem>
#include <istream>
#include <memory>

#include "circuit/composite_circuit.hpp"
#include "serial/schema_types.hpp"

namespace Serial {

/// Reads composite circuits. Stateless; every read builds new objects and shares none between components.
class CircuitDeserializer {
public:
    /// A new composite with the document's mode count and name, its components added in order at their
    /// first modes (nested circuits as nested composites). The first error aborts the read: std::runtime_error
    /// "Negative mode count or starting mode in serialized circuit", "Component type not supported by
    /// serialization", "BS needs theta parameter", "Unknown beam splitter convention", those of the
    /// parameter and matrix readers, and those of the components and of `CompositeCircuit::add`.
    static std::shared_ptr<Circuit::CompositeCircuit> deserialize(const veltrane::schema::Circuit& message);
    /// The circuit of the document that is the whole remaining content of `stream`; std::runtime_error
    /// "Could not parse serialized content" when it is not one. Zero bytes are an empty circuit.
    static std::shared_ptr<Circuit::CompositeCircuit> deserialize(std::istream& stream);
    /// The circuit of the document in the file `path`; std::runtime_error "File not found: <path>" or
    /// "Could not open file: <path>" when it cannot be read.
    static std::shared_ptr<Circuit::CompositeCircuit> deserialize(const std::filesystem::path& path);
};

}  // namespace Serial
