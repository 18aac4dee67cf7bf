/*
 * Exercises distributions and their conversions to and from functions: dropping and renormalising,
 * refusals, trimming, lookups, text, sampling, simplifications and weights of extreme scale. Most
 * cases build small maps over a few states and compare the resulting weights, or compare a failure
 * given as "type: message" text. Draws come from the shared generator, which is seeded first
 * wherever the outcome depends on it. Empty distributions are obtained by moving the entries out
 * of a valid one.
 */
#include "spaces/fs_distribution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/rng.hpp"
#include "spaces/fs_array.hpp"
#include "spaces/fs_function.hpp"
#include "spaces/fs_test_support.hpp"
#include "spaces/weight_scale_test_support.hpp"

using fs_test::expect_same_weights;
using fs_test::failure_of;
using fs_test::fock;

namespace {

// All three have two modes, so they may share a map; `c` differs in photon number only, which the
// mode check ignores.
const FockState a = fock({1, 0});
const FockState b = fock({0, 1});
const FockState c = fock({2, 0});

// Goes through the checking constructor at threshold 0, so zero and negative weights vanish and
// the rest is divided by its sum. Tests that need raw weights must pass `skip_check` themselves.
FockSpaceDistribution distribution(FsWeightMap map) { return {std::move(map), false, 0.0}; }

}  // namespace

TEST(FockSpaceDistribution, SingleStateHoldsProbabilityOne) {
    const FockSpaceDistribution d(fock({1, 0, 2}));
    EXPECT_EQ(d.size(), 1u);
    EXPECT_EQ(d.get(fock({1, 0, 2})), 1.0);
    EXPECT_EQ(d.get_m(), 3);
}

TEST(FockSpaceDistribution, CheckingConstructorDropsAndRenormalises) {
    const struct {
        const char* name;
        FsWeightMap map;
        double threshold;
        FsWeightMap expected;
    } cases[] = {
        {"zero dropped", {{a, 0.2}, {b, 0.6}, {c, 0.0}}, 0.0, {{a, 0.25}, {b, 0.75}}},
        {"negative dropped", {{a, 0.2}, {b, 0.6}, {c, -0.5}}, 0.0, {{a, 0.25}, {b, 0.75}}},
        {"entry equal to the threshold dropped", {{a, 0.1}, {b, 0.3}, {c, 0.6}}, 0.1, {{b, 1.0 / 3}, {c, 2.0 / 3}}},
        {"sum of one unchanged", {{a, 0.25}, {b, 0.75}}, 0.0, {{a, 0.25}, {b, 0.75}}},
    };
    // In the first two cases the third entry goes before the sum is taken, so 0.2 + 0.6 = 0.8
    // gives 0.25 and 0.75 whether that entry was 0 or -0.5.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const FockSpaceDistribution d(test.map, false, test.threshold);
        expect_same_weights(d.map(), test.expected);
    }
    // skip_check keeps the map exactly as given
    const FockSpaceDistribution raw({{a, 2.0}, {fock({1}), -1.0}}, true, 0.0);
    // The map mixes mode counts and holds a negative weight; the checking path would refuse the
    // first and drop the second.
    expect_same_weights(raw.map(), {{a, 2.0}, {fock({1}), -1.0}}, 0.0);
}

TEST(FockSpaceDistribution, CheckingConstructorRefusals) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string empty = "runtime_error: Unable to normalize an empty distribution";
    const std::string modes = "invalid_argument: Number of modes is not consistent";
    const struct {
        const char* name;
        FsWeightMap map;
        double threshold;
        std::string expected;
    } cases[] = {
        {"empty map", {}, 0.0, empty},
        {"all at or below the threshold", {{a, 0.1}, {b, 0.05}}, 0.1, empty},
        {"all zero", {{a, 0.0}, {b, 0.0}}, 0.0, empty},
        {"mixed modes, tested before trimming", {{a, 0.0}, {fock({1, 0, 0}), 0.0}}, 0.0, modes},
        {"NaN probability", {{a, nan}}, 0.0, "invalid_argument: Probability of |1,0> is not a number"},
        {"NaN beside valid entries",
         {{a, 0.5}, {b, nan}},
         0.0,
         "invalid_argument: Probability of |0,1> is not a number"},
    };
    // The NaN messages name the offending state, so the case with a valid neighbour also shows
    // that the right entry is reported.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(failure_of([&] { FockSpaceDistribution(test.map, false, test.threshold); }), test.expected);
    }
}

