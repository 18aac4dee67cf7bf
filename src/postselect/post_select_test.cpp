/*
 * Exercises `PostSelect` as its callers use it: built from text, tested on complete and partial
 * states, shifted, permuted, merged, used as a filter and printed. Refusals are compared as text
 * through `failure_of`, which gives the exception's kind and message or "no exception", so the
 * wording of the messages is fixed here too. Conditions are printed again after refused edits to
 * show them unchanged. The last test turns random trees into text and back and compares their
 * verdicts on random states.
 */
#include "postselect/post_select.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "postselect/post_select_test_support.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using state_tests::failure_of;
using state_tests::fock;

// The outcome of building a condition from `text`. The braces matter: as a statement,
// `PostSelect(text);` would declare a variable named text instead of passing the string.
std::string construction_of(const std::string& text) {
    return failure_of([&] { PostSelect{text}; });
}

TEST(PostSelect, WithoutConditionEveryStatePasses) {
    const PostSelect empty_forms[] = {PostSelect(), PostSelect(""), PostSelect("   ")};
    for (const PostSelect& none : empty_forms) {
        EXPECT_FALSE(none.hasCondition());
        EXPECT_EQ(none.toString(), "");
        EXPECT_TRUE(none.getModes().empty());
        // Equality covers `root` as well as the flag, so all three forms must hold the same
        // placeholder.
        EXPECT_EQ(none, PostSelect());
        EXPECT_TRUE(none(fock({0, 3})));
        // No counts at all still pass, because the flag is tested before the tree is evaluated.
        EXPECT_TRUE(none(std::vector<int>{}));
        EXPECT_TRUE(none(NoisyFockState(fock({1}))));
        // A total of 0 is below the one photon already there; without a condition the total is not
        // looked at.
        EXPECT_TRUE(none(fock({1, 0}), 0));
        EXPECT_TRUE(none.isAllSubsetOrIndependent({1, 2}));
        EXPECT_EQ(fmt::format("{}", none), "[] == 0");  // the formatter shows the placeholder root
    }
    // "[0] >= 0" holds for any count of mode 0, yet it is a condition: equality compares
    // structure, not the states accepted.
    EXPECT_NE(PostSelect(), PostSelect("[0] >= 0"));
}

TEST(PostSelect, ConstructionMessages) {
    // Numbers are read as 32-bit patterns, so 2147483648 and 4294967295 arrive in `verify` as
    // -2147483648 and -1 and get its messages, while 4294967296 does not fit and fails as a parse
    // error. The 300 balanced parentheses fail on depth. Rows with a NUL give their length, since
    // a plain literal would be cut there: "[0]==1\0" is 6 characters and the NUL, hence 7.
    const std::pair<std::string, std::string> cases[] = {
        {"\t", "runtime_error: Couldn't parse post selection expression: \t"},
        {"[0] == 1 AND", "runtime_error: Couldn't parse post selection expression: [0] == 1 AND"},
        {" [0]==1 OR [1]==1 AND [2]==1 ",
         "runtime_error: Couldn't parse post selection expression:  [0]==1 OR [1]==1 AND [2]==1 "},
        {"[0, 0] == 1", "runtime_error: [0, 0] should be a set."},
        {"[2147483648] == 1", "runtime_error: [-2147483648] should contains only positive value."},
        {"[0] == 4294967295", "runtime_error: Expected photon number must be greater or equal to zero, instead is -1."},
        {"[0] == 1 & [1] == 4294967296",
         "runtime_error: Couldn't parse post selection expression: [0] == 1 & [1] == 4294967296"},
        {std::string(300, '(') + "[0]==1" + std::string(300, ')'),
         "runtime_error: Couldn't parse post selection expression: " + std::string(300, '(') + "[0]==1" +
             std::string(300, ')')},
        {"\t[1, 0] == 1\n\r", "no exception"},
        // A NUL ends no text: it is shown as \x00 and what follows it is shown too.
        {std::string("[0]==1\0", 7), "runtime_error: Couldn't parse post selection expression: [0]==1\\x00"},
        {std::string("\0[0]==1", 7), "runtime_error: Couldn't parse post selection expression: \\x00[0]==1"},
        {std::string("[0]\0==1 & \0\0[1]==0", 18),
         "runtime_error: Couldn't parse post selection expression: [0]\\x00==1 & \\x00\\x00[1]==0"},
    };
    for (const auto& [text, outcome] : cases) EXPECT_EQ(construction_of(text), outcome) << text;
    // The modes are put in ascending order, so the text printed can differ from the text given.
    const PostSelect sorted("[1, 0] == 1");
    EXPECT_EQ(sorted.toString(), "[0, 1] == 1");
    EXPECT_EQ(sorted.getModes(), (std::set<int>{0, 1}));
    EXPECT_TRUE(sorted.hasCondition());
}

