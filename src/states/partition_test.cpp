/*
 * Checks the listing and the counting of photon partitions against literal lists, a brute-force
 * oracle and closed-form values. States are turned into plain count vectors first, so results can
 * be compared with literals and with the oracle, which labels photons itself and shares no
 * enumeration code with the functions under test. The small cases run the full enumeration. The
 * large ones only count, or expect a refusal before any list is built, because enumerating them
 * would never finish in practice.
 */
#include "states/partition.hpp"
#include "states/state_test_helpers.hpp"

#include "runtime/memory_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Counts = std::vector<int>;
using Lists = std::vector<std::vector<Counts>>;

using state_tests::failure_of;
using state_tests::fock;

// Keeps the order of lists and of groups within a list, so a comparison with a literal also checks
// the order of first occurrence.
Lists as_counts(const std::vector<std::vector<FockState>>& lists) {
    Lists result;
    for (const auto& list : lists) {
        std::vector<Counts> counts;
        for (const FockState& state : list) counts.push_back(state.to_vect());
        result.push_back(counts);
    }
    return result;
}

// Brute force: give every photon a group label (or none) in every possible way, keep the labellings
// whose group sizes match, and collect the distinct per-group count vectors.
std::set<std::vector<Counts>> brute_force(const Counts& state_counts, const std::vector<int>& sizes) {
    std::set<std::vector<Counts>> found;
    // Without this exit, sizes {1, 0} would accept every labelling that puts one photon in group 0
    // and none in group 1, while partition lists nothing.
    if (std::find(sizes.begin(), sizes.end(), 0) != sizes.end()) return found;  // a 0 size yields nothing
    std::vector<int> modes;  // mode of every photon
    // Counts {2, 0, 1} expand to modes {0, 0, 2}: one entry per photon, so photons of one mode get
    // separate labels.
    for (std::size_t mode = 0; mode < state_counts.size(); ++mode)
        modes.insert(modes.end(), static_cast<std::size_t>(state_counts[mode]), static_cast<int>(mode));
    const int groups = static_cast<int>(sizes.size());
    std::vector<int> label(modes.size(), -1);  // -1: no group
    // Visits all (groups + 1)^n labellings, so inputs must stay small: ten photons and three
    // groups already take 4^10, about a million. With no photons or no groups the body runs
    // exactly once.
    while (true) {
        std::vector<Counts> lists(sizes.size(), Counts(state_counts.size(), 0));
        std::vector<int> filled(sizes.size(), 0);
        for (std::size_t photon = 0; photon < modes.size(); ++photon)
            if (label[photon] >= 0) {
                ++lists[static_cast<std::size_t>(label[photon])][static_cast<std::size_t>(modes[photon])];
                ++filled[static_cast<std::size_t>(label[photon])];
            }
        // Labellings that differ only by swapping photons of one mode build equal count vectors,
        // which the set merges. A photon labelled -1 is in no count, so leftovers are allowed.
        if (filled == sizes) found.insert(lists);
        // Digits run from -1 to groups - 1, the first one fastest. With two groups, {1, -1} resets
        // its first digit and becomes {-1, 0}; when every digit is at its top the loop ends.
        std::size_t digit = 0;  // next labelling, counting in base groups + 1
        while (digit < label.size() && label[digit] == groups - 1) label[digit++] = -1;
        if (digit == label.size()) break;
        ++label[digit];
    }
    return found;
}

}  // namespace

TEST(Partition, DocumentedCases) {
    // No groups means one way to fill them: a single list without states, not an empty result.
    EXPECT_EQ(as_counts(Utils::partition(fock({2, 0}), {})), (Lists{{}}));
    EXPECT_EQ(as_counts(Utils::partition(fock({1, 2}), {3})), (Lists{{{1, 2}}}));
    EXPECT_EQ(as_counts(Utils::partition(fock({2, 0}), {1})), (Lists{{{1, 0}}}));
    // Groups are told apart by position, so swapping the two photons gives a second list. In the
    // next case both photons share a mode and the two selections merge into one.
    EXPECT_EQ(as_counts(Utils::partition(fock({1, 1}), {1, 1})), (Lists{{{1, 0}, {0, 1}}, {{0, 1}, {1, 0}}}));
    EXPECT_EQ(as_counts(Utils::partition(fock({2, 0}), {1, 1})), (Lists{{{1, 0}, {1, 0}}}));
    EXPECT_EQ(as_counts(Utils::partition(fock({1, 1}), {1})), (Lists{{{1, 0}}, {{0, 1}}}));
    EXPECT_TRUE(Utils::partition(fock({1, 1}), {1, 0}).empty());
    EXPECT_TRUE(Utils::partition(fock({1, 1}), {0}).empty());
    EXPECT_TRUE(Utils::partition(fock({1, 1}), {2, 1}).empty());
    EXPECT_EQ(as_counts(Utils::partition(FockState(3), {})), (Lists{{}}));
    // A state without photons cannot fill a group of 1, though it still has the one empty list
    // when no group is asked for.
    EXPECT_TRUE(Utils::partition(FockState(3), {1}).empty());
}

