#pragma once

// The syntax tree of a post-selection expression: comparisons of the photon count of a set of modes with
// a number (the leaves) combined by logical operators. Every position of a tree holds one node by value
// through `GenericNode`; a tree owns its children, has no parent pointers and shares nothing, so copying
// a `GenericNode` copies the whole subtree.

#include <fmt/format.h>

#include <algorithm>
#include <boost/variant.hpp>
#include <climits>
#include <cstddef>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace post_selection::ast {

class GenericNode;

/// The smallest and largest mode that a subtree names; `lowest > highest` when it names none.
struct ModeSpan {
    int lowest = INT_MAX;
    int highest = INT_MIN;

    void add(int mode) noexcept {
        if (mode < lowest) lowest = mode;
        if (mode > highest) highest = mode;
    }
    void add(const ModeSpan& other) noexcept {
        if (other.lowest < lowest) lowest = other.lowest;
        if (other.highest > highest) highest = other.highest;
    }
};

/// The operations of every node. The const ones keep no cache and may run concurrently on one tree;
/// `shiftModes`, `applyPermutation` and `verify` change the tree and need it alone.
class INode {
public:
    virtual ~INode() = default;

    /// Whether the per-mode counts (counts[i] for mode i) satisfy the subtree. std::invalid_argument when
    /// it names a mode outside the counts, checked once before any count is read. Allocates nothing.
    virtual bool evaluate(const std::vector<int>& counts) const;
    /// Whether every comparison of the subtree covers the whole of `modes` or none of it.
    virtual bool canComposeWith(const std::vector<int>& modes) const = 0;
    /// Inserts every mode that a comparison names into `modes`, which is not cleared first.
    virtual void getModes(std::set<int>& modes) const = 0;
    /// Adds `offset` to every mode, unchecked (two's complement wrap-around).
    virtual void shiftModes(int offset) = 0;
    /// Maps every mode m with first_mode <= m < first_mode + permutation.size() to
    /// first_mode + permutation[m - first_mode], then sorts each mode list. The permutation is not checked.
    virtual void applyPermutation(const std::vector<int>& permutation, int first_mode) = 0;
    /// Sorts every mode list; std::runtime_error at the first repeated or negative mode, negative expected
    /// count, or negation without exactly one operand, in tree order.
    virtual void verify() = 0;
    /// An equivalent tree without negations: De Morgan's laws and the opposite of each comparison.
    virtual GenericNode propagateNot() const = 0;
    /// Partial-state test of the counts placed so far with `remaining` photons still to come: (unmet, need),
    /// need > 0 the photons still needed, else unmet tells whether the condition can no longer hold.
    /// std::invalid_argument when a named mode lies outside the counts.
    virtual std::pair<bool, int> filterState(const std::vector<int>& counts, int remaining) const;
    /// "==", "!=", ">", ">=", "<", "<=", "|", "&", "^" or "!".
    virtual std::string getOperatorSymbol() const = 0;
    /// The text form, which the parser reads back into an equal tree.
    virtual std::string toString() const = 0;

    /// `evaluate` without the mode check: every named mode must index `counts`. O(modes named).
    virtual bool _evaluate(const int* counts) const noexcept = 0;
    /// `filterState` without the mode check.
    virtual std::pair<bool, int> _filterState(const int* counts, int remaining) const = 0;
    /// Widens `span` by every mode of the subtree: O(modes) for a comparison, O(1) for an operator.
    virtual void _modeSpan(ModeSpan& span) const noexcept = 0;

protected:
    INode() = default;
    INode(const INode&) = default;
    INode& operator=(const INode&) = default;
};

/// The values in decimal, separated by ", " (mode lists in texts and messages).
std::string joinModes(const std::vector<int>& values);

/// Throws std::invalid_argument "Post selection expression names mode {} but the state has {} modes" (the
/// negative or else the largest mode named) when the span does not fit a state of `mode_count` modes.
void checkModesWithin(const ModeSpan& span, std::size_t mode_count);

namespace LeafNodes {

/// A comparison of the photon count summed over `modes` with `expected`.
class ANode : public INode {
public:
    ANode() = default;
    ANode(std::vector<int> modes, int expected) : modes(std::move(modes)), expected(expected) {}

    bool canComposeWith(const std::vector<int>& modes) const override;
    void getModes(std::set<int>& modes) const override;
    void shiftModes(int offset) override;
    void applyPermutation(const std::vector<int>& permutation, int first_mode) override;
    void verify() override;
    std::string toString() const override;
    void _modeSpan(ModeSpan& span) const noexcept override;

    /// The comparison, applied as comparator(sum, expected).
    virtual std::function<bool(int, int)> getComparator() const = 0;
    /// Same expected count, same symbol, and mode lists equal position by position.
    bool isEqual(const ANode& other) const;
    /// The photon count of the modes, unchecked; 64-bit so that no count vector can overflow it.
    long long sum(const int* counts) const noexcept;

