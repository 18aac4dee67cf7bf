/*
 * Builds a circuit out of components placed at mode offsets and multiplies them into one m x m
 * matrix. Every way of adding ends in `_place`, which runs its checks first, then merges the
 * component's variables and appends the entry. Insertion order is kept, and both the product and
 * the description follow it. Plain and merging adds share the component pointers they are given,
 * while copying and flattening clone them. Since `_place` refuses cycles, the recursive walks
 * through nested composites come to an end.
 */
#include "circuit/composite_circuit.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "circuit/circuit_visitor.hpp"
#include "circuit/unitary.hpp"

namespace Circuit {

namespace {

constexpr const char* kNotSquareOnItsModes = "Cannot add a component whose unitary is not k x k for its k modes";

void refuseNull(const void* component) {
    if (!component) throw std::invalid_argument("Cannot add a null component");
}

}  // namespace

CompositeCircuit::CompositeCircuit(unsigned int mode_count, const std::string& name)
    : ACircuit(mode_count), name_(name) {}

// Cloning recurses, because a nested composite's `clone()` comes back to this constructor; going
// through `add` merges the variables of the new clones.
CompositeCircuit::CompositeCircuit(const CompositeCircuit& other) : ACircuit(other), name_(other.name_) {
    for (const auto& entry : other.components_) add(entry.position, entry.component->clone());
}

CompositeCircuit::CompositeCircuit(const std::shared_ptr<CompositeCircuit>& source, bool flatten)
    : ACircuit((refuseNull(source.get()), source->m)) {
    if (flatten)
        _addFlattened(0, *source);
    else
        for (const auto& entry : source->components_) add(entry.position, entry.component->clone());
}

CompositeCircuit& CompositeCircuit::add(unsigned int position, std::shared_ptr<ACircuit> component) {
    return _place(position, std::move(component));
}

CompositeCircuit& CompositeCircuit::add(const PositionedComponent& entry) {
    return add(entry.position, entry.component);
}

CompositeCircuit& CompositeCircuit::add(unsigned int position, const std::shared_ptr<CompositeCircuit>& composite,
                                        bool merge) {
    // The cast picks the two-argument overload, which keeps the composite as a single nested
    // entry. Merging instead lifts its direct entries one level, leaving deeper composites nested.
    if (!merge) return add(position, std::shared_ptr<ACircuit>(composite));
    refuseNull(composite.get());
    // Adding a composite's entries to that same composite would walk a list that grows under it.
    if (composite.get() == this) throw std::invalid_argument("Cannot add a composite circuit into itself");
    for (const auto& entry : composite->components_) _place(std::uint64_t{position} + entry.position, entry.component);
    return *this;
}

void CompositeCircuit::addFlattenComponents(unsigned int offset, const std::shared_ptr<CompositeCircuit>& composite) {
    refuseNull(composite.get());
    // This has to be checked here: flattening hands `_place` only cloned leaves, so the cycle
    // check there would not notice a list growing while it is walked.
    if (composite->contains(*this)) throw std::invalid_argument("Cannot add a composite circuit into itself");
    _addFlattened(offset, *composite);
}

void CompositeCircuit::_addFlattened(std::uint64_t offset, const CompositeCircuit& composite) {
    for (const auto& entry : composite.components_) {
        // Offsets add up on the way down: from offset 1, a leaf at 0 inside a composite at 2 lands
        // on mode 3.
        if (const auto* nested = dynamic_cast<const CompositeCircuit*>(entry.component.get()))
            _addFlattened(offset + entry.position, *nested);
        else
            _place(offset + entry.position, entry.component->clone());
    }
}

CompositeCircuit& CompositeCircuit::_place(std::uint64_t position, std::shared_ptr<ACircuit> component) {
    refuseNull(component.get());
    checkRoom(position, component->m);
    // The product of `unitary()` places a k x k block on k modes; a polarized unitary is 2k x 2k.
    if (const auto* fixed = dynamic_cast<const Unitary*>(component.get()); fixed && fixed->supportsPolarization())
        throw std::invalid_argument(kNotSquareOnItsModes);
    if (const auto* nested = dynamic_cast<const CompositeCircuit*>(component.get()); nested && nested->contains(*this))
        throw std::invalid_argument("Cannot add a composite circuit into itself");
    // Merging comes before the append because the next line moves `component` away. The narrowing
    // cast there loses nothing, as `checkRoom` has bounded the position by `m`.
    mergeVariables(component);
    components_.push_back({static_cast<unsigned int>(position), std::move(component)});
    return *this;
}

void CompositeCircuit::checkRoom(std::uint64_t position, std::uint64_t mode_count) const {
    // Both are 32-bit values or sums of two of them: their sum cannot wrap.
    if (position + mode_count > m)
        throw std::out_of_range(fmt::format("Cannot add a {}-mode component on mode {}", mode_count, position));
}

bool CompositeCircuit::contains(const ACircuit& component) const noexcept {
    // Identity is by address, so an equal clone does not count as contained.
    if (&component == this) return true;
    for (const auto& entry : components_)
        if (const auto* nested = dynamic_cast<const CompositeCircuit*>(entry.component.get());
            nested && nested->contains(component))
            return true;
    return false;
}

std::shared_ptr<ACircuit> CompositeCircuit::clone() const { return std::make_shared<CompositeCircuit>(*this); }

Matrix CompositeCircuit::unitary() const {
    // Later components multiply from the left, so the first one added acts first; an empty circuit
    // gives the identity.
    Matrix product = Matrix::Identity(m, m);
    for (const auto& [position, component] : components_) {
        const Matrix placed = component->unitary();
        if (placed.rows() != component->m || placed.cols() != component->m)
            throw std::invalid_argument(kNotSquareOnItsModes);
        // `rows` is a view into `product`. Only the component's own k rows change, since it acts
        // as the identity on the other modes.
        auto rows = product.middleRows(position, component->m);
        rows = placed * rows;  // a product is evaluated into a temporary before it is assigned
    }
    return product;
}

std::string CompositeCircuit::describe() const {
    std::string text = fmt::format("[ modes: {}", m);
    if (!name_.empty()) text += fmt::format(", name: {}", name_);
    text += '\n';
    for (const auto& [position, component] : components_)
        text += fmt::format("{}, h pos: {}\n", component->describe(), position);
    return text + "]";
}

void CompositeCircuit::accept(ICircuitVisitor& visitor) const { visitor.process(*this); }

}  // namespace Circuit
