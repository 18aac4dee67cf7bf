/*
 * Checks the Steiner tables, the walker and the index helpers against results computed by simpler
 * means. A table row stands for a pattern, the non-zero mode counts of a state in descending
 * order, and lists operations that each add one photon. The helpers below turn rows into Parts and
 * apply operations to them, so that the table tests can rebuild the tree and compare it with
 * partitions found by plain recursion. The walker tests record whole walks and compare them with
 * the enumerated output states. The last tests pin the combination and partition-count tables.
 */
#include "backend/steiner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "backend/slap_test_support.hpp"
#include "backend/slos_test_support.hpp"
#include "spaces/fs_array.hpp"
#include "states/math_utils.hpp"

namespace {

using slap_test::contract_breach;
using slap_test::record_walk;
using slap_test::VisitedNode;

using Parts = std::vector<int>;  // a pattern as its parts in descending order

// In a row, entry k for k from 1 to n is the number of parts equal to k; entry 0 is not read here.
// With row[3] = 1 and row[1] = 2 the result is {3, 1, 1}. Going from n down to 1 yields descending
// order, so equal patterns compare equal as map and set keys.
Parts parts_of(const std::vector<int>& row, int n) {
    Parts parts;
    for (int k = n; k >= 1; --k) parts.insert(parts.end(), row[k], k);
    return parts;
}

/// The pattern grown by operation t, or an empty optional when no part holds t - 1.
std::optional<Parts> grow(Parts parts, int t) {
    // Operation 1 puts a photon in an empty mode, and operation t > 1 raises one part from t - 1
    // to t. So {2, 1} becomes {2, 1, 1} by 1, {2, 2} by 2 and {3, 1} by 3, while 4 finds no part
    // of 3.
    if (t == 1) {
        parts.push_back(1);
    } else {
        const auto part = std::find(parts.begin(), parts.end(), t - 1);
        if (part == parts.end()) return std::nullopt;
        *part = t;
    }
    std::sort(parts.rbegin(), parts.rend());
    return parts;
}

// Partitions of n with no part above `largest`. The bound passed down is the part just chosen,
// which keeps each result in descending order: partitions_of(4, 4) gives {4}, {3, 1}, {2, 2}, {2,
// 1, 1} and {1, 1, 1, 1}.
std::set<Parts> partitions_of(int n, int largest) {
    // One empty partition, not an empty set: the caller prepends its part to each result, so an
    // empty set here would leave nothing to build on.
    if (n == 0) return {Parts{}};
    std::set<Parts> result;
    for (int first = std::min(n, largest); first >= 1; --first)
        for (Parts rest : partitions_of(n - first, first)) {
            rest.insert(rest.begin(), first);
            result.insert(rest);
        }
    return result;
}

// Maps each pattern of the n-photon table to its operations, which follow the n + 1 count entries
// of the row. Tables start at n = 2, hence the index n - 2. A repeated pattern would silently
// replace the earlier one, so the tree test looks for duplicates on the raw rows.
std::map<Parts, std::vector<int>> table_of(int n) {
    std::map<Parts, std::vector<int>> table;
    for (const std::vector<int>& row : Backend::data_steiner[static_cast<std::size_t>(n - 2)])
        table[parts_of(row, n)] = std::vector<int>(row.begin() + n + 1, row.end());
    return table;
}

// Three facts together make a tree: a child holds one photon more than its parent, no child is
// produced twice, and the children are exactly the non-empty row patterns plus the partitions of
// n. For n = 2 the rows {} with 1 and {1} with 1 and 2 produce {1}, {1, 1} and {2}.
TEST(SteinerTables, EveryTableIsATreeWhoseLeavesAreThePartitions) {
    ASSERT_EQ(Backend::data_steiner.size(), 13u);
    for (int n = 2; n <= 14; ++n) {
        const auto& rows = Backend::data_steiner[static_cast<std::size_t>(n - 2)];
        std::set<Parts> patterns;
        std::map<Parts, Parts> produced;  // child -> parent
        for (const std::vector<int>& row : rows) {
            ASSERT_GT(row.size(), static_cast<std::size_t>(n + 1)) << n;
            const Parts parts = parts_of(row, n);
            int photons = 0;
            for (int part : parts) photons += part;
            // Entry 0 counts the empty places among n, so the first n + 1 entries add up to n.
            EXPECT_EQ(row[0], n - static_cast<int>(parts.size())) << n;
            EXPECT_LT(photons, n) << "rows hold fewer than n photons";
            EXPECT_TRUE(patterns.insert(parts).second) << "no pattern has two rows";
            const std::size_t operations = row.size() - static_cast<std::size_t>(n + 1);
            EXPECT_TRUE(operations >= 1 && operations <= 4) << n;
            for (std::size_t i = static_cast<std::size_t>(n + 1); i < row.size(); ++i) {
                const std::optional<Parts> child = grow(parts, row[i]);
                ASSERT_TRUE(child) << "operation " << row[i] << " applies to its pattern (n = " << n << ")";
                // emplace refuses a key it already holds, so a second parent for the same child
                // fails here.
                EXPECT_TRUE(produced.emplace(*child, parts).second) << "a pattern is produced once (n = " << n << ")";
            }
        }
        // The root has a single operation, since an empty state can only receive a first photon.
        EXPECT_EQ(table_of(n).at(Parts{}), std::vector<int>{1});
        // Partitions of n are the leaves and have no row. The inner patterns are added to them
        // except the empty one, which is the root and has no parent.
        std::set<Parts> expected = partitions_of(n, n);
        for (const Parts& pattern : patterns)
            if (!pattern.empty()) expected.insert(pattern);
        std::set<Parts> children;
        for (const auto& [child, parent] : produced) children.insert(child);
        EXPECT_EQ(children, expected) << "the rows form a tree over the patterns (n = " << n << ")";
    }
}

// Pins the contents of the tables, which the tree test leaves open because several trees can
// satisfy it. For n = 5, for instance, {2} leads to {3} alone and {2, 1} has no row, since {2, 2,
// 1} is reached through {2, 1, 1}.
TEST(SteinerTables, ReferenceRowsArePresent) {
    using Table = std::map<Parts, std::vector<int>>;
    const std::map<int, Table> whole = {
        {2, {{{}, {1}}, {{1}, {1, 2}}}},
        {3, {{{}, {1}}, {{1}, {1, 2}}, {{1, 1}, {1, 2}}, {{2}, {3}}}},
        {4,
         {{{}, {1}}, {{1}, {1, 2}}, {{1, 1}, {1}}, {{2}, {1, 3}}, {{2, 1}, {2}}, {{3}, {1, 4}}, {{1, 1, 1}, {1, 2}}}},
        {5,
         {{{}, {1}},
          {{1}, {1, 2}},
          {{1, 1}, {1}},
          {{2}, {3}},
          {{3}, {1, 4}},
          {{1, 1, 1}, {1, 2}},
          {{3, 1}, {1, 2}},
          {{4}, {1, 5}},
          {{2, 1, 1}, {2}},
          {{1, 1, 1, 1}, {1, 2}}}},
        {6,
         {{{}, {1}},
          {{1}, {1, 2}},
          {{1, 1}, {1}},
          {{2}, {1, 3}},
          {{2, 1}, {2}},
          {{3}, {4}},
          {{1, 1, 1}, {1}},
          {{4}, {1, 5}},
          {{2, 2}, {1, 3}},
          {{1, 1, 1, 1}, {1, 2}},
          {{4, 1}, {1, 2}},
          {{5}, {1, 6}},
          {{3, 2}, {1, 3}},
          {{2, 2, 1}, {2}},
          {{2, 1, 1, 1}, {2, 3}},
          {{1, 1, 1, 1, 1}, {1, 2}}}},
    };
    for (const auto& [n, table] : whole) EXPECT_EQ(table_of(n), table) << n;
    const Table some_of_14 = {{{}, {1}},     {{1}, {1, 2}},       {{2}, {1, 3}},       {{5}, {6}},      {{7}, {8}},
                              {{3, 2}, {3}}, {{4, 3, 2}, {4, 5}}, {{8, 2, 1}, {2, 3}}, {{6, 5}, {6, 7}}};
    // Compared entry by entry because only a sample of this table is listed; at() throws when a
    // pattern is absent.
    const Table table_14 = table_of(14);
    for (const auto& [parts, operations] : some_of_14) EXPECT_EQ(table_14.at(parts), operations);
    std::vector<std::size_t> row_counts;
    for (const auto& table : Backend::data_steiner) row_counts.push_back(table.size());
    // Up to n = 4 the rows cover all patterns below n photons (1 + 1 + 2 + 3 = 7 for n = 4). From
    // n = 5 some are left out: 10 rows instead of 12, then 16 instead of 19.
    EXPECT_EQ(std::vector<std::size_t>(row_counts.begin(), row_counts.begin() + 5),
              (std::vector<std::size_t>{2, 4, 7, 10, 16}));
}

// Number of states with 1 to n photons in m modes, the cost of a walk that visits them all. For m
// = 3 and n = 2 it is 3 + 6 = 9.
long plain_walk_nodes(int m, int n) {
    long nodes = 0;
    for (int d = 1; d <= n; ++d) nodes += static_cast<long>(MathUtils::comb(m + d - 1, d));
    return nodes;
}

// The proof that the tables serve the walk: for every photon count and every m up to 8, each output state is
// a leaf exactly once, with its natural-order index, and each node follows its parent.
TEST(SLAPSteinerWalker, ReachesEveryOutputExactlyOnceWithItsNaturalIndex) {
    for (int n = 2; n <= 14; ++n)
        for (int m = 1; m <= 8; ++m) {
            Backend::SLAPSteinerWalker walker(m, n, std::nullopt);
            const std::vector<VisitedNode> nodes = record_walk(walker);
            ASSERT_EQ(contract_breach(nodes, n), "") << m << " modes, " << n << " photons";
            const std::vector<std::vector<int>> outputs = slos_test::all_counts(m, n);
            std::vector<int> hits(outputs.size(), 0);
            std::map<std::vector<int>, long> natural;
            for (std::size_t i = 0; i < outputs.size(); ++i) natural[outputs[i]] = static_cast<long>(i);
            for (const VisitedNode& node : nodes) {
                // Inner nodes carry a negative leaf index and have no output state to compare.
                if (node.leaf_index < 0) continue;
                ASSERT_EQ(node.leaf_index, natural.at(node.state)) << m << " modes, " << n << " photons";
                ++hits[static_cast<std::size_t>(node.leaf_index)];
            }
            // Counting entries equal to 1 catches both an output never reached and one reached
            // twice.
            ASSERT_EQ(std::count(hits.begin(), hits.end(), 1), static_cast<long>(outputs.size()))
                << m << " modes, " << n << " photons";
            EXPECT_EQ(walker.getFinalSize(), static_cast<long>(outputs.size()));
            const long plain = plain_walk_nodes(m, n);
            const long visited = static_cast<long>(nodes.size());
            // No saving is possible in these cases: tables up to n = 4 keep all smaller patterns,
            // and a single mode has one state per photon count, each needed to reach the next.
            if (n <= 4 || m == 1)
                EXPECT_EQ(visited, plain) << m << " modes, " << n << " photons";
            else
                EXPECT_LT(visited, plain) << m << " modes, " << n << " photons";
        }
}

// The recorded mode is the one that received the last photon: {1, 0, 1} follows {1, 0, 0} with
// mode 2.
TEST(SLAPSteinerWalker, VisitOrderAndNodeCounts) {
    Backend::SLAPSteinerWalker walker(3, 2, std::nullopt);
    std::vector<std::vector<int>> states;
    std::vector<int> modes;
    for (const VisitedNode& node : record_walk(walker)) {
        states.push_back(node.state);
        modes.push_back(node.mode);
    }
    EXPECT_EQ(states,
              (std::vector<std::vector<int>>{
                  {1, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 0}, {0, 2, 0}, {0, 1, 1}, {0, 0, 1}, {0, 0, 2}}));
    EXPECT_EQ(modes, (std::vector<int>{0, 0, 1, 2, 1, 1, 2, 2, 2}));

    Backend::SLAPSteinerWalker three(3, 3, std::nullopt);
    std::vector<long> leaf_order;
    for (const VisitedNode& node : record_walk(three))
        if (node.leaf_index >= 0) leaf_order.push_back(node.leaf_index);
    // Leaves do not come in index order. {2, 0, 1} has index 2 but is visited fifth, because {2}
    // only grows to {3} in the 3-photon table and the state is therefore reached from {1, 0, 1},
    // after the children of {1, 1, 0}.
    EXPECT_EQ(leaf_order, (std::vector<long>{0, 1, 3, 4, 2, 5, 6, 7, 8, 9}));

    // A plain walk would visit 923 and 791 nodes. For 6 photons the table omits {3, 1}, {2, 1, 1}
    // and {3, 1, 1}, which stand for 30 + 60 + 60 = 150 states in 6 modes, leaving 773.
    for (auto [m, n, expected] : {std::tuple(6, 6, 773u), std::tuple(7, 5, 728u)}) {
        Backend::SLAPSteinerWalker counted(m, n, std::nullopt);
        EXPECT_EQ(record_walk(counted).size(), expected);
    }
    // With no modes there is nothing to place photons in, so the walk is complete from the start.
    Backend::SLAPSteinerWalker empty(0, 3, std::nullopt);
    EXPECT_TRUE(empty.complete());
    EXPECT_EQ(empty.getFinalSize(), 0);
}

TEST(SteinerHelpers, NaturalIndexFromCounts) {
    const std::vector<long long> combinations = Backend::prepareCombinations(3, 2);
    // {0, 0, 2} is the last of the six states of 2 photons in 3 modes, and {1, 1, 0} comes right
    // after {2, 0, 0}.
    EXPECT_EQ(Backend::getIndexFromFockState({0, 0, 2}, 2, combinations), 5);
    EXPECT_EQ(Backend::getIndexFromFockState({1, 1, 0}, 2, combinations), 1);
    EXPECT_EQ(Backend::getIndexFromFockState({}, 2, combinations), 0);
    // Every state of a space whose full binomial table would leave 64 bits (m + n >= 68).
    for (auto [m, n] : {std::pair(5, 4), std::pair(70, 3), std::pair(1, 6)}) {
        const std::vector<long long> table = Backend::prepareCombinations(m, n);
        const FsArray array(m, n);
        long index = 0;
        // Iterating the array gives the states in natural order, so a running counter is the
        // expected index.
        for (const FockState& state : array)
            ASSERT_EQ(Backend::getIndexFromFockState(state.to_vect(), n, table), index++) << m << ", " << n;
    }
    EXPECT_NO_THROW(Backend::prepareCombinations(100, 5));
    EXPECT_NO_THROW(Backend::prepareCombinations(200, 6));
    const std::vector<long long> table = Backend::prepareCombinations(100, 5);
    // One row of m + n columns per i from 0 to m - 1, cell (i, j) holding C(j, i). Only the band i
    // <= j < i + n is compared; its values stay small, the last being C(103, 99) = 4421275,
    // whereas central binomials of that size exceed 64 bits.
    ASSERT_EQ(table.size(), 100u * 105u);
    for (int i = 0; i < 100; ++i)
        for (int j = i; j < i + 5; ++j)
            ASSERT_EQ(table[static_cast<std::size_t>(i) * 105 + j], static_cast<long long>(MathUtils::comb(j, i)));
}

TEST(SteinerHelpers, PartialCardinalsAndCompatibility) {
    const std::vector<int> cardinals = Backend::computePartialCardinals();
    // A flat 31 x 31 table for i and j from 0 to 30, with i as the row. The second argument is a
    // limit, not an exact size: (4, 4) counts all 5 partitions of 4, and (7, 0) allows none.
    ASSERT_EQ(cardinals.size(), 961u);
    for (int i = 0; i <= 30; ++i)
        for (int j = 0; j <= 30; ++j) ASSERT_EQ(cardinals[i * 31 + j], MathUtils::partitions(i, j)) << i << ", " << j;
    EXPECT_EQ(cardinals[4 * 31 + 4], 5);
    EXPECT_EQ(cardinals[7 * 31 + 0], 0);
    EXPECT_FALSE(Backend::isSteinerCompatible(1));
    EXPECT_TRUE(Backend::isSteinerCompatible(2));
    EXPECT_TRUE(Backend::isSteinerCompatible(14));
    EXPECT_FALSE(Backend::isSteinerCompatible(15));
}

}  // namespace
