#pragma once

// Two-mode beam splitters in three conventions, each with a mixing angle theta and four phases.

#include <cstddef>
#include <memory>
#include <string>

#include "circuit/circuit.hpp"

namespace Circuit {

/// A beam splitter on two modes. Its parameters, in list order: theta, phi_tl, phi_bl, phi_tr, phi_br
/// (left = input side, right = output side; top = first mode, bottom = second). Its unitary is
/// diag(e^(i phi_tr), e^(i phi_br)) . core(theta) . diag(e^(i phi_tl), e^(i phi_bl)), the core
/// matrix being that of the convention.
class ABeamSplitter : public ACircuit {
public:
    /// Index of a phase in the parameter list (index 0 is theta).
    enum PhaseLocation : std::size_t { TopLeft = 1, BottomLeft = 2, TopRight = 3, BottomRight = 4 };

    /// Five fixed parameters: theta, then four phases of 0.
    explicit ABeamSplitter(double theta);
    /// Shares the five given parameters (value-less ones register by name). Throws std::invalid_argument
    /// "Cannot build a component from a null parameter" when one is null.
    ABeamSplitter(std::shared_ptr<Symb::Parameter> theta, std::shared_ptr<Symb::Parameter> phi_tl,
                  std::shared_ptr<Symb::Parameter> phi_bl, std::shared_ptr<Symb::Parameter> phi_tr,
                  std::shared_ptr<Symb::Parameter> phi_br);
    /// Copies of the source's five parameters; std::out_of_range when it has fewer.
    ABeamSplitter(const ABeamSplitter& other);

    /// "Rx", "Ry" or "H".
    virtual std::string conventionName() const = 0;
    /// The 2 x 2 core matrix of the convention for the current theta (c = cos(theta/2), s = sin(theta/2)):
    /// Rx [[c, is], [is, c]], Ry [[c, -s], [s, c]], H [[c, s], [s, -c]].
    virtual Matrix getCoreUnitary() const = 0;

    /// The shared theta parameter; std::out_of_range when the list is too short.
    std::shared_ptr<Symb::Parameter> theta() const { return parameters().at(0); }
    /// The shared phase parameter at `location`; std::out_of_range when the list is too short.
    std::shared_ptr<Symb::Parameter> phi(PhaseLocation location) const { return parameters().at(location); }

    /// The core matrix times the phase matrix, element by element.
    Matrix unitary() const override;
    /// "BeamSplitter_<convention>(theta,phi_tl,phi_bl,phi_tr,phi_br)", each parameter as it streams.
    std::string describe() const override;

protected:
    struct HalfAngle {
        double cos, sin;
    };
    // cos(theta/2) and sin(theta/2) of the current theta, the halving done as a product by 0.5.
    HalfAngle _halfAngle() const;
};

/// The Rx convention: core [[c, i s], [i s, c]].
class BeamSplitter_Rx final : public ABeamSplitter {
public:
    using ABeamSplitter::ABeamSplitter;
    std::shared_ptr<ACircuit> clone() const override;
    void accept(ICircuitVisitor& visitor) const override;
    std::string conventionName() const override { return "Rx"; }
    Matrix getCoreUnitary() const override;
};

/// The Ry convention: core [[c, -s], [s, c]].
class BeamSplitter_Ry final : public ABeamSplitter {
public:
    using ABeamSplitter::ABeamSplitter;
    std::shared_ptr<ACircuit> clone() const override;
    void accept(ICircuitVisitor& visitor) const override;
    std::string conventionName() const override { return "Ry"; }
    Matrix getCoreUnitary() const override;
};

/// The H (Hadamard-like) convention: core [[c, s], [s, -c]].
class BeamSplitter_H final : public ABeamSplitter {
public:
    using ABeamSplitter::ABeamSplitter;
    std::shared_ptr<ACircuit> clone() const override;
    void accept(ICircuitVisitor& visitor) const override;
    std::string conventionName() const override { return "H"; }
    Matrix getCoreUnitary() const override;
};

}  // namespace Circuit