TEST(PostSelect, TestsOfCompleteAndPartialStates) {
    const PostSelect one_in_first("[0] == 1");
    EXPECT_TRUE(one_in_first(fock({1, 0})));
    EXPECT_FALSE(one_in_first(fock({0, 1})));
    EXPECT_FALSE(one_in_first(fock({2, 0})));
    EXPECT_TRUE(one_in_first(std::vector<int>{1, 5}));
    EXPECT_TRUE(one_in_first(NoisyFockState(fock({1, 0}), {3}, true)));
    // One photon sits in mode 0, whatever its annotation; the next state has two there, with
    // different annotations, and they count together.
    EXPECT_TRUE(one_in_first(AnnotatedFockState("|{P:H},0>")));
    EXPECT_FALSE(one_in_first(AnnotatedFockState("|{P:H}{P:V},0>")));

    const PostSelect two_in_first("[0] == 2");
    // One photon is missing from the total of 2 and can still land in mode 0, making 1 + 1 = 2.
    // With a total of 1 none is missing, and mode 0 stays at 1.
    EXPECT_TRUE(two_in_first(fock({1, 0}), 2));
    EXPECT_FALSE(two_in_first(fock({1, 0}), 1));
    EXPECT_TRUE(one_in_first(fock({0, 0}), 1));
    EXPECT_FALSE(one_in_first(fock({0, 0}), 0));
    // Mode 0 already holds two photons and further ones can only add to it, so no total helps. The
    // extreme totals also try the subtraction: INT_MIN - 2 does not fit an int.
    for (int total : {0, 2, 5, INT_MIN, INT_MAX}) EXPECT_FALSE(one_in_first(fock({2, 0}), total)) << total;
    // The number missing is far below zero here, yet the comparison already holds and needs no
    // photon, so the state passes.
    EXPECT_TRUE(PostSelect("[0] < 3")(fock({2, 0}), INT_MIN));
    EXPECT_TRUE(PostSelect("[0] == 1")(NoisyFockState(fock({0, 0})), 1));
    // Mode 1 is empty, but one of the two photons is still to come and can land there.
    EXPECT_TRUE(PostSelect("[1] != 0")(AnnotatedFockState("|{P:H},0>"), 2));
}

TEST(PostSelect, StatesWithTooFewModesAreRefused) {
    const PostSelect condition("[0] == 1 | [3] > 0");
    // The first comparison already holds for {1, 0}, and the state is refused all the same: the
    // error does not depend on which operand would settle the result.
    EXPECT_EQ(failure_of([&] { condition(fock({1, 0})); }),
              "invalid_argument: Post selection expression names mode 3 but the state has 2 modes");
    EXPECT_EQ(failure_of([&] { condition(std::vector<int>{1}); }),
              "invalid_argument: Post selection expression names mode 3 but the state has 1 modes");
    // The partial-state test gives the same message as the complete one.
    EXPECT_EQ(failure_of([&] { condition(fock({1, 0}), 3); }),
              "invalid_argument: Post selection expression names mode 3 but the state has 2 modes");
    EXPECT_TRUE(condition(fock({1, 0, 0, 0})));
    // States of more modes than the stack buffer holds (products of states) are counted in a vector.
    std::vector<int> first_mode(200, 0);
    first_mode[0] = 1;
    // 200 + 100 modes make 300, beyond the 256 of the stack buffer. Mode 0 has the one photon, and
    // mode 299, the last, shows that the counts reach the far end.
    const FockState wide = FockState(first_mode) * FockState(std::vector<int>(100, 0));
    ASSERT_EQ(wide.m(), 300);
    EXPECT_TRUE(PostSelect("[0] == 1 & [299] == 0")(wide));
    EXPECT_FALSE(PostSelect("[0] == 1 & [299] > 0")(wide));
    // Two of the 3 photons are missing and mode 299 needs one, so the partial test passes through
    // the vector as well.
    EXPECT_TRUE(PostSelect("[299] == 1")(wide, 3));
}

