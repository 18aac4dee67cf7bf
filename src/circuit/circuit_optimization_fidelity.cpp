#include "circuit/circuit_optimization_fidelity.hpp"

#include <cmath>

#include "circuit/circuit_optimizer_incompatibility.hpp"
#include "circuit/phase_shifter.hpp"
#include "spaces/squared_magnitude.hpp"

namespace Circuit {

namespace {

using Complex = std::complex<double>;
constexpr Complex kI{0.0, 1.0};

Matrix twoByTwo(Complex a, Complex b, Complex c, Complex d) {
    Matrix matrix(2, 2);
    matrix << a, b, c, d;
    return matrix;
}

struct HalfAngle {
    double cos, sin;
};

HalfAngle halfAngle(double theta) {
    const double half_theta = theta * 0.5;
    return {std::cos(half_theta), std::sin(half_theta)};
}

// The core matrices of the three conventions at `theta`, as the components compute them.
Matrix coreMatrix(const BeamSplitter_Rx&, double theta) {
    const auto [c, s] = halfAngle(theta);
    return twoByTwo(c, kI * s, kI * s, c);
}
Matrix coreMatrix(const BeamSplitter_Ry&, double theta) {
    const auto [c, s] = halfAngle(theta);
    return twoByTwo(c, -s, s, c);
}
Matrix coreMatrix(const BeamSplitter_H&, double theta) {
    const auto [c, s] = halfAngle(theta);
    return twoByTwo(c, s, s, -c);
}

// Columns first .. first + k - 1 of `product` := those columns . `right` (k x k), in place.
template <class Block>
void multiplyColumnsOnTheRight(Matrix& product, Eigen::Index first, const Block& right) {
    auto columns = product.middleCols(first, right.rows());
    columns = columns * right;  // evaluated into a temporary: the block is read while it is written
}

// Rows first .. first + k - 1 of `product` := `left` (k x k) . those rows, in place.
template <class Block>
void multiplyRowsOnTheLeft(Matrix& product, Eigen::Index first, const Block& left) {
    auto rows = product.middleRows(first, left.rows());
    rows = left * rows;
}

// The same two steps for a 2 x 2 factor, written out so they allocate nothing.
void multiplyTwoColumnsOnTheRight(Matrix& product, Eigen::Index first, const Matrix& right) {
    const Complex r00 = right(0, 0), r01 = right(0, 1), r10 = right(1, 0), r11 = right(1, 1);
    for (Eigen::Index row = 0; row < product.rows(); ++row) {
        const Complex left = product(row, first), next = product(row, first + 1);
        product(row, first) = left * r00 + next * r10;
        product(row, first + 1) = left * r01 + next * r11;
    }
}

void multiplyTwoRowsOnTheLeft(Matrix& product, Eigen::Index first, const Matrix& left) {
    const Complex l00 = left(0, 0), l01 = left(0, 1), l10 = left(1, 0), l11 = left(1, 1);
    for (Eigen::Index column = 0; column < product.cols(); ++column) {
        const Complex top = product(first, column), bottom = product(first + 1, column);
        product(first, column) = l00 * top + l01 * bottom;
        product(first + 1, column) = l10 * top + l11 * bottom;
    }
}

// T with the columns of the empty modes set to zero (entries outside the column range ignored).
Matrix withoutEmptyColumns(const Matrix& target, const std::vector<int>& empty_modes) {
    Matrix restricted = target;
    for (int mode : empty_modes)
        if (mode >= 0 && mode < restricted.cols()) restricted.col(mode).setZero();
    return restricted;
}

std::uint64_t countActiveModes(Eigen::Index columns, const std::vector<int>& empty_modes) {
    std::vector<bool> empty(static_cast<std::size_t>(columns), false);
    for (int mode : empty_modes)
        if (mode >= 0 && mode < columns) empty[static_cast<std::size_t>(mode)] = true;
    std::uint64_t active = 0;
    for (bool is_empty : empty) active += is_empty ? 0 : 1;
    return active;
}

}  // namespace

CircuitOptimizationFidelity::CircuitOptimizationFidelity(const Matrix& target,
                                                         const std::shared_ptr<CompositeCircuit>& circuit_template,
                                                         const std::vector<int>& empty_modes)
    : ACircuitOptimizationProblem(withoutEmptyColumns(target, empty_modes),
                                  std::make_shared<CompositeCircuit>(circuit_template, true)),
      active_mode_count_(countActiveModes(target.cols(), empty_modes)) {}

std::unique_ptr<ACircuitOptimizationProblem> CircuitOptimizationFidelity::clone() const {
    return std::unique_ptr<ACircuitOptimizationProblem>(new CircuitOptimizationFidelity(*this));
}

double CircuitOptimizationFidelity::computeFitness(const Matrix& circuit_unitary) const {
    const Complex overlap = target().conjugate().cwiseProduct(circuit_unitary).sum();
    const std::uint64_t n = active_mode_count_;
    return 1.0 - squared_magnitude(overlap) / static_cast<double>(n * n);
}

std::vector<double> CircuitOptimizationFidelity::computeGradient(const Matrix& circuit_unitary) {
    gradient_.clear();
    running_product_.noalias() = targetAdjoint() * circuit_unitary;
    trace_factor_ = std::conj(target().conjugate().cwiseProduct(circuit_unitary).sum());
    for (component_index_ = 0; component_index_ < wrappers().size(); ++component_index_) {
        const ComponentWrapper& wrapper = wrappers()[component_index_];
        if (wrapper.isFixed())
            processFixedUnitary();
        else
            wrapper.positionedComponent().component->accept(*this);
    }
    return gradient_;
}

double CircuitOptimizationFidelity::_fitnessDerivative(Complex dw) const {
    const std::uint64_t n = active_mode_count_;
    return -(2.0 / static_cast<double>(n * n)) * (trace_factor_ * dw).real();
}

void CircuitOptimizationFidelity::processFixedUnitary() {
    const ComponentWrapper& wrapper = _currentWrapper();
    const Eigen::Index first = wrapper.positionedComponent().position;
    if (wrapper.unitary().rows() == 2) {
        multiplyTwoColumnsOnTheRight(running_product_, first, wrapper.adjoint());
        multiplyTwoRowsOnTheLeft(running_product_, first, wrapper.unitary());
    } else {
        multiplyColumnsOnTheRight(running_product_, first, wrapper.adjoint());
        multiplyRowsOnTheLeft(running_product_, first, wrapper.unitary());
    }
}

void CircuitOptimizationFidelity::processBeamSplitter(const Matrix& unitary, const Matrix& derivative) {
    const Eigen::Index first = _currentWrapper().positionedComponent().position;
    multiplyTwoColumnsOnTheRight(running_product_, first, unitary.adjoint());
    const Complex dw = (running_product_.block<2, 2>(first, first) * derivative).trace();
    gradient_.push_back(_fitnessDerivative(dw));
    multiplyTwoRowsOnTheLeft(running_product_, first, unitary);
}

void CircuitOptimizationFidelity::_processVariableBeamSplitter(const Matrix& core, const Matrix& derivative) {
    // The phases are fixed and enter element by element, in the matrix and in its derivative alike.
    const Matrix& phases = _currentWrapper().phaseFactors();
    processBeamSplitter(core.cwiseProduct(phases), derivative.cwiseProduct(phases));
}

void CircuitOptimizationFidelity::process(const BeamSplitter_Rx& component) {
    const double theta = _currentWrapper().value();
    _processVariableBeamSplitter(coreMatrix(component, theta), beamSplitterDerivative(component, theta));
}

void CircuitOptimizationFidelity::process(const BeamSplitter_Ry& component) {
    const double theta = _currentWrapper().value();
    _processVariableBeamSplitter(coreMatrix(component, theta), beamSplitterDerivative(component, theta));
}

void CircuitOptimizationFidelity::process(const BeamSplitter_H& component) {
    const double theta = _currentWrapper().value();
    _processVariableBeamSplitter(coreMatrix(component, theta), beamSplitterDerivative(component, theta));
}

void CircuitOptimizationFidelity::process(const PhaseShifter&) {
    const ComponentWrapper& wrapper = _currentWrapper();
    const Eigen::Index mode = wrapper.positionedComponent().position;
    const Complex phase = std::polar(1.0, wrapper.value());
    running_product_.col(mode) *= std::conj(phase);
    gradient_.push_back(_fitnessDerivative(running_product_(mode, mode) * (kI * phase)));
    running_product_.row(mode) *= phase;
}

void CircuitOptimizationFidelity::process(const Barrier&) {
    throw CircuitOptimizerIncompatibility("Cannot process variable barrier");
}
void CircuitOptimizationFidelity::process(const Unitary&) {
    throw CircuitOptimizerIncompatibility("Cannot process variable unitary");
}
void CircuitOptimizationFidelity::process(const Permutation&) {
    throw CircuitOptimizerIncompatibility("Cannot process variable permutation");
}
void CircuitOptimizationFidelity::process(const CompositeCircuit&) {
    throw CircuitOptimizerIncompatibility("Cannot process composite circuit");
}

Matrix beamSplitterDerivative(const BeamSplitter_Rx&, double theta) {
    const auto [c, s] = halfAngle(theta);
    return twoByTwo(-s, kI * c, kI * c, -s) / 2.0;
}

Matrix beamSplitterDerivative(const BeamSplitter_Ry&, double theta) {
    const auto [c, s] = halfAngle(theta);
    return twoByTwo(-s, -c, c, -s) / 2.0;
}

Matrix beamSplitterDerivative(const BeamSplitter_H&, double theta) {
    const auto [c, s] = halfAngle(theta);
    return twoByTwo(-s, c, c, s) / 2.0;
}

}  // namespace Circuit
