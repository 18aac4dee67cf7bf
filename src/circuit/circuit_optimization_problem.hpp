#pragma once

// What the circuit optimizer sees of a fit: a target unitary, a template with free parameters, the
// circuit for a vector of variable values, and a fitness with its gradient.

#include <memory>
#include <vector>

#include "backend/matrix.hpp"
#include "circuit/circuit_visitor.hpp"
#include "circuit/composite_circuit.hpp"

namespace Circuit {

class ABeamSplitter;

/// The record of one positioned component of a template: whether it is fixed (no variable) and, if so,
/// its unitary and the adjoint, taken once at construction; for a variable component (a beam splitter
/// whose theta, or a phase shifter whose phase, has no value) the current value of its variable.
class ComponentWrapper : public ICircuitVisitor {
public:
    /// Visits the entry's component to fill the record. Throws CircuitOptimizerIncompatibility "Cannot
    /// process composite circuit" for a composite, and std::runtime_error "Parameter has no value" for a
    /// fixed component whose unitary needs a missing value. Keeps a pointer to `entry`, which must outlive it.
    explicit ComponentWrapper(const PositionedComponent& entry);

    void process(const BeamSplitter_Rx& component) override;
    void process(const BeamSplitter_Ry& component) override;
    void process(const BeamSplitter_H& component) override;
    void process(const PhaseShifter& component) override;
    void process(const CompositeCircuit& component) override;
    void process(const Unitary& component) override;
    void process(const Permutation& component) override;
    void process(const Barrier& component) override;

    /// Marks the component fixed and stores its unitary and adjoint; the record stays as it was when either cannot
    /// be allocated (std::bad_alloc).
    void processFixedUnitary(const ACircuit& component);
    /// A beam splitter is fixed when its theta has a value; otherwise theta is its variable.
    void processBeamSplitter(const ABeamSplitter& component);

    const PositionedComponent& positionedComponent() const noexcept { return *positioned_component_; }
    bool isFixed() const noexcept { return fixed_; }
    const Matrix& unitary() const noexcept { return unitary_; }
    const Matrix& adjoint() const noexcept { return adjoint_; }
    /// For a variable beam splitter whose four phases have values, its 2 x 2 element-wise phase factors
    /// (entry (r, c) is e^(i (left phase of c + right phase of r))), read once; empty otherwise.
    const Matrix& phaseFactors() const noexcept { return phase_factors_; }
    double value() const noexcept { return value_; }
    void setValue(double value) noexcept { value_ = value; }

private:
    const PositionedComponent* positioned_component_;
    bool fixed_ = false;
    Matrix unitary_;
    Matrix adjoint_;
    Matrix phase_factors_;
    double value_ = 0.0;
};

/// A fit of a template's variables to a target unitary: the variables are the value-less parameters of
/// the template, one per variable component and in component order (anything else is refused). A
/// problem is used by one thread at a time; parallel descents work on clones.
class ACircuitOptimizationProblem {
public:
    /// Throws CircuitOptimizerIncompatibility "Template interferometer and reference unitary size
    /// mismatch!" when the template's mode count differs from the target's row count, "Reference must be
    /// a unitary matrix" when it differs from its column count (no unitarity test is made), the wrapper
    /// errors, and "Template variables do not match its variable components one to one" when a variable
    /// is shared by several components, a component holds several variables, or the variable order is
    /// not the component order.
    ACircuitOptimizationProblem(const Matrix& target, std::shared_ptr<CompositeCircuit> circuit_template);
    virtual ~ACircuitOptimizationProblem() = default;
    ACircuitOptimizationProblem& operator=(const ACircuitOptimizationProblem&) = delete;

    /// An independent copy of the most-derived problem: its own template (a copy whose parameters are
    /// copies) and matrices. Its wrappers still point into this problem's template, so this problem must
    /// outlive the copy.
    virtual std::unique_ptr<ACircuitOptimizationProblem> clone() const = 0;
    /// The fitness of a circuit unitary; smaller is better.
    virtual double computeFitness(const Matrix& circuit_unitary) const = 0;
    /// The fitness gradient at `circuit_unitary`, one entry per variable component in template order;
    /// the variable values must have been given to `setVariableParameterValues` first.
    virtual std::vector<double> computeGradient(const Matrix& circuit_unitary) = 0;
    /// True when no fit is meaningful for this problem (the fitness is undefined for every circuit).
    virtual bool isDegenerate() const noexcept { return false; }

    /// The number of the template's variables at construction.
    unsigned int getVariableCount() const noexcept { return variable_count_; }
    /// Gives each variable wrapper, in order, the next value of `values`; std::out_of_range when there
    /// are fewer values than variable components. Does not touch the template.
    void setVariableParameterValues(const std::vector<double>& values);
    /// Writes `values` into the template's variables and returns the template itself (shared, not
    /// copied); std::runtime_error "ACircuit::setAllVariableValues: invalid values size" for a wrong count.
    std::shared_ptr<CompositeCircuit> generateCircuit(const std::vector<double>& values) const;

protected:
    /// Copies the settings and wrappers; the template is a copy of the source's template.
    ACircuitOptimizationProblem(const ACircuitOptimizationProblem& other);

    const std::vector<ComponentWrapper>& wrappers() const noexcept { return wrappers_; }
    const Matrix& target() const noexcept { return target_; }
    const Matrix& targetAdjoint() const noexcept { return target_adjoint_; }
    int size() const noexcept { return size_; }

private:
    // Refuses a template whose variable groups are not the variable components' variables, one each, in order.
    void _checkOneVariablePerComponent() const;

    int size_;
    unsigned int variable_count_;
    Matrix target_;
    Matrix target_adjoint_;
    std::vector<ComponentWrapper> wrappers_;
    std::shared_ptr<CompositeCircuit> template_;
};

}  // namespace Circuit
