/*
 * Checks the layer tables that Backend::buildLayerTable makes from a Fock space, an optional
 * predicate and a forward or backward order. A table climbs from the vacuum one photon at a time:
 * transitions[k] pairs a state index of layer k with one of layer k + 1, and modes[k] gives, at
 * the same position, the mode that gains the photon. Small spaces are compared with literal lists,
 * larger ones with a second build that must agree or by looking up each stored output.
 */
#include "backend/slos_v3_kernels.hpp"

#include <gtest/gtest.h>

namespace {

using Transitions = std::vector<std::pair<int, int>>;

// Converts the indices to int, because transitions of different index types cannot be compared
// directly.
template <typename Index>
Transitions pairs(const std::vector<Backend::SLOSTransition<Index>>& list) {
    Transitions result;
    for (const auto& t : list) result.emplace_back(t.from, t.to);
    return result;
}

// The vector form gives photons per mode; FockState(4), built from a single int, is instead the
// vacuum of four modes.
FockState counts(std::vector<int> c) { return FockState(c); }

TEST(SLOSLayerTable, TwoModesTwoPhotonsForward) {
    const auto table = Backend::buildLayerTable<std::uint8_t>(FockSpace(2, 2), {}, false);
    EXPECT_EQ(pairs(table.transitions[0]), (Transitions{{0, 0}, {0, 1}}));
    EXPECT_EQ(table.modes[0], (std::vector<std::uint8_t>{0, 1}));
    // {1, 0} has index 0 and reaches {2, 0} through mode 0 and {1, 1} through mode 1. {0, 1}
    // reaches {1, 1} as well, so target 1 appears twice.
    EXPECT_EQ(pairs(table.transitions[1]), (Transitions{{0, 0}, {0, 1}, {1, 1}, {1, 2}}));
    EXPECT_EQ(table.modes[1], (std::vector<std::uint8_t>{0, 1, 0, 1}));
    EXPECT_EQ(table.live_counts, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(table.outputs.states(), (std::vector<FockState>{counts({2, 0}), counts({1, 1}), counts({0, 2})}));
}

TEST(SLOSLayerTable, PredicatePrunesEveryLayerInBothOrders) {
    const auto one_in_mode_0 = [](const FockState& s) { return s[0] == 1; };
    const auto forward = Backend::buildLayerTable<std::uint8_t>(FockSpace(3, 2), one_in_mode_0, false);
    EXPECT_EQ(forward.outputs.states(), (std::vector<FockState>{counts({1, 1, 0}), counts({1, 0, 1})}));
    EXPECT_EQ(forward.live_counts, (std::vector<std::uint64_t>{1, 3, 2}));
    EXPECT_EQ(pairs(forward.transitions[0]), (Transitions{{0, 0}, {0, 1}, {0, 2}}));
    EXPECT_EQ(forward.modes[0], (std::vector<std::uint8_t>{0, 1, 2}));
    // Targets are ranks among the accepted outputs: {1, 0, 1} has index 2 in the full space but 1
    // here. {1, 0, 0} cannot take a second photon in mode 0, so its transitions start at mode 1.
    EXPECT_EQ(pairs(forward.transitions[1]), (Transitions{{0, 0}, {0, 1}, {1, 0}, {2, 1}}));
    EXPECT_EQ(forward.modes[1], (std::vector<std::uint8_t>{1, 2, 0, 0}));

    const auto backward = Backend::buildLayerTable<std::uint8_t>(FockSpace(3, 2), one_in_mode_0, true);
    EXPECT_EQ(backward.live_counts, forward.live_counts);
    // Backward order groups the same four transitions by target: both ways into {1, 1, 0}, then
    // both into {1, 0, 1}, with modes ascending inside each group.
    EXPECT_EQ(pairs(backward.transitions[1]), (Transitions{{1, 0}, {0, 0}, {2, 1}, {0, 1}}));
    EXPECT_EQ(backward.modes[1], (std::vector<std::uint8_t>{0, 1, 0, 2}));
}

TEST(SLOSLayerTable, PredicateAcceptingNothingLeavesNoLiveState) {
    const auto table = Backend::buildLayerTable<std::uint8_t>(FockSpace(3, 2), [](const FockState&) { return false; },
                                                              false);
    // Even the starting state is dropped, since a state counts as live only if it can still reach
    // an accepted output.
    EXPECT_EQ(table.live_counts, (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_TRUE(table.transitions[0].empty());
    EXPECT_TRUE(table.transitions[1].empty());
    EXPECT_EQ(table.outputs.size(), 0u);
}

TEST(SLOSLayerTable, ListsDoNotDependOnTheIndexType) {
    const FockSpace space(5, 3);
    const auto in_mode_4 = [](const FockState& s) { return s[4] > 0; };
    for (bool backward : {false, true}) {
        const auto narrow = Backend::buildLayerTable<std::uint8_t>(space, in_mode_4, backward);
        const auto wide = Backend::buildLayerTable<std::uint64_t>(space, in_mode_4, backward);
        EXPECT_EQ(narrow.live_counts, wide.live_counts);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(pairs(narrow.transitions[k]), pairs(wide.transitions[k]));
            EXPECT_EQ(narrow.modes[k], wide.modes[k]);
        }
        EXPECT_EQ(narrow.outputs.states(), wide.outputs.states());
    }
}

TEST(SLOSOutputStates, BisectionFindsEveryStoredState) {
    // Of the C(12, 3) = 220 states, the 36 with two photons in mode 1 are left out, so the indices
    // cover 184 stored states.
    const auto table = Backend::buildLayerTable<std::uint16_t>(FockSpace(4, 9), [](const FockState& s) { return s[1] != 2; },
                                                               false);
    const std::vector<FockState> states = table.outputs.states();
    for (std::size_t i = 0; i < states.size(); ++i) ASSERT_EQ(table.outputs.find(states[i]), i);
    // This state belongs to the space but the predicate refuses it; the next one has the wrong
    // number of modes.
    EXPECT_EQ(table.outputs.find(counts({3, 2, 2, 2})), std::nullopt);
    EXPECT_EQ(table.outputs.find(counts({3, 2, 2})), std::nullopt);
    EXPECT_EQ(Backend::SLOSVacuumTable(4).outputs.find(FockState(4)), 0u);
}

}  // namespace

namespace {

// Without a predicate the tables are written straight from the counts; a predicate accepting every state
// takes the general path (live flags and ranks). Both must give the same lists, in the same order.
TEST(SLOSLayerTable, AllLiveTablesMatchTheGeneralPath) {
    const auto accept_all = [](const FockState&) { return true; };
    for (const auto& [m, n] : {std::pair{1, 3}, {2, 2}, {3, 0}, {4, 5}, {6, 3}, {7, 4}}) {
        const FockSpace space(m, n);
        for (bool backward : {false, true}) {
            SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n << " backward=" << backward);
            const auto direct = Backend::buildLayerTable<std::uint16_t>(space, {}, backward);
            const auto general = Backend::buildLayerTable<std::uint16_t>(space, accept_all, backward);
            EXPECT_EQ(direct.live_counts, general.live_counts);
            // The sizes have to agree before the loop uses one index for both tables.
            ASSERT_EQ(direct.transitions.size(), general.transitions.size());
            for (std::size_t k = 0; k < direct.transitions.size(); ++k) {
                EXPECT_EQ(pairs(direct.transitions[k]), pairs(general.transitions[k]));
                EXPECT_EQ(direct.modes[k], general.modes[k]);
            }
            EXPECT_EQ(direct.outputs.states(), general.outputs.states());
        }
    }
}

}  // namespace
