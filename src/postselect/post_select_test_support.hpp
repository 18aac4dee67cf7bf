/*
 * Makes random condition trees, lists photon count vectors, and turns text into trees in two
 * independent ways: through parseExpression in tree, and by plain backtracking in LiteralParser.
 * The methods of LiteralParser share one cursor, pos_: a match leaves it behind the text consumed,
 * a failed match puts it back where it was, so the next alternative starts from the same place. A
 * caller runs predicate first and then reads position, which equals the text length only when the
 * whole text was matched.
 */
#pragma once

// Helpers shared by the C++ tests and the fuzzer of the post-selection trees (test code only): random trees,
// the count vectors of small Fock spaces, and the grammar read literally, to compare the parser with.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "postselect/ast.hpp"
#include "postselect/parser.hpp"

namespace post_selection::ast {
/// GoogleTest shows nodes by their text form.
inline void PrintTo(const GenericNode& node, std::ostream* os) { *os << node.toString(); }
}  // namespace post_selection::ast

namespace post_select_tests {

using post_selection::ast::GenericNode;
namespace LeafNodes = post_selection::ast::LeafNodes;
namespace OperatorNodes = post_selection::ast::OperatorNodes;

/// The tree of a whole expression text, as written (not verified); std::invalid_argument when the text
/// is not one expression.
inline GenericNode tree(const std::string& text) {
    post_selection::ParseResult parsed = post_selection::parseExpression(text);
    // Success alone also covers a text whose beginning is an expression, so stop must have reached
    // the end as well.
    if (!parsed.success || parsed.stop != text.size()) throw std::invalid_argument("test expression: " + text);
    return std::move(parsed.node);
}

/// A random tree whose comparisons name 1 to 3 distinct sorted modes below `modes` and expect 0 to 3
/// photons (so it passes `verify`); operators hold 2 or 3 children, negations one; `depth` levels at most.
inline GenericNode random_tree(std::mt19937& rng, int modes, int depth) {
    // At depth 0 only the comparisons 0 to 5 can be drawn, which ends the recursion. Above that, 6
    // is Or, 7 And, 8 Xor and 9 Not.
    const int kind = std::uniform_int_distribution<int>(0, depth > 0 ? 9 : 5)(rng);
    if (kind < 6) {
        std::vector<int> all(static_cast<std::size_t>(modes));
        for (int i = 0; i < modes; ++i) all[static_cast<std::size_t>(i)] = i;
        std::shuffle(all.begin(), all.end(), rng);
        // The upper bound keeps count within the shuffled list; modes must be at least 1 for the
        // range to be valid.
        const int count = std::uniform_int_distribution<int>(1, std::min(3, modes))(rng);
        std::vector<int> chosen(all.begin(), all.begin() + count);
        // The front of a shuffled list is distinct but unordered: with 4 modes shuffled to 2, 0,
        // 3, 1 and a count of 2, the choice 2, 0 becomes 0, 2.
        std::sort(chosen.begin(), chosen.end());
        const int expected = std::uniform_int_distribution<int>(0, 3)(rng);
        switch (kind) {
            case 0:
                return LeafNodes::Equal(chosen, expected);
            case 1:
                return LeafNodes::NotEqual(chosen, expected);
            case 2:
                return LeafNodes::GreaterThan(chosen, expected);
            case 3:
                return LeafNodes::GreaterOrEqual(chosen, expected);
            case 4:
                return LeafNodes::LessThan(chosen, expected);
            default:
                return LeafNodes::LessOrEqual(chosen, expected);
        }
    }
    if (kind == 9) return OperatorNodes::Not({random_tree(rng, modes, depth - 1)});
    std::vector<GenericNode> children;
    const int count = std::uniform_int_distribution<int>(2, 3)(rng);
    for (int i = 0; i < count; ++i) children.push_back(random_tree(rng, modes, depth - 1));
    if (kind == 6) return OperatorNodes::Or(std::move(children));
    if (kind == 7) return OperatorNodes::And(std::move(children));
    return OperatorNodes::Xor(std::move(children));
}

/// Every count vector of `n` photons over `m` modes.
inline std::vector<std::vector<int>> all_counts(int m, int n) {
    // The last mode takes all the photons left. The recursion ends only here, so m must be at
    // least 1.
    if (m == 1) return {{n}};
    std::vector<std::vector<int>> result;
    // Counting down puts the fullest first mode in front: 2 photons over 2 modes give {2,0},
    // {1,1}, {0,2}.
    for (int first = n; first >= 0; --first)
        for (std::vector<int>& rest : all_counts(m - 1, n - first)) {
            rest.insert(rest.begin(), first);
            result.push_back(std::move(rest));
        }
    return result;
}

/// Every count vector of at most `n` photons over `m` modes.
inline std::vector<std::vector<int>> counts_up_to(int m, int n) {
    std::vector<std::vector<int>> result;
    // Ordered by total, starting with the empty state: at most 1 photon over 2 modes gives {0,0},
    // {1,0}, {0,1}.
    for (int k = 0; k <= n; ++k)
        for (std::vector<int>& counts : all_counts(m, k)) result.push_back(std::move(counts));
    return result;
}

/// The grammar read literally: an ordered choice with backtracking, every alternative tried in turn from
/// the same position. Exponential in the nesting: the oracle of the parser on short texts.
class LiteralParser {
public:
    // Only a view is kept, so the characters must outlive the parser.
    explicit LiteralParser(std::string_view text) : text_(text) {}

