/*
 * Checks the walk over a source's input events against hand-computed cases and against the
 * distribution the same source generates. A helper drains an iterator into a vector of copied
 * events, so the tests can index, sum or regroup them; the stepping test uses that vector as the
 * reference order for jumps and copies. The iterator keeps a pointer to the object it walks, so
 * that object has to outlive every iterator made from it.
 */
#include "source/simple_source_iterator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "source/source.hpp"
#include "source/source_test_support.hpp"
#include "states/state_test_helpers.hpp"

using source_test::Grouping;
using state_tests::fock;

namespace {

using Walked = std::vector<std::pair<std::vector<FockState>, double>>;

// Copies each event, because the reference from `*it` points into the iterator and changes at the
// next step. A temporary argument is fine: it lives until the call returns.
Walked walk(const SimpleSourceIterator& iterator) {
    Walked events;
    for (auto it = iterator.begin(); it != iterator.end(); ++it) events.push_back(*it);
    return events;
}

}  // namespace

TEST(SimpleSourceIterator, WalksTheClassesOfALossySource) {
    // Each emitter delivers its photon with probability 0.8 and nothing with 0.2: both arrive at
    // 0.64, neither at 0.04, and one at 0.8 * 0.2 = 0.16 for each of two arrangements, which sums
    // to 1.
    const SimpleSourceIterator iterator = Source(1, 0, 1, 0.2, true).create_simple_iterator(fock({1, 1}), 0);
    EXPECT_EQ(iterator.events, (std::vector<IteratorEvent>{{2, 0, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}}));
    EXPECT_NEAR(iterator.max_p, 0.64, 1e-15);
    EXPECT_NEAR(iterator.physical_perf, 1.0, 1e-15);
    const Walked events = walk(iterator);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].first, (std::vector<FockState>{fock({1, 1})}));
    EXPECT_NEAR(events[0].second, 0.64, 1e-15);
    EXPECT_EQ(events[1].first, (std::vector<FockState>{fock({0, 0})}));
    EXPECT_NEAR(events[1].second, 0.04, 1e-15);
    // The folded single photon comes as a one-photon state followed by the vacuum group.
    EXPECT_EQ(events[2].first, (std::vector<FockState>{fock({1, 0}), fock({0, 0})}));
    EXPECT_NEAR(events[2].second, 0.16, 1e-15);
    EXPECT_EQ(events[3].first, (std::vector<FockState>{fock({0, 1}), fock({0, 0})}));
    // Exact equality holds because both events are arrangements of one class and share its stored
    // probability.
    EXPECT_EQ(events[3].second, events[2].second);

    SimpleSourceIterator floor = iterator;
    // Drops only the 0.04 class, leaving three of the four events.
    floor.prob_threshold = 0.1;
    EXPECT_EQ(walk(floor).size(), 3u);
    floor.prob_threshold = events[2].second;  // a class equal to the floor is visited
    EXPECT_EQ(walk(floor).size(), 3u);
    // Just above the largest class, 0.64, so the walk starts at its end.
    floor.prob_threshold = 0.65;
    EXPECT_TRUE(floor.begin() == floor.end());
    floor.prob_threshold = -1;
    EXPECT_EQ(walk(floor).size(), 4u);
}

TEST(SimpleSourceIterator, EmptyInputsAndFilters) {
    const Source source(0.9, 0.1, 0.8, 0.1, true);
    const Walked vacuum = walk(source.create_simple_iterator(fock({0, 0, 0}), 0));
    ASSERT_EQ(vacuum.size(), 1u);
    EXPECT_EQ(vacuum[0].first, (std::vector<FockState>{fock({0, 0, 0})}));
    // With no emitters there is no factor to round, hence the exact comparison.
    EXPECT_EQ(vacuum[0].second, 1.0);

    // One emitter delivers at most two photons, so a filter of three leaves no class.
    const SimpleSourceIterator unreachable = source.create_simple_iterator(fock({1, 0}), 3);
    EXPECT_TRUE(unreachable.begin() == unreachable.end());
    EXPECT_EQ(unreachable.physical_perf, 0.0);
    EXPECT_EQ(unreachable.max_p, 0.0);
}