TEST(PostSelect, ShiftsAndTheirLimits) {
    PostSelect condition("[1] == 1");
    condition.shiftModes(2);
    EXPECT_EQ(condition.toString(), "[3] == 1");
    condition.shiftModes(-2);
    EXPECT_EQ(condition.toString(), "[1] == 1");
    // 1 - 2 = -1 is below zero. That this refusal and the next change nothing shows further down,
    // where a shift by -1 takes the same condition from mode 1 to mode 0.
    EXPECT_EQ(failure_of([&] { condition.shiftModes(-2); }),
              "runtime_error: Cannot shift modes: min is 1, offset is -2 (would result in a negative value)");
    EXPECT_EQ(
        failure_of([&] { condition.shiftModes(INT_MAX); }),
        "runtime_error: Cannot shift modes: min is 1, offset is 2147483647 (would exceed the largest mode index)");
    // The highest mode is one below INT_MAX: a shift by 2 gives 2147483648 and is refused, a shift
    // by 1 lands on 2147483647 and is accepted. The messages name the lowest mode in both
    // directions.
    PostSelect wide("[1] == 1 & [2147483646] == 0");
    EXPECT_EQ(failure_of([&] { wide.shiftModes(2); }),
              "runtime_error: Cannot shift modes: min is 1, offset is 2 (would exceed the largest mode index)");
    // The lowest mode decides here: 1 - 2147483648 = -2147483647.
    EXPECT_EQ(failure_of([&] { wide.shiftModes(INT_MIN); }),
              "runtime_error: Cannot shift modes: min is 1, offset is -2147483648 (would result in a negative value)");
    EXPECT_EQ(wide.toString(), "([1] == 1 & [2147483646] == 0)");
    wide.shiftModes(1);
    EXPECT_EQ(wide.toString(), "([2] == 1 & [2147483647] == 0)");
    condition.shiftModes(-1);
    EXPECT_EQ(condition.toString(), "[0] == 1");
    PostSelect none;
    // Would be refused for a condition on mode 1, but without a condition there is nothing to
    // shift.
    none.shiftModes(-5);
    EXPECT_EQ(none, PostSelect());
}

TEST(PostSelect, PermutationsAndTheirRefusals) {
    const std::string original = "([1] == 1 & [3] == 0)";
    // One call with its arguments, what `failure_of` gives for it, and the condition's text
    // afterwards, which after a refusal must be the original.
    struct Case {
        std::vector<int> permutation;
        int first_mode;
        std::string outcome;
        std::string text;
    };
    // A mode m in the range becomes first_mode + permutation[m - first_mode]. With {2, 0, 1} from
    // mode 1, mode 1 becomes 1 + 2 = 3 and mode 3 becomes 1 + 1 = 2. With {1, 0} from mode 1 the
    // range is 1 to 2, so mode 3 keeps its number. A negative first mode is refused even with an
    // empty permutation.
    const Case cases[] = {
        {{1, 0}, 1, "no exception", "([2] == 1 & [3] == 0)"},
        {{2, 0, 1}, 1, "no exception", "([3] == 1 & [2] == 0)"},
        {{}, 1, "no exception", original},
        {{0, 0}, 0, "runtime_error: In applyPermutation: [0, 0] is not a permutation", original},
        {{1, 2}, 0, "runtime_error: In applyPermutation: [1, 2] is not a permutation", original},
        {{-1, 1}, 0, "runtime_error: In applyPermutation: [-1, 1] is not a permutation", original},
        {{1, 0}, -1, "runtime_error: In applyPermutation: first mode can't be negative (here is -1)", original},
        {{}, -1, "runtime_error: In applyPermutation: first mode can't be negative (here is -1)", original},
        {{1, 0}, INT_MAX - 1, "no exception", original},  // modes INT_MAX - 1 and INT_MAX: none of them named
        {{0}, INT_MAX, "no exception", original},
        {{2, 1, 0}, INT_MAX - 1,
         "runtime_error: In applyPermutation: first mode 2147483646 plus the permutation's length 3 exceeds the "
         "largest mode index",
         original},
        {{1, 0}, INT_MAX,
         "runtime_error: In applyPermutation: first mode 2147483647 plus the permutation's length 2 exceeds the "
         "largest mode index",
         original},
    };
    for (const Case& c : cases) {
        // Built anew for each case, so that one permutation does not act on the result of another.
        PostSelect condition("[1] == 1 & [3] == 0");
        EXPECT_EQ(failure_of([&] { condition.applyPermutation(c.permutation, c.first_mode); }), c.outcome);
        EXPECT_EQ(condition.toString(), c.text);
    }
    // The last int is a mode like any other: a permutation ending on it renumbers it.
    PostSelect topmost("[2147483647] == 1 & [2147483645] == 0");
    // The range is 2147483646 to 2147483647: the last mode has index 1, takes value 0 and becomes
    // 2147483646, while 2147483645 lies outside.
    EXPECT_EQ(failure_of([&] { topmost.applyPermutation({1, 0}, INT_MAX - 1); }), "no exception");
    EXPECT_EQ(topmost.toString(), "([2147483646] == 1 & [2147483645] == 0)");
    // From 2147483645, index 1 takes value 0 and index 0 takes value 2, so 2147483646 becomes
    // 2147483645 and 2147483645 becomes 2147483647.
    EXPECT_EQ(failure_of([&] { topmost.applyPermutation({2, 0, 1}, INT_MAX - 2); }), "no exception");
    EXPECT_EQ(topmost.toString(), "([2147483645] == 1 & [2147483647] == 0)");
    PostSelect none;
    // Neither the repeat nor the negative mode is reported, since an absent condition returns
    // before the checks.
    none.applyPermutation({0, 0}, -1);
    EXPECT_EQ(none, PostSelect());
}

