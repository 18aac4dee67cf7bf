#pragma once

// A barrier: a visual separator over some modes that acts as the identity.

#include <memory>
#include <string>

#include "circuit/circuit.hpp"

namespace Circuit {

/// The identity on `m` modes, with a visible flag; no parameters.
class Barrier final : public ACircuit {
public:
    Barrier(unsigned int m, bool visible);
    Barrier(const Barrier& other) : Barrier(other.m, other.visible_) {}

    bool isVisible() const noexcept { return visible_; }

    std::shared_ptr<ACircuit> clone() const override;
    /// The m x m identity.
    Matrix unitary() const override;
    /// "Barrier(<m>, <1 or 0>)".
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) const override;

private:
    bool visible_;
};

}  // namespace Circuit