TEST(FockSpaceDistribution, TrimAndTrimRelative) {
    const FsWeightMap abc{{a, 0.5}, {b, 0.3}, {c, 0.2}};
    {
        auto d = distribution(abc);
        // The entry at exactly 0.3 goes together with 0.2, and the survivor becomes 0.5 / 0.5 = 1.
        d.trim(0.3);
        expect_same_weights(d.map(), {{a, 1.0}});
    }
    {
        auto d = distribution(abc);
        // 0.6 is above the largest weight, 0.5, so nothing would remain. The comparison that
        // follows shows that no entry was erased or rescaled before the throw.
        EXPECT_EQ(failure_of([&] { d.trim(0.6); }), "runtime_error: Unable to normalize an empty distribution");
        expect_same_weights(d.map(), abc, 0.0);
    }
    // The cuts are 0.5 * 0.5 = 0.25 and 0.4 * 0.5 = 0.2. Both leave 0.5 and 0.3, whose sum of 0.8
    // gives 0.625 and 0.375.
    for (const double relative : {0.5, 0.4}) {  // 0.4: c equals the cut and goes too
        auto d = distribution(abc);
        d.trim_relative(relative);
        expect_same_weights(d.map(), {{a, 0.625}, {b, 0.375}});
    }
    {
        auto d = distribution(abc);
        // A factor of 1 puts the cut on the largest probability itself, which would erase it along
        // with the rest.
        EXPECT_EQ(failure_of([&] { d.trim_relative(1.0); }),
                  "runtime_error: Unable to normalize an empty distribution");
        expect_same_weights(d.map(), abc, 0.0);
    }
}

TEST(FockSpaceDistribution, LookupsInsertNothingAndModeCheck) {
    auto d = distribution({{a, 0.5}, {b, 0.5}});
    EXPECT_EQ(d.get(c), 0.0);
    EXPECT_EQ(d[c], 0.0);
    EXPECT_FALSE(d.contains(c));
    EXPECT_TRUE(d.contains(a));
    // Would be 3 if either lookup of the absent `c` had inserted it.
    EXPECT_EQ(d.size(), 2u);
    // `c` is not in the map but has two modes, which is all that is asked. Comparing addresses
    // shows that the object itself comes back, not a copy.
    EXPECT_EQ(&d.check_m(c), &d);
    EXPECT_EQ(failure_of([&] { d.check_m(fock({1})); }), "invalid_argument: Number of modes is not consistent");

    // The rvalue overload clears its source, so `d` may still be queried below as an empty
    // distribution.
    const FockSpaceFunction taken = std::move(d).toFockSpaceFunction();
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_EQ(d.size(), 0u);
    EXPECT_FALSE(d.get_m().has_value());
    EXPECT_EQ(failure_of([&] { d.check_m(fock({1})); }), "no exception");  // an empty distribution accepts any
}

TEST(FockSpaceDistribution, EqualityIgnoresZeroEntriesInEitherOrder) {
    const auto d = distribution({{a, 0.5}, {b, 0.5}});
    // The function's constructor checks mode counts but drops nothing, so the zero entry really is
    // in the map. A distribution built by `distribution` could not hold it.
    const FockSpaceFunction with_zero({{a, 0.5}, {b, 0.5}, {c, 0.0}}, false);
    const FockSpaceFunction with_extra({{a, 0.5}, {b, 0.5}, {c, 0.1}}, false);
    EXPECT_TRUE(d == with_zero);
    EXPECT_TRUE(with_zero == d);
    EXPECT_FALSE(d == with_extra);
    EXPECT_FALSE(with_extra == d);
    EXPECT_TRUE(d != with_extra);
    // The same entries given in the other order must compare equal.
    EXPECT_TRUE(d == distribution({{b, 0.5}, {a, 0.5}}));
    EXPECT_FALSE(d == distribution({{a, 0.25}, {b, 0.75}}));
}

