#pragma once

// Composite circuits to `veltrane.schema.Circuit` documents, as messages, streams and files.

#include <filesystem>
#include <memory>
#include <ostream>

#include "circuit/circuit_visitor.hpp"
#include "circuit/composite_circuit.hpp"
#include "serial/schema_types.hpp"

namespace Circuit {
class ABeamSplitter;
}

namespace Serial {

/// Writes composite circuits. Stateless.
class CircuitSerializer {
public:
    /// A new document: the circuit's name and mode count, then one `Component` per entry, front to back,
    /// with its first mode, its mode count and its kind (nested composites stay nested).
    static std::unique_ptr<veltrane::schema::Circuit> serialize(const Circuit::CompositeCircuit& circuit);
    /// Writes the document to `stream`; throws std::runtime_error "Could not serialize to stream" when
    /// the stream has failed after writing and flushing.
    static void toStream(const Circuit::CompositeCircuit& circuit, std::ostream& stream);
    /// Writes the document to the file `path` (created or truncated); throws std::runtime_error "Could
    /// not serialize circuit to file: <path>" when the file cannot be opened or written.
    static void toFile(const Circuit::CompositeCircuit& circuit, const std::filesystem::path& path);

    /// Fills `message` with the circuit's name, mode count and components (the body of `serialize`).
    static void _fill(const Circuit::CompositeCircuit& circuit, veltrane::schema::Circuit& message);
};

/// The visitor that fills one `Component` message with the member of its kind: `beam_splitter` (with
/// the convention Rx, Ry or H), `phase_shifter`, `circuit`, `unitary`, `permutation` or `barrier`.
class ComponentSerializer final : public Circuit::ICircuitVisitor {
public:
    explicit ComponentSerializer(veltrane::schema::Component& component) : component_(component) {}

    void process(const Circuit::BeamSplitter_Rx& component) override;
    void process(const Circuit::BeamSplitter_Ry& component) override;
    void process(const Circuit::BeamSplitter_H& component) override;
    void process(const Circuit::PhaseShifter& component) override;
    void process(const Circuit::CompositeCircuit& component) override;
    void process(const Circuit::Unitary& component) override;
    void process(const Circuit::Permutation& component) override;
    void process(const Circuit::Barrier& component) override;

private:
    // Fills `beam_splitter` with theta and the four phases and sets the convention (0 Rx, 1 Ry, 2 H).
    void _beamSplitter(const Circuit::ABeamSplitter& component, int convention);

    veltrane::schema::Component& component_;
};

}  // namespace Serial
