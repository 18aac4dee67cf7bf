/*
 * Checks the order, count and indices of the nodes the walkers visit. Each walk is run to its end
 * by record_walk, and the recorded nodes are then compared with hand-written lists, with an
 * independent enumeration of the states, or with the parent rule in contract_breach. Recording
 * uses up the walker: only its final size and completeness are read afterwards, and each walk
 * needs a new one.
 */
#include "backend/slap_walkers.hpp"

#include <gtest/gtest.h>

#include "backend/slap_test_support.hpp"
#include "backend/slos_test_support.hpp"
#include "spaces/fs_array.hpp"
#include "states/math_utils.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using slap_test::contract_breach;
using slap_test::record_walk;
using slap_test::VisitedNode;

// Keeps visit order and repeats, so comparing with a list also catches a node visited twice or too
// early.
std::vector<std::vector<int>> states_of(const std::vector<VisitedNode>& nodes) {
    std::vector<std::vector<int>> states;
    for (const VisitedNode& node : nodes) states.push_back(node.state);
    return states;
}

// Internal nodes carry leaf_index -1, so the sign alone separates them from leaves.
std::vector<std::vector<int>> leaves_of(const std::vector<VisitedNode>& nodes) {
    std::vector<std::vector<int>> leaves;
    for (const VisitedNode& node : nodes)
        if (node.leaf_index >= 0) leaves.push_back(node.state);
    return leaves;
}

