/*
 * Checks the Fock space's counts, indices, walks and one-photon neighbours, first without a filter
 * and then with one. Expected values come from binomials, hand-worked small spaces and layers
 * enumerated by brute force, so they do not depend on the code under test. For filtered spaces an
 * oracle recomputes which states are kept by comparing photon counts, and a shared checker sets a
 * space against it layer by layer. Two numberings recur: get_index ranks a state among the kept
 * ones, while walks and neighbours report its position in the full layer.
 */
#include "spaces/fock_space.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <stdexcept>
#include <string>

#include "spaces/spaces_test_helpers.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using spaces_test::layer_counts;
using spaces_test::position_in;
using state_tests::failure_of;

TEST(FockSpace, CountTableOfThreeModesTwoPhotons) {
    const FockSpace space(3, 2);
    EXPECT_EQ(space.count(0, 0), 1u);
    EXPECT_EQ(space.count(0, 1), 4u);
    EXPECT_EQ(space.count(1, 1), 3u);
    EXPECT_EQ(space.count(2, 1), 2u);
    // The layers hold 1, 3 and 6 states, 10 together, and total() is one less than that sum.
    EXPECT_EQ(space.total(), 9u);
    EXPECT_EQ(space.get_full_count(0), 1u);
    EXPECT_EQ(space.get_full_count(1), 3u);
    EXPECT_EQ(space.get_full_count(2), 6u);
    // A photon count of -1 is answered with zero rather than an error.
    EXPECT_EQ(space.get_full_count(-1), 0u);
    EXPECT_EQ(space.get_count(-1), 0u);
    EXPECT_EQ(space.filling(), nullptr);
}

TEST(FockSpace, CountsAreBinomialsUpToTheOverflowBoundary) {
    for (int m = 1; m <= 12; ++m)
        for (int max_n = 0; max_n <= 12; ++max_n) {
            const FockSpace space(m, max_n);
            // For m = 3 and max_n = 2 this is C(5, 3) - 1 = 9, and the layer of two photons below
            // has C(4, 2) = 6 states.
            EXPECT_EQ(space.total(), max_n == 0 ? 0u : spaces_test::binomial(m + max_n, m) - 1) << m << " " << max_n;
            for (int n = 0; n <= max_n; ++n) {
                EXPECT_EQ(space.get_full_count(n), spaces_test::binomial(n + m - 1, n));
                EXPECT_EQ(space.get_count(n), space.get_full_count(n));
            }
        }
    // At (33, 33) every count still fits in 64 bits. The two sums named in the messages below are
    // about 2.1e19 and 2.8e19, past the 64-bit maximum of about 1.8e19, and must throw instead of
    // wrapping round.
    const FockSpace largest(33, 33);
    EXPECT_EQ(largest.total(), spaces_test::binomial(66, 33) - 1);
    EXPECT_EQ(largest.get_full_count(33), spaces_test::binomial(65, 33));
    // Golden addends from an independent replay of the table in Python (math.comb agrees).
    EXPECT_EQ(failure_of([] { FockSpace(34, 34); }),
              "overflow_error: Type m (m=34 max_n=34): cannot compute 14226520737620288370 + 7219428434016265740");
    EXPECT_EQ(failure_of([] { FockSpace(35, 35); }),
              "overflow_error: Type m (m=35 max_n=35): cannot compute 14226520737620288370 + 14226520737620288370");
}

TEST(FockSpace, RefusesInvalidParametersAndStates) {
    // No modes with one photon allowed is refused, while (0, 0) is a legal space, as the next test
    // shows.
    EXPECT_EQ(failure_of([] { FockSpace(0, 1); }), "invalid_argument: Invalid FockSpace parameters (m=0 max_n=1)");
    EXPECT_EQ(failure_of([] { FockSpace(-1, 0); }), "invalid_argument: Invalid FockSpace parameters (m=-1 max_n=0)");
    EXPECT_EQ(failure_of([] { FockSpace(2, -3); }), "invalid_argument: Invalid FockSpace parameters (m=2 max_n=-3)");
    const FockSpace space(3, 2);
    // The messages give the space's own limit first and the offending value second: here 3 modes
    // against a state of 2.
    EXPECT_EQ(failure_of([&] { space.get_index(FockState(std::vector<int>{1, 1})); }),
              "invalid_argument: Invalid FockSpace mode count (m=3 2)");
    EXPECT_EQ(failure_of([&] { space.get_index(FockState(std::vector<int>{1, 1, 1})); }),
              "invalid_argument: Invalid FockSpace photon count (max_n=2 3)");
    EXPECT_EQ(failure_of([&] { space.FockStates(3); }), "invalid_argument: Invalid FockSpace photon count (max_n=2 3)");
}

