/*
 * One-mode component that multiplies its mode by e^(i phi). Each constructor registers one
 * parameter, which is read only when the matrix or the text is asked for, so a value set later
 * takes effect.
 */
#include "circuit/phase_shifter.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "circuit/circuit_visitor.hpp"

namespace Circuit {

PhaseShifter::PhaseShifter(double phi) : ACircuit(1) { addParameter(std::make_shared<Symb::Parameter>(phi)); }

PhaseShifter::PhaseShifter(std::shared_ptr<Symb::Parameter> phi) : ACircuit(1) {
    if (!phi) throw std::invalid_argument("Cannot build a component from a null parameter");
    addParameter(std::move(phi));
}

PhaseShifter::PhaseShifter(const PhaseShifter& other) : ACircuit(other) {
    // A new parameter object keeps later values of the copy away from the source; an anonymous one
    // draws a new name.
    addParameter(std::make_shared<Symb::Parameter>(*other.phi()));
}

std::shared_ptr<ACircuit> PhaseShifter::clone() const { return std::make_shared<PhaseShifter>(*this); }

Matrix PhaseShifter::unitary() const {
    // Throws while the phase is a variable without a value.
    const double value = phi()->value();
    Matrix matrix(1, 1);
    matrix(0, 0) = {std::cos(value), std::sin(value)};
    return matrix;
}

std::string PhaseShifter::describe() const {
    std::ostringstream text;
    text << "PhaseShifter(" << *phi() << ")";
    return text.str();
}

void PhaseShifter::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }

}  // namespace Circuit
