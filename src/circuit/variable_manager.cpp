/*
 * Keeps a name-to-index map in step with the vector of groups it points into. Groups are appended
 * and never erased, so stored indices stay valid. Registration and merging both create groups
 * through _groupOf, while setValue only looks names up.
 */
#include "circuit/variable_manager.hpp"

#include <algorithm>
#include <stdexcept>

namespace Symb {

VariableManager::Group& VariableManager::_groupOf(const std::string& name) {
    // The size before the append is the new group's index: with two groups held, a new name maps
    // to 2.
    const auto [entry, inserted] = symbol_index_.try_emplace(name, groups_.size());
    if (inserted) groups_.emplace_back();
    return groups_.at(entry->second);
}

void VariableManager::addParameter(std::shared_ptr<Parameter> parameter) {
    if (!parameter) throw std::invalid_argument("Cannot register a null parameter");
    if (parameter->hasValue()) return;
    _groupOf(parameter->name()).push_back(std::move(parameter));
}

void VariableManager::merge(const VariableManager& other) {
    if (&other == this) {
        // Appending a group to itself while walking it: work from a snapshot.
        const VariableManager snapshot = other;
        // The snapshot has another address, so this recurses only once.
        merge(snapshot);
        return;
    }
    for (const auto& [name, index] : other.symbol_index_) {
        const Group& source = other.groups_.at(index);
        // Fetched afresh for each name, since appending a group may reallocate groups_ and
        // invalidate earlier references.
        Group& target = _groupOf(name);
        target.insert(target.end(), source.begin(), source.end());
    }
}

bool VariableManager::setValue(const std::string& name, double value) {
    const auto entry = symbol_index_.find(name);
    if (entry == symbol_index_.end()) return false;
    for (const auto& parameter : groups_.at(entry->second)) parameter->setValue(value);
    return true;
}

unsigned int VariableManager::variableCount() const noexcept {
    // A partly set group still counts once.
    return static_cast<unsigned int>(std::count_if(groups_.begin(), groups_.end(), [](const Group& group) {
        return std::any_of(group.begin(), group.end(), [](const auto& parameter) { return !parameter->hasValue(); });
    }));
}

}  // namespace Symb