TEST(FockSpace, EmptyAndSingleModeSpaces) {
    // A space without modes still has one state, the empty one: it has index 0, and the walk
    // visits it once before turning invalid.
    const FockSpace empty(0, 0);
    EXPECT_EQ(empty.get_full_count(0), 1u);
    EXPECT_EQ(empty.get_index(FockState()), 0u);
    NPhotonStates::Iterator walk(empty.FockStates(0));
    EXPECT_TRUE(walk.valid);
    EXPECT_EQ(walk.state.getFS(), FockState());
    EXPECT_FALSE((++walk).valid);

    // One mode leaves a single state per photon count. Its index is 0 in each layer because
    // indices restart with the layer.
    const FockSpace line(1, 5);
    for (int n = 0; n <= 5; ++n) {
        EXPECT_EQ(line.get_full_count(n), 1u);
        EXPECT_EQ(line.get_index(FockState(1, n)), 0u);
    }
}

// Walks, positions and both neighbour ranges against layers listed by brute force.
TEST(FockSpace, WalksAndNeighboursMatchBruteForce) {
    for (int m = 1; m <= 5; ++m) {
        const int max_n = 4;
        const FockSpace space(m, max_n);
        std::vector<std::vector<std::vector<int>>> layers;
        for (int n = 0; n <= max_n; ++n) layers.push_back(layer_counts(m, n));
        for (int n = 0; n <= max_n; ++n) {
            SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n);
            std::size_t visited = 0;
            for (NPhotonStates::Iterator walk(space.FockStates(n)); walk.valid; ++walk, ++visited) {
                const auto& state = walk.state;
                ASSERT_LT(visited, layers[n].size());
                // Without a filter the full position, the rank from get_index and the number of
                // states visited so far all coincide.
                EXPECT_EQ(state.index, visited);
                const FockState fs = state.getFS();
                EXPECT_EQ(fs.to_vect(), layers[n][visited]);
                EXPECT_EQ(space.get_index(fs), visited);
                EXPECT_DOUBLE_EQ(state.prodnfact(), fs.prodnfact());

                std::vector<std::pair<std::size_t, int>> up, down, expected_up, expected_down;
                if (n < max_n) {
                    for (const auto& neighbour : space.AddOnePhoton(state))
                        up.emplace_back(neighbour.index, neighbour.mode);
                    // The lists are compared in order, so neighbours must come out by ascending
                    // mode as well as carry the right positions.
                    for (int mode = 0; mode < m; ++mode) {
                        auto counts = layers[n][visited];
                        ++counts[mode];
                        expected_up.emplace_back(position_in(layers[n + 1], counts), mode);
                    }
                } else {
                    // The top layer has no layer above it, so adding a photon must give an empty
                    // range.
                    EXPECT_FALSE(space.AddOnePhoton(state).begin() != space.AddOnePhoton(state).end());
                }
                for (const auto& neighbour : space.RemoveOnePhoton(state))
                    down.emplace_back(neighbour.index, neighbour.mode);
                for (int mode = 0; mode < m; ++mode) {
                    auto counts = layers[n][visited];
                    // An empty mode has no photon to remove. In layer 0 this skips every mode, so
                    // layers[n - 1] is never read there.
                    if (counts[mode] == 0) continue;
                    --counts[mode];
                    expected_down.emplace_back(position_in(layers[n - 1], counts), mode);
                }
                EXPECT_EQ(up, expected_up);
                EXPECT_EQ(down, expected_down);
            }
            EXPECT_EQ(visited, layers[n].size());
        }
    }
}

