/*
 * Joins two conditions under a single And, splicing in the operands of an existing And rather than
 * nesting it.
 */
#include "postselect/predicate.hpp"

#include <algorithm>
#include <vector>

namespace post_selection::ast {

using OperatorNodes::And;

void Predicate::merge(const Predicate& other) {
    And* conjunction = boost::get<And>(this);
    const And* other_conjunction = boost::get<And>(&other);
    if (conjunction && other_conjunction) {
        // Only operands present at the start are compared, so equal children within other are both
        // added.
        const std::vector<GenericNode> before = conjunction->getChildren();
        for (const GenericNode& child : other_conjunction->getChildren())
            if (std::find(before.begin(), before.end(), child) == before.end()) conjunction->addChild(child);
    } else if (conjunction) {
        conjunction->addChild(other);
    } else if (other_conjunction) {
        // This condition stays first: A merged with And(B, C) gives And(A, B, C).
        And joined({*this});
        for (const GenericNode& child : other_conjunction->getChildren()) joined.addChild(child);
        GenericNode::operator=(std::move(joined));
    } else {
        GenericNode::operator=(And({*this, other}));
    }
}

}  // namespace post_selection::ast