    std::optional<GenericNode> predicate() {
        std::optional<GenericNode> node = abstract_node();
        // Trailing blanks count as read, other leftovers do not: "[0]==1 x" yields a node with
        // position 7 of 8.
        if (node) skip();
        return node;
    }
    std::size_t position() const { return pos_; }

private:
    void skip() {
        while (pos_ < text_.size() && std::string_view(" \t\n\v\f\r").find(text_[pos_]) != std::string_view::npos)
            ++pos_;
    }
    bool token(std::string_view word) {
        const std::size_t start = pos_;
        skip();
        // A plain prefix test with no word boundary: "NOT[0]==1" matches NOT, and ">" matches the
        // start of ">=".
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        pos_ = start;
        return false;
    }
    std::optional<int> number() {
        const std::size_t start = pos_;
        skip();
        if (pos_ >= text_.size() || text_[pos_] < '0' || text_[pos_] > '9') return fail<int>(start);
        while (pos_ < text_.size() && text_[pos_] == '0') ++pos_;
        // Leading zeros are already passed, so "000" has no digit left here and gives 0.
        std::uint64_t value = 0;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
            // Testing after each digit stops the reading long before 64 bits could overflow;
            // 4294967296 is refused.
            if (value > 4294967295u) return fail<int>(start);
            ++pos_;
        }
        // Values above the int range wrap to negative ones: 4294967295 becomes -1.
        return static_cast<int>(static_cast<std::uint32_t>(value));
    }
    template <class T>
    std::optional<T> fail(std::size_t start) {
        pos_ = start;
        return std::nullopt;
    }

    template <class Leaf>
    std::optional<GenericNode> comparison_with(std::string_view symbol) {
        const std::size_t start = pos_;
        if (!token("[")) return fail<GenericNode>(start);
        std::vector<int> modes;
        std::optional<int> mode = number();
        if (!mode) return fail<GenericNode>(start);
        modes.push_back(*mode);
        while (true) {
            const std::size_t before = pos_;
            if (!token(",")) break;
            if (!(mode = number())) {
                // The comma is given back, so in "[0,]==1" the closing bracket is not found next
                // and the comparison fails.
                pos_ = before;
                break;
            }
            modes.push_back(*mode);
        }
        if (!token("]") || !token(symbol)) return fail<GenericNode>(start);
        const std::optional<int> expected = number();
        if (!expected) return fail<GenericNode>(start);
        return GenericNode(Leaf(modes, *expected));
    }
    std::optional<GenericNode> comparison() {
        if (auto node = comparison_with<LeafNodes::Equal>("==")) return node;
        if (auto node = comparison_with<LeafNodes::NotEqual>("!=")) return node;
        // For "[0]>=2" this matches ">" but finds no number at "=", so it rewinds and the next
        // line reads the text again with ">=".
        if (auto node = comparison_with<LeafNodes::GreaterThan>(">")) return node;
        if (auto node = comparison_with<LeafNodes::GreaterOrEqual>(">=")) return node;
        if (auto node = comparison_with<LeafNodes::LessThan>("<")) return node;
        return comparison_with<LeafNodes::LessOrEqual>("<=");
    }
    std::optional<GenericNode> group() {
        const std::size_t start = pos_;
        if (!token("(")) return fail<GenericNode>(start);
        std::optional<GenericNode> inner = abstract_node();
        if (!inner || !token(")")) return fail<GenericNode>(start);
        // Parentheses leave no node of their own: "([0]==1)" gives the tree of "[0]==1".
        return inner;
    }
    std::optional<GenericNode> not_node() {
        const std::size_t start = pos_;
        if (!token("NOT") && !token("!")) return fail<GenericNode>(start);
        // The negation covers everything abstract_node can read, so "NOT [0]==1 & [1]==0" is
        // Not(And(...)).
        std::optional<GenericNode> inner = abstract_node();
        if (!inner) return fail<GenericNode>(start);
        return GenericNode(OperatorNodes::Not({*inner}));
    }
    // A bare chain is no operand, so "[0]==1 & [1]==1 | [2]==0" stops before "|" with an And of
    // two.
    std::optional<GenericNode> operand() {
        if (auto node = comparison()) return node;
        if (auto node = not_node()) return node;
        return group();
    }
    template <class Chain>
    std::optional<GenericNode> chain(std::vector<std::string_view> connectives) {
        const std::size_t start = pos_;
        std::optional<GenericNode> first = operand();
        if (!first) return fail<GenericNode>(start);
        std::vector<GenericNode> children{*first};
        while (true) {
            const std::size_t before = pos_;
            bool connected = false;
            // Once one spelling matches, the rest are not tried, so a single connective is
            // consumed per round; spellings may differ within a chain.
            for (std::string_view connective : connectives) connected = connected || token(connective);
            std::optional<GenericNode> next = connected ? operand() : std::nullopt;
            if (!next) {
                pos_ = before;
                break;
            }
            children.push_back(*next);
        }
        // A lone operand is no chain; failing here lets abstract_node go on to its next
        // alternative.
        if (children.size() < 2) return fail<GenericNode>(start);
        return GenericNode(Chain(children));
    }
    std::optional<GenericNode> abstract_node() {
        if (auto node = not_node()) return node;
        if (auto node = chain<OperatorNodes::Or>({"|", "OR", "or"})) return node;
        if (auto node = chain<OperatorNodes::And>({"&", "AND", "and"})) return node;
        if (auto node = chain<OperatorNodes::Xor>({"XOR", "xor", "^"})) return node;
        // Groups come after the chains, otherwise "([0]==1) & [1]==0" would end at the closing
        // parenthesis.
        if (auto node = group()) return node;
        return comparison();
    }

    std::string_view text_;
    // Never passes text_.size(), which the substr call in token relies on.
    std::size_t pos_ = 0;
};

}  // namespace post_select_tests