TEST(SLAPWalkerNaive, VisitsEveryPartialStateInNaturalOrder) {
    Backend::SLAPWalkerNaive walker(3, 2, std::nullopt);
    const std::vector<VisitedNode> nodes = record_walk(walker);
    // Three one-photon nodes and six leaves, each parent just before its subtree. After {1, 0, 1}
    // the mode reaches 3, so the walker goes up twice in effect: once to {1, 0, 0}, once to the
    // root, then down into {0, 1, 0}.
    const std::vector<std::vector<int>> expected = {{1, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 0},
                                                    {0, 2, 0}, {0, 1, 1}, {0, 0, 1}, {0, 0, 2}};
    EXPECT_EQ(states_of(nodes), expected);
    std::vector<long> indices;
    for (const VisitedNode& node : nodes)
        if (node.leaf_index >= 0) indices.push_back(node.leaf_index);
    EXPECT_EQ(indices, (std::vector<long>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(walker.getFinalSize(), 6);
    EXPECT_TRUE(walker.complete());
    // At the end the degree is 0 and the mode equals m, so the call returns without moving.
    walker.computeNextNode();  // stays complete
    EXPECT_TRUE(walker.complete());
}

TEST(SLAPWalkerNaive, LeavesAreTheNaturalOrderAndTheContractHolds) {
    for (int m = 1; m <= 6; ++m)
        for (int n = 1; n <= 5; ++n) {
            Backend::SLAPWalkerNaive walker(m, n, std::nullopt);
            const std::vector<VisitedNode> nodes = record_walk(walker);
            EXPECT_EQ(contract_breach(nodes, n), "") << m << " modes, " << n << " photons";
            EXPECT_EQ(leaves_of(nodes), slos_test::all_counts(m, n)) << m << " modes, " << n << " photons";
            long visited = 0;
            // Degree d has C(m + d - 1, d) nodes, one per way to spread d photons over m modes:
            // for m = 3, n = 2 that is 3 + 6 = 9.
            for (int d = 1; d <= n; ++d) visited += static_cast<long>(MathUtils::comb(m + d - 1, d));
            EXPECT_EQ(static_cast<long>(nodes.size()), visited);
            EXPECT_EQ(walker.getFinalSize(), static_cast<int>(MathUtils::comb(m + n - 1, n)));
        }
    // One mode: a chain of n nodes ending in |n>; one photon: m leaves in mode order.
    Backend::SLAPWalkerNaive chain(1, 4, std::nullopt);
    EXPECT_EQ(states_of(record_walk(chain)), (std::vector<std::vector<int>>{{1}, {2}, {3}, {4}}));
    Backend::SLAPWalkerNaive single(3, 1, std::nullopt);
    EXPECT_EQ(states_of(record_walk(single)), (std::vector<std::vector<int>>{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
}

// Zero and negative sizes give different exception types, and the message names the size at fault.
TEST(SLAPWalkerNaive, RefusesAnEmptyTree) {
    using state_tests::failure_of;
    EXPECT_EQ(failure_of([] { Backend::SLAPWalkerNaive(0, 2, std::nullopt); }),
              "invalid_argument: SLAP walker: no modes");
    EXPECT_EQ(failure_of([] { Backend::SLAPWalkerNaive(2, 0, std::nullopt); }),
              "invalid_argument: SLAP walker: no photons");
    EXPECT_EQ(failure_of([] { Backend::SLAPWalkerNaive(-1, 2, std::nullopt); }),
              "length_error: SLAP walker: negative modes (-1)");
}

TEST(SLAPWalkerFiltered, PrunesTheSubtreesTheMaskRejects) {
    // The mask rejects {1, 0, 0}, so its three leaves are never reached: 5 of the 9 nodes remain
    // and the walk starts at {0, 1, 0}.
    Backend::SLAPWalkerFiltered walker(3, 2, FsMask(3, 2, "0**"));
    const std::vector<VisitedNode> nodes = record_walk(walker);
    EXPECT_EQ(states_of(nodes), (std::vector<std::vector<int>>{{0, 1, 0}, {0, 2, 0}, {0, 1, 1}, {0, 0, 1}, {0, 0, 2}}));
    EXPECT_EQ(leaves_of(nodes), (std::vector<std::vector<int>>{{0, 2, 0}, {0, 1, 1}, {0, 0, 2}}));
    EXPECT_EQ(walker.getFinalSize(), 3);
}

TEST(SLAPWalkerFiltered, LeavesAreTheMaskedArrayInOrder) {
    struct Case {
        int m, n;
        std::list<std::string> conditions;
        std::vector<int> unbounded;
    };
    const std::vector<Case> cases = {
        {4, 3, {"1***"}, {}},   {5, 4, {"1****", "**2**"}, {}}, {5, 4, {"*0*1*"}, {}},       {4, 4, {"2**1"}, {1, 2}},
        {6, 3, {"******"}, {}}, {4, 3, {"4***"}, {}},           {3, 2, {"0*0", "*0*"}, {0}},
    };
    for (const Case& c : cases) {
        // An empty `unbounded` list selects the constructor without that argument. The mask is
        // const, so the walker gets a copy and the same mask can build the array below.
        const FsMask mask =
            c.unbounded.empty() ? FsMask(c.m, c.n, c.conditions) : FsMask(c.m, c.n, c.conditions, c.unbounded);
        Backend::SLAPWalkerFiltered walker(c.m, c.n, mask);
        const std::vector<VisitedNode> nodes = record_walk(walker);
        std::string label = std::to_string(c.n) + " photons:";
        for (const std::string& condition : c.conditions) label += " " + condition;
        EXPECT_EQ(contract_breach(nodes, c.n), "") << label;
        const FsArray array(c.m, c.n, mask);
        std::vector<std::vector<int>> expected;
        for (const FockState& state : array) expected.push_back(state.to_vect());
        const std::vector<std::vector<int>> leaves = leaves_of(nodes);
        // The array enumerates the accepted states without the walker, so equality checks both the
        // set of leaves and their order.
        EXPECT_EQ(leaves, expected) << label;
        EXPECT_EQ(walker.getFinalSize(), static_cast<int>(array.count())) << label;
        // Indices count the leaves reached, not those of the full tree, so pruning must leave no
        // gaps: 0, 1, 2 and so on.
        long leaf = 0;
        for (const VisitedNode& node : nodes) {
            if (node.leaf_index >= 0) {
                EXPECT_EQ(node.leaf_index, leaf++);
            }
        }
        // Comparing leaves would miss a walker that enters internal nodes leading to no accepted
        // leaf; this requires that none be visited.
        if (expected.empty()) {
            EXPECT_TRUE(nodes.empty()) << "a mask accepting nothing leaves nothing to visit";
        }
    }
    // A mask accepting everything visits what the naive walker visits.
    Backend::SLAPWalkerFiltered filtered(4, 3, FsMask(4, 3, "****"));
    Backend::SLAPWalkerNaive naive(4, 3, std::nullopt);
    EXPECT_EQ(states_of(record_walk(filtered)), states_of(record_walk(naive)));
}

// The constructor itself throws, because finding the first accepted node already tests a 3-mode
// state against the 4-mode mask.
TEST(SLAPWalkerFiltered, MaskOfAnotherModeCountIsRefused) {
    EXPECT_EQ(state_tests::failure_of([] { Backend::SLAPWalkerFiltered(3, 2, FsMask(4, 2, "****")); }),
              "runtime_error: FsMask::match(): incoherent sizes: FsMask m = 4 / FockState m = 3");
}

}  // namespace