TEST(FockSpaceDistribution, TextFormUsesShortestRoundTripNumbers) {
    EXPECT_EQ(fmt::format("{}", FockSpaceDistribution(fock({1, 0}))), "{\n\t|1,0>: 1\n}");
    // `skip_check` is needed here: the checking constructor would divide 1e-20 by itself and print
    // 1.
    const FockSpaceDistribution tiny({{a, 1e-20}}, true, 0.0);
    EXPECT_EQ(fmt::format("{}", tiny), "{\n\t|1,0>: 1e-20\n}");
    // The checking constructor refuses an empty map, so emptiness is reached by moving the entries
    // out.
    const FockSpaceDistribution empty = [] {
        auto d = distribution({{a, 1.0}});
        (void)std::move(d).toFockSpaceFunction();
        return d;
    }();
    EXPECT_EQ(fmt::format("{}", empty), "{\n}");
}

namespace {

// Pearson chi-square of observed counts against expected probabilities (which sum to 1).
double chi_square(const std::map<std::string, int>& observed, const std::map<std::string, double>& expected,
                  std::size_t draws) {
    // Sums (count - mean)^2 / mean over the expected states. A mean of 4000 with 4100 seen adds
    // 100 * 100 / 4000 = 2.5. Expected probabilities must be above 0, since the mean is a divisor.
    double statistic = 0.0;
    for (const auto& [name, probability] : expected) {
        // A state that was never drawn has no histogram entry; it counts as 0 and adds its whole
        // mean to the statistic.
        const auto it = observed.find(name);
        const double count = it == observed.end() ? 0.0 : it->second;
        const double mean = probability * static_cast<double>(draws);
        statistic += (count - mean) * (count - mean) / mean;
    }
    return statistic;
}

// Keyed by printed state, so the expected tables can be written as plain text such as "|1,0>".
std::map<std::string, int> histogram(const std::vector<FockState>& samples) {
    std::map<std::string, int> counts;
    for (const auto& state : samples) ++counts[state.to_str()];
    return counts;
}

}  // namespace

TEST(FockSpaceDistribution, SampledFrequenciesMatchProbabilities) {
    const auto d = distribution(
        {{fock({0, 0}), 0.1}, {fock({1, 0}), 0.4}, {fock({0, 1}), 0.2}, {fock({1, 1}), 0.25}, {fock({2, 0}), 0.05}});
    // Even the rarest state, at 0.05, is expected 2000 times, enough for the chi-square law to be
    // a good approximation.
    constexpr std::size_t draws = 40000;
    // 99.9% quantiles of the chi-square law with 4 and 3 degrees of freedom.
    constexpr double critical_4 = 18.47, critical_3 = 16.27;

    // Makes the run repeatable. With a fresh seed each time, a correct sampler would still exceed
    // a 99.9% bound about once in a thousand runs.
    RNG::rng.seed(20240611);
    const auto with_vacuum = d.sample(draws, true);
    ASSERT_EQ(with_vacuum.size(), draws);
    // Five states whose counts must add up to `draws` leave 4 degrees of freedom.
    EXPECT_LT(chi_square(histogram(with_vacuum),
                         {{"|0,0>", 0.1}, {"|1,0>", 0.4}, {"|0,1>", 0.2}, {"|1,1>", 0.25}, {"|2,0>", 0.05}}, draws),
              critical_4);

    const auto without_vacuum = d.sample(draws, false);
    const auto counts = histogram(without_vacuum);
    // `chi_square` walks the expected names only, so a stray vacuum draw has to be looked for
    // separately.
    EXPECT_EQ(counts.count("|0,0>"), 0u);
    // Without the vacuum the remaining weights sum to 0.9, so each is divided by it: 0.4 becomes
    // about 0.444. Four states leave 3 degrees of freedom.
    EXPECT_LT(
        chi_square(counts, {{"|1,0>", 0.4 / 0.9}, {"|0,1>", 0.2 / 0.9}, {"|1,1>", 0.25 / 0.9}, {"|2,0>", 0.05 / 0.9}},
                   draws),
        critical_3);

    // the same seed gives the same draws
    RNG::rng.seed(7);
    // Drawing advances the shared generator, so the second call matches only because the seed is
    // set again just before it.
    const auto first = d.sample(50, true);
    RNG::rng.seed(7);
    EXPECT_EQ(d.sample(50, true), first);
}