TEST(FockSpace, NeighboursOfThreeModeStates) {
    const FockSpace space(3, 3);
    NPhotonStates::Iterator walk(space.FockStates(2));
    ++walk;  // |1,1,0>
    ASSERT_EQ(walk.state.getFS(), FockState(std::vector<int>{1, 1, 0}));
    std::vector<std::pair<std::size_t, int>> up;
    for (const auto& neighbour : space.AddOnePhoton(walk.state)) up.emplace_back(neighbour.index, neighbour.mode);
    // Layer 3 begins |3,0,0>, |2,1,0>, |2,0,1>, |1,2,0>, |1,1,1>. A photon added to |1,1,0> in
    // mode 0, 1 or 2 therefore lands at position 1, 3 or 4.
    EXPECT_EQ(up, (std::vector<std::pair<std::size_t, int>>{{1, 0}, {3, 1}, {4, 2}}));
    ++walk;  // |1,0,1>
    std::vector<std::pair<std::size_t, int>> down;
    for (const auto& neighbour : space.RemoveOnePhoton(walk.state)) down.emplace_back(neighbour.index, neighbour.mode);
    // Mode 0 leaves |0,0,1> at position 2 and mode 2 leaves |1,0,0> at position 0; mode 1 is empty
    // and contributes nothing.
    EXPECT_EQ(down, (std::vector<std::pair<std::size_t, int>>{{2, 0}, {0, 2}}));
    NPhotonStates::Iterator vacuum(space.FockStates(0));
    EXPECT_FALSE(space.RemoveOnePhoton(vacuum.state).begin() != space.RemoveOnePhoton(vacuum.state).end());
}

TEST(FockSpace, ProdnfactOverflowsFromOneHundredSeventyOnePhotons) {
    // With one mode the product of factorials is n! itself. 170! is about 7.3e306 and fits in a
    // double, whose maximum is about 1.8e308; 171! does not.
    const FockSpace space(1, 171);
    EXPECT_DOUBLE_EQ(NPhotonStates::Iterator(space.FockStates(170)).state.prodnfact(),
                     FockState(1, 170).prodnfact());
    EXPECT_EQ(failure_of([&] { NPhotonStates::Iterator(space.FockStates(171)).state.prodnfact(); }),
              "overflow_error: overflow error in FockState::prodnfact()");
}

// A state of a lower layer is kept exactly when an accepted top-layer state dominates it mode by mode.
struct FilledSpaceOracle {
    // Both tables are indexed by photon count and then by full position in the layer: `layers`
    // holds the mode counts, `kept` the verdict on them.
    std::vector<std::vector<std::vector<int>>> layers;
    std::vector<std::vector<bool>> kept;

    FilledSpaceOracle(int m, int max_n, const std::function<bool(const FockState&)>& predicate) {
        for (int n = 0; n <= max_n; ++n) layers.push_back(layer_counts(m, n));
        std::vector<std::vector<int>> accepted;
        // The predicate is asked about the top layer only, matching the rule the filling follows.
        for (const auto& counts : layers[max_n])
            if (predicate(FockState(counts))) accepted.push_back(counts);
        for (int n = 0; n <= max_n; ++n) {
            kept.emplace_back();
            for (const auto& counts : layers[n]) {
                bool reachable = false;
                for (const auto& top : accepted) {
                    bool below = true;
                    // Photons can only be added, so a top state is reachable exactly when no mode
                    // already holds more than it does: |1,0,0> lies below |1,1,0> but not below
                    // |0,1,1>. In the top layer itself the totals are equal, so this comes down to
                    // equality.
                    for (int mode = 0; mode < m; ++mode) below = below && counts[mode] <= top[mode];
                    reachable = reachable || below;
                }
                kept.back().push_back(reachable);
            }
        }
    }
};