    /// The modes whose counts are added, as written until `verify` sorts them.
    std::vector<int> modes;
    /// The count the sum is compared with.
    int expected = 0;
};

// The six comparison kinds: symbol, comparison, and the kind that holds exactly when this one fails.
struct EqualKind;
struct NotEqualKind;
struct GreaterThanKind;
struct GreaterOrEqualKind;
struct LessThanKind;
struct LessOrEqualKind;
struct EqualKind {
    static constexpr const char* symbol = "==";
    template <class T>
    using Comparison = std::equal_to<T>;
    using Opposite = NotEqualKind;
};
struct NotEqualKind {
    static constexpr const char* symbol = "!=";
    template <class T>
    using Comparison = std::not_equal_to<T>;
    using Opposite = EqualKind;
};
struct GreaterThanKind {
    static constexpr const char* symbol = ">";
    template <class T>
    using Comparison = std::greater<T>;
    using Opposite = LessOrEqualKind;
};
struct GreaterOrEqualKind {
    static constexpr const char* symbol = ">=";
    template <class T>
    using Comparison = std::greater_equal<T>;
    using Opposite = LessThanKind;
};
struct LessThanKind {
    static constexpr const char* symbol = "<";
    template <class T>
    using Comparison = std::less<T>;
    using Opposite = GreaterOrEqualKind;
};
struct LessOrEqualKind {
    static constexpr const char* symbol = "<=";
    template <class T>
    using Comparison = std::less_equal<T>;
    using Opposite = GreaterThanKind;
};

/// The comparison leaf of one kind: one definition serves the comparator handed out and the evaluation.
template <class ComparisonKind>
class Leaf final : public ANode {
public:
    using Kind = ComparisonKind;
    using ANode::ANode;

    std::function<bool(int, int)> getComparator() const override {
        return typename Kind::template Comparison<int>{};
    }
    bool _evaluate(const int* counts) const noexcept override {
        return typename Kind::template Comparison<long long>{}(sum(counts), expected);
    }
    /// A copy of this comparison.
    GenericNode propagateNot() const override;
    std::pair<bool, int> _filterState(const int* counts, int remaining) const override;
    std::string getOperatorSymbol() const override { return Kind::symbol; }
};

using Equal = Leaf<EqualKind>;
using NotEqual = Leaf<NotEqualKind>;
using GreaterThan = Leaf<GreaterThanKind>;
using GreaterOrEqual = Leaf<GreaterOrEqualKind>;
using LessThan = Leaf<LessThanKind>;
using LessOrEqual = Leaf<LessOrEqualKind>;

// Defined, with the rewriting members, in ast_rewrite.cpp.
extern template class Leaf<EqualKind>;
extern template class Leaf<NotEqualKind>;
extern template class Leaf<GreaterThanKind>;
extern template class Leaf<GreaterOrEqualKind>;
extern template class Leaf<LessThanKind>;
extern template class Leaf<LessOrEqualKind>;

/// The comparison that holds exactly when `Comparison` fails.
template <class Comparison>
using OppositeOf = Leaf<typename Comparison::Kind::Opposite>;

}  // namespace LeafNodes

namespace OperatorNodes {

/// A logical operator over its children, owned by value in the order given. It keeps the span of its
/// subtree's modes up to date through every change, so that the mode check of an evaluation costs O(1).
class ANode : public INode {
public:
    /// Out of line: the children's type is complete only further down.
    ~ANode() override;

    const std::vector<GenericNode>& getChildren() const noexcept { return children; }

    bool canComposeWith(const std::vector<int>& modes) const override;
    void getModes(std::set<int>& modes) const override;
    void shiftModes(int offset) override;
    void applyPermutation(const std::vector<int>& permutation, int first_mode) override;
    void verify() override;
    /// The children's texts joined by the symbol with a blank on each side, in parentheses. A negation
    /// followed by further children is parenthesised too, since it would otherwise extend over them.
    std::string toString() const override;
    void _modeSpan(ModeSpan& span) const noexcept override;

    /// Same symbol, same number of children, and every child of either side equal to some child of the
    /// other (order does not matter).
    bool isEqual(const ANode& other) const;

protected:
    ANode() = default;
    explicit ANode(std::vector<GenericNode> children);
    ANode(const ANode&) = default;
    ANode(ANode&&) = default;
    ANode& operator=(const ANode&) = default;
    ANode& operator=(ANode&&) = default;

    void addChild(GenericNode child);
    /// Recomputes the span of the subtree's modes from the children.
    void _refreshModeSpan() noexcept;

    std::vector<GenericNode> children;

private:
    ModeSpan mode_span_;
};

/// Holds when at least one child holds (none: false); evaluation stops at the first that holds.
class Or final : public ANode {
public:
    Or() = default;
    explicit Or(std::vector<GenericNode> children);
    using ANode::addChild;

    bool _evaluate(const int* counts) const noexcept override;
    GenericNode propagateNot() const override;
    std::pair<bool, int> _filterState(const int* counts, int remaining) const override;
    std::string getOperatorSymbol() const override { return "|"; }
};

/// Holds when every child holds (none: true); evaluation stops at the first that fails.
class And final : public ANode {
public:
    And() = default;
    explicit And(std::vector<GenericNode> children);
    using ANode::addChild;

