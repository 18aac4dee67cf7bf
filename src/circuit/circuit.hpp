#pragma once

// The abstract linear-optical component: a unitary on m consecutive modes, its parameters and variables.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backend/matrix.hpp"
#include "circuit/parameter.hpp"
#include "circuit/variable_manager.hpp"

namespace Circuit {

class ICircuitVisitor;

/// A component acting on `m` consecutive modes, described by an m x m unitary (row = output mode,
/// column = input mode, both counted from its first mode). It holds its parameters, shared with whoever
/// else holds them, and a variable manager of its own that is never shared (composites merge managers
/// by symbol name). `unitary()` and `describe()` read the current parameter values on every call.
class ACircuit {
public:
    /// `m` modes, no parameters, a new empty variable manager.
    explicit ACircuit(unsigned int m);
    virtual ~ACircuit() = default;
    ACircuit& operator=(const ACircuit&) = delete;

    /// An independent copy: parameters are copied (anonymous ones get new names), nothing mutable shared.
    virtual std::shared_ptr<ACircuit> clone() const = 0;
    /// The unitary for the current parameter values; a value-less parameter throws std::runtime_error
    /// "Parameter has no value".
    virtual Matrix unitary() const = 0;
    /// The component's text form.
    virtual std::string describe() const = 0;
    /// Calls the visitor's `process` overload of the object's most-derived class.
    virtual void accept(ICircuitVisitor& visitor) const = 0;

    /// Appends a parameter and registers it by name in the manager when it has no value; a null pointer
    /// is ignored.
    void addParameter(std::shared_ptr<Symb::Parameter> parameter);
    /// The number of symbols of which some parameter still has no value.
    unsigned int variableCount() const noexcept { return variable_manager_->variableCount(); }
    /// Gives `value` to every parameter of `symbol`; throws std::runtime_error
    /// "ACircuit::setVariableValue: symbol '{}' not found" when the manager does not know it.
    void setVariableValue(const std::string& symbol, double value);
    /// Gives value i to every parameter of symbol group i (one value per group, in group order); any
    /// other count throws std::runtime_error "ACircuit::setAllVariableValues: invalid values size"
    /// before anything changes.
    void setAllVariableValues(const std::vector<double>& values);
    /// Merges the other component's variable manager into this one, by symbol name; std::invalid_argument
    /// "Cannot merge the variables of a null component" for a null pointer.
    void mergeVariables(const std::shared_ptr<ACircuit>& other);

    /// The parameters, in the order they were added (a beam splitter's theta first).
    const std::vector<std::shared_ptr<Symb::Parameter>>& parameters() const noexcept { return parameters_; }
    /// The component's own variable manager.
    const std::shared_ptr<Symb::VariableManager>& variableManager() const noexcept { return variable_manager_; }

    /// The number of modes.
    const unsigned int m;

protected:
    /// A copy starts like a new component of the same mode count: no parameters, its own empty manager.
    ACircuit(const ACircuit& other) : ACircuit(other.m) {}

private:
    std::vector<std::shared_ptr<Symb::Parameter>> parameters_;
    std::shared_ptr<Symb::VariableManager> variable_manager_;
};

/// Writes `describe()` of the component.
std::ostream& operator<<(std::ostream& stream, const ACircuit& component);

}  // namespace Circuit
