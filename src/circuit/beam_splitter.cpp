/*
 * Builds the 2 x 2 unitary of a beam splitter from a core matrix, which depends on theta and the
 * convention, and four phases. The base class owns the parameter order, the phase step and the
 * text form; the derived classes supply the core, the name, the clone and the visitor call. Values
 * are read at each call, so a change to a shared parameter shows in the next unitary.
 */
#include "circuit/beam_splitter.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "circuit/circuit_visitor.hpp"

namespace Circuit {

namespace {

using Complex = std::complex<double>;
constexpr Complex kI{0.0, 1.0};

// e^(i x) as the complex number (cos x, sin x).
Complex phase(double x) { return {std::cos(x), std::sin(x)}; }

// The stream fills row by row: a and b form the first row.
Matrix twoByTwo(Complex a, Complex b, Complex c, Complex d) {
    Matrix matrix(2, 2);
    matrix << a, b, c, d;
    return matrix;
}

}  // namespace

ABeamSplitter::ABeamSplitter(double theta) : ACircuit(2) {
    addParameter(std::make_shared<Symb::Parameter>(theta));
    for (int phase_index = 0; phase_index < 4; ++phase_index) addParameter(std::make_shared<Symb::Parameter>(0.0));
}

ABeamSplitter::ABeamSplitter(std::shared_ptr<Symb::Parameter> theta, std::shared_ptr<Symb::Parameter> phi_tl,
                             std::shared_ptr<Symb::Parameter> phi_bl, std::shared_ptr<Symb::Parameter> phi_tr,
                             std::shared_ptr<Symb::Parameter> phi_br)
    : ACircuit(2) {
    // A null pointer would shorten the list and move the later phases to other places.
    if (!theta || !phi_tl || !phi_bl || !phi_tr || !phi_br)
        throw std::invalid_argument("Cannot build a component from a null parameter");
    // This order must match PhaseLocation, since phi() finds a phase by its place in the list.
    for (auto* parameter : {&theta, &phi_tl, &phi_bl, &phi_tr, &phi_br}) addParameter(std::move(*parameter));
}

// The base copy starts with an empty list, so the parameters are added here as new objects, in the
// same order.
ABeamSplitter::ABeamSplitter(const ABeamSplitter& other) : ACircuit(other) {
    for (std::size_t index = 0; index < 5; ++index)
        addParameter(std::make_shared<Symb::Parameter>(*other.parameters().at(index)));
}

ABeamSplitter::HalfAngle ABeamSplitter::_halfAngle() const {
    const double half_theta = theta()->value() * 0.5;
    return {std::cos(half_theta), std::sin(half_theta)};
}

Matrix ABeamSplitter::unitary() const {
    const double phi_tl = phi(TopLeft)->value();
    const double phi_tr = phi(TopRight)->value();
    const double phi_bl = phi(BottomLeft)->value();
    const double phi_br = phi(BottomRight)->value();
    // Entry (row, column) takes the phase of its output plus that of its input, which equals
    // multiplying by a diagonal matrix on each side. Entry (0, 1), from bottom input to top
    // output, gets phi_bl + phi_tr.
    const Matrix phases =
        twoByTwo(phase(phi_tl + phi_tr), phase(phi_bl + phi_tr), phase(phi_tl + phi_br), phase(phi_bl + phi_br));
    return getCoreUnitary().cwiseProduct(phases);
}

std::string ABeamSplitter::describe() const {
    std::ostringstream text;
    text << "BeamSplitter_" << conventionName() << "(" << *theta();
    for (auto location : {TopLeft, BottomLeft, TopRight, BottomRight}) text << "," << *phi(location);
    text << ")";
    return text.str();
}

std::shared_ptr<ACircuit> BeamSplitter_Rx::clone() const { return std::make_shared<BeamSplitter_Rx>(*this); }
void BeamSplitter_Rx::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }
// At theta = pi, c is 0 and s is 1 up to rounding, so the modes swap with a factor i.
Matrix BeamSplitter_Rx::getCoreUnitary() const {
    const auto [c, s] = _halfAngle();
    return twoByTwo(c, kI * s, kI * s, c);
}

std::shared_ptr<ACircuit> BeamSplitter_Ry::clone() const { return std::make_shared<BeamSplitter_Ry>(*this); }
void BeamSplitter_Ry::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }
Matrix BeamSplitter_Ry::getCoreUnitary() const {
    const auto [c, s] = _halfAngle();
    return twoByTwo(c, -s, s, c);
}

std::shared_ptr<ACircuit> BeamSplitter_H::clone() const { return std::make_shared<BeamSplitter_H>(*this); }
void BeamSplitter_H::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }
// At theta = 0 this is diag(1, -1), not the identity that the other two conventions give.
Matrix BeamSplitter_H::getCoreUnitary() const {
    const auto [c, s] = _halfAngle();
    return twoByTwo(c, s, s, -c);
}

}  // namespace Circuit
