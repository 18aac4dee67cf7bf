/*
 * Checks the basic operations of the expression trees: evaluation, printing, verification, mode
 * changes, composition and equality. Most trees are built from text through the parser, so the
 * expected strings also show how a text is bracketed once read. Errors are compared as text of the
 * form "type: message", with "no exception" when nothing is thrown. Evaluation and filterState
 * check the modes against the state, whereas verify checks the expression alone and also sorts its
 * mode lists.
 */
#include "postselect/ast.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "postselect/post_select_test_support.hpp"
#include "postselect/predicate.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using namespace post_selection::ast;
using post_select_tests::tree;
using state_tests::failure_of;

TEST(PostSelectTree, EvaluationOfEveryNodeKind) {
    struct Case {
        const char* expression;
        std::vector<int> counts;
        bool holds;
    };
    // A comparison adds up the counts of its modes, so [0, 2] on (1, 0, 2) gives 1 + 2 = 3. An
    // exclusive or of three operands holds for an odd number of true ones: three on (1, 1, 1), but
    // two on (1, 1, 0).
    const Case cases[] = {
        {"[0, 2] >= 3", {1, 0, 2}, true},
        {"[0, 2] > 3", {1, 0, 2}, false},
        {"[0, 2] == 3", {1, 0, 2}, true},
        {"[1] != 0", {1, 0, 2}, false},
        {"[2] < 2", {1, 0, 2}, false},
        {"[2] <= 2", {1, 0, 2}, true},
        {"[0] == 1 & [1] == 1", {1, 1}, true},
        {"[0] == 1 & [1] == 1", {1, 0}, false},
        {"[0] == 1 | [1] == 1", {0, 1}, true},
        {"[0] == 1 | [1] == 1", {0, 0}, false},
        {"[0] == 1 ^ [1] == 1 ^ [2] == 1", {1, 1, 1}, true},
        {"[0] == 1 ^ [1] == 1 ^ [2] == 1", {1, 1, 0}, false},
        {"! [0] == 1", {1}, false},
        {"! ! [0] == 1", {1}, true},
    };
    for (const Case& c : cases) {
        const GenericNode node = tree(c.expression);
        EXPECT_EQ(node.evaluate(c.counts), c.holds) << c.expression;
        // The free function must agree with the member for each case.
        EXPECT_EQ(evaluate(node, c.counts), c.holds) << c.expression;
    }
}

TEST(PostSelectTree, EmptyOperatorsAndModelessLeaves) {
    const std::vector<int> counts{3, 1};
    EXPECT_TRUE(OperatorNodes::And().evaluate(counts));
    EXPECT_FALSE(OperatorNodes::Or().evaluate(counts));
    EXPECT_FALSE(OperatorNodes::Xor().evaluate(counts));
    // A comparison without modes has the sum 0, so it equals 0 and nothing else, whatever the
    // state.
    EXPECT_TRUE(LeafNodes::Equal({}, 0).evaluate(counts));
    EXPECT_FALSE(LeafNodes::Equal({}, 1).evaluate(counts));
    EXPECT_TRUE(evaluate(GenericNode(), std::vector<int>{}));  // the default node names no mode
}

TEST(PostSelectTree, ModesBeyondTheStateAreRefusedBeforeAnyRead) {
    // The And would stop at its first child on (0, 0): the check does not depend on the counts.
    const GenericNode node = tree("[0] == 1 & [4] == 0");
    // Counts (0, 0) make the first child false, so a check made only while reading the counts
    // would miss mode 4.
    EXPECT_EQ(failure_of([&] { evaluate(node, std::vector<int>{0, 0}); }),
              "invalid_argument: Post selection expression names mode 4 but the state has 2 modes");
    EXPECT_EQ(failure_of([&] { node.evaluate({1, 0, 0}); }),
              "invalid_argument: Post selection expression names mode 4 but the state has 3 modes");
    // The partial-state test refuses the same expression with the same message as the evaluation.
    EXPECT_EQ(failure_of([&] { node.filterState({1, 0}, 1); }),
              "invalid_argument: Post selection expression names mode 4 but the state has 2 modes");
    // Negative modes are refused too; verify has not been called on this node, so evaluation
    // cannot rely on it.
    EXPECT_EQ(failure_of([&] { LeafNodes::Equal({-1}, 0).evaluate({1, 1}); }),
              "invalid_argument: Post selection expression names mode -1 but the state has 2 modes");
    // Five modes are the fewest that make mode 4 a valid index.
    EXPECT_TRUE(evaluate(node, std::vector<int>{1, 0, 0, 0, 0}));
}

