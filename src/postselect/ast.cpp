/*
 * Holds the parts of the tree that change or inspect it and that evaluate it on per-mode photon
 * counts. The checked entry points gather the span of named modes, compare it once with the number
 * of counts, and then run the unchecked recursion, which indexes a raw pointer. `GenericNode`
 * passes each operation to the node it holds, operators recurse through their children, and leaves
 * read the counts. Operators cache the span of their subtree, so whatever alters modes below them
 * must refresh that cache before the next check.
 */
#include "postselect/ast.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace post_selection::ast {

// ---------------------------------------------------------------------------------------------------
// Mode checks and the checked entry points

std::string joinModes(const std::vector<int>& values) {
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(values[i]);
    }
    return text;
}

void checkModesWithin(const ModeSpan& span, std::size_t mode_count) {
    // An empty span keeps its initial INT_MAX and INT_MIN; without this return INT_MIN would be
    // taken for the mode outside, and a tree that names no mode would be rejected.
    if (span.lowest > span.highest) return;  // no mode named
    // One candidate is enough: if the lowest mode is not negative, only the highest can be too
    // large. With 4 modes, a span of -1 to 7 reports -1 and a span of 0 to 4 reports 4.
    const int outside = span.lowest < 0 ? span.lowest : span.highest;
    if (outside < 0 || static_cast<std::size_t>(outside) >= mode_count)
        throw std::invalid_argument(
            fmt::format("Post selection expression names mode {} but the state has {} modes", outside, mode_count));
}

namespace {
// Accepts an `INode`, where the span is found by a virtual call, as well as a `GenericNode`, where
// a visitor finds it.
template <class Node>
void check_node_modes(const Node& node, std::size_t mode_count) {
    ModeSpan span;
    node._modeSpan(span);
    checkModesWithin(span, mode_count);
}
}  // namespace

bool INode::evaluate(const std::vector<int>& counts) const {
    check_node_modes(*this, counts.size());
    return _evaluate(counts.data());
}

std::pair<bool, int> INode::filterState(const std::vector<int>& counts, int remaining) const {
    check_node_modes(*this, counts.size());
    return _filterState(counts.data(), remaining);
}

bool evaluate(const GenericNode& root, std::span<const int> counts) {
    check_node_modes(root, counts.size());
    return root._evaluate(counts.data());
}

bool evaluate(const GenericNode& root, const std::vector<int>& counts) {
    // The explicit span selects the other overload; passing the vector itself would call this
    // function again without end.
    return evaluate(root, std::span<const int>(counts));
}

std::pair<bool, int> filterState(const GenericNode& root, std::span<const int> counts, int remaining) {
    check_node_modes(root, counts.size());
    return root.node()._filterState(counts.data(), remaining);
}

std::pair<bool, int> filterState(const GenericNode& root, const std::vector<int>& counts, int remaining) {
    return filterState(root, std::span<const int>(counts), remaining);
}

// ---------------------------------------------------------------------------------------------------
// GenericNode

const INode& GenericNode::node() const noexcept {
    // The explicit return type gives every alternative the same result type and returns a
    // reference to the node inside the variant, which lives only as long as that variant holds it.
    return boost::apply_visitor([](const auto& held) -> const INode& { return held; }, *this);
}

INode& GenericNode::node() noexcept {
    return boost::apply_visitor([](auto& held) -> INode& { return held; }, *this);
}

GenericNode GenericNode::propagateNot() const { return node().propagateNot(); }

bool GenericNode::_evaluate(const int* counts) const noexcept {
    // Each alternative is a final class, so the call below is direct.
    return boost::apply_visitor([counts](const auto& held) { return held._evaluate(counts); }, *this);
}

void GenericNode::_modeSpan(ModeSpan& span) const noexcept {
    boost::apply_visitor([&span](const auto& held) { held._modeSpan(span); }, *this);
}

bool GenericNode::operator==(const GenericNode& other) const {
    // Must come first: the reference form of `boost::get` below throws when `other` holds a
    // different kind.
    if (which() != other.which()) return false;
    return boost::apply_visitor(
        [&other](const auto& held) {
            using Held = std::decay_t<decltype(held)>;
            return held.isEqual(boost::get<Held>(other));
        },
        *this);
}

// ---------------------------------------------------------------------------------------------------
// Leaves

