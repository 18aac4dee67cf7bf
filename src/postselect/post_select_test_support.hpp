#pragma once

// Helpers shared by the C++ tests of the post-selection trees (test code only): random trees, the count
// vectors of small Fock spaces, and a literal reading of the partial-state test to compare with.

#include <algorithm>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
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

/// The tree of a whole expression text, as written (not verified); std::invalid_argument when the text
/// is not one expression.
inline GenericNode tree(const std::string& text) {
    post_selection::ParseResult parsed = post_selection::parseExpression(text);
    if (!parsed.success || parsed.stop != text.size()) throw std::invalid_argument("test expression: " + text);
    return std::move(parsed.node);
}

/// A random tree whose comparisons name 1 to 3 distinct sorted modes below `modes` and expect 0 to 3
/// photons (so it passes `verify`); operators hold 2 or 3 children, negations one; `depth` levels at most.
inline GenericNode random_tree(std::mt19937& rng, int modes, int depth) {
    using namespace post_selection::ast;
    const int kind = std::uniform_int_distribution<int>(0, depth > 0 ? 9 : 5)(rng);
    if (kind < 6) {
        std::vector<int> all(static_cast<std::size_t>(modes));
        for (int i = 0; i < modes; ++i) all[static_cast<std::size_t>(i)] = i;
        std::shuffle(all.begin(), all.end(), rng);
        const int count = std::uniform_int_distribution<int>(1, std::min(3, modes))(rng);
        std::vector<int> chosen(all.begin(), all.begin() + count);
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
    if (m == 1) return {{n}};
    std::vector<std::vector<int>> result;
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
    for (int k = 0; k <= n; ++k)
        for (std::vector<int>& counts : all_counts(m, k)) result.push_back(std::move(counts));
    return result;
}

}  // namespace post_select_tests
