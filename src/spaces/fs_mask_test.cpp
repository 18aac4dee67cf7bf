/*
 * Tests the photon-count filter in two ways. A table of named cases gives the expected answer of
 * both the exact and the incomplete test for chosen masks, and a seeded random sweep checks the
 * relations that must hold between the tests whatever the mask. The remaining tests pin the error
 * texts, the handling of unbounded modes, and what copies, moves and comparisons do, including the
 * emptied state of a moved-from mask.
 */
#include "spaces/fs_mask.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

#include "spaces/spaces_test_helpers.hpp"
#include "states/state_test_helpers.hpp"
#include "states/fock_state.hpp"

namespace {

using state_tests::failure_of;

// One row of the case table. `placed` is given separately from `counts` and need not equal their
// sum; `exact` and `incomplete` are the expected answers of the two tests.
struct MaskCase {
    const char* name;
    int m;
    int n;
    std::list<std::string> conditions;
    std::vector<int> unbounded;  // empty: no bits at all
    std::vector<int> counts;
    int placed;
    bool exact;
    bool incomplete;
};

FsMask make_mask(const MaskCase& c) {
    // The three-argument form leaves the mask without bits and so runs the plain tests; the other
    // form runs the unbounded-aware ones.
    return c.unbounded.empty() ? FsMask(c.m, c.n, c.conditions) : FsMask(c.m, c.n, c.conditions, c.unbounded);
}

class FsMaskCases : public testing::TestWithParam<MaskCase> {};

TEST_P(FsMaskCases, ExactAndIncompleteTests) {
    const MaskCase& c = GetParam();
    const FsMask mask = make_mask(c);
    EXPECT_EQ(mask.inner_match_exact(c.counts), c.exact);
    EXPECT_EQ(mask.inner_match_incomplete_state(c.counts, c.placed), c.incomplete);
    const FockState state(c.counts);
    // `match` takes the number of placed photons from the state itself, so its answer is
    // comparable only when the case's `placed` is the real sum. "O_needs_thirty_one", with 30
    // photons and 31 placed, skips this part.
    if (state.n() == c.placed) {
        EXPECT_EQ(mask.match(state, false), c.exact);
        EXPECT_EQ(mask.match(state, true), c.incomplete);
    }
}

// Two rows traced: "missing_beyond_budget" starts with a budget of 1, spends it on mode 0 and
// falls to -1 at mode 2, so it is refused. "free_letters_and_blank" begins with 'P' (0x50), the
// first byte above the digit range, so that mode is free like the others.
INSTANTIATE_TEST_SUITE_P(
    Cases, FsMaskCases,
    testing::Values(
        MaskCase{"complete", 3, 2, {"101"}, {}, {1, 0, 1}, 2, true, true},
        MaskCase{"one_missing", 3, 2, {"101"}, {}, {1, 0, 0}, 1, false, true},
        MaskCase{"too_many_in_limited_mode", 3, 3, {"101"}, {}, {2, 0, 0}, 2, false, false},
        MaskCase{"missing_beyond_budget", 3, 1, {"101"}, {}, {0, 0, 0}, 0, false, false},
        MaskCase{"or_first", 3, 5, {"10*", "*1*"}, {}, {1, 0, 4}, 5, true, true},
        MaskCase{"or_second", 3, 1, {"10*", "*1*"}, {}, {0, 1, 0}, 1, true, true},
        MaskCase{"or_none", 3, 1, {"10*", "*1*"}, {}, {0, 0, 1}, 1, false, false},
        MaskCase{"colon_is_ten", 2, 10, {":*"}, {}, {10, 0}, 10, true, true},
        MaskCase{"at_sign_is_sixteen", 1, 16, {"@"}, {}, {16}, 16, true, true},
        MaskCase{"O_is_thirty_one", 1, 31, {"O"}, {}, {31}, 31, true, true},
        MaskCase{"O_needs_thirty_one", 1, 31, {"O"}, {}, {30}, 31, false, false},
        MaskCase{"free_letters_and_blank", 5, 9, {"Px *\x80"}, {}, {1, 2, 3, 0, 3}, 9, true, true},
        MaskCase{"no_digit_too_many_placed", 2, 1, {"**"}, {}, {1, 1}, 2, true, false},
        MaskCase{"unbounded_exact", 3, 4, {"101"}, {2}, {1, 0, 3}, 4, true, true},
        MaskCase{"unbounded_missing", 3, 4, {"101"}, {2}, {1, 0, 0}, 1, false, true},
        MaskCase{"unbounded_over_budget", 3, 4, {"101"}, {2}, {1, 0, 6}, 7, true, false},
        MaskCase{"unbounded_limited_mode_still_exact", 3, 4, {"101"}, {2}, {2, 0, 1}, 3, false, false},
        MaskCase{"no_modes", 0, 2, {""}, {}, {}, 2, true, true},
        MaskCase{"no_modes_over", 0, 2, {""}, {}, {}, 3, true, false}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST(FsMask, ConstructionRefusesEmptyListAndWrongLengths) {
    EXPECT_EQ(failure_of([] { FsMask(3, 2, std::list<std::string>{}); }),
              "invalid_argument: FsMask: empty condition list");
    // The second list has a valid first condition, which shows that the check goes on past it.
    for (const auto& conditions : {std::list<std::string>{"10"}, std::list<std::string>{"101", "10"},
                                   std::list<std::string>{"1011"}})
        EXPECT_EQ(failure_of([&] { FsMask(3, 2, conditions); }), "invalid_argument: Inconsistent condition length");
    EXPECT_EQ(failure_of([] { FsMask(3, 2, std::string("10")); }), "invalid_argument: Inconsistent condition length");
    EXPECT_EQ(failure_of([] { FsMask(3, 2, std::string("10"), std::vector<int>{1}); }),
              "invalid_argument: Inconsistent condition length");
    // The empty condition has no length that could equal -1; a negative mode count is refused by
    // itself, before it is cast to an unsigned size.
    EXPECT_EQ(failure_of([] { FsMask(-1, 2, std::string("")); }), "invalid_argument: Inconsistent condition length");
}

TEST(FsMask, MatchRefusesAnotherModeCount) {
    const FsMask mask(3, 2, std::string("1**"));
    EXPECT_EQ(failure_of([&] { mask.match(FockState(std::vector<int>{1, 1}), true); }),
              "runtime_error: FsMask::match(): incoherent sizes: FsMask m = 3 / FockState m = 2");
    // The count vectors are refused with the same message as states, their length standing in the
    // place of the state's m.
    EXPECT_EQ(failure_of([&] { mask.inner_match_exact({1, 0, 0, 0}); }),
              "runtime_error: FsMask::match(): incoherent sizes: FsMask m = 3 / FockState m = 4");
    EXPECT_EQ(failure_of([&] { mask.inner_match_incomplete_state({1}, 1); }),
              "runtime_error: FsMask::match(): incoherent sizes: FsMask m = 3 / FockState m = 1");
}

TEST(FsMask, ParseLimitsIgnoresValuesOutsideTheModes) {
    // -1 lies below the modes, and 3 is the first index past them, so three cleared bits remain.
    FsMask mask(3, 2, std::string("1*1"), std::vector<int>{-1, 3, 8});
    EXPECT_EQ(mask.unbounded_modes(), std::vector<bool>(3, false));
    mask.parse_limits({});
    EXPECT_EQ(mask.unbounded_modes(), std::vector<bool>(3, false));
    // A mode listed twice sets the same bit again, and the order of the list does not matter.
    mask.parse_limits({2, 2, 0});
    EXPECT_EQ(mask.unbounded_modes(), (std::vector<bool>{true, false, true}));
    // With no modes there are no bits to create, so the vector stays empty even after
    // `parse_limits` and the plain tests remain selected.
    EXPECT_TRUE(FsMask(0, 0, std::string(""), std::vector<int>{0}).unbounded_modes().empty());
}

// Cleared unbounded bits select the unbounded-aware tests, which must answer as the plain ones; the
// incomplete test with every photon placed must answer as the exact test; and removing a photon from a
// state that passes the incomplete test keeps it passing (the layered builders rely on it).
TEST(FsMask, RandomMasksKeepTheirContracts) {
    std::mt19937 generator(7);
    // '*' and the blank leave a mode free. ':' asks for 10 photons, more than the at most 5 tried
    // here, so a condition containing it must fail both tests.
    const std::string alphabet = "0123*2 1:";
    // The cycles of 4, 5 and 3 below have no common factor, so 60 trials meet each combination of
    // m, n and number of conditions exactly once.
    for (int trial = 0; trial < 60; ++trial) {
        const int m = 1 + trial % 4;
        const int n = trial % 5;
        std::list<std::string> conditions;
        for (int c = 0; c < 1 + trial % 3; ++c) {
            std::string condition;
            for (int mode = 0; mode < m; ++mode) condition += alphabet[generator() % alphabet.size()];
            conditions.push_back(condition);
        }
        const FsMask plain(m, n, conditions);
        // Passing an empty list still creates m cleared bits, unlike the three-argument form
        // above.
        const FsMask cleared(m, n, conditions, std::vector<int>{});
        std::vector<int> unbounded;
        for (int mode = 0; mode < m; ++mode)
            if (generator() % 2) unbounded.push_back(mode);
        const FsMask with_limits(m, n, conditions, unbounded);
        // Going one photon past n covers states holding more than expected, which the incomplete
        // test must refuse whatever the conditions say.
        for (int photons = 0; photons <= n + 1; ++photons) {
            // Taken by value because the counts are edited in place below.
            for (auto counts : spaces_test::layer_counts(m, photons)) {
                EXPECT_EQ(cleared.inner_match_exact(counts), plain.inner_match_exact(counts));
                EXPECT_EQ(cleared.inner_match_incomplete_state(counts, photons),
                          plain.inner_match_incomplete_state(counts, photons));
                for (const FsMask* mask : {&plain, &with_limits}) {
                    if (photons == n) {
                        EXPECT_EQ(mask->inner_match_incomplete_state(counts, n), mask->inner_match_exact(counts));
                    }
                    if (photons > n) {
                        EXPECT_FALSE(mask->inner_match_incomplete_state(counts, photons));
                    }
                    // The closure rule says nothing about states that fail, so they are skipped.
                    if (!mask->inner_match_incomplete_state(counts, photons)) continue;
                    for (int mode = 0; mode < m; ++mode) {
                        if (counts[mode] == 0) continue;
                        --counts[mode];
                        // Taking a photon away raises the budget by one and makes at most one mode
                        // lack one photon more, so the balance cannot get worse.
                        EXPECT_TRUE(mask->inner_match_incomplete_state(counts, photons - 1));
                        // The photon is put back so that the next mode, and the second mask, start
                        // from the same state.
                        ++counts[mode];
                    }
                }
            }
        }
    }
}

TEST(FsMask, CopyMoveAndEquality) {
    const FsMask original(3, 3, std::list<std::string>{"1**", "*2*"}, std::vector<int>{1});
    FsMask copy = original;
    EXPECT_EQ(copy, original);
    EXPECT_NE(copy, FsMask(3, 3, std::list<std::string>{"1**", "*2*"}));
    // Equality compares the lists in order, so swapping two alternatives makes the masks unequal
    // although they accept the same states.
    EXPECT_NE(copy, FsMask(3, 3, std::list<std::string>{"*2*", "1**"}, std::vector<int>{1}));
    EXPECT_NE(copy, FsMask(3, 2, std::list<std::string>{"1**", "*2*"}, std::vector<int>{1}));
    FsMask moved = std::move(copy);
    EXPECT_EQ(moved, original);
    // Reading `copy` after the move is deliberate: the move constructor defines the source as left
    // without conditions and bits.
    EXPECT_TRUE(copy.conditions().empty());
    EXPECT_TRUE(copy.unbounded_modes().empty());
    EXPECT_TRUE(copy.match(FockState(std::vector<int>{0, 0, 3}), false));  // a mask without conditions accepts
    // The target starts with another n, another condition and no bits, so the comparison below
    // shows that the assignment replaced them.
    FsMask target(3, 0, std::string("000"));
    target = std::move(moved);
    EXPECT_EQ(target, original);
    EXPECT_TRUE(moved.conditions().empty());
}

}  // namespace
