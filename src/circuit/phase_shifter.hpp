#pragma once

// A one-mode phase shifter.

#include <memory>
#include <string>

#include "circuit/circuit.hpp"

namespace Circuit {

/// A phase shifter on one mode: the 1 x 1 unitary [e^(i phi)], phi being its only parameter.
class PhaseShifter final : public ACircuit {
public:
    /// A fixed phase.
    explicit PhaseShifter(double phi);
    /// Shares the given parameter (registered by name when value-less). Throws std::invalid_argument
    /// "Cannot build a component from a null parameter" for a null pointer.
    explicit PhaseShifter(std::shared_ptr<Symb::Parameter> phi);
    /// A copy of the source's phase parameter.
    PhaseShifter(const PhaseShifter& other);

    std::shared_ptr<ACircuit> clone() const override;
    /// [e^(i phi)], computed as the complex number (cos phi, sin phi).
    Matrix unitary() const override;
    /// "PhaseShifter(phi)", the parameter as it streams.
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) const override;

    /// The shared phase parameter.
    std::shared_ptr<Symb::Parameter> phi() const { return parameters().at(0); }
};

}  // namespace Circuit