TEST(SimpleSourceIterator, WalksGiveTheSourceDistribution) {
    // Each event weighted by its probability, grouped, is the source's input distribution restricted to
    // the filter; the probabilities of one walk sum to its physical performance.
    const std::vector<Source> sources = {Source(0.9, 0.03, 0.8, 0.1, true), Source(0.9, 0.03, 0.8, 0.1, false),
                                         Source(0.7, 0.25, 1.0, 0.2, true), Source(0.7, 0.25, 1.0, 0.2, false),
                                         Source(0.8, 0.3, 0.0, 0.0, true),  Source(1, 0, 0.4, 0.3, false)};
    // Every input has three emitters and differs only in how they share the modes.
    for (const Source& source : sources)
        for (const FockState& expected : {fock({1, 1, 0, 1}), fock({2, 1}), fock({3})})
            for (const int filter : {0, 2, 3}) {
                const SimpleSourceIterator iterator = source.create_simple_iterator(expected, filter);
                std::map<Grouping, double> walked;
                double sum = 0;
                for (const auto& [groups, probability] : walk(iterator)) {
                    // Adds rather than assigns: on `{3}`, losing the photon of any one of the
                    // three emitters gives three events with the same state.
                    walked[source_test::grouping(groups)] += probability;
                    sum += probability;
                }
                const auto exact = source_test::grouped(source.generate_distribution(expected, 0), filter);
                EXPECT_LT(source_test::largest_difference(walked, exact), 1e-14)
                    << source.g2_distinguishable() << " " << expected.to_str() << " " << filter;
                EXPECT_NEAR(sum, iterator.physical_perf, 1e-14);
            }
}

TEST(SimpleSourceIterator, IteratorSteps) {
    const SimpleSourceIterator iterator = Source(0.9, 0.1, 0.8, 0.1, true).create_simple_iterator(fock({1, 1, 1}), 0);
    const Walked events = walk(iterator);
    // Also guards the indexing below and `events.size() - 6`, which is unsigned and would wrap.
    ASSERT_GT(events.size(), 10u);
    auto it = iterator.begin();
    it += 5;
    EXPECT_EQ(*it, events[5]);
    auto copy = it++;
    EXPECT_EQ(copy->second, events[5].second);
    EXPECT_EQ(*it, events[6]);
    EXPECT_FALSE(copy == it);
    ++copy;
    EXPECT_TRUE(copy == it);
    // From event 6, `size - 6` steps land one past the last event.
    it += events.size() - 6;
    EXPECT_TRUE(it.is_end());
    EXPECT_TRUE(it == iterator.end());
    ++it;  // stays at the end
    EXPECT_TRUE(it.is_end());

    // Two walks over one object are independent and equal.
    auto first = iterator.begin(), second = iterator.begin();
    ++first;
    EXPECT_EQ(*second, events[0]);
    EXPECT_EQ(*first, events[1]);
}

TEST(SimpleSourceIterator, ManyEmittersStayFinite) {
    // 200 emitters: n! is no longer a double, the class totals come from log space.
    const SimpleSourceIterator iterator =
        Source(0.9, 0, 0.8, 0.1, false).create_simple_iterator(FockState(std::vector<int>(200, 1)), 0);
    EXPECT_NEAR(iterator.physical_perf, 1.0, 1e-9);
    EXPECT_TRUE(std::isfinite(iterator.max_p));
    // Looks at the first event only, since the arrangements of 200 emitters are far too many to
    // walk.
    auto it = iterator.begin();
    EXPECT_EQ(it->first.size(), 1u);  // the first class: all photons common
}
