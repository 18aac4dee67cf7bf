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

// Refuses, with the error that reading its position or `add` would give, a component of `mode_count` modes
// that cannot sit at its starting mode, before a build that costs more than reading it (an n x n matrix
// for n entries, a unitarity test in O(n^3)).
void checkRoomBeforeBuilding(const Circuit::CompositeCircuit& circuit, const schema::Component& message,
                             std::uint64_t mode_count) {
    circuit.checkRoom(modeNumber(message.starting_mode()), mode_count);
}

std::shared_ptr<Circuit::ACircuit> readComponent(const schema::Component& message,
                                                 const Circuit::CompositeCircuit& circuit) {
    switch (message.type_case()) {
        case schema::Component::kCircuit:
            // Reading a circuit builds its components, permutations and unitaries among them.
            checkRoomBeforeBuilding(circuit, message, modeNumber(message.circuit().n_mode()));
            return CircuitDeserializer::deserialize(message.circuit());
        case schema::Component::kPhaseShifter:
            return std::make_shared<Circuit::PhaseShifter>(
                ParameterSerializer::deserialize(message.phase_shifter().phi()));
        case schema::Component::kBeamSplitter:
            return readBeamSplitter(message.beam_splitter());
        case schema::Component::kPermutation: {
            const auto& values = message.permutation().permutations();
            const std::vector<int> permutation(values.begin(), values.end());
            Circuit::Permutation::_checkPermutationVector(permutation);  // O(n), its own faults first
            checkRoomBeforeBuilding(circuit, message, permutation.size());
            return std::make_shared<Circuit::Permutation>(permutation);
        }
        case schema::Component::kUnitary: {
            const schema::Unitary& unitary = message.unitary();
            Matrix matrix = MatrixSerialization::deserialize(unitary.mat());
            // An empty matrix is refused by the constructor, whatever its position.
            if (matrix.size() != 0) {
                const auto rows = static_cast<std::uint64_t>(matrix.rows());
                checkRoomBeforeBuilding(circuit, message, unitary.use_polarization() ? rows / 2 : rows);
            }
            return std::make_shared<Circuit::Unitary>(matrix, unitary.name(), unitary.use_polarization());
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
        // A component cheap to build is built before its position is checked, so that a document with a
        // faulty component reports that fault whatever its starting mode; a costly one (a nested circuit,
        // a permutation or a unitary) has its position checked before it is built, after the checks of its
        // own that cost no more than reading it.
        auto built = readComponent(component, *circuit);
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