TEST(FockSpaceDistribution, SamplingEdgeCases) {
    const FockSpaceDistribution vacuum(fock({0, 0}));
    EXPECT_EQ(failure_of([&] { vacuum.sample(3, false); }), "runtime_error: Unable to sample from empty distribution");
    // Asking for no samples does not avoid the error, as the candidates are tested first.
    EXPECT_EQ(failure_of([&] { vacuum.sample(0, false); }), "runtime_error: Unable to sample from empty distribution");
    EXPECT_EQ(vacuum.sample(3, true), std::vector<FockState>(3, fock({0, 0})));
    // With candidates present, a count of 0 is valid and gives an empty vector.
    EXPECT_TRUE(distribution({{a, 0.5}, {b, 0.5}}).sample(0, true).empty());
    const auto half_vacuum = distribution({{fock({0, 0}), 0.5}, {a, 0.5}});
    // Only `a` takes part, so the twenty draws are certain whatever state the generator is in.
    EXPECT_EQ(half_vacuum.sample(20, false), std::vector<FockState>(20, a));
}

TEST(FockSpaceDistribution, PhotonThresholdSimplification) {
    const auto d = distribution({{c, 0.5}, {a, 0.3}, {fock({3, 1}), 0.2}});
    // With a cap of 1, |2,0> and |1,0> meet in |1,0> with 0.5 + 0.3 = 0.8, and |3,1> becomes
    // |1,1>.
    expect_same_weights(photon_threshold_simplification(d, 1).map(), {{a, 0.8}, {fock({1, 1}), 0.2}});
    // No mode holds more than 3 photons, so this cap changes nothing.
    expect_same_weights(photon_threshold_simplification(d, 3).map(), d.map(), 0.0);
    EXPECT_EQ(failure_of([&] { photon_threshold_simplification(d, 0); }),
              "invalid_argument: detections must be positive");
    auto emptied = distribution({{a, 1.0}});
    (void)std::move(emptied).toFockSpaceFunction();
    // The cap of 0 goes unnoticed here: there is no entry to apply it to, so the failure comes
    // from normalising the empty result.
    EXPECT_EQ(failure_of([&] { photon_threshold_simplification(emptied, 0); }),
              "runtime_error: Unable to normalize an empty distribution");
}

TEST(FockSpaceDistribution, GroupModesSimplification) {
    const FockSpaceDistribution d(fock({1, 1, 3, 4}));
    const struct {
        int group_size;
        FockState expected;
    } cases[] = {{1, fock({1, 1, 3, 4})}, {2, fock({2, 7})}, {3, fock({5, 4})}, {4, fock({9})}, {7, fock({9})}};
    // Size 3 adds 1 + 1 + 3 = 5 and leaves 4 in a short last group. Size 7 is more than the four
    // modes and still gives one group, as 4 / 7 rounds up to 1.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.group_size);
        expect_same_weights(group_modes_simplification(d, test.group_size).map(), {{test.expected, 1.0}}, 0.0);
    }
    // Two different states fall into the same grouped state, so their halves must add up to 1
    // instead of one replacing the other.
    const auto spread = distribution({{fock({1, 0, 0, 0}), 0.5}, {fock({0, 1, 0, 0}), 0.5}});
    expect_same_weights(group_modes_simplification(spread, 2).map(), {{fock({1, 0}), 1.0}}, 0.0);

    auto emptied = distribution({{a, 1.0}});
    (void)std::move(emptied).toFockSpaceFunction();
    // The size is tested before the mode count is read, so an empty distribution reports the bad
    // size; with a valid size, its missing mode count is what throws.
    EXPECT_EQ(failure_of([&] { group_modes_simplification(emptied, 0); }),
              "invalid_argument: group_size must be positive");
    EXPECT_EQ(failure_of([&] { group_modes_simplification(d, -1); }), "invalid_argument: group_size must be positive");
    EXPECT_THROW(group_modes_simplification(emptied, 2), std::bad_optional_access);
}

