/*
 * Keeps a component's ordered parameter list and its variable manager in step, and routes
 * assignments by symbol or by group through the manager.
 */
#include "circuit/circuit.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace Circuit {

ACircuit::ACircuit(unsigned int mode_count)
    : m(mode_count), variable_manager_(std::make_shared<Symb::VariableManager>()) {}

void ACircuit::addParameter(std::shared_ptr<Symb::Parameter> parameter) {
    if (!parameter) return;
    // The list takes its copy of the pointer first, because the next line moves it away.
    parameters_.push_back(parameter);
    variable_manager_->addParameter(std::move(parameter));
}

void ACircuit::setVariableValue(const std::string& symbol, double value) {
    if (!variable_manager_->setValue(symbol, value))
        throw std::runtime_error(fmt::format("ACircuit::setVariableValue: symbol '{}' not found", symbol));
}

void ACircuit::setAllVariableValues(const std::vector<double>& values) {
    const auto& groups = variable_manager_->variables();
    // Checked before the loop so that a wrong count leaves all parameters untouched.
    if (values.size() != groups.size()) throw std::runtime_error("ACircuit::setAllVariableValues: invalid values size");
    // Parameters in a group share a symbol, so they receive the same value.
    for (std::size_t group = 0; group < groups.size(); ++group)
        for (const auto& parameter : groups[group]) parameter->setValue(values[group]);
}

void ACircuit::mergeVariables(const std::shared_ptr<ACircuit>& other) {
    if (!other) throw std::invalid_argument("Cannot merge the variables of a null component");
    // Only the managers are merged; the other component's parameters are not added to this list.
    variable_manager_->merge(*other->variable_manager_);
}

std::ostream& operator<<(std::ostream& stream, const ACircuit& component) { return stream << component.describe(); }

}  // namespace Circuit
