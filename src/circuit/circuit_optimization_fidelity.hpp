#pragma once

// The fidelity fit: one minus the normalised squared trace overlap between target and circuit, with its
// analytic gradient computed in one sweep over the components.

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "circuit/beam_splitter.hpp"
#include "circuit/circuit_optimization_problem.hpp"

namespace Circuit {

/// The fit of a template to a target T restricted to the modes that receive light: with T' = T whose
/// columns of the empty modes are zero and n the number of other modes, the fitness of a circuit unitary
/// U is 1 - |trace(T'^dagger U)|^2 / n^2, 0 when U matches T on the used modes up to a global phase.
class CircuitOptimizationFidelity : public ACircuitOptimizationProblem, public ICircuitVisitor {
public:
    /// Fits a flattened copy of `circuit_template` (no name; shares nothing with it) to `target`; entries
    /// of `empty_modes` outside 0 .. columns - 1 are ignored. Throws the errors of the problem.
    CircuitOptimizationFidelity(const Matrix& target, const std::shared_ptr<CompositeCircuit>& circuit_template,
                                const std::vector<int>& empty_modes);

    std::unique_ptr<ACircuitOptimizationProblem> clone() const override;
    /// 1 - |w|^2 / n^2 with w = trace(T'^dagger U); +infinity when w is infinite, not a number when every
    /// mode is empty. O(m^2).
    double computeFitness(const Matrix& circuit_unitary) const override;
    /// Every derivative in one sweep with a running product: O(m^3) once, then O(m a) per component of a
    /// modes (O(m a^2) for a fixed component).
    std::vector<double> computeGradient(const Matrix& circuit_unitary) override;
    /// True when every mode is declared empty (n = 0).
    bool isDegenerate() const noexcept override { return active_mode_count_ == 0; }

    /// The sweep step of a fixed component: the running product conjugated by its unitary.
    void processFixedUnitary();
    /// The sweep step of a variable beam splitter of matrix `unitary` and theta-derivative `derivative`:
    /// appends the fitness derivative and conjugates the running product by `unitary`.
    void processBeamSplitter(const Matrix& unitary, const Matrix& derivative);

    void process(const Barrier& component) override;
    void process(const BeamSplitter_Rx& component) override;
    void process(const BeamSplitter_Ry& component) override;
    void process(const BeamSplitter_H& component) override;
    void process(const PhaseShifter& component) override;
    void process(const Unitary& component) override;
    void process(const Permutation& component) override;
    void process(const CompositeCircuit& component) override;

    /// The number of modes that are not declared empty.
    std::uint64_t activeModeCount() const noexcept { return active_mode_count_; }

protected:
    /// Copies the problem and the sweep's scratch fields.
    CircuitOptimizationFidelity(const CircuitOptimizationFidelity& other) = default;

private:
    // The wrapper of the component being swept; std::out_of_range past the last one.
    const ComponentWrapper& _currentWrapper() const { return wrappers().at(component_index_); }
    // The variable beam splitter of core matrix `core` at the wrapper's value, its own fixed phases included.
    void _processVariableBeamSplitter(const Matrix& core, const Matrix& derivative);
    // d(fitness) for a derivative `dw` of the trace overlap.
    double _fitnessDerivative(std::complex<double> dw) const;

    std::uint64_t component_index_ = 0;
    std::vector<double> gradient_;
    std::complex<double> trace_factor_ = 0.0;
    Matrix running_product_;
    std::uint64_t active_mode_count_ = 0;
};

/// d/dtheta of the Rx core matrix [[c, is], [is, c]] (c = cos(theta/2), s = sin(theta/2)):
/// [[-s, ic], [ic, -s]] / 2. The beam splitter only picks the convention.
Matrix beamSplitterDerivative(const BeamSplitter_Rx& convention, double theta);
/// d/dtheta of the Ry core matrix [[c, -s], [s, c]]: [[-s, -c], [c, -s]] / 2.
Matrix beamSplitterDerivative(const BeamSplitter_Ry& convention, double theta);
/// d/dtheta of the H core matrix [[c, s], [s, -c]]: [[-s, c], [c, s]] / 2.
Matrix beamSplitterDerivative(const BeamSplitter_H& convention, double theta);

}  // namespace Circuit
