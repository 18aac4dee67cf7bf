#include "circuit/circuit_optimization_problem.hpp"

#include <complex>
#include <stdexcept>
#include <utility>

#include "circuit/barrier.hpp"
#include "circuit/beam_splitter.hpp"
#include "circuit/circuit_optimizer_incompatibility.hpp"
#include "circuit/phase_shifter.hpp"
#include "circuit/unitary.hpp"

namespace Circuit {

namespace {

// The parameter that is the variable of a variable component: a beam splitter's theta, a phase
// shifter's phase.
const Symb::Parameter* variableOf(const ACircuit& component) {
    if (const auto* beam_splitter = dynamic_cast<const ABeamSplitter*>(&component)) return beam_splitter->theta().get();
    if (const auto* phase_shifter = dynamic_cast<const PhaseShifter*>(&component)) return phase_shifter->phi().get();
    return nullptr;
}

// The element-wise phase factors of a beam splitter whose phases all have values; empty otherwise.
Matrix phaseFactorsOf(const ABeamSplitter& component) {
    using Location = ABeamSplitter::PhaseLocation;
    for (auto location : {Location::TopLeft, Location::BottomLeft, Location::TopRight, Location::BottomRight})
        if (!component.phi(location)->hasValue()) return Matrix();
    const double tl = component.phi(Location::TopLeft)->value();
    const double bl = component.phi(Location::BottomLeft)->value();
    const double tr = component.phi(Location::TopRight)->value();
    const double br = component.phi(Location::BottomRight)->value();
    Matrix factors(2, 2);
    factors << std::polar(1.0, tl + tr), std::polar(1.0, bl + tr), std::polar(1.0, tl + br), std::polar(1.0, bl + br);
    return factors;
}

}  // namespace

ComponentWrapper::ComponentWrapper(const PositionedComponent& entry) : positioned_component_(&entry) {
    entry.component->accept(*this);
}

void ComponentWrapper::process(const BeamSplitter_Rx& component) { processBeamSplitter(component); }
void ComponentWrapper::process(const BeamSplitter_Ry& component) { processBeamSplitter(component); }
void ComponentWrapper::process(const BeamSplitter_H& component) { processBeamSplitter(component); }

void ComponentWrapper::process(const PhaseShifter& component) {
    if (component.parameters().at(0)->hasValue()) processFixedUnitary(component);
}

void ComponentWrapper::process(const CompositeCircuit&) {
    throw CircuitOptimizerIncompatibility("Cannot process composite circuit");
}

void ComponentWrapper::process(const Unitary& component) { processFixedUnitary(component); }
void ComponentWrapper::process(const Permutation& component) { processFixedUnitary(component); }
void ComponentWrapper::process(const Barrier& component) { processFixedUnitary(component); }

void ComponentWrapper::processFixedUnitary(const ACircuit& component) {
    // Both matrices are made before either replaces its member (the moves only swap storage): one that cannot be
    // allocated leaves the record as it was.
    Matrix unitary = component.unitary();
    Matrix adjoint = unitary.adjoint();
    fixed_ = true;
    unitary_ = std::move(unitary);
    adjoint_ = std::move(adjoint);
}

void ComponentWrapper::processBeamSplitter(const ABeamSplitter& component) {
    if (component.theta()->hasValue())
        processFixedUnitary(component);
    else
        // Read here, once: descents on several threads then never touch the shared phase parameters.
        phase_factors_ = phaseFactorsOf(component);
}

ACircuitOptimizationProblem::ACircuitOptimizationProblem(const Matrix& target,
                                                         std::shared_ptr<CompositeCircuit> circuit_template)
    : size_(static_cast<int>(target.rows())),
      variable_count_(circuit_template->variableCount()),
      target_(target),
      target_adjoint_(target.adjoint()),
      template_(std::move(circuit_template)) {
    if (template_->m != target.rows())
        throw CircuitOptimizerIncompatibility("Template interferometer and reference unitary size mismatch!");
    if (template_->m != target.cols()) throw CircuitOptimizerIncompatibility("Reference must be a unitary matrix");
    wrappers_.reserve(template_->componentCount());
    for (const auto& entry : template_->components()) wrappers_.emplace_back(entry);
    _checkOneVariablePerComponent();
}

ACircuitOptimizationProblem::ACircuitOptimizationProblem(const ACircuitOptimizationProblem& other)
    : size_(other.size_),
      variable_count_(other.variable_count_),
      target_(other.target_),
      target_adjoint_(other.target_adjoint_),
      wrappers_(other.wrappers_),
      template_(std::make_shared<CompositeCircuit>(*other.template_)) {}

void ACircuitOptimizationProblem::_checkOneVariablePerComponent() const {
    // The optimizer hands value i of its vector both to group i of the template (generateCircuit) and to
    // the i-th variable component (the gradient): the two orders must be one.
    const auto& groups = template_->variableManager()->variables();
    std::size_t group_index = 0;
    bool matching = true;
    for (const auto& wrapper : wrappers_) {
        if (wrapper.isFixed()) continue;
        const Symb::Parameter* variable = variableOf(*wrapper.positionedComponent().component);
        matching = matching && group_index < groups.size() && groups[group_index].size() == 1 &&
                   groups[group_index].front().get() == variable;
        ++group_index;
    }
    if (!matching || group_index != groups.size() || variable_count_ != groups.size())
        throw CircuitOptimizerIncompatibility("Template variables do not match its variable components one to one");
}

void ACircuitOptimizationProblem::setVariableParameterValues(const std::vector<double>& values) {
    std::size_t next = 0;
    for (auto& wrapper : wrappers_)
        if (!wrapper.isFixed()) wrapper.setValue(values.at(next++));
}

std::shared_ptr<CompositeCircuit> ACircuitOptimizationProblem::generateCircuit(
    const std::vector<double>& values) const {
    template_->setAllVariableValues(values);
    return template_;
}

}  // namespace Circuit