TEST(Partition, NegativeSizeThrowsWhenTheEnumerationReachesIt) {
    EXPECT_THROW(Utils::partition(fock({1, 1}), {-1}), std::length_error);
    EXPECT_THROW(Utils::partition(FockState(2), {-1}), std::length_error);
    // The size of 1 takes one of the two photons and can be filled, so the check goes on to the -1
    // and throws.
    EXPECT_THROW(Utils::partition(fock({1, 1}), {1, -1}), std::length_error);
    // A level before it that yields no combination ends the enumeration first.
    EXPECT_TRUE(Utils::partition(fock({1, 1}), {0, -1}).empty());
    // Three is more than the two photons available, so the result is empty before the -1 is looked
    // at.
    EXPECT_TRUE(Utils::partition(fock({1, 1}), {3, -1}).empty());
}

TEST(Partition, MatchesBruteForceEnumeration) {
    const std::vector<Counts> states{{3}, {1, 1, 1}, {2, 1, 0, 1}, {0, 2, 2}, {1, 2, 1, 1}, {1, 1, 1, 1, 1, 1}};
    const std::vector<std::vector<int>> size_lists{{1}, {2}, {1, 1}, {2, 1}, {1, 2}, {2, 2}, {1, 1, 1}, {3, 1}, {2, 2, 1}};
    for (const Counts& counts : states)
        for (const auto& sizes : size_lists) {
            const Lists result = as_counts(Utils::partition(fock(counts), sizes));
            // The set is smaller than the vector if a list came twice, which the first check
            // catches. The second compares contents only, since a set drops the order of
            // occurrence.
            const std::set<std::vector<Counts>> distinct(result.begin(), result.end());
            EXPECT_EQ(distinct.size(), result.size()) << "duplicates for " << fock(counts);
            EXPECT_EQ(distinct, brute_force(counts, sizes)) << fock(counts) << " sizes " << sizes.size();
        }
}

TEST(Partition, CountsTheDistinctListsWithoutListingThem) {
    // Exact where the groups can be filled in few ways; the bound (selections, splits per mode) is never below.
    const std::vector<Counts> states{{3},          {1, 1, 1},    {2, 1, 0, 1}, {0, 2, 2},       {1, 2, 1, 1},
                                     {1, 1, 1, 1, 1, 1}, {3, 3}, {4, 0, 2, 1}, {2, 2, 2, 2, 2}, {5, 1}};
    const std::vector<std::vector<int>> size_lists{{1},    {2},    {1, 1}, {2, 1},    {1, 2},    {2, 2},
                                                   {1, 1, 1}, {3, 1}, {2, 2, 1}, {4}, {3, 3}, {0}, {9}, {}};
    for (const Counts& counts : states)
        for (const auto& sizes : size_lists) {
            const double lists = static_cast<double>(brute_force(counts, sizes).size());
            // The default threshold of 0 makes any positive bound ask for the exact count.
            // Comparing doubles with EXPECT_EQ works because that count is a sum of small whole
            // numbers.
            EXPECT_EQ(Utils::partition_count(fock(counts), sizes), lists) << fock(counts) << " sizes " << sizes.size();
            // An infinite threshold is never exceeded, so this call returns the upper bound
            // itself.
            EXPECT_GE(Utils::partition_count(fock(counts), sizes, HUGE_VAL), lists) << fock(counts);
        }
    // One photon per mode: the selections, C(40, 20); two per mode: the coefficient of x^20 in (1 + x + x^2)^20.
    EXPECT_NEAR(Utils::partition_count(fock(Counts(40, 1)), {20}), 137846528820.0, 1.0);
    EXPECT_EQ(Utils::partition_count(fock(Counts(20, 2)), {20}), 377379369.0);
}

TEST(Partition, AResultThatCannotBeHeldIsRefusedBeforeTheEnumeration) {
    // 1.4e11 lists of 20 photons each: about 5e13 bytes, far beyond any machine.
    try {
        Utils::partition(fock(Counts(40, 1)), {20});
        // Reached only when nothing was thrown; an exception of another type leaves the try block
        // and fails the test as well.
        ADD_FAILURE() << "accepted";
    } catch (const Memory::TooLarge& error) {
        // The count 137846528820 appears in the message rounded to three digits, as 1.38e+11.
        EXPECT_NE(std::string(error.what()).find("into groups of 20 holds up to 1.38e+11 lists, about "),
                  std::string::npos)
            << error.what();
    }
}

TEST(Partition, GroupStatesPassTheConstructorLimits) {
    const FockState wide = fock({1}) * FockState(256);  // 257 modes: no group state can be built
    EXPECT_EQ(failure_of([&] { Utils::partition(wide, {1}); }),
              "runtime_error: Fock state size is capped from 0 to 256 modes");
    // Choosing 256 of 257 photons gives 257 selections but only two lists: the photon left over
    // comes either from the first mode, giving {255, 1}, or from the second, giving {256, 0}.
    EXPECT_EQ(Utils::partition(fock({256}) * fock({1}), {256}).size(), 2u);
}
