/*
 * Implements a component that leaves its modes unchanged; the visible flag survives copying and
 * appears in the text form, but has no effect on the matrix.
 */
#include "circuit/barrier.hpp"

#include <fmt/format.h>

#include "circuit/circuit_visitor.hpp"

namespace Circuit {

Barrier::Barrier(unsigned int mode_count, bool visible) : ACircuit(mode_count), visible_(visible) {}

std::shared_ptr<ACircuit> Barrier::clone() const { return std::make_shared<Barrier>(*this); }

Matrix Barrier::unitary() const { return Matrix::Identity(m, m); }

std::string Barrier::describe() const { return fmt::format("Barrier({}, {})", m, visible_ ? 1 : 0); }

void Barrier::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }

}  // namespace Circuit