TEST(PostSelectTree, TextForms) {
    EXPECT_EQ(LeafNodes::Equal({0, 1}, 1).toString(), "[0, 1] == 1");
    EXPECT_EQ(tree("[0]==1 & [1]>0").toString(), "([0] == 1 & [1] > 0)");
    EXPECT_EQ(tree("([0]==1 | [1]==1) & [2]==0").toString(), "(([0] == 1 | [1] == 1) & [2] == 0)");
    EXPECT_EQ(tree("![0]==1").toString(), "! [0] == 1");
    EXPECT_EQ(tree("!([0]==1 & [1]==1)").toString(), "! ([0] == 1 & [1] == 1)");
    EXPECT_EQ(tree("[0]!=1 ^ [1]<2 ^ [2]<=3").toString(), "([0] != 1 ^ [1] < 2 ^ [2] <= 3)");
    // A negation before further operands is bracketed, as it would otherwise extend over them.
    EXPECT_EQ(tree("(![0]==1) & [1]==1").toString(), "((! [0] == 1) & [1] == 1)");
    // As the last operand the negation has nothing after it to swallow, so it prints without
    // brackets of its own.
    EXPECT_EQ(tree("[1]==1 & ![0]==1").toString(), "([1] == 1 & ! [0] == 1)");
    EXPECT_EQ(fmt::format("{}", tree("[3, 1] >= 2")), "[3, 1] >= 2");
    const std::vector<GenericNode> nodes{tree("[0]==1"), tree("[1]<1")};
    EXPECT_EQ(fmt::format("{}", fmt::join(nodes, "; ")), "[0] == 1; [1] < 1");
}

TEST(PostSelectTree, VerifySortsAndReportsTheFirstViolation) {
    struct Case {
        const char* expression;
        const char* outcome;
        const char* text_after;
    };
    // The parser stores 4294967295 by its bit pattern, as -1, which is how negative modes and
    // photon numbers get into these trees. Sorting comes before the checks and is kept when they
    // fail: "[3, 4294967295]" is reported and left as [-1, 3].
    const Case cases[] = {
        {"[2, 0] == 1", "no exception", "[0, 2] == 1"},
        {"[1, 1] == 1", "runtime_error: [1, 1] should be a set.", "[1, 1] == 1"},
        {"[3, 4294967295] == 1", "runtime_error: [-1, 3] should contains only positive value.", "[-1, 3] == 1"},
        {"[0] == 4294967295", "runtime_error: Expected photon number must be greater or equal to zero, instead is -1.",
         "[0] == -1"},
        // Tree order: the first leaf is sorted before the second fails; duplicates come before signs.
        {"[5, 1] == 1 & [4294967295, 4294967295] == 1 & [0] == 4294967295",
         "runtime_error: [-1, -1] should be a set.", "([1, 5] == 1 & [-1, -1] == 1 & [0] == -1)"},
    };
    for (const Case& c : cases) {
        // Not const, because verify reorders the mode lists in place; the text afterwards shows
        // how far it got before throwing.
        GenericNode node = tree(c.expression);
        EXPECT_EQ(failure_of([&] { node.verify(); }), c.outcome) << c.expression;
        EXPECT_EQ(node.toString(), c.text_after) << c.expression;
    }
    // Zero operands are refused with the same message as two: a negation takes exactly one.
    EXPECT_EQ(failure_of([] { OperatorNodes::Not({}); }),
              "runtime_error: Can't create a not node with more than one node");
    EXPECT_EQ(failure_of([] { OperatorNodes::Not({GenericNode(), GenericNode()}); }),
              "runtime_error: Can't create a not node with more than one node");
    EXPECT_EQ(failure_of([] { LeafNodes::Equal({}, 0).verify(); }), "no exception");
}

TEST(PostSelectTree, ModesShiftsAndPermutations) {
    // getModes adds to the set it is given, so the 7 already there must survive.
    std::set<int> modes{7};
    tree("[0, 2] == 1 | [2, 5] > 0").getModes(modes);
    EXPECT_EQ(modes, (std::set<int>{0, 2, 5, 7}));

    GenericNode leaf = LeafNodes::Equal({0, 2, 3}, 1);
    // The permutation applies to the modes from 2 onwards, so {1, 0} swaps modes 2 and 3 and
    // leaves mode 0 alone. The leaf then holds the same modes and still prints them in ascending
    // order.
    leaf.applyPermutation({1, 0}, 2);
    EXPECT_EQ(leaf.toString(), "[0, 2, 3] == 1");
    GenericNode conjunction = tree("[2] == 1 & [0, 3] > 0");
    conjunction.applyPermutation({1, 0}, 2);
    EXPECT_EQ(conjunction.toString(), "([3] == 1 & [0, 2] > 0)");
    // An empty permutation changes nothing.
    conjunction.applyPermutation({}, 0);
    EXPECT_EQ(conjunction.toString(), "([3] == 1 & [0, 2] > 0)");

    GenericNode shifted = tree("! [0, 4] == 1");
    // Shifting does not check its result: [0, 4] becomes [-1, 3] without an error, and only verify
    // refuses it.
    shifted.shiftModes(-1);
    EXPECT_EQ(shifted.toString(), "! [-1, 3] == 1");
    EXPECT_EQ(failure_of([&] { shifted.verify(); }), "runtime_error: [-1, 3] should contains only positive value.");
}

