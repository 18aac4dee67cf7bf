#pragma once

// Groups the value-less parameters of a circuit by symbol name, so that one call sets them all.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "circuit/parameter.hpp"

namespace Symb {

/// The variables of a circuit: one group of shared parameters per symbol name, groups numbered in the
/// order a symbol was first met (never removed or reordered). That group order is the order of the
/// values `Circuit::ACircuit::setAllVariableValues` expects.
class VariableManager {
public:
    using Group = std::vector<std::shared_ptr<Parameter>>;

    /// Registers a value-less parameter under its name: a new name appends a group, a known one appends
    /// to its group. A parameter that has a value is ignored. Throws std::invalid_argument
    /// "Cannot register a null parameter" for a null pointer.
    void addParameter(std::shared_ptr<Parameter> parameter);

    /// Appends the other manager's groups by name, walking its names in ascending (byte) order: a known
    /// name's parameters join the end of its group, a new name appends a group holding the same shared
    /// parameters. Values play no part; `other` is not changed (it may be this manager).
    void merge(const VariableManager& other);

    /// Gives `value` to every parameter of the symbol `name`; false (nothing changed) for an unknown name.
    bool setValue(const std::string& name, double value);

    /// The number of groups in which some parameter still has no value.
    unsigned int variableCount() const noexcept;
    /// The number of groups, whatever the state of their parameters.
    unsigned int symbolCount() const noexcept { return static_cast<unsigned int>(groups_.size()); }
    /// The groups, in group order.
    const std::vector<Group>& variables() const noexcept { return groups_; }

private:
    // The group of `name`, appended empty at the back when the name is new.
    Group& _groupOf(const std::string& name);

    std::map<std::string, std::size_t> symbol_index_;
    std::vector<Group> groups_;
};

}  // namespace Symb
