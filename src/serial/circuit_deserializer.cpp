#include "serial/circuit_deserializer.hpp"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "circuit/barrier.hpp"
#include "circuit/beam_splitter.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"
#include "schema/circuit.pb.h"
#include "serial/document_io.hpp"
#include "serial/matrix_serialization.hpp"
#include "serial/parameter_serializer.hpp"

namespace Serial {

namespace {

namespace schema = veltrane::schema;

// Mode counts and positions are unsigned in the circuit; a negative one in a document is refused here
// rather than read as 2^32 minus its magnitude.
unsigned int modeNumber(std::int32_t value) {
    if (value < 0) throw std::runtime_error("Negative mode count or starting mode in serialized circuit");
    return static_cast<unsigned int>(value);
}

std::shared_ptr<Circuit::ACircuit> readBeamSplitter(const schema::BeamSplitter& message) {
    if (!message.has_theta()) throw std::runtime_error("BS needs theta parameter");
    // An absent phase reads as an empty message: a new anonymous variable.
    const auto theta = ParameterSerializer::deserialize(message.theta());
    const auto phi_tl = ParameterSerializer::deserialize(message.phi_tl());
    const auto phi_bl = ParameterSerializer::deserialize(message.phi_bl());
    const auto phi_tr = ParameterSerializer::deserialize(message.phi_tr());
    const auto phi_br = ParameterSerializer::deserialize(message.phi_br());
    switch (message.convention()) {
        case schema::BeamSplitter_Convention_Rx:
            return std::make_shared<Circuit::BeamSplitter_Rx>(theta, phi_tl, phi_bl, phi_tr, phi_br);
        case schema::BeamSplitter_Convention_Ry:
            return std::make_shared<Circuit::BeamSplitter_Ry>(theta, phi_tl, phi_bl, phi_tr, phi_br);
        case schema::BeamSplitter_Convention_H:
            return std::make_shared<Circuit::BeamSplitter_H>(theta, phi_tl, phi_bl, phi_tr, phi_br);
        default:
            throw std::runtime_error("Unknown beam splitter convention");
    }
}

std::shared_ptr<Circuit::ACircuit> readComponent(const schema::Component& message) {
    switch (message.type_case()) {
        case schema::Component::kCircuit:
            return CircuitDeserializer::deserialize(message.circuit());
        case schema::Component::kPhaseShifter:
            return std::make_shared<Circuit::PhaseShifter>(
                ParameterSerializer::deserialize(message.phase_shifter().phi()));
        case schema::Component::kBeamSplitter:
            return readBeamSplitter(message.beam_splitter());
        case schema::Component::kPermutation: {
            const auto& permutation = message.permutation().permutations();
            return std::make_shared<Circuit::Permutation>(std::vector<int>(permutation.begin(), permutation.end()));
        }
        case schema::Component::kUnitary: {
            const schema::Unitary& unitary = message.unitary();
            return std::make_shared<Circuit::Unitary>(MatrixSerialization::deserialize(unitary.mat()), unitary.name(),
                                                      unitary.use_polarization());
        }
        case schema::Component::kBarrier:
            return std::make_shared<Circuit::Barrier>(modeNumber(message.n_mode()), message.barrier().visible());
        default:
            throw std::runtime_error("Component type not supported by serialization");
    }
}

}  // namespace

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(const schema::Circuit& message) {
    auto circuit = std::make_shared<Circuit::CompositeCircuit>(modeNumber(message.n_mode()), message.name());
    for (const schema::Component& component : message.components()) {
        // The component is built before its position is checked, so that a document with a faulty
        // component reports that fault whatever its starting mode.
        auto built = readComponent(component);
        circuit->add(modeNumber(component.starting_mode()), std::move(built));
    }
    return circuit;
}

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(std::istream& stream) {
    schema::Circuit message;
    parseDocument(message, stream);
    return deserialize(message);
}

std::shared_ptr<Circuit::CompositeCircuit> CircuitDeserializer::deserialize(const std::filesystem::path& path) {
    std::ifstream stream = openForReading(path);
    return deserialize(stream);
}

}  // namespace Serial
