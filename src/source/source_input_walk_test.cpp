#include "source/source_input_walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <variant>
#include <vector>

#include "source/source.hpp"
#include "source/source_test_support.hpp"
#include "states/state_test_helpers.hpp"

using source_test::Grouping;
using state_tests::fock;

namespace {

/// What the simulation tells apart of an input: per mode, its common-tag photons, then per mode its photons
/// that carry a tag of their own; a lone common-tag photon counts as one of the latter.
using Counts = std::vector<int>;

Counts counts_of_tagged(const AnyFockState& state, int m) {
    Counts counts(2 * static_cast<std::size_t>(m), 0);
    if (const auto* plain = std::get_if<FockState>(&state)) {
        const auto vect = plain->to_vect();
        std::copy(vect.begin(), vect.end(), counts.begin());
    } else {
        for (const auto& [tag, part] : std::get<NoisyFockState>(state).split_state()) {
            const auto vect = part.to_vect();
            for (int mode = 0; mode < m; ++mode) counts[(tag == 0 ? 0 : m) + mode] += vect[mode];
        }
    }
    if (std::accumulate(counts.begin(), counts.begin() + m, 0) <= 1)
        for (int mode = 0; mode < m; ++mode) {
            counts[m + mode] += counts[mode];
            counts[mode] = 0;
        }
    return counts;
}

struct Visited {
    std::map<Counts, double> inputs;
    std::map<Grouping, double> grouped;
    int visits = 0;
};

Visited visit_all(const SourceInputWalk& walk, int m, double floor) {
    Visited visited;
    walk.for_each_above(floor, [&](const std::vector<FockState>& groups, int photons, double probability) {
        ++visited.visits;
        // Layout: one one-photon group per distinguishable photon, then the common-tag group.
        Counts counts(2 * static_cast<std::size_t>(m), 0);
        int counted = 0;
        for (std::size_t index = 0; index + 1 < groups.size(); ++index) {
            EXPECT_EQ(groups[index].n(), 1);
            counts[m + groups[index].code()[0]] += 1;
        }
        const auto common = groups.back().to_vect();
        std::copy(common.begin(), common.end(), counts.begin());
        for (const int count : counts) counted += count;
        EXPECT_EQ(counted, photons);
        EXPECT_EQ(visited.inputs.count(counts), 0u) << "an input visited twice";
        visited.inputs[counts] = probability;
        visited.grouped[source_test::grouping(groups)] += probability;
    });
    return visited;
}

struct SourceCase {
    const char* label;
    Source source;
};

const std::vector<SourceCase>& sources() {
    static const std::vector<SourceCase> cases = {
        {"losses", Source(1, 0, 1, 0.3, false)},
        {"distinguishability", Source(0.9, 0, 0.8, 0.1, false)},
        {"pairs", Source(0.7, 0.25, 1.0, 0.2, false)},
        {"distinguishable pairs", Source(0.7, 0.25, 1.0, 0.2, true)},
        {"everything", Source(0.9, 0.1, 0.8, 0.1, false)},
        {"everything, distinguishable pairs", Source(0.9, 0.1, 0.8, 0.1, true)},
        {"every signal distinguishable", Source(0.8, 0.3, 0.0, 0.0, true)},
        {"g2_distinguishable without pairs", Source(0.9, 0, 0.7, 0.2, true)},
        {"perfect", Source(1, 0, 1, 0, false)},
    };
    return cases;
}

const std::vector<FockState>& layouts() {
    static const std::vector<FockState> cases = {fock({1, 1, 0, 1}), fock({2, 1}),    fock({3, 0, 2}),
                                                 fock({4}),          fock({2, 0, 2}), fock({0, 0})};
    return cases;
}

}  // namespace

