/*
 * Checks the reduction of an input distribution and the draws made from it. One test traces a
 * single reduction with its log line, and a table of cases varies the filter, the weight threshold
 * and the shot budget. The remaining tests cover empty inputs and the sampled groups, seeding the
 * shared generator before each draw whose result matters. States are compared as text or as group
 * lists, through small helpers.
 */
#include "simulators/svd_sampler.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/rng.hpp"
#include "simulators/sampling_test_support.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using simulators::SVDSampler;
using state_tests::failure_of;
using state_tests::fock;

// A state listed twice keeps its last probability; the values are not added up.
StateVectorDistribution distribution(const std::vector<std::pair<AnyFockState, double>>& entries) {
    StateVectorDistribution svd;
    for (const auto& [state, probability] : entries) svd[state] = probability;
    return svd;
}

// Returns -1 for an absent state, which can't be mistaken for a stored probability of 0.
double probability_of(const StateVectorDistribution& svd, const AnyFockState& state) {
    const auto found = svd.find(state);
    return found == svd.end() ? -1.0 : found->second;
}

// The filter needs two photons, so 0.3 and 0.2 leave the performance: 1 - 0.3 - 0.2 = 0.5. The
// threshold is 0.5 / 10 = 0.05, so neither entry is dropped for its weight.
TEST(SVDSampler, ReducesTheInputAndRescalesTheShotBudget) {
    const auto svd = distribution({{fock({1, 1, 0}), 0.5}, {fock({1, 0, 0}), 0.3}, {fock({0, 0, 0}), 0.2}});
    // Must exist before the sampler, because the constructor is what writes the log line.
    sampling_test::LogCapture log("General");
    std::optional<int> max_shots = 100;
    const SVDSampler sampler(svd, 2, 0, 10, max_shots);

    EXPECT_EQ(sampler.distribution.size(), 1u);
    EXPECT_DOUBLE_EQ(probability_of(sampler.distribution, fock({1, 1, 0})), 1.0);
    EXPECT_NEAR(sampler.physical_perf, 0.5, 1e-12);
    EXPECT_EQ(max_shots, 62);  // 100 x 0.5 / (1 - 0.2), truncated
    EXPECT_EQ(log.text(), "Reduced input SVD from 3 to 1 elements using 0.05 threshold\n");
    EXPECT_EQ(sampler.mode_count(), 3);
    EXPECT_TRUE(sampler.has_photons());
}

// The cases fill these fields by position, so a new or moved field means changing every case.
struct ReductionCase {
    std::string name;
    std::vector<std::pair<AnyFockState, double>> entries;
    int min, herald_total, count;
    std::optional<int> max_shots;
    std::map<std::string, double> kept;  // state text -> renormalised probability
    double physical_perf;
    // The budget expected after construction; empty when none was given.
    std::optional<int> rescaled;
};

class SVDSamplerReduction : public ::testing::TestWithParam<ReductionCase> {};

TEST_P(SVDSamplerReduction, KeepsEntriesWithEnoughPhotonsAndWeight) {
    const ReductionCase& c = GetParam();
    // A copy, because the constructor writes the rescaled budget back through its reference and
    // the parameter is const.
    std::optional<int> max_shots = c.max_shots;
    const SVDSampler sampler(distribution(c.entries), c.min, c.herald_total, c.count, max_shots);
    std::map<std::string, double> kept;
    for (const auto& [vector, probability] : sampler.distribution) kept[fmt::format("{}", vector)] = probability;
    // With equal sizes, checking the expected states alone is enough to rule out extra ones. A
    // missing state reads as 0 through `operator[]` and fails the comparison.
    ASSERT_EQ(kept.size(), c.kept.size());
    for (const auto& [text, probability] : c.kept) EXPECT_NEAR(kept[text], probability, 1e-12) << text;
    EXPECT_NEAR(sampler.physical_perf, c.physical_perf, 1e-12);
    EXPECT_EQ(max_shots, c.rescaled);
}

