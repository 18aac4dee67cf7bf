/*
 * Checks the rewriting and partial-state side of the expression trees: pushing negations down to
 * the comparisons, testing a state that still has photons to place, and merging conditions.
 * Expected results come from fixed tables and from seeded random trees, so a failure repeats from
 * run to run. filterState is held against two references: evaluate, and a slow reading of the same
 * rules in literal_filter, which handles operators by recursion and hands comparisons to
 * literal_leaf. Both return a pair of an unmet flag and a count of photons needed; when the need
 * is positive it decides, otherwise the flag does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "postselect/ast.hpp"
#include "postselect/post_select_test_support.hpp"
#include "postselect/predicate.hpp"

namespace {

using namespace post_selection::ast;
using post_select_tests::all_counts;
using post_select_tests::counts_up_to;
using post_select_tests::random_tree;
using post_select_tests::tree;
using Result = std::pair<bool, int>;

// Negating an And or an Or swaps the connective and negates each operand, while an exclusive or
// needs only its first operand negated, since flipping one operand already flips the parity.
TEST(PostSelectRewrite, PropagateNotPushesNegationsToTheComparisons) {
    const std::pair<const char*, const char*> cases[] = {
        {"!([0] == 1 & [1] > 0)", "([0] != 1 | [1] <= 0)"},
        {"!([0] < 1 | [1] >= 2)", "([0] >= 1 & [1] < 2)"},
        {"!([0] == 1 ^ [1] == 1 ^ [2] == 1)", "([0] != 1 ^ [1] == 1 ^ [2] == 1)"},
        {"!![0] == 1", "[0] == 1"},
        {"!(!([0] == 1 & [1] == 1))", "([0] == 1 & [1] == 1)"},
        {"[0] == 1 & ![1] == 1", "([0] == 1 & [1] != 1)"},
        {"!([0] <= 1 ^ !([1] != 2 | [2] > 0))", "([0] > 1 ^ ([1] == 2 & [2] <= 0))"},
        {"[3] >= 2", "[3] >= 2"},
    };
    for (const auto& [text, pushed] : cases) EXPECT_EQ(tree(text).propagateNot().toString(), pushed) << text;
    // The opposite is taken one level deep: the first operand is wrapped in a negation that stays
    // unpushed, hence "! [0] == 1" rather than "[0] != 1". The opposite of a negation is simply
    // its operand.
    EXPECT_EQ(OperatorNodes::getOppositeOperatorNode(OperatorNodes::Xor({tree("[0]==1"), tree("[1]==1")})).toString(),
              "((! [0] == 1) ^ [1] == 1)");
    EXPECT_EQ(OperatorNodes::getOppositeOperatorNode(OperatorNodes::Not({tree("[0]==1")})).toString(), "[0] == 1");
}

TEST(PostSelectRewrite, PropagateNotKeepsEveryEvaluation) {
    std::mt19937 rng(11);
    const auto states = counts_up_to(3, 3);
    for (int round = 0; round < 300; ++round) {
        const GenericNode original = OperatorNodes::Not({random_tree(rng, 3, 4)});
        const GenericNode pushed = original.propagateNot();
        // A printed negation is "!" followed by a space, whereas "!=" has no space after the mark,
        // so this search finds leftover negations without tripping over comparisons.
        ASSERT_EQ(pushed.toString().find("! "), std::string::npos) << pushed.toString();
        for (const std::vector<int>& counts : states)
            ASSERT_EQ(pushed.evaluate(counts), original.evaluate(counts)) << original.toString();
    }
}

// The partial-state test read literally: comparisons by their table, operators by their rules, a negation
// through the tree that propagateNot builds. Exponential in the nesting of exclusive ors.
Result literal_leaf(const GenericNode& node, long long sum, int remaining) {
    // The cast holds only for comparison nodes; literal_filter calls this after checking that
    // which() is below 6.
    const auto& leaf = static_cast<const LeafNodes::ANode&>(node.node());
    // Widened so that e + 1 and e - sum cannot overflow: with e = 2147483647 the strict comparison
    // needs 2147483648 photons, which an int cannot hold.
    const long long e = leaf.expected;
    // d is the number of photons still missing. If it exceeds the budget the result is unmet with
    // need 0, otherwise d itself is reported, even when negative: "[0] == 2" on 3 photons gives d
    // = -1 and the result {true, -1}.
    const auto reach = [remaining](long long d, bool unmet) {
        return Result{unmet || d > remaining, d <= remaining ? static_cast<int>(d) : 0};
    };
    // The index follows the order of the node kinds: equal, not equal, greater, greater or equal,
    // less, less or equal.
    switch (node.which()) {
        case 0:
            return reach(e - sum, e - sum != 0);
        case 1:
            // One extra photon breaks an unwanted equality, but only if there is one left. With
            // sum == e the need is 1 - 0 = 1 for a budget of 2 and 1 - 1 = 0 for a budget of 0;
            // with sum != e and budget 0 it is -1.
            return {sum == e, (sum == e ? 1 : 0) - (remaining == 0 ? 1 : 0)};
        case 2:
            return reach(e + 1 - sum, e + 1 - sum > 0);
        case 3:
            return reach(e - sum, e - sum > 0);
        case 4:
            // Added photons can only raise the sum, so an upper bound that is broken stays broken
            // and no need is ever reported.
            return {!(sum < e), 0};
        default:
            return {!(sum <= e), 0};
    }
}

Result literal_filter(const GenericNode& node, const std::vector<int>& counts, int remaining) {
    if (node.which() < 6) {
        long long sum = 0;
        for (int mode : static_cast<const LeafNodes::ANode&>(node.node()).modes) sum += counts[mode];
        return literal_leaf(node, sum, remaining);
    }
    // The pushed tree has its negations absorbed into the comparisons, so the recursion goes on
    // with another kind of node and ends.
    if (node.which() == 9) return literal_filter(node.propagateNot(), counts, remaining);
    const auto& children = static_cast<const OperatorNodes::ANode&>(node.node()).getChildren();
    std::vector<int> needs;
    // Children on separate modes compete for the same photons, so their needs add up; children
    // sharing a mode may be served by the same photon, so only the larger need counts. For "[0] ==
    // 1 & [1] == 1" on (0, 0) the total is 1 + 1 = 2, but for "[0] == 1 & [0, 1] == 1" it is
    // max(1, 1) = 1.
    if (node.which() == 7) {  // And
        std::set<int> used;
        int total = 0;
        for (const GenericNode& child : children) {
            std::set<int> modes;
            child.getModes(modes);
            const bool disjoint =
                std::none_of(modes.begin(), modes.end(), [&](int mode) { return used.count(mode) > 0; });
            const Result r = literal_filter(child, counts, disjoint ? remaining - total : remaining);
            // Without a positive need the child is settled: unmet sinks the whole And, while a
            // holding child reserves no photons and leaves its modes out of the used set.
            if (r.second <= 0) {
                if (r.first) return {true, 0};
                continue;
            }
            used.insert(modes.begin(), modes.end());
            total = disjoint ? total + r.second : std::max(total, r.second);
            if (total > remaining) return {true, 0};
        }
        return {false, total};
    }
    // Toggled by each holding child, so it ends false when an odd number of them hold, which is
    // when an exclusive or holds.
    bool parity = true;
    for (const GenericNode& child : children) {
        const Result r = literal_filter(child, counts, remaining);
        if (r.second > 0) {
            needs.push_back(r.second);
        } else if (!r.first) {
            if (node.which() == 6) return {false, 0};  // Or: a holding child
            // A holding child can change the parity too, by ceasing to hold, so the need of its
            // negation counts as well. On (1, 1) with budget 1, "[0] == 1 ^ [1] == 1" gets need 1
            // from each negated child and returns {false, 1}; with budget 0 neither can change and
            // the result is {true, 0}.
            const Result flip = literal_filter(OperatorNodes::Not({child}), counts, remaining);
            if (flip.second > 0) needs.push_back(flip.second);
            parity = !parity;
        }
    }
    if (node.which() == 8 && !parity) return {false, 0};
    if (needs.empty()) return {true, 0};
    // Changing a single child is enough here, so the cheapest need is the one reported.
    return {false, *std::min_element(needs.begin(), needs.end())};
}

TEST(PostSelectRewrite, PartialStateTestOfTheDocumentedCases) {
    struct Case {
        const char* expression;
        std::vector<int> counts;
        int remaining;
        Result expected;
    };
    // A comparison with a positive need keeps its unmet flag, as in {true, 1}, whereas an operator
    // reports {false, need}. Callers must therefore look at the need before the flag.
    const Case cases[] = {
        {"[0] == 2", {1, 0}, 1, {true, 1}},
        {"[0] == 2", {1, 0}, 0, {true, 0}},
        {"[0] == 2", {3, 0}, 5, {true, -1}},
        {"[0] > 1", {1, 0}, 1, {true, 1}},
        {"[0] > 1", {2, 0}, 0, {false, 0}},
        {"[0] < 2", {2, 0}, 9, {true, 0}},
        {"[0] <= 2", {2, 0}, 9, {false, 0}},
        {"[0] != 1", {1, 0}, 0, {true, 0}},
        {"[0] != 1", {1, 0}, 2, {true, 1}},
        {"[0] != 1", {0, 0}, 0, {false, -1}},
        {"[0] == 1 & [1] == 1", {0, 0}, 2, {false, 2}},
        {"[0] == 1 & [1] == 1", {0, 0}, 1, {true, 0}},
        {"[0] == 1 & [0, 1] == 1", {0, 0}, 1, {false, 1}},
        {"[0] == 2 | [1] == 1", {0, 0}, 1, {false, 1}},
        {"[0] == 1 ^ [1] == 1", {1, 1}, 0, {true, 0}},
        {"[0] == 1 ^ [1] == 1", {1, 1}, 1, {false, 1}},
        {"!([0] == 1 & [1] == 1)", {1, 1}, 1, {false, 1}},
        // Needs beyond 32 bits of the count cannot be met.
        {"[0] > 2147483647", {0}, INT_MAX, {true, 0}},
        {"[0] == 2147483647", {0}, INT_MAX, {true, INT_MAX}},
        {"[0] == 2147483647 | [0] > 5", {0}, INT_MAX, {false, 6}},
    };
    for (const Case& c : cases) {
        const GenericNode node = tree(c.expression);
        EXPECT_EQ(node.filterState(c.counts, c.remaining), c.expected) << c.expression;
        EXPECT_EQ(filterState(node, c.counts, c.remaining), c.expected) << c.expression;
    }
    // With no children an And holds, while an Or and an exclusive or are unmet and no photon can
    // help them.
    EXPECT_EQ(OperatorNodes::And().filterState({}, 3), Result(false, 0));
    EXPECT_EQ(OperatorNodes::Or().filterState({}, 3), Result(true, 0));
    EXPECT_EQ(OperatorNodes::Xor().filterState({}, 3), Result(true, 0));
}

TEST(PostSelectRewrite, PartialStateTestMatchesTheLiteralRules) {
    std::mt19937 rng(5);
    const auto placed = counts_up_to(3, 3);
    for (int round = 0; round < 400; ++round) {
        const GenericNode node = random_tree(rng, 3, 4);
        for (const std::vector<int>& counts : placed)
            for (int remaining : {-1, 0, 1, 2, 4}) {
                const Result result = node.filterState(counts, remaining);
                ASSERT_EQ(result, literal_filter(node, counts, remaining))
                    << node.toString() << " remaining " << remaining;
                // With a budget, "holds as the state stands" is exactly the evaluation.
                if (remaining >= 0) {
                    // Budget -1 is left out because a satisfied equality then has d = 0 > -1 and
                    // reports {true, 0}, although evaluate says it holds.
                    ASSERT_EQ(result.second <= 0 && !result.first, node.evaluate(counts)) << node.toString();
                }
            }
    }
}

TEST(PostSelectRewrite, PartialStateTestNeverRejectsACompletableState) {
    // The test may let through a state that no completion satisfies (it does not know how many modes are
    // free), but a state that some placement of the missing photons makes pass must pass.
    std::mt19937 rng(17);
    const int m = 3;
    const auto placed = counts_up_to(m, 2);
    for (int round = 0; round < 400; ++round) {
        const GenericNode node = random_tree(rng, m, 3);
        for (const std::vector<int>& counts : placed)
            for (int remaining = 0; remaining <= 3; ++remaining) {
                bool completable = false;
                // Tries the placements of the remaining photons one by one; a single satisfying
                // one makes the state completable.
                for (const std::vector<int>& added : all_counts(m, remaining)) {
                    std::vector<int> complete = counts;
                    for (int i = 0; i < m; ++i) complete[i] += added[i];
                    completable = completable || node.evaluate(complete);
                }
                const auto [unmet, need] = node.filterState(counts, remaining);
                // The way a caller reads the pair: a positive need is compared with the budget,
                // and the flag matters only without one.
                const bool passes = need > 0 ? remaining >= need : !unmet;
                if (completable) {
                    ASSERT_TRUE(passes) << node.toString() << " counts " << counts[0] << counts[1] << counts[2]
                                        << " remaining " << remaining;
                }
            }
    }
}

TEST(PostSelectRewrite, NestedExclusiveOrsCostLinearTime) {
    // Each holding operand of an exclusive or is also tested negated: read literally, 2^depth tests.
    std::string text = "[0] == 1";
    for (int level = 0; level < 120; ++level) text = "(" + text + (level % 2 ? " ^ [1] == 1)" : " ^ [0] < 5)");
    const GenericNode node = tree(text);
    // literal_filter would take exponential time on this tree, so the deep results are compared
    // with evaluate, for the tree and for its negation. The small tree below is shallow enough for
    // the literal rules.
    for (const std::vector<int>& counts : counts_up_to(2, 2)) {
        const Result result = node.filterState(counts, 2);
        EXPECT_EQ(result.second <= 0 && !result.first, node.evaluate(counts));
        const Result negated = OperatorNodes::Not({node}).filterState(counts, 2);
        EXPECT_EQ(negated.second <= 0 && !negated.first, !node.evaluate(counts));
    }
    const GenericNode small = tree("(([0] == 1 ^ [1] == 1) ^ [0] < 5) ^ ([1] == 1 ^ ![0] == 0)");
    for (const std::vector<int>& counts : counts_up_to(2, 2))
        EXPECT_EQ(small.filterState(counts, 1), literal_filter(small, counts, 1));
}

TEST(PostSelectRewrite, MergeJoinsConditionsWithAnd) {
    // An And on the right is taken apart and children already on the left are dropped, but a
    // single comparison is appended as it is, so "[0] == 1" can appear twice.
    const struct {
        const char* left;
        const char* right;
        const char* merged;
    } cases[] = {
        {"[0] == 1 & [1] == 1", "[1] == 1 & [2] == 1", "([0] == 1 & [1] == 1 & [2] == 1)"},
        {"[0] == 1", "[1] == 1", "([0] == 1 & [1] == 1)"},
        {"[0] == 1 & [1] == 1", "[0] == 1", "([0] == 1 & [1] == 1 & [0] == 1)"},
        {"[0] == 1", "[1] == 1 & [2] == 1", "([0] == 1 & [1] == 1 & [2] == 1)"},
        {"[0] == 1 | [1] == 1", "[2] == 1 | [3] == 1", "(([0] == 1 | [1] == 1) & ([2] == 1 | [3] == 1))"},
        // Only the children this had before the merge count as duplicates; other's repeats stay.
        {"[0] == 1 & [1] == 1", "[2] == 1 & [2] == 1 & [1] == 1", "([0] == 1 & [1] == 1 & [2] == 1 & [2] == 1)"},
    };
    for (const auto& c : cases) {
        Predicate left = tree(c.left);
        const Predicate right = tree(c.right);
        left.merge(right);
        EXPECT_EQ(left.toString(), c.merged) << c.left << " with " << c.right;
        // Merging must leave its argument as it was.
        EXPECT_EQ(right.toString(), tree(c.right).toString());
    }
    Predicate self = tree("[0] == 1 & [1] == 1");
    // The argument is the object being changed here, and since each child is already present
    // nothing is added.
    self.merge(self);
    EXPECT_EQ(self.toString(), "([0] == 1 & [1] == 1)");
    EXPECT_TRUE(Predicate(tree("[0]==1 & [1]==1")) == Predicate(tree("[1]==1 & [0]==1")));
    EXPECT_FALSE(Predicate(tree("[0]==1 & [1]==1")) == Predicate(tree("[0]==1 | [1]==1")));
}

}  // namespace