TEST(FockSpaceDistribution, FromStateArray) {
    const FsArray layer(2, 2);  // |2,0>, |1,1>, |0,2>
    // Weights pair by position: |1,1> gets 0 and is dropped, and the other two become 1 / 2 each.
    expect_same_weights(FockSpaceDistribution(layer, {1.0, 0.0, 1.0}, 0.0).map(), {{c, 0.5}, {fock({0, 2}), 0.5}});
    // |2,0> sits exactly on the threshold and goes; the rest sums to 0.8, so 0.3 becomes 0.375 and
    // 0.5 becomes 0.625.
    expect_same_weights(FockSpaceDistribution(layer, {0.2, 0.3, 0.5}, 0.2).map(),
                        {{fock({1, 1}), 0.375}, {fock({0, 2}), 0.625}});
    const struct {
        const char* name;
        std::vector<double> probs;
        std::string expected;
    } refusals[] = {
        {"one short", {0.5, 0.5}, "invalid_argument: Number of states is not consistent with number of probabilities"},
        {"one too many",
         {0.5, 0.5, 0.0, 0.0},
         "invalid_argument: Number of states is not consistent with number of probabilities"},
        {"all zero", {0.0, 0.0, 0.0}, "runtime_error: Unable to normalize an object with only null components"},
        {"NaN",
         {0.5, std::numeric_limits<double>::quiet_NaN(), 0.5},
         "invalid_argument: Probability of |1,1> is not a number"},
    };
    // In "one too many" the surplus weight is 0 and would be dropped anyway, yet the lengths must
    // still agree.
    for (const auto& test : refusals) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(failure_of([&] { FockSpaceDistribution(layer, test.probs, 0.0); }), test.expected);
    }
    // Two photons in no modes give no states, so an empty list has the right length and the
    // failure comes from the zero sum.
    EXPECT_EQ(failure_of([] { FockSpaceDistribution(FsArray(0, 2), {}, 0.0); }),
              "runtime_error: Unable to normalize an object with only null components");

    // States of more than 8 photons are read from the array's buffer: the distribution keeps its own copies.
    std::optional<FockSpaceDistribution> large;
    {
        // Nine photons in two modes give ten states, |9,0> to |0,9>, so equal weights of 1 become
        // 0.1 each.
        FsArray nine(2, 9);
        nine.generate();
        large.emplace(nine, std::vector<double>(nine.count(), 1.0), 0.0);
    }
    // The array is destroyed by now; a key still pointing into its buffer would be read after its
    // release.
    EXPECT_EQ(large->size(), 10u);
    EXPECT_EQ(large->get(fock({4, 5})), 0.1);
}

TEST(FockSpaceDistribution, SamplingRefusesWeightsThatAreNotProbabilities) {
    // The copying paths take entries as they are; the draw must not pick a state that cannot occur.
    const auto unchecked = [](FsWeightMap map) { return FockSpaceDistribution(std::move(map), true, 0.0); };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        FsWeightMap weights;
        std::string failure;
    };
    // Each draw leaves the vacuum out, which is why a vacuum of weight 1 beside a zero entry
    // counts as nothing to draw from.
    for (const Case& test_case : std::vector<Case>{
             {"NaN", {{a, nan}, {b, 1.0}}, "invalid_argument: Probability of |1,0> is not a number"},
             {"negative", {{a, 1.0}, {b, -0.5}}, "invalid_argument: Probability of |0,1> is negative"},
             {"infinite", {{a, inf}, {b, 1.0}}, "invalid_argument: Probability of |1,0> is infinite"},
             {"one NaN entry", {{a, nan}}, "invalid_argument: Probability of |1,0> is not a number"},
             {"all zero", {{a, 0.0}, {b, 0.0}}, "runtime_error: Unable to sample from empty distribution"},
             {"one zero entry", {{a, 0.0}}, "runtime_error: Unable to sample from empty distribution"},
             {"only the vacuum weighs",
              {{fock({0, 0}), 1.0}, {a, 0.0}},
              "runtime_error: Unable to sample from empty distribution"},
         })
        EXPECT_EQ(failure_of([&] { unchecked(test_case.weights).sample(1, false); }), test_case.failure)
            << test_case.name;

    RNG::rng.seed(5);
    // The weights need not sum to 1 for a draw: `b` holds all of the 2.0, and the zero entry must
    // never come up.
    EXPECT_EQ(unchecked({{a, 0.0}, {b, 2.0}}).sample(50, false), std::vector<FockState>(50, b));
    // Each state is expected 1000 times with a standard deviation of about 22, so the bound of 800
    // lies some nine deviations below. The map is unchecked because normalising would turn the
    // weights into 0.5 before the draw.
    const auto huge = histogram(unchecked({{a, 1e308}, {b, 1e308}}).sample(2000, false));
    EXPECT_GT(huge.at("|1,0>"), 800);  // the sum overflows: both still weigh one half
    EXPECT_GT(huge.at("|0,1>"), 800);
}