TEST(SourceInputWalk, EveryInputOnceWithTheMassOfEveryOutcomeMakingIt) {
    // Against two oracles: the source's own tagged distribution, summed over what the simulation cannot tell
    // apart, and an enumeration of every emitter outcome. At floor 0 nothing of positive probability is left.
    for (const auto& [label, source] : sources())
        for (const FockState& expected : layouts())
            for (const int filter : {0, 2, 3}) {
                const int m = expected.m();
                const SourceInputWalk walk(source, expected, filter);
                const Visited visited = visit_all(walk, m, 0.0);

                std::map<Counts, double> tagged;
                double largest = 0, passing = 0;
                for (const auto& [vector, probability] : source.generate_distribution(expected, 0)) {
                    const AnyFockState& state = vector.begin_unnormalized()->first;
                    if (std::visit([](const auto& s) { return s.n(); }, state) < filter) continue;
                    tagged[counts_of_tagged(state, m)] += probability;
                    largest = std::max(largest, probability);
                    passing += probability;
                }
                const auto context = ::testing::Message() << label << " " << expected.to_str() << " " << filter;
                ASSERT_EQ(visited.inputs.size(), tagged.size()) << context;
                for (const auto& [counts, probability] : tagged) {
                    ASSERT_EQ(visited.inputs.count(counts), 1u) << context;
                    EXPECT_NEAR(visited.inputs.at(counts), probability, 1e-15 + 1e-13 * probability) << context;
                }
                std::map<Grouping, double> enumerated;
                for (const auto& [key, probability] : source_test::enumerate(source, expected))
                    if (source_test::photons_of(key) >= filter) enumerated[key] = probability;
                EXPECT_LT(source_test::largest_difference(visited.grouped, enumerated), 1e-15) << context;
                EXPECT_NEAR(walk.largest_distribution_probability(), largest, 1e-14 * largest) << context;
                EXPECT_NEAR(walk.physical_perf(), passing, 1e-14) << context;
            }
}

TEST(SourceInputWalk, TheFloorKeepsEveryInputHoldingAKeptInputOfTheDistribution) {
    // The road through the source's distribution keeps its inputs above its largest one times the precision;
    // the walk, given that floor, keeps the input holding each of them, and nothing at or below the floor.
    for (const auto& [label, source] : sources())
        for (const FockState& expected : {fock({1, 1, 0, 1}), fock({3, 0, 2}), fock({4, 1})})
            for (const double precision : {1e-2, 1e-4}) {
                const int m = expected.m();
                const SourceInputWalk walk(source, expected, 1);
                const double floor = walk.largest_distribution_probability() * precision;
                const Visited all = visit_all(walk, m, 0.0);
                const Visited kept = visit_all(walk, m, floor);
                const auto context = ::testing::Message() << label << " " << expected.to_str() << " " << precision;
                for (const auto& [counts, probability] : all.inputs)
                    EXPECT_EQ(kept.inputs.count(counts), probability > floor ? 1u : 0u) << context;
                for (const auto& [vector, probability] : source.generate_distribution(expected, 0)) {
                    const AnyFockState& state = vector.begin_unnormalized()->first;
                    if (probability > floor && std::visit([](const auto& s) { return s.n(); }, state) >= 1) {
                        EXPECT_EQ(kept.inputs.count(counts_of_tagged(state, m)), 1u) << context;
                    }
                }
            }
}

TEST(SourceInputWalk, ManyEmittersOnOneMode) {
    // 130 emitters on two modes: the inputs are the photon counts per mode, C(65, k) outcomes each. The
    // photon-number law is binomial, its mean n (1 - losses).
    const Source source(1, 0, 1, 0.99, false);
    const SourceInputWalk walk(source, fock({65, 65}), 0);
    double total = 0, mean = 0;
    int visits = 0;
    walk.for_each_above(0.0, [&](const std::vector<FockState>& groups, int photons, double probability) {
        // Every photon shares the common tag; a lone one is laid out as distinguishable, beside the vacuum.
        EXPECT_EQ(groups.size(), photons == 1 ? 2u : 1u);
        ++visits;
        total += probability;
        mean += photons * probability;
    });
    EXPECT_EQ(visits, 66 * 66);
    EXPECT_NEAR(total, 1.0, 1e-13);
    EXPECT_NEAR(mean, 1.3, 1e-12);
    // The most probable count per mode is 0 (0.99^65 = 0.52 against 65 x 0.01 x 0.99^64 = 0.34).
    EXPECT_NEAR(walk.largest_distribution_probability(), std::pow(0.99, 130), 1e-15);
    const SourceInputWalk filtered(source, fock({65, 65}), 3);
    EXPECT_NEAR(filtered.physical_perf(),
                1 - std::pow(0.99, 130) * (1 + 130 * 0.01 / 0.99 + 130 * 129 / 2.0 * 1e-4 / (0.99 * 0.99)), 1e-13);
}