namespace LeafNodes {

long long ANode::sum(const int* counts) const noexcept {
    long long total = 0;
    for (int mode : modes) total += counts[mode];
    return total;
}

bool ANode::canComposeWith(const std::vector<int>& composed) const {
    // Also protects `front()` and `begin() + 1` below, which need at least one element.
    if (composed.empty() || modes.empty()) return true;
    const auto inside = [this](int mode) { return std::find(modes.begin(), modes.end(), mode) != modes.end(); };
    // The first mode decides which side all the others must be on. For a leaf over modes 0 and 1,
    // composing {0, 1} or {2, 3} is accepted and {1, 2} is refused.
    const bool first_inside = inside(composed.front());
    return std::all_of(composed.begin() + 1, composed.end(),
                       [&](int mode) { return inside(mode) == first_inside; });
}

void ANode::getModes(std::set<int>& out) const { out.insert(modes.begin(), modes.end()); }

void ANode::shiftModes(int offset) {
    // Added as unsigned because signed overflow would be undefined behaviour.
    for (int& mode : modes) mode = static_cast<int>(static_cast<unsigned>(mode) + static_cast<unsigned>(offset));
}

void ANode::applyPermutation(const std::vector<int>& permutation, int first_mode) {
    // 64-bit bounds keep the end of the range from overflowing int. With first_mode 1 and
    // permutation {2, 0, 1}, modes {1, 3} become 1 + 2 = 3 and 1 + 1 = 2, then are sorted to {2,
    // 3}; a mode outside 1 to 3 stays as it is.
    const long long first = first_mode;
    const long long end = first + static_cast<long long>(permutation.size());
    for (int& mode : modes) {
        if (mode >= first && mode < end)
            mode = static_cast<int>(first + permutation[static_cast<std::size_t>(mode - first)]);
    }
    std::sort(modes.begin(), modes.end());
}

void ANode::verify() {
    // Both tests below depend on this order: equal modes become neighbours and the smallest comes
    // first. The list stays sorted even when a test throws, and the messages show it sorted.
    std::sort(modes.begin(), modes.end());
    if (std::adjacent_find(modes.begin(), modes.end()) != modes.end())
        throw std::runtime_error(fmt::format("[{}] should be a set.", joinModes(modes)));
    if (!modes.empty() && modes.front() < 0)
        throw std::runtime_error(fmt::format("[{}] should contains only positive value.", joinModes(modes)));
    if (expected < 0)
        throw std::runtime_error(
            fmt::format("Expected photon number must be greater or equal to zero, instead is {}.", expected));
}

std::string ANode::toString() const {
    return fmt::format("[{}] {} {}", joinModes(modes), getOperatorSymbol(), expected);
}

void ANode::_modeSpan(ModeSpan& span) const noexcept {
    for (int mode : modes) span.add(mode);
}

bool ANode::isEqual(const ANode& other) const {
    return expected == other.expected && modes == other.modes && getOperatorSymbol() == other.getOperatorSymbol();
}

}  // namespace LeafNodes

// ---------------------------------------------------------------------------------------------------
// Operators

namespace OperatorNodes {

ANode::ANode(std::vector<GenericNode> children) : children(std::move(children)) { _refreshModeSpan(); }

ANode::~ANode() = default;

Or::Or(std::vector<GenericNode> children) : ANode(std::move(children)) {}
And::And(std::vector<GenericNode> children) : ANode(std::move(children)) {}
Xor::Xor(std::vector<GenericNode> children) : ANode(std::move(children)) {}

void ANode::addChild(GenericNode child) {
    // Has to precede the move, which empties `child`. Widening is enough here, since a further
    // child can't narrow the span.
    child._modeSpan(mode_span_);
    children.push_back(std::move(child));
}

void ANode::_refreshModeSpan() noexcept {
    // Starts from an empty span because a shift or permutation may have narrowed it. The
    // children's own spans must already be current, as nested operators are read from their cache.
    mode_span_ = ModeSpan();
    for (const GenericNode& child : children) child._modeSpan(mode_span_);
}

bool ANode::canComposeWith(const std::vector<int>& modes) const {
    return std::all_of(children.begin(), children.end(),
                       [&modes](const GenericNode& child) { return child.canComposeWith(modes); });
}

void ANode::getModes(std::set<int>& modes) const {
    for (const GenericNode& child : children) child.getModes(modes);
}

void ANode::shiftModes(int offset) {
    for (GenericNode& child : children) child.shiftModes(offset);
    // A stale span would let the mode check pass for modes that lie outside the counts. The
    // children have refreshed theirs by now, so the update runs from the bottom up.
    _refreshModeSpan();
}

void ANode::applyPermutation(const std::vector<int>& permutation, int first_mode) {
    for (GenericNode& child : children) child.applyPermutation(permutation, first_mode);
    _refreshModeSpan();
}

void ANode::verify() {
    // No refresh is needed afterwards: verification only reorders mode lists, which leaves the
    // spans unchanged.
    for (GenericNode& child : children) child.verify();
}

std::string ANode::toString() const {
    std::string text = "(";
    const std::string separator = fmt::format(" {} ", getOperatorSymbol());
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (i > 0) text += separator;
        // The pointer form of `boost::get` yields null for other kinds. A negated first child
        // gives "((! [0] == 1) | [1] == 2)", while as the last child it needs no extra
        // parentheses: "([1] == 2 | ! [0] == 1)".
        const bool negation_before_more = boost::get<Not>(&children[i]) != nullptr && i + 1 < children.size();
        if (negation_before_more)
            text += fmt::format("({})", children[i].toString());
        else
            text += children[i].toString();
    }
    return text + ")";
}