namespace {

/// The states of FsArray(4, 2) with `weights` (one per state, in the array's order), inserted in that order.
FsWeightMap over_array(const FsArray& states, const std::vector<double>& weights) {
    FsWeightMap map;
    // Runs over the weights, so there must not be more of them than states in the array.
    for (std::size_t index = 0; index < weights.size(); ++index) map.emplace(states[index], weights[index]);
    return map;
}

/// Expects the two maps to hold the same states with bit-identical weights, and `reference` to sum to 1.
void expect_identical(const FsWeightMap& actual, const FsWeightMap& reference) {
    // Sizes must match first: the loop visits `reference` only, so an extra entry in `actual`
    // would go unseen.
    ASSERT_EQ(actual.size(), reference.size());
    double sum = 0.0;
    for (const auto& [state, weight] : reference) {
        EXPECT_EQ(FsWeights::get(actual, state), weight) << state.to_str();
        sum += weight;
    }
    // Only the sum gets a tolerance, since adding rounded quotients need not give exactly 1.
    EXPECT_NEAR(sum, 1.0, 1e-12);
}

}  // namespace

TEST(FockSpaceDistribution, WeightsOfAnyScaleNormaliseAsTheirCopiesAtAnOrdinaryScale) {
    // Sums that overflowed used to divide every weight into 0; subnormal weights must not lose their ratios.
    const FsArray states(4, 2);  // ten states
    for (const auto& pair : weight_scale_test::scaled_pairs(states.count())) {
        SCOPED_TRACE(pair.name);
        const FsWeightMap scaled = over_array(states, pair.scaled), reference = over_array(states, pair.reference);
        // The reference weights are normalised once, and the scaled ones must reproduce the result
        // through the map constructor and through both overloads of `toFSD`.
        const FockSpaceDistribution expected(reference, false, 0.0);
        expect_identical(FockSpaceDistribution(scaled, false, 0.0).map(), expected.map());
        // The array constructor sums by its own route, so it is compared with a reference built
        // the same way.
        expect_identical(FockSpaceDistribution(states, pair.scaled, 0.0).map(),
                         FockSpaceDistribution(states, pair.reference, 0.0).map());
        const FockSpaceFunction function(scaled, false);
        expect_identical(function.toFSD(0.0).map(), expected.map());
        // The temporary copy selects the moving overload; the const object just above selects the
        // copying one.
        expect_identical(FockSpaceFunction(function).toFSD(0.0).map(), expected.map());
    }
    // The exact halves of 1e308 each, whatever the sum did.
    expect_same_weights(FockSpaceDistribution({{a, 1e308}, {b, 1e308}}, false, 0.0).map(), {{a, 0.5}, {b, 0.5}}, 0.0);
}

TEST(FockSpaceDistribution, InfiniteProbabilitiesAreRefusedAsNaNIs) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::string infinite = "invalid_argument: Probability of |0,1> is infinite";
    const FsArray layer(2, 1);  // |1,0>, |0,1>
    // At both thresholds 0.5 is kept, so the outcome depends on the infinite entry alone.
    for (const double threshold : {0.0, 0.25}) {
        SCOPED_TRACE(threshold);
        EXPECT_EQ(failure_of([&] { FockSpaceDistribution({{a, 0.5}, {b, inf}}, false, threshold); }), infinite);
        EXPECT_EQ(failure_of([&] { FockSpaceDistribution(layer, {0.5, inf}, threshold); }), infinite);
        // The function itself accepts +inf, as its constructor looks at mode counts only; the
        // refusal belongs to the conversion.
        FockSpaceFunction function({{a, 0.5}, {b, inf}}, false);
        EXPECT_EQ(failure_of([&] { (void)function.toFSD(threshold); }), infinite);
        EXPECT_EQ(failure_of([&] { (void)std::move(function).toFSD(threshold); }), infinite);
        EXPECT_EQ(function.size(), 2u);  // refused before the entries move
        // -inf is a negative weight: dropped as any other, not refused.
        expect_same_weights(FockSpaceDistribution({{a, 0.5}, {b, -inf}}, false, threshold).map(), {{a, 1.0}}, 0.0);
        expect_same_weights(FockSpaceDistribution(layer, {0.5, -inf}, threshold).map(), {{a, 1.0}}, 0.0);
    }
}