TEST(PostSelect, MergesAndIndependence) {
    PostSelect none;
    none.merge(PostSelect("[0] == 1"));
    EXPECT_EQ(none, PostSelect("[0] == 1"));
    PostSelect kept("[0] == 1");
    kept.merge(PostSelect());
    EXPECT_EQ(kept.toString(), "[0] == 1");
    kept.merge(PostSelect("[1] == 1"));
    EXPECT_EQ(kept.toString(), "([0] == 1 & [1] == 1)");
    // The operands stand in the other order: the printed text keeps the order of merging, but
    // equality does not depend on it.
    EXPECT_EQ(kept, PostSelect("[1] == 1 & [0] == 1"));

    EXPECT_TRUE(PostSelect("[0] == 1").isIndependentWith(PostSelect("[1] == 1")));
    // Sharing mode 1 is enough to make them dependent, though mode 0 is named by one side alone.
    EXPECT_FALSE(PostSelect("[0, 1] == 1").isIndependentWith(PostSelect("[1] > 0")));
    EXPECT_TRUE(PostSelect("[0, 1] == 1").isIndependentWith(PostSelect()));
    EXPECT_TRUE(PostSelect().isIndependentWith(PostSelect("[0] == 1")));

    // The comparison names modes 0 and 1: {0, 1} is covered whole and {2, 3} not at all, but {1,
    // 2} is split, as mode 1 is covered and mode 2 is not. An empty list cannot be split.
    const PostSelect pair("[0, 1] == 1");
    EXPECT_TRUE(pair.isAllSubsetOrIndependent({0, 1}));
    EXPECT_TRUE(pair.isAllSubsetOrIndependent({2, 3}));
    EXPECT_TRUE(pair.isAllSubsetOrIndependent({}));
    EXPECT_FALSE(pair.isAllSubsetOrIndependent({1, 2}));

    PostSelect cleared("[0] == 1");
    // The copy owns its tree, so clearing the original leaves it intact.
    const PostSelect copy = cleared;
    cleared.clear();
    EXPECT_EQ(cleared, PostSelect());
    EXPECT_EQ(copy.toString(), "[0] == 1");
}

TEST(PostSelect, FiltersListsAndCounts) {
    const PostSelect condition("[0] == 1");
    const std::vector<FockState> states{fock({1, 0}), fock({0, 1}), fock({1, 1}), fock({1, 0})};
    // The state {1, 0} is given twice and kept twice, with {1, 1} in its place between them.
    EXPECT_EQ(condition.filter(states), (std::vector<FockState>{fock({1, 0}), fock({1, 1}), fock({1, 0})}));
    const PostSelect::StateCounts counts{{fock({1, 0}), 3}, {fock({0, 1}), 5}};
    const PostSelect::StateCounts kept = condition.filter(counts);
    // The entry keeps its count of 3; the refused state is dropped with its 5, not added to
    // another.
    EXPECT_EQ(kept, (PostSelect::StateCounts{{fock({1, 0}), 3}}));
    EXPECT_EQ(kept.max_load_factor(), 1.0f);
    EXPECT_EQ(PostSelect().filter(counts), counts);
}

TEST(PostSelect, ServesAsAnOutputPredicate) {
    PostSelect condition("[0] == 1");
    // `std::function` calls with a `FockState`, which picks that overload among the several
    // `operator()`.
    const std::function<bool(const FockState&)> predicate = condition;
    condition.clear();  // the predicate holds its own copy
    EXPECT_TRUE(predicate(fock({1, 2})));
    EXPECT_FALSE(predicate(fock({2, 1})));
}

TEST(PostSelect, PrintedConditionsReadBackEqual) {
    std::mt19937 rng(3);
    const auto states = post_select_tests::counts_up_to(4, 3);
    for (int round = 0; round < 2000; ++round) {
        PostSelect original;
        // The tree is set directly, without the constructor, so the flag must be lowered by hand;
        // otherwise the condition would print as "" and accept every state.
        original.root = post_select_tests::random_tree(rng, 4, 4);
        original.always_true = false;
        // The constructor both parses and verifies, so the printed text must also give a valid
        // condition.
        const PostSelect read(original.toString());
        ASSERT_EQ(read, original) << original.toString();
        for (int k = 0; k < 5; ++k) {
            const std::vector<int>& counts =
                states[std::uniform_int_distribution<std::size_t>(0, states.size() - 1)(rng)];
            ASSERT_EQ(read(counts), original(counts)) << original.toString();
            // The same counts are given as a state too, which ties the counting of photons per
            // mode to the overload that takes counts directly.
            ASSERT_EQ(read(FockState(counts)), original(counts)) << original.toString();
        }
    }
}

}  // namespace