// In the first case the threshold is 0.9 / 20 = 0.045, so 0.01 goes and the rest is divided by
// 0.99. In the herald case the filter is 1 + 1 = 2 photons, and 50 x 0.6 / (1 - 0) gives 30.
INSTANTIATE_TEST_SUITE_P(
    Cases, SVDSamplerReduction,
    ::testing::Values(
        // p < p_max / count is dropped without lowering the physical performance.
        ReductionCase{"light_entry_dropped_silently",
                      {{fock({1, 1}), 0.9}, {fock({2, 0}), 0.09}, {fock({0, 2}), 0.01}},
                      0, 0, 20, 100, {{"|1,1>", 0.9 / 0.99}, {"|2,0>", 0.09 / 0.99}}, 1.0, 100},
        // A filter of at most one photon (heralds included) never rescales the budget.
        ReductionCase{"one_photon_filter_keeps_budget",
                      {{fock({1, 0}), 0.5}, {fock({0, 0}), 0.5}},
                      0, 1, 10, 100, {{"|1,0>", 1.0}}, 0.5, 100},
        // Heralds count towards the filter.
        ReductionCase{"herald_total_counts",
                      {{fock({1, 1}), 0.6}, {fock({1, 0}), 0.4}},
                      1, 1, 10, 50, {{"|1,1>", 1.0}}, 0.6, 30},
        // Only the vacuum: nothing is kept, and the budget 100 x 0 / (1 - 1) becomes 0, not NaN.
        ReductionCase{"only_vacuum", {{fock({0, 0}), 1.0}}, 2, 0, 10, 100, {}, 0.0, 0},
        // No budget: nothing to rescale.
        ReductionCase{"no_budget", {{fock({2, 0}), 0.5}, {fock({1, 0}), 0.5}}, 2, 0, 10, std::nullopt,
                      {{"|2,0>", 1.0}}, 0.5, std::nullopt},
        // Noisy states count their photons of every tag.
        ReductionCase{"noisy_photons_count",
                      {{NoisyFockState("|{0}{1},0>"), 0.7}, {NoisyFockState("|{0},0>"), 0.3}},
                      2, 0, 10, 10, {{"|{0}{1},0>", 1.0}}, 0.7, 7}),
    [](const auto& info) { return info.param.name; });

// The inputs of a chunk, each as its list of groups.
std::vector<std::vector<FockState>> inputs_of(const simulators::InputChunk& chunk) {
    std::vector<std::vector<FockState>> inputs;
    // Input i spans `starts[i]` up to `starts[i + 1]`, so `starts` must hold one more offset than
    // there are inputs.
    for (std::size_t i = 0; i < chunk.size(); ++i)
        inputs.emplace_back(chunk.groups.begin() + static_cast<std::ptrdiff_t>(chunk.starts[i]),
                            chunk.groups.begin() + static_cast<std::ptrdiff_t>(chunk.starts[i + 1]));
    return inputs;
}

// The same empty input is refused or accepted depending on the budget alone: only a budget to
// rescale makes the constructor build the vacuum state, which fails for -1 modes.
TEST(SVDSampler, EmptyInputWithABudgetToRescaleIsRefused) {
    std::optional<int> max_shots = 10;
    EXPECT_EQ(failure_of([&] { SVDSampler(StateVectorDistribution(), 2, 0, 10, max_shots); }),
              "runtime_error: Fock state size is capped from 0 to 256 modes");
    // Without a budget the vacuum lookup is skipped, so construction succeeds and the failure
    // moves to the first draw.
    max_shots = std::nullopt;
    const SVDSampler empty(StateVectorDistribution(), 2, 0, 10, max_shots);
    EXPECT_EQ(empty.mode_count(), -1);
    simulators::InputChunk chunk;
    EXPECT_EQ(failure_of([&] { empty.sample_separated(chunk, 3); }),
              "runtime_error: Unable to sample from empty distribution");
}

TEST(SVDSampler, DrawsInputsSplitIntoTheirGroups) {
    // With `count` at 1000 the threshold is 0.75 / 1000 = 0.00075, so both entries survive and the
    // weights stay 0.25 and 0.75.
    const auto svd = distribution({{fock({1, 0, 1}), 0.25}, {NoisyFockState("|{0}{2},{0},{1}>"), 0.75}});
    std::optional<int> max_shots;
    const SVDSampler sampler(svd, 0, 0, 1000, max_shots);
    RNG::rng.seed(7);
    simulators::InputChunk chunk;
    // A stale read position, to show that drawing resets it to 0 along with the contents.
    chunk.next = 5;
    sampler.sample_separated(chunk, 4000);
    EXPECT_EQ(chunk.next, 0u);
    const auto inputs = inputs_of(chunk);
    ASSERT_EQ(inputs.size(), 4000u);
    const std::vector<FockState> plain{fock({1, 0, 1})};
    const std::vector<FockState> noisy{fock({1, 1, 0}), fock({0, 0, 1}), fock({1, 0, 0})};  // tags 0, 1, 2
    int noisy_count = 0;
    // Whatever is not the noisy input must equal the plain one, so a wrong split or a changed
    // group order fails here.
    for (const auto& groups : inputs) {
        if (groups == noisy)
            ++noisy_count;
        else
            EXPECT_EQ(groups, plain);
    }
    // The standard deviation of the share is sqrt(0.75 x 0.25 / 4000), about 0.007, so 0.03 leaves
    // more than four of them.
    EXPECT_NEAR(noisy_count / 4000.0, 0.75, 0.03);

    // A new draw replaces the chunk's inputs; after seeding, the draws repeat.
    RNG::rng.seed(11);
    sampler.sample_separated(chunk, 50);
    // Copied out before the next draw overwrites the chunk.
    const auto first = inputs_of(chunk);
    RNG::rng.seed(11);
    sampler.sample_separated(chunk, 50);
    EXPECT_EQ(inputs_of(chunk), first);
    EXPECT_EQ(first.size(), 50u);
}

}  // namespace
