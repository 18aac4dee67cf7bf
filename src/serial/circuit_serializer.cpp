/*
 * Turns a composite circuit into a protobuf message and writes that message to a stream or file.
 * CircuitSerializer::_fill walks the entries and gives each one a fresh ComponentSerializer, whose
 * `process` overload, chosen by the component's `accept`, fills in the member for its kind. A
 * nested composite leads back into _fill, so the message tree mirrors the circuit tree. The only
 * state is the visitor's reference to its `Component` message, which must outlive it.
 */
#include "serial/circuit_serializer.hpp"

#include <cstdint>

#include "circuit/barrier.hpp"
#include "circuit/beam_splitter.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"
#include "schema/circuit.pb.h"
#include "serial/document_io.hpp"
#include "serial/matrix_serialization.hpp"
#include "serial/parameter_serializer.hpp"

namespace Serial {

namespace schema = veltrane::schema;

void CircuitSerializer::_fill(const Circuit::CompositeCircuit& circuit, schema::Circuit& message) {
    message.set_name(circuit.name());
    message.set_n_mode(static_cast<std::int32_t>(circuit.m));
    // Makes room in the list without adding entries.
    message.mutable_components()->Reserve(static_cast<int>(circuit.componentCount()));
    for (const auto& [position, component] : circuit.components()) {
        schema::Component& entry = *message.add_components();
        entry.set_starting_mode(static_cast<std::int32_t>(position));
        // Written for every kind, but needed for barriers: the reader takes their mode count from
        // here, and the barrier member holds only its visibility.
        entry.set_n_mode(static_cast<std::int32_t>(component->m));
        ComponentSerializer visitor(entry);
        component->accept(visitor);
    }
}

std::unique_ptr<schema::Circuit> CircuitSerializer::serialize(const Circuit::CompositeCircuit& circuit) {
    auto message = std::make_unique<schema::Circuit>();
    _fill(circuit, *message);
    return message;
}

void CircuitSerializer::toStream(const Circuit::CompositeCircuit& circuit, std::ostream& stream) {
    writeDocument(*serialize(circuit), stream, kStreamWriteFailure);
}

void CircuitSerializer::toFile(const Circuit::CompositeCircuit& circuit, const std::filesystem::path& path) {
    // The file is opened first, so a path that cannot be opened fails before any message is built.
    std::ofstream stream = openForWriting(path);
    writeDocumentToFile(*serialize(circuit), stream, path);
}

void ComponentSerializer::_beamSplitter(const Circuit::ABeamSplitter& component, int convention) {
    using Location = Circuit::ABeamSplitter::PhaseLocation;
    schema::BeamSplitter& message = *component_.mutable_beam_splitter();
    // `release` hands the new message over to its parent, which then frees it. Setting it also
    // marks theta as present, even if all its fields are defaults, and the reader refuses a
    // splitter without theta.
    message.set_allocated_theta(ParameterSerializer::serialize(*component.theta()).release());
    message.set_allocated_phi_tl(ParameterSerializer::serialize(*component.phi(Location::TopLeft)).release());
    message.set_allocated_phi_bl(ParameterSerializer::serialize(*component.phi(Location::BottomLeft)).release());
    message.set_allocated_phi_tr(ParameterSerializer::serialize(*component.phi(Location::TopRight)).release());
    message.set_allocated_phi_br(ParameterSerializer::serialize(*component.phi(Location::BottomRight)).release());
    // Rx is 0, the default, so it takes no bytes and still reads back as Rx.
    message.set_convention(static_cast<schema::BeamSplitter_Convention>(convention));
}

void ComponentSerializer::process(const Circuit::BeamSplitter_Rx& component) {
    _beamSplitter(component, schema::BeamSplitter_Convention_Rx);
}

void ComponentSerializer::process(const Circuit::BeamSplitter_Ry& component) {
    _beamSplitter(component, schema::BeamSplitter_Convention_Ry);
}

void ComponentSerializer::process(const Circuit::BeamSplitter_H& component) {
    _beamSplitter(component, schema::BeamSplitter_Convention_H);
}

void ComponentSerializer::process(const Circuit::PhaseShifter& component) {
    component_.mutable_phase_shifter()->set_allocated_phi(ParameterSerializer::serialize(*component.phi()).release());
}

void ComponentSerializer::process(const Circuit::CompositeCircuit& component) {
    CircuitSerializer::_fill(component, *component_.mutable_circuit());
}

void ComponentSerializer::process(const Circuit::Unitary& component) {
    schema::Unitary& message = *component_.mutable_unitary();
    message.set_allocated_mat(MatrixSerialization::serialize(component.unitary()).release());
    message.set_name(component.getName());
    // The reader needs this flag to find the mode count: a polarized 4 x 4 matrix covers 2 modes,
    // a plain one 4.
    message.set_use_polarization(component.supportsPolarization());
}

// Stores n integers instead of an n x n matrix, and lets the reader rebuild a Permutation rather
// than a general Unitary.
void ComponentSerializer::process(const Circuit::Permutation& component) {
    const auto& permutation = component.getPermutationVector();
    component_.mutable_permutation()->mutable_permutations()->Add(permutation.begin(), permutation.end());
}

void ComponentSerializer::process(const Circuit::Barrier& component) {
    // `mutable_barrier` selects the member even when the flag is false. Without it the component
    // would have no kind and could not be read.
    component_.mutable_barrier()->set_visible(component.isVisible());
}

}  // namespace Serial
