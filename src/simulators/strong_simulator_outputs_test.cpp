#include "simulators/strong_simulator_outputs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <utility>
#include <vector>

using simulators::details::MergedOutputs;

namespace {

using Outputs = std::vector<std::pair<FockState, double>>;

FockState fs(std::vector<int> counts) { return FockState(counts); }

/// `count` random states of `n` photons over `m` modes (repeats allowed), with random weights.
Outputs random_states(std::mt19937& rng, int m, int n, int count) {
    std::uniform_int_distribution<int> mode(0, m - 1);
    std::uniform_real_distribution<double> weight(0.05, 1.0);
    Outputs states;
    for (int i = 0; i < count; ++i) {
        std::vector<int> counts(static_cast<std::size_t>(m), 0);
        for (int photon = 0; photon < n; ++photon) ++counts[static_cast<std::size_t>(mode(rng))];
        states.emplace_back(FockState(counts), weight(rng));
    }
    return states;
}

/// Runs `add_products` of `partial` with `outputs` and returns what it added.
double add(MergedOutputs& sums, const FockSpaceFunction& partial, const Outputs& outputs, double cut) {
    return sums.add_products(partial, cut, [&outputs](const auto& visit) {
        for (const auto& [state, probability] : outputs) visit(state, probability);
    });
}

}  // namespace

// The sums against the merged states summed one by one, on layers kept dense, kept as hash maps (over 2^21
// states: 40 modes from 6 photons) and both in one computation, with a cut that drops some products.
TEST(MergedOutputs, SumsEqualTheMergedStatesOnDenseAndHashedLayers) {
    struct Case {
        int m;
        std::vector<int> partial_photons;
        std::vector<int> output_photons;
        double cut;
    };
    const std::vector<Case> cases{
        {1, {0, 2}, {0, 3}, 0.0},          // one mode: every layer has one state
        {3, {0, 1, 2}, {0, 1, 2}, 0.0},    // small, vacuum on both sides
        {12, {0, 2, 3}, {1, 3}, 0.0},      // dense up to 6 photons
        {12, {1, 2}, {2, 3}, 0.3},         // products below the cut are left out
        {40, {2, 3}, {2, 4}, 0.0},         // 4 and 5 photons dense, 6 and 7 hashed
    };
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "m=" << c.m << " cut=" << c.cut);
        int max_n = 0;
        for (int a : c.partial_photons)
            for (int b : c.output_photons) max_n = std::max(max_n, a + b);
        MergedOutputs sums(c.m, max_n);
        std::map<FockState, double> expected;
        double expected_added = 0;
        // Two groups, as two shared groups of one computation add into the same sums.
        for (int group = 0; group < 2; ++group) {
            FockSpaceFunction partial;
            for (int n : c.partial_photons)
                for (const auto& [state, weight] : random_states(rng, c.m, n, 6)) partial[state] += weight;
            Outputs outputs;
            for (int n : c.output_photons)
                for (auto& entry : random_states(rng, c.m, n, 7)) outputs.push_back(std::move(entry));
            for (const auto& [s, w] : partial)
                for (const auto& [t, q] : outputs)
                    if (w * q >= c.cut) {
                        expected[s.merge(t)] += w * q;
                        expected_added += w * q;
                    }
            EXPECT_GE(add(sums, partial, outputs, c.cut), 0.0);
        }
        const FockSpaceFunction result = sums.take();
        ASSERT_EQ(result.size(), expected.size());
        double total = 0;
        for (const auto& [state, sum] : expected) {
            EXPECT_NEAR(result.get(state), sum, 1e-14 * sum) << state.to_str();
            total += result.get(state);
        }
        EXPECT_NEAR(total, expected_added, 1e-12 * expected_added);
        EXPECT_EQ(sums.take().size(), 0u);  // taken: nothing is left
    }
}

// Every state of a layer lands on its own position: adding each state of the layer once, with the vacuum as
// the partial, gives back each state with its own value (the dense walk and the positions agree).
TEST(MergedOutputs, EveryStateOfALayerKeepsItsOwnSum) {
    for (const auto& [m, n] : std::vector<std::pair<int, int>>{{5, 4}, {2, 7}, {7, 1}, {4, 0}}) {
        SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n);
        Outputs layer;
        FockState state(m, n);
        do layer.emplace_back(state, static_cast<double>(layer.size() + 1));
        while (state.increment());
        MergedOutputs sums(m, n);
        const FockSpaceFunction vacuum(FockState(m), 1.0);
        EXPECT_DOUBLE_EQ(add(sums, vacuum, layer, 0.0), layer.size() * (layer.size() + 1) / 2.0);
        const FockSpaceFunction result = sums.take();
        ASSERT_EQ(result.size(), layer.size());
        for (const auto& [s, value] : layer) EXPECT_EQ(result.get(s), value) << s.to_str();
    }
}

// The returned sum is what was added; an empty partial adds nothing and leaves no layer behind.
TEST(MergedOutputs, ReturnsWhatItAdded) {
    MergedOutputs sums(3, 2);
    EXPECT_EQ(add(sums, FockSpaceFunction(), Outputs{{fs({1, 0, 0}), 1.0}}, 0.0), 0.0);
    EXPECT_EQ(sums.take().size(), 0u);
    FockSpaceFunction partial(fs({0, 1, 0}), 0.5);
    const Outputs outputs{{fs({1, 0, 0}), 0.5}, {fs({0, 0, 1}), 0.1}};
    EXPECT_DOUBLE_EQ(add(sums, partial, outputs, 0.1), 0.25);  // 0.05 is below the cut
    const FockSpaceFunction result = sums.take();
    EXPECT_EQ(result.size(), 1u);
    EXPECT_DOUBLE_EQ(result.get(fs({1, 1, 0})), 0.25);
}