// Builds the same filtered space twice, by the oracle and by FockSpace, and compares bits,
// indices, counts, walks and neighbours. The predicate must give the same answer for the same
// state each time, since both constructions call it.
void expect_filled_space_matches(int m, int max_n, const std::function<bool(const FockState&)>& predicate) {
    SCOPED_TRACE(testing::Message() << "m=" << m << " max_n=" << max_n);
    const FilledSpaceOracle oracle(m, max_n, predicate);
    const FockSpace space(m, max_n, predicate);
    ASSERT_NE(space.filling(), nullptr);
    for (int n = 0; n <= max_n; ++n) {
        const auto& layer = oracle.layers[n];
        const auto& kept = oracle.kept[n];
        EXPECT_EQ(space.filling()->layers[n].bits, kept);
        std::size_t accepted = 0;
        std::vector<std::size_t> walked;
        for (std::size_t i = 0; i < layer.size(); ++i) {
            const auto index = space.get_index(FockState(layer[i]));
            if (kept[i]) {
                // Ranks count kept states only, so the expected index is the number accepted so
                // far; a rejected state has no index at all.
                EXPECT_EQ(index, accepted);
                ++accepted;
            } else {
                EXPECT_FALSE(index.has_value());
            }
        }
        EXPECT_EQ(space.get_count(n), accepted);
        EXPECT_EQ(space.get_full_count(n), layer.size());
        for (NPhotonStates::Iterator walk(space.FockStates(n)); walk.valid; ++walk) {
            // The walk skips rejected states yet reports full positions, which is why its index
            // can address `kept` and `layer` directly.
            walked.push_back(walk.state.index);
            ASSERT_TRUE(kept[walk.state.index]);
            EXPECT_EQ(walk.state.getFS().to_vect(), layer[walk.state.index]);
            for (const auto& neighbour : space.AddOnePhoton(walk.state)) {
                auto counts = layer[walk.state.index];
                ++counts[neighbour.mode];
                EXPECT_EQ(static_cast<long long>(neighbour.index), position_in(oracle.layers[n + 1], counts));
                EXPECT_TRUE(oracle.kept[n + 1][neighbour.index]);
            }
            std::size_t up = 0;
            const auto successors = space.AddOnePhoton(walk.state);
            // The loop above shows that each reported successor is right and kept; counting them
            // shows that none was left out.
            for (auto it = successors.begin(); it != successors.end(); ++it) ++up;
            if (n < max_n) {
                std::size_t expected_up = 0;
                for (int mode = 0; mode < m; ++mode) {
                    auto counts = layer[walk.state.index];
                    ++counts[mode];
                    // Each kept successor adds 1 and each rejected one 0. The guard on n keeps
                    // layer n + 1 within the oracle's tables.
                    expected_up += oracle.kept[n + 1][position_in(oracle.layers[n + 1], counts)];
                }
                EXPECT_EQ(up, expected_up);
            }
            for (const auto& neighbour : space.RemoveOnePhoton(walk.state)) {
                auto counts = layer[walk.state.index];
                --counts[neighbour.mode];
                EXPECT_EQ(static_cast<long long>(neighbour.index), position_in(oracle.layers[n - 1], counts));
                // A predecessor of a kept state is itself kept, because putting the photon back
                // leads to that state.
                EXPECT_TRUE(oracle.kept[n - 1][neighbour.index]);
            }
        }
        EXPECT_EQ(walked.size(), accepted);
    }
}

TEST(FockSpaceFilling, RandomPredicatesMatchReachability) {
    // The fixed seed makes the generator's sequence the same on each run.
    std::mt19937 generator(23);
    for (int trial = 0; trial < 40; ++trial) {
        const int m = 1 + trial % 5;
        // Gives 0 to 4 photons: trial 0 yields 0 + 0 = 0, trial 3 yields 3 + 1 = 4 and trial 7
        // yields 3 + 0 = 3.
        const int max_n = trial % 4 + (trial % 7 == 0 ? 0 : 1);
        const unsigned salt = generator();
        const unsigned odds = 2 + generator() % 6;  // accept about one state in `odds`
        // The salt varies the accepted set between trials, and `odds` ranges from 2 to 7. Both are
        // captured by value, so the answer for a state stays fixed within a trial.
        const auto predicate = [salt, odds](const FockState& state) { return (state.hash() ^ salt) % odds == 0; };
        expect_filled_space_matches(m, max_n, predicate);
    }
}

