#pragma once

// Circuits made of components placed on modes; they nest, merge and flatten.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "circuit/circuit.hpp"

namespace Circuit {

class CompositeCircuit;

/// One entry of a composite: the composite mode on which the component's mode 0 sits, and the
/// component, shared.
struct PositionedComponent {
    unsigned int position;
    std::shared_ptr<ACircuit> component;
};

/// A named circuit on `m` modes holding components in order of addition, the first applied first to the
/// input. Its variable manager holds the merge of the managers of the components added to it, so one
/// symbol used by several components is one variable of the circuit. Components are shared, never
/// owned exclusively; a composite never contains itself, directly or through a nested composite.
class CompositeCircuit final : public ACircuit {
public:
    /// `m` modes, a name (may be empty), no entries.
    CompositeCircuit(unsigned int m, const std::string& name);
    /// Same mode count and name; each entry's component cloned and added at its position, so the copy
    /// shares no component or parameter with the source.
    CompositeCircuit(const CompositeCircuit& other);
    /// The source's mode count and an empty name; with `flatten` false its entries cloned as by the copy
    /// constructor, with `flatten` true only clones of its leaf components, at their absolute positions.
    CompositeCircuit(const std::shared_ptr<CompositeCircuit>& source, bool flatten);

    /// Places `component` on modes position .. position + k - 1 (k its mode count), merges its variables
    /// and appends it, shared. Throws, changing nothing: std::invalid_argument "Cannot add a null
    /// component" for a null pointer; std::out_of_range "Cannot add a {k}-mode component on mode
    /// {position}" when it does not fit; std::invalid_argument "Cannot add a component whose unitary is
    /// not k x k for its k modes" (a polarized unitary); std::invalid_argument "Cannot add a composite
    /// circuit into itself" when the component is this composite or contains it.
    CompositeCircuit& add(unsigned int position, std::shared_ptr<ACircuit> component);
    /// `add` of the entry's position and component.
    CompositeCircuit& add(const PositionedComponent& entry);
    /// With `merge` false, `add` of the composite as one component; with `merge` true its entries are
    /// added one by one at position + their own position, shared (one level only: a composite nested in
    /// it stays one entry).
    CompositeCircuit& add(unsigned int position, const std::shared_ptr<CompositeCircuit>& composite, bool merge);
    /// Adds clones of the leaf components of `composite`, depth first, at offset + their absolute
    /// position; nested composites are opened, not added.
    void addFlattenComponents(unsigned int offset, const std::shared_ptr<CompositeCircuit>& composite);

    std::shared_ptr<ACircuit> clone() const override;
    /// E_K ... E_2 E_1, E_j being entry j's unitary placed on its modes (identity elsewhere). Each step
    /// multiplies only the entry's k rows: O(k^2 m) per entry, no m x m embedding is formed.
    Matrix unitary() const override;
    /// "[ modes: m[, name: N]\n", then per entry its description, ", h pos: " and the position, and a
    /// line feed, then "]".
    std::string describe() const override;
    void accept(ICircuitVisitor& visitor) const override;

    const std::string& name() const noexcept { return name_; }
    const std::list<PositionedComponent>& components() const noexcept { return components_; }
    /// The number of entries (those of nested composites not counted).
    std::size_t componentCount() const noexcept { return components_.size(); }

    /// Throws std::out_of_range "Cannot add a {k}-mode component on mode {position}" unless k modes from
    /// `position` on lie within the composite's modes: the test of `add`, for a caller that can refuse a
    /// component before building it.
    void checkRoom(std::uint64_t position, std::uint64_t mode_count) const;
    /// True when `component` is this composite or lies anywhere inside it.
    bool contains(const ACircuit& component) const noexcept;

private:
    // `add` at a position that may exceed the unsigned range (offsets plus positions).
    CompositeCircuit& _place(std::uint64_t position, std::shared_ptr<ACircuit> component);
    // The recursion of `addFlattenComponents`, once the composite is known not to contain this one.
    void _addFlattened(std::uint64_t offset, const CompositeCircuit& composite);

    std::string name_;
    std::list<PositionedComponent> components_;
};

}  // namespace Circuit