    bool _evaluate(const int* counts) const noexcept override;
    GenericNode propagateNot() const override;
    std::pair<bool, int> _filterState(const int* counts, int remaining) const override;
    std::string getOperatorSymbol() const override { return "&"; }
};

/// Holds when an odd number of children hold (none: false); every child is evaluated.
class Xor final : public ANode {
public:
    Xor() = default;
    explicit Xor(std::vector<GenericNode> children);
    using ANode::addChild;

    bool _evaluate(const int* counts) const noexcept override;
    GenericNode propagateNot() const override;
    std::pair<bool, int> _filterState(const int* counts, int remaining) const override;
    std::string getOperatorSymbol() const override { return "^"; }
};

/// Holds when its single child does not.
class Not final : public ANode {
public:
    /// std::runtime_error "Can't create a not node with more than one node" unless `children` holds
    /// exactly one node.
    explicit Not(std::vector<GenericNode> children);

    const GenericNode& child() const noexcept;

    bool _evaluate(const int* counts) const noexcept override;
    /// std::runtime_error "Not node can have only one node." for any other number of children.
    void verify() override;
    GenericNode propagateNot() const override;
    std::pair<bool, int> _filterState(const int* counts, int remaining) const override;
    std::string getOperatorSymbol() const override { return "!"; }
    /// "! " then the child's text.
    std::string toString() const override;
};

/// The negation of an exclusive or: a copy whose first child is negated.
Xor getOppositeOperatorNode(const Xor& node);
/// The negation of a negation: a copy of its child.
GenericNode getOppositeOperatorNode(const Not& node);

}  // namespace OperatorNodes

/// The ten node kinds, alternatives 0 to 9. The operators sit in boost's recursive wrapper (which
/// `boost::get` and visitors see through), since their children are nodes of this very variant.
using NodeVariant =
    boost::variant<LeafNodes::Equal, LeafNodes::NotEqual, LeafNodes::GreaterThan, LeafNodes::GreaterOrEqual,
                   LeafNodes::LessThan, LeafNodes::LessOrEqual, boost::recursive_wrapper<OperatorNodes::Or>,
                   boost::recursive_wrapper<OperatorNodes::And>, boost::recursive_wrapper<OperatorNodes::Xor>,
                   boost::recursive_wrapper<OperatorNodes::Not>>;

/// One node of a tree, any of the ten kinds. A value: copies copy the subtree. Every `INode` operation
/// applies to the node held. The default is an "==" comparison without modes expecting 0.
class GenericNode : public NodeVariant {
public:
    GenericNode() = default;
    template <class Node, std::enable_if_t<std::is_base_of_v<INode, std::decay_t<Node>>, int> = 0>
    GenericNode(Node&& node) : NodeVariant(std::forward<Node>(node)) {}

    /// The node held.
    const INode& node() const noexcept;
    INode& node() noexcept;

    bool evaluate(const std::vector<int>& counts) const { return node().evaluate(counts); }
    bool canComposeWith(const std::vector<int>& modes) const { return node().canComposeWith(modes); }
    void getModes(std::set<int>& modes) const { node().getModes(modes); }
    void shiftModes(int offset) { node().shiftModes(offset); }
    void applyPermutation(const std::vector<int>& permutation, int first_mode) {
        node().applyPermutation(permutation, first_mode);
    }
    void verify() { node().verify(); }
    GenericNode propagateNot() const;
    std::pair<bool, int> filterState(const std::vector<int>& counts, int remaining) const {
        return node().filterState(counts, remaining);
    }
    std::string getOperatorSymbol() const { return node().getOperatorSymbol(); }
    std::string toString() const { return node().toString(); }

    /// `evaluate` without the mode check, dispatched without a virtual call.
    bool _evaluate(const int* counts) const noexcept;
    /// Widens `span` by every mode of the subtree, dispatched without a virtual call.
    void _modeSpan(ModeSpan& span) const noexcept;

    /// Same kind, and the nodes held are equal by `isEqual`.
    bool operator==(const GenericNode& other) const;
    bool operator!=(const GenericNode& other) const { return !(*this == other); }
};

/// Whether `counts` satisfy the tree; std::invalid_argument when the tree names a mode outside them (one
/// check per call, then no bound test). Allocates nothing.
bool evaluate(const GenericNode& root, std::span<const int> counts);
bool evaluate(const GenericNode& root, const std::vector<int>& counts);
/// The partial-state test of `root` on the counts placed so far with `remaining` photons still to come;
/// same mode check as `evaluate`.
std::pair<bool, int> filterState(const GenericNode& root, std::span<const int> counts, int remaining);
std::pair<bool, int> filterState(const GenericNode& root, const std::vector<int>& counts, int remaining);

}  // namespace post_selection::ast

/// Writes the node's text form; takes no format options.
template <>
struct fmt::formatter<post_selection::ast::GenericNode> {
    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) { return ctx.begin(); }

    template <typename FormatContext>
    auto format(const post_selection::ast::GenericNode& node, FormatContext& ctx) const -> decltype(ctx.out()) {
        const std::string text = node.toString();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