TEST(FockSpaceFilling, NamedPredicates) {
    const auto only_002 = [](const FockState& s) { return s == FockState(std::vector<int>{0, 0, 2}); };
    const FockSpace space(3, 2, only_002);
    const FockSpaceFilling& filling = *space.filling();
    // |0,0,2> is the last of six states. Below it only |0,0,1>, at position 2, and the vacuum can
    // reach it.
    EXPECT_EQ(filling.layers[2].bits, (std::vector<bool>{false, false, false, false, false, true}));
    EXPECT_EQ(filling.layers[1].bits, (std::vector<bool>{false, false, true}));
    EXPECT_EQ(filling.layers[0].bits, (std::vector<bool>{true}));
    for (int n = 0; n <= 2; ++n) EXPECT_EQ(space.get_count(n), 1u);
    // The rank is 0 because |0,0,1> is the only state kept in its layer, although its full
    // position is 2.
    EXPECT_EQ(space.get_index(FockState(std::vector<int>{0, 0, 1})), 0u);
    EXPECT_FALSE(space.get_index(FockState(std::vector<int>{1, 0, 0})).has_value());
    NPhotonStates::Iterator vacuum(space.FockStates(0));
    std::vector<std::pair<std::size_t, int>> up;
    for (const auto& neighbour : space.AddOnePhoton(vacuum.state)) up.emplace_back(neighbour.index, neighbour.mode);
    // From the vacuum, modes 0 and 1 lead to rejected states and are skipped; the pair left is
    // full position 2 and mode 2.
    EXPECT_EQ(up, (std::vector<std::pair<std::size_t, int>>{{2, 2}}));
    NPhotonStates::Iterator single(space.FockStates(1));
    EXPECT_EQ(single.state.index, 2u);
    EXPECT_FALSE((++single).valid);

    const FockSpaceFilling in_mode_2(3, 2, [](const FockState& s) { return s[2] > 0; });
    // The states with a photon in mode 2 are |1,0,1>, |0,1,1> and |0,0,2>, at positions 2, 4 and
    // 5. Between them they lie above all three one-photon states, so layer 1 is kept whole.
    EXPECT_EQ(in_mode_2.layers[2].bits, (std::vector<bool>{false, false, true, false, true, true}));
    EXPECT_EQ(in_mode_2.layers[2].count, 3u);
    EXPECT_EQ(in_mode_2.layers[1].count, 3u);
    EXPECT_EQ(in_mode_2.layers[0].count, 1u);

    // With nothing accepted at the top, even the vacuum is dropped, and a walk is invalid from the
    // start.
    const FockSpace nothing(3, 2, [](const FockState&) { return false; });
    for (int n = 0; n <= 2; ++n) {
        EXPECT_EQ(nothing.get_count(n), 0u);
        EXPECT_FALSE(NPhotonStates::Iterator(nothing.FockStates(n)).valid);
    }

    // With max_n = 0 the vacuum is the top layer, so the predicate decides on it directly.
    for (const bool answer : {false, true}) {
        const FockSpace vacuum_only(2, 0, [answer](const FockState&) { return answer; });
        ASSERT_EQ(vacuum_only.filling()->layers.size(), 1u);
        EXPECT_EQ(vacuum_only.get_count(0), answer ? 1u : 0u);
    }
}

TEST(FockSpaceFilling, PredicateIsCalledOncePerTopStateAndItsErrorsPropagate) {
    std::vector<FockState> seen;
    const N_Filling layer(3, 2, [&seen](const FockState& s) {
        // The state has to be copied: N_Filling passes the one object that it goes on to
        // increment.
        seen.push_back(s);
        return true;
    });
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].to_vect(), layer_counts(3, 2)[i]);
    EXPECT_EQ(layer.count, 6u);

    const auto refusing = [](const FockState&) -> bool { throw std::runtime_error("refused"); };
    EXPECT_EQ(failure_of([&] { FockSpace(3, 2, refusing); }), "runtime_error: refused");
    // An empty std::function throws when it is called, and the top layer has at least one state to
    // call it on.
    EXPECT_THROW(FockSpaceFilling(3, 2, std::function<bool(const FockState&)>()), std::bad_function_call);
    EXPECT_EQ(failure_of([] { FockSpace(300, 1, [](const FockState&) { return true; }); }),
              "runtime_error: Fock state size is capped from 0 to 256 modes");
}

TEST(FockSpace, MovesKeepTheFilling) {
    FockSpace space(3, 2, [](const FockState& s) { return s[0] == 2; });
    // The address is taken before the move and must be unchanged after it: the filling is handed
    // over, not rebuilt or copied.
    const FockSpaceFilling* filling = space.filling();
    FockSpace moved(std::move(space));
    EXPECT_EQ(moved.filling(), filling);
    EXPECT_EQ(moved.get_count(2), 1u);
    FockSpace assigned(2, 1);
    assigned = std::move(moved);
    // The predicate accepts only |2,0,0>, and |1,0,0> is the one single-photon state below it. The
    // assignment also replaces the target's dimensions, so its 2 modes become 3.
    EXPECT_EQ(assigned.get_count(1), 1u);
    EXPECT_EQ(assigned.m(), 3);
}

}  // namespace