// A comparison can be composed with a list of modes if it names all of them or none. [0, 1, 2]
// accepts {0, 1} and {3, 4} but refuses {2, 3}, which it only partly covers. An operator asks this
// of each child, so "[1, 2] == 1" alone makes the And refuse {1, 3}.
TEST(PostSelectTree, CompositionTest) {
    const GenericNode leaf = LeafNodes::Equal({0, 1, 2}, 1);
    EXPECT_TRUE(leaf.canComposeWith({0, 1}));
    EXPECT_TRUE(leaf.canComposeWith({3, 4}));
    EXPECT_TRUE(leaf.canComposeWith({}));
    EXPECT_FALSE(leaf.canComposeWith({2, 3}));
    EXPECT_FALSE(leaf.canComposeWith({3, 2}));
    EXPECT_TRUE(LeafNodes::Equal({}, 1).canComposeWith({2, 3}));
    EXPECT_FALSE(tree("[0] == 1 & [1, 2] == 1").canComposeWith({1, 3}));
    EXPECT_TRUE(tree("[0] == 1 & [1, 2] == 1").canComposeWith({1, 2}));
    EXPECT_TRUE(OperatorNodes::Or().canComposeWith({1, 2}));
}

TEST(PostSelectTree, StructuralEqualityIgnoresOrderAndIsSymmetric) {
    EXPECT_EQ(tree("[0]==1 & [1]==1"), tree("[1]==1 & [0]==1"));
    EXPECT_NE(tree("[0, 1]==1"), tree("[0, 1]>=1"));
    EXPECT_NE(tree("[0, 1]==1"), tree("[1, 0]==1"));  // mode lists compare position by position
    EXPECT_NE(tree("[0]==1 & [1]==1"), tree("[0]==1 | [1]==1"));
    // Both children on the left occur on the right, but "[2]==1" has no partner on the left.
    EXPECT_NE(tree("[0]==1 & [1]==1"), tree("[0]==1 & [1]==1 & [2]==1"));
    // Every child of either side must find an equal child on the other side, in both directions.
    EXPECT_NE(tree("[0]==1 & [0]==1"), tree("[0]==1 & [1]==1"));
    EXPECT_NE(tree("[0]==1 & [1]==1"), tree("[0]==1 & [0]==1"));
    EXPECT_EQ(tree("!([0]==1 ^ [1]==2)"), tree("!([1]==2 ^ [0]==1)"));
    EXPECT_NE(tree("![0]==1"), tree("![0]==2"));
}

TEST(PostSelectTree, EqualityOfDeepTreesComparesEachPairOnce) {
    const GenericNode negations = tree(std::string(256, '!') + "[0]==1");
    EXPECT_EQ(negations, negations);
    std::string left = "[0]==1";
    std::string right = "[0]==1";
    // The two texts nest on opposite sides, so operands have to be matched across positions.
    // Comparing the nested pair again for each direction would double the work at each of the 200
    // levels.
    for (int level = 0; level < 200; ++level) {
        left = "(" + left + " ^ [1]==1)";
        right = "([1]==1 ^ " + right + ")";
    }
    EXPECT_EQ(tree(left), tree(right));
    // The right tree is one level deeper, so the nested operands stop matching only at the
    // innermost level.
    EXPECT_NE(tree(left), tree(right + " ^ [1]==1"));
    const GenericNode other_leaf = tree(std::string(256, '!') + "[0]==2");
    EXPECT_NE(negations, other_leaf);
    // The first negation needs its parentheses, since a negation reads the whole chain after it
    // and would otherwise take in the "&" as well.
    Predicate conjunction = tree("(" + std::string(200, '!') + "[0]==1) & " + std::string(200, '!') + "[1]==1");
    conjunction.merge(conjunction);  // compares the two deep negations with each other
    // Both children are found among those already present, so none is added.
    EXPECT_EQ(boost::get<OperatorNodes::And>(conjunction).getChildren().size(), 2u);
}

}  // namespace