void ANode::_modeSpan(ModeSpan& span) const noexcept { span.add(mode_span_); }

bool ANode::isEqual(const ANode& other) const {
    const std::size_t count = children.size();
    if (count != other.children.size() || getOperatorSymbol() != other.getOperatorSymbol()) return false;
    // Children that correspond in order settle it with one comparison each.
    std::size_t in_order = 0;
    while (in_order < count && children[in_order] == other.children[in_order]) ++in_order;
    if (in_order == count) return true;
    // Otherwise every pair is compared once (the pairs in order up to the first difference are known), and
    // each child must find an equal one on the other side.
    std::vector<char> equal(count * count, 0);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < count; ++j) {
            // Reuses the results of the in-order pass, as each comparison may walk two whole
            // subtrees. If in_order is 1, pair (0, 0) is known equal and pair (1, 1) known
            // different, while (2, 2) is still compared.
            const bool known = i == j && i <= in_order;
            equal[i * count + j] = known ? i < in_order : children[i] == other.children[j];
        }
    for (std::size_t i = 0; i < count; ++i) {
        bool row_matched = false;
        bool column_matched = false;
        // Row i looks for a partner of this node's child i, column i for a partner of the other
        // node's child i.
        for (std::size_t j = 0; j < count; ++j) {
            row_matched = row_matched || equal[i * count + j];
            column_matched = column_matched || equal[j * count + i];
        }
        if (!row_matched || !column_matched) return false;
    }
    return true;
}

bool Or::_evaluate(const int* counts) const noexcept {
    for (const GenericNode& child : children)
        if (child._evaluate(counts)) return true;
    return false;
}

bool And::_evaluate(const int* counts) const noexcept {
    for (const GenericNode& child : children)
        if (!child._evaluate(counts)) return false;
    return true;
}

bool Xor::_evaluate(const int* counts) const noexcept {
    bool odd = false;
    // Each holding child flips the parity, so no early exit is possible: true, false, true ends as
    // false.
    for (const GenericNode& child : children) odd ^= child._evaluate(counts);
    return odd;
}

Not::Not(std::vector<GenericNode> children) {
    // Tested before the move, while the parameter still holds the nodes; `child()` relies on there
    // being one.
    if (children.size() != 1) throw std::runtime_error("Can't create a not node with more than one node");
    this->children = std::move(children);
    // The default base constructor left the span empty, and with an empty span the mode check
    // would accept any counts.
    _refreshModeSpan();
}

const GenericNode& Not::child() const noexcept { return children.front(); }

bool Not::_evaluate(const int* counts) const noexcept { return !child()._evaluate(counts); }

void Not::verify() {
    if (children.size() != 1) throw std::runtime_error("Not node can have only one node.");
    children.front().verify();
}

// A negated operator brings its own parentheses, so the sign visibly covers all of it, as in "!
// ([0] == 1 & [1] == 2)".
std::string Not::toString() const { return fmt::format("{} {}", getOperatorSymbol(), child().toString()); }

}  // namespace OperatorNodes

}  // namespace post_selection::ast