TEST(SourceInputWalk, InputsWithoutEmittersOrOutOfReach) {
    const Source source(0.9, 0.1, 0.8, 0.1, true);
    const SourceInputWalk vacuum(source, fock({0, 0, 0}), 0);
    const Visited visited = visit_all(vacuum, 3, 0.0);
    ASSERT_EQ(visited.inputs.size(), 1u);
    EXPECT_EQ(visited.inputs.begin()->second, 1.0);
    EXPECT_EQ(vacuum.physical_perf(), 1.0);
    EXPECT_EQ(visit_all(vacuum, 3, 1.0).visits, 0);  // the floor holds for it too

    const SourceInputWalk unreachable(source, fock({1, 0}), 3);
    EXPECT_EQ(visit_all(unreachable, 2, 0.0).visits, 0);
    EXPECT_EQ(unreachable.physical_perf(), 0.0);
    EXPECT_EQ(unreachable.largest_distribution_probability(), 0.0);
}

TEST(SourceInputWalk, EveryVisitPassesTheFilterAndTheFloorWhateverTheFloor) {
    // The bounds cut the branches short of the filter or at the floor; the leaves test both as well, so no
    // floor, not even one the bounds cannot compare with (NaN), lets an input through below the filter.
    const Source source(0.9, 0, 0.9, 0.1, false);  // three emitters deliver at most 3 photons
    const FockState expected = fock({1, 1, 1, 0, 0});
    for (const int filter : {0, 1, 2, 3, 4})
        for (const double floor : {0.0, 1e-16, 1e-3, 0.5, std::numeric_limits<double>::quiet_NaN(),
                                   std::numeric_limits<double>::infinity()}) {
            const SourceInputWalk walk(source, expected, filter);
            int visits = 0;
            walk.for_each_above(floor, [&](const std::vector<FockState>& groups, int photons, double probability) {
                ++visits;
                int counted = 0;
                for (const FockState& group : groups) counted += group.n();
                EXPECT_EQ(counted, photons);
                EXPECT_GE(photons, filter) << "floor " << floor;
                EXPECT_GT(probability, floor) << "filter " << filter;
            });
            if (filter > 3 || !(floor < 1)) {
                EXPECT_EQ(visits, 0) << filter << " " << floor;
            }
        }
}

TEST(SourceInputWalk, CopiesAndMovesWalkOnTheirOwn) {
    // A walk holds positions into its own tables: a copy or a moved-to walk reads only its own, also once the
    // original is gone and its storage serves another walk.
    const Source source(0.9, 0.1, 0.8, 0.1, true);
    const FockState expected = fock({2, 1, 0, 2});
    const SourceInputWalk reference(source, expected, 1);
    const Visited expected_visits = visit_all(reference, 4, 1e-9);
    ASSERT_GT(expected_visits.visits, 10);

    auto original = std::make_unique<SourceInputWalk>(source, expected, 1);
    const SourceInputWalk copy = *original;
    original.reset();
    original = std::make_unique<SourceInputWalk>(source, expected, 1);
    const SourceInputWalk moved = std::move(*original);
    original.reset();
    // Walks of another source, built where the originals were.
    const Source other_source(0.5, 0.3, 0.1, 0.5, false);
    const std::vector<SourceInputWalk> others(4, SourceInputWalk(other_source, expected, 1));
    ASSERT_NE(visit_all(others.front(), 4, 1e-9).inputs, expected_visits.inputs);
    for (const SourceInputWalk* walk : {&copy, &moved, &others.back()}) {
        const bool same_source = walk != &others.back();
        const SourceInputWalk& fresh = same_source ? reference : others.front();
        EXPECT_EQ(visit_all(*walk, 4, 1e-9).inputs, visit_all(fresh, 4, 1e-9).inputs) << same_source;
        EXPECT_EQ(walk->physical_perf(), fresh.physical_perf());
        EXPECT_EQ(walk->largest_distribution_probability(), fresh.largest_distribution_probability());
    }
}
