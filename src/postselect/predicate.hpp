#pragma once

#include <utility>

#include "postselect/ast.hpp"

namespace post_selection::ast {

/// The root of a post-selection condition: a tree with structural equality and a merge that joins two
/// conditions with a logical and.
class Predicate : public GenericNode {
public:
    using GenericNode::GenericNode;
    Predicate() = default;
    Predicate(const GenericNode& node) : GenericNode(node) {}
    Predicate(GenericNode&& node) noexcept : GenericNode(std::move(node)) {}
    Predicate& operator=(const GenericNode& node) {
        GenericNode::operator=(node);
        return *this;
    }

    /// Same kind and equal nodes; children of operators are matched without regard to order.
    bool operator==(const Predicate& other) const { return GenericNode::operator==(other); }
    bool operator!=(const Predicate& other) const { return !(*this == other); }

    /// Becomes the conjunction of this condition and `other`: two conjunctions give one, `other`'s children
    /// appended unless equal to one this already had; otherwise the non-conjunction joins as one operand.
    void merge(const Predicate& other);
};

}  // namespace post_selection::ast
