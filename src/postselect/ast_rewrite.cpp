// Negation push-down and the partial-state test of the post-selection tree.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>

#include "postselect/ast.hpp"

namespace post_selection::ast {

namespace {

using Result = std::pair<bool, int>;
using namespace LeafNodes;
using namespace OperatorNodes;

template <class Leaf>
constexpr bool is_leaf = std::is_base_of_v<LeafNodes::ANode, Leaf>;

int clamp_to_int(long long value) noexcept {
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Leaf rules of the partial-state test, one per comparison kind. `missing` is the photon count still needed
// for the comparison to hold (64-bit: "[0] > 2147483647" needs 2^31); a need beyond the budget cannot be met.

Result at_least_rule(long long missing, int remaining) {
    const bool reachable = missing <= remaining;
    return {missing > 0 || !reachable, reachable ? clamp_to_int(missing) : 0};
}

template <class Leaf>
Result leaf_rule(long long sum, int expected, int remaining);

template <>
Result leaf_rule<Equal>(long long sum, int expected, int remaining) {
    const long long missing = expected - sum;
    const bool reachable = missing <= remaining;
    return {missing != 0 || !reachable, reachable ? clamp_to_int(missing) : 0};
}
template <>
Result leaf_rule<NotEqual>(long long sum, int expected, int remaining) {
    // A failing "!=" needs one more photon in its modes, which only a non-empty budget can bring.
    const bool unmet = sum == expected;
    return {unmet, (unmet ? 1 : 0) - (remaining == 0 ? 1 : 0)};
}
template <>
Result leaf_rule<GreaterOrEqual>(long long sum, int expected, int remaining) {
    return at_least_rule(expected - sum, remaining);
}
template <>
Result leaf_rule<GreaterThan>(long long sum, int expected, int remaining) {
    return at_least_rule(expected + 1LL - sum, remaining);
}
// Photons are only ever added: a bound from above either holds already or never will.
template <>
Result leaf_rule<LessThan>(long long sum, int expected, int) {
    return {!(sum < expected), 0};
}
template <>
Result leaf_rule<LessOrEqual>(long long sum, int expected, int) {
    return {!(sum <= expected), 0};
}

/// The partial-state test of a tree or of its negation, read on the tree itself: the negation of a node is
/// the node with a polarity flag (And and Or swap their rules, a comparison takes its opposite's rule, an
/// exclusive or negates its first child), which gives the results of testing the tree that `propagateNot`
/// builds, without building it. Operator results are remembered per (node, polarity, budget), so that the
/// two polarities an exclusive or asks of each holding child cost one test each however deep they nest.
class PartialStateTest {
public:
    explicit PartialStateTest(const int* counts) : counts_(counts) {}

    Result of(const GenericNode& node, bool negated, int remaining) {
        return boost::apply_visitor([&](const auto& held) { return this->of_node(held, negated, remaining); },
                                    node);
    }

    /// The rule of `And`: children that need photons in modes no earlier needing child uses draw on what the
    /// others left; overlapping ones share the photons, so only the largest need of them counts.
    Result all_of(const std::vector<GenericNode>& children, bool negated, int remaining) {
        std::set<int> used_modes;
        int needed = 0;
        for (const GenericNode& child : children) {
            std::set<int> child_modes;
            child.getModes(child_modes);
            const bool disjoint = std::none_of(child_modes.begin(), child_modes.end(),
                                               [&](int mode) { return used_modes.count(mode) > 0; });
            const Result result = of(child, negated, disjoint ? remaining - needed : remaining);
            if (result.second <= 0) {
                if (result.first) return {true, 0};
                continue;
            }
            used_modes.insert(child_modes.begin(), child_modes.end());
            needed = disjoint ? needed + result.second : std::max(needed, result.second);
            if (needed > remaining) return {true, 0};
        }
        return {false, needed};
    }

    /// The rule of `Or`: holds when one child holds, else needs the least that one child needs.
    Result any_of(const std::vector<GenericNode>& children, bool negated, int remaining) {
        std::optional<int> least;
        for (const GenericNode& child : children) {
            const Result result = of(child, negated, remaining);
            if (result.second > 0)
                least = std::min(least.value_or(INT_MAX), result.second);
            else if (!result.first)
                return {false, 0};
        }
        return least ? Result{false, *least} : Result{true, 0};
    }

    /// The rule of `Xor` (negated: its first child negated): holds with an odd number of holding children,
    /// else needs the least that turns one child over.
    Result odd_of(const std::vector<GenericNode>& children, bool negated, int remaining) {
        bool even = true;
        std::optional<int> least;
        for (std::size_t i = 0; i < children.size(); ++i) {
            const bool child_negated = negated && i == 0;
            const Result result = of(children[i], child_negated, remaining);
            if (result.second > 0) {
                least = std::min(least.value_or(INT_MAX), result.second);
            } else if (!result.first) {
                const Result flipped = of(children[i], !child_negated, remaining);
                if (flipped.second > 0) least = std::min(least.value_or(INT_MAX), flipped.second);
                even = !even;
            }
        }
        if (!even) return {false, 0};
        return least ? Result{false, *least} : Result{true, 0};
    }

private:
    template <class Leaf, std::enable_if_t<is_leaf<Leaf>, int> = 0>
    Result of_node(const Leaf& leaf, bool negated, int remaining) {
        const long long sum = leaf.sum(counts_);
        return negated ? leaf_rule<OppositeOf<Leaf>>(sum, leaf.expected, remaining)
                       : leaf_rule<Leaf>(sum, leaf.expected, remaining);
    }

    template <class Operator, std::enable_if_t<!is_leaf<Operator>, int> = 0>
    Result of_node(const Operator& node, bool negated, int remaining) {
        const Key key{&node, negated, remaining};
        if (auto known = memo_.find(key); known != memo_.end()) return known->second;
        const Result result = of_operator(node, negated, remaining);
        memo_.emplace(key, result);
        return result;
    }

    Result of_operator(const And& node, bool negated, int remaining) {
        return negated ? any_of(node.getChildren(), true, remaining) : all_of(node.getChildren(), false, remaining);
    }
    Result of_operator(const Or& node, bool negated, int remaining) {
        return negated ? all_of(node.getChildren(), true, remaining) : any_of(node.getChildren(), false, remaining);
    }
    Result of_operator(const Xor& node, bool negated, int remaining) {
        return odd_of(node.getChildren(), negated, remaining);
    }
    Result of_operator(const Not& node, bool negated, int remaining) { return of(node.child(), !negated, remaining); }

    struct Key {
        const INode* node;
        bool negated;
        int remaining;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept {
            const std::size_t budget = static_cast<unsigned>(key.remaining);
            return std::hash<const void*>{}(key.node) ^ ((budget << 1 | key.negated) * 0x9e3779b97f4a7c15ULL);
        }
    };

    const int* counts_;
    std::unordered_map<Key, Result, KeyHash> memo_;
};

/// A negation of `node`, the node copied.
GenericNode negation_of(const GenericNode& node) { return Not({node}); }

/// The negations of every child, in order.
std::vector<GenericNode> negations_of(const std::vector<GenericNode>& children) {
    std::vector<GenericNode> negated;
    negated.reserve(children.size());
    for (const GenericNode& child : children) negated.push_back(negation_of(child));
    return negated;
}

std::vector<GenericNode> propagated(const std::vector<GenericNode>& children) {
    std::vector<GenericNode> result;
    result.reserve(children.size());
    for (const GenericNode& child : children) result.push_back(child.propagateNot());
    return result;
}

/// The node that holds exactly when `node` fails, one level of negation pushed down.
template <class Leaf, std::enable_if_t<is_leaf<Leaf>, int> = 0>
GenericNode opposite(const Leaf& leaf) {
    return OppositeOf<Leaf>(leaf.modes, leaf.expected);
}
GenericNode opposite(const And& node) { return Or(negations_of(node.getChildren())); }
GenericNode opposite(const Or& node) { return And(negations_of(node.getChildren())); }
GenericNode opposite(const Xor& node) { return getOppositeOperatorNode(node); }
GenericNode opposite(const Not& node) { return getOppositeOperatorNode(node); }

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Negation push-down

namespace LeafNodes {
template <class Kind>
GenericNode Leaf<Kind>::propagateNot() const {
    return *this;
}
}  // namespace LeafNodes

namespace OperatorNodes {

GenericNode Or::propagateNot() const { return Or(propagated(children)); }
GenericNode And::propagateNot() const { return And(propagated(children)); }
GenericNode Xor::propagateNot() const { return Xor(propagated(children)); }

GenericNode Not::propagateNot() const {
    const GenericNode negated = boost::apply_visitor([](const auto& held) { return opposite(held); }, child());
    return negated.propagateNot();
}

Xor getOppositeOperatorNode(const Xor& node) {
    std::vector<GenericNode> children = node.getChildren();
    if (!children.empty()) children.front() = negation_of(children.front());
    return Xor(std::move(children));
}

GenericNode getOppositeOperatorNode(const Not& node) { return node.child(); }

}  // namespace OperatorNodes

// ---------------------------------------------------------------------------------------------------
// Partial-state test

namespace LeafNodes {
template <class Kind>
Result Leaf<Kind>::_filterState(const int* counts, int remaining) const {
    return leaf_rule<Leaf<Kind>>(sum(counts), expected, remaining);
}

template class Leaf<EqualKind>;
template class Leaf<NotEqualKind>;
template class Leaf<GreaterThanKind>;
template class Leaf<GreaterOrEqualKind>;
template class Leaf<LessThanKind>;
template class Leaf<LessOrEqualKind>;
}  // namespace LeafNodes

namespace OperatorNodes {
Result Or::_filterState(const int* counts, int remaining) const {
    return PartialStateTest(counts).any_of(children, false, remaining);
}
Result And::_filterState(const int* counts, int remaining) const {
    return PartialStateTest(counts).all_of(children, false, remaining);
}
Result Xor::_filterState(const int* counts, int remaining) const {
    return PartialStateTest(counts).odd_of(children, false, remaining);
}
Result Not::_filterState(const int* counts, int remaining) const {
    return PartialStateTest(counts).of(child(), true, remaining);
}
}  // namespace OperatorNodes

}  // namespace post_selection::ast
