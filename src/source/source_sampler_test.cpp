/*
 * Exercises the samplers made by `Source::create_sampler`, first on tables small enough to work
 * out by hand, then on drawn samples. Where a result depends on particular draws, the test seeds
 * the shared `RNG::rng` first, so the outcome follows from the order of the calls after that seed.
 * The statistical test reduces both sample forms and the full distribution of the source to the
 * same `Grouping` keys and compares histograms with probabilities. The other tests cover the
 * photon filter, the errors and their precedence, the limit on tags and tables for hundreds of
 * emitters.
 */
#include "source/source_sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "backend/clifford_test_support.hpp"
#include "runtime/rng.hpp"
#include "source/source.hpp"
#include "source/source_test_support.hpp"
#include "states/state_test_helpers.hpp"

using source_test::Grouping;
using state_tests::failure_of;
using state_tests::fock;
using Event = SourceSampler::Event;

namespace {

// Copies the entries of positive probability, so that the histogram comparison gets no outcome
// whose expected count is 0.
std::map<Grouping, double> as_exact(const std::map<Grouping, double>& grouped) {
    std::map<Grouping, double> exact;
    for (const auto& [key, p] : grouped)
        if (p > 0) exact[key] = p;
    return exact;
}

}  // namespace

TEST(SourceSampler, EventTableOfALossySource) {
    // Each of the two emitters delivers its photon with probability 0.5, so 0, 1 and 2 photons
    // have probabilities 0.25, 0.5 and 0.25. The running sums are 0.25 and 0.75, the final 1 being
    // left out. These values are exact in binary, which is why equality can be asked for.
    const Source source(1, 0, 1, 0.5, true);
    const SourceSampler sampler = source.create_sampler(fock({1, 1}), 0);
    EXPECT_EQ(sampler.events, (std::vector<Event>{{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(sampler.cumulative, (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(sampler.zpp, 0.25);
    EXPECT_EQ(sampler.physical_perf, 1.0);
    EXPECT_FALSE(sampler.perfect);
    EXPECT_FALSE(sampler.additional_distinguishable);

    // The filter removes the first two classes, leaving a mass of 0.25, while `zpp` still
    // describes the unfiltered source. With one class that fills both emitters and tags that are
    // all 0, the samples do not depend on the seed.
    const SourceSampler filtered = source.create_sampler(fock({1, 1}), 2);
    EXPECT_EQ(filtered.events, (std::vector<Event>{{2, 0, 0}}));
    EXPECT_EQ(filtered.physical_perf, 0.25);
    EXPECT_EQ(filtered.zpp, 0.25);
    EXPECT_EQ(filtered.min_photons_filter, 2);
    for (const auto& sample : filtered.generate_samples(20)) EXPECT_EQ(sample, NoisyFockState(fock({1, 1})));

    // The one-photon class lands on either emitter with equal frequency (the shuffle).
    RNG::rng.seed(11);
    // A filter of 1 keeps the one-photon and two-photon classes with masses 0.5 and 0.25, so about
    // two thirds of the 20000 samples hold one photon and get counted.
    const SourceSampler one_photon = source.create_sampler(fock({1, 1}), 1);
    int first = 0, second = 0;
    for (const auto& sample : one_photon.generate_samples(20000)) {
        if (sample.n() != 1) continue;
        (sample.state() == fock({1, 0}) ? first : second) += 1;
    }
    // For a fair split of N samples, the difference of the two counts has standard deviation
    // sqrt(N). With N near 13333 the tolerance is about 520.
    EXPECT_NEAR(first, second, 4.5 * std::sqrt(first + second));
}

TEST(SourceSampler, VacuumAndPerfectCases) {
    const Source lossy(0.8, 0.1, 0.5, 0.2, true);
    // Without emitters the single class is the empty one, and P0^0 gives a `zpp` of 1 whatever the
    // source parameters are.
    const SourceSampler vacuum = lossy.create_sampler(fock({0, 0, 0}), 0);
    EXPECT_EQ(vacuum.events, (std::vector<Event>{{0, 0, 0}}));
    EXPECT_EQ(vacuum.zpp, 1.0);
    for (const auto& sample : vacuum.generate_samples(5)) EXPECT_EQ(sample, NoisyFockState(fock({0, 0, 0})));
    for (const auto& sample : vacuum.generate_separated_samples(5))
        EXPECT_EQ(sample, (std::vector<FockState>{fock({0, 0, 0})}));

    // A perfect source ignores its (here empty) table.
    const SourceSampler perfect = Source(1, 0, 1, 0, true).create_sampler(fock({1, 0, 2}), 5);
    // The filter of 5 exceeds the three expected photons, so no class passes; the samples below
    // still come out because the perfect case does not consult the table.
    EXPECT_TRUE(perfect.events.empty());
    EXPECT_EQ(perfect.physical_perf, 0.0);
    EXPECT_EQ(perfect.generate_samples(3), std::vector<NoisyFockState>(3, NoisyFockState(fock({1, 0, 2}))));
    EXPECT_EQ(perfect.generate_separated_samples(2),
              std::vector<std::vector<FockState>>(2, std::vector<FockState>{fock({1, 0, 2})}));
}

TEST(SourceSampler, CountsAndEmptyTables) {
    // One emitter delivers at most a pair, so a filter of 3 leaves no class. Creating the sampler
    // succeeds, and the error appears when a sample is asked for.
    const SourceSampler sampler = Source(0.9, 0.1, 0.9, 0, true).create_sampler(fock({1}), 3);
    EXPECT_TRUE(sampler.events.empty());
    EXPECT_EQ(sampler.physical_perf, 0.0);
    EXPECT_EQ(failure_of([&] { sampler.generate_samples(1); }),
              "out_of_range: No source event delivers at least 3 photons: nothing to sample");
    EXPECT_EQ(failure_of([&] { sampler.generate_separated_samples(1); }),
              "out_of_range: No source event delivers at least 3 photons: nothing to sample");
    // A count of 0 needs no draw and so does not fail on the empty table. The negative counts
    // below report the count rather than the table, which fixes the order of the two checks.
    EXPECT_TRUE(sampler.generate_samples(0).empty());
    EXPECT_EQ(failure_of([&] { sampler.generate_samples(-1); }),
              "length_error: Sample count must be at least 0 (got -1)");
    EXPECT_EQ(failure_of([&] { sampler.generate_separated_samples(-5); }),
              "length_error: Sample count must be at least 0 (got -5)");
}

TEST(SourceSampler, DistinguishablePhotonsTakeFreshTagsInModeOrder) {
    // Every photon distinguishable: classes of three or more photons from two emitters.
    const SourceSampler sampler = Source(0.9, 0.2, 0.0, 0.1, true).create_sampler(fock({1, 0, 1}), 3);
    // Three photons from two emitters need at least one pair: two pairs give 4, and a pair with a
    // lone additional or signal photon gives 3. The order is by signal, then additional, then pair
    // count.
    EXPECT_EQ(sampler.events, (std::vector<Event>{{0, 0, 2}, {0, 1, 1}, {1, 0, 1}}));
    RNG::rng.seed(3);
    for (const NoisyFockState& sample : sampler.generate_samples(50)) {
        ASSERT_GE(sample.n(), 3);
        // Indistinguishability 0 gives the signal photons fresh tags and the flag does the same
        // for the additional ones, so the tags run 1, 2, 3 and on without a gap or a 0.
        for (int photon = 0; photon < sample.n(); ++photon) EXPECT_EQ(sample.noise()[photon], photon + 1);
    }
    for (const auto& separated : sampler.generate_separated_samples(50)) {
        ASSERT_GE(separated.size(), 3u);
        for (const FockState& group : separated) EXPECT_EQ(group.n(), 1);  // no common group
    }
}

TEST(SourceSampler, HomTypeIsChosenByExactEquality) {
    // A Partial source draws one trial per signal photon, an Indistinguishable one none: from the same
    // seed, one sample leaves their generators at different positions.
    const FockState expected = fock({1, 1, 1});
    // With three emitters, no pairs and a filter of 3, both samplers hold the single class {3, 0,
    // 0}. Their class draws and shuffles therefore match, and the trials are what can move the
    // generators apart. A trial succeeds with probability sqrt(0.9999999), about 0.99999995.
    const SourceSampler partial = Source(1, 0, 0.9999999, 0.1, true).create_sampler(expected, 3);
    const SourceSampler exact = Source(1, 0, 1, 0.1, true).create_sampler(expected, 3);
    RNG::rng.seed(8);
    const auto partial_sample = partial.generate_samples(1);
    // The generator is copied because the next seeding overwrites it; comparing two `std::mt19937`
    // objects compares their whole states.
    const std::mt19937 after_partial = RNG::rng;
    RNG::rng.seed(8);
    const auto exact_sample = exact.generate_samples(1);
    EXPECT_NE(after_partial, RNG::rng);
    EXPECT_EQ(partial_sample, exact_sample);  // all three trials succeed: same tags, all 0
}

TEST(SourceSampler, HistogramsFollowTheSourceDistribution) {
    struct Case {
        Source source;
        FockState expected;
        int min_photons;
    };
    const std::vector<Case> cases = {
        {Source(0.9, 0.03, 0.8, 0.1, true), fock({1, 1, 0, 1}), 0},
        {Source(0.9, 0.03, 0.8, 0.1, false), fock({2, 0, 1}), 0},
        {Source(0.7, 0.25, 0.6, 0.2, true), fock({1, 2}), 2},
        {Source(0.8, 0.3, 1.0, 0.3, false), fock({1, 1, 1}), 1},
        {Source(0.8, 0.3, 0.0, 0.0, true), fock({1, 0, 1}), 0},
    };
    const unsigned draws = 30000;
    // One seed serves the whole loop, so adding, removing or reordering a case changes the draws
    // of those after it.
    RNG::rng.seed(2025);
    for (const Case& c : cases) {
        // The reference is the unpruned distribution, conditioned on the filter just as the
        // sampler's table is.
        const auto exact = as_exact(source_test::conditioned(
            source_test::grouped(c.source.generate_distribution(c.expected, 0)), c.min_photons));
        const SourceSampler sampler = c.source.create_sampler(c.expected, c.min_photons);
        std::map<Grouping, unsigned> noisy_counts, separated_counts;
        for (const NoisyFockState& sample : sampler.generate_samples(draws))
            ++noisy_counts[source_test::grouping(AnyFockState(sample))];
        for (const auto& sample : sampler.generate_separated_samples(draws)) {
            // A sample without photons must still hold one state, the vacuum, or it would have no
            // grouping to count.
            ASSERT_FALSE(sample.empty());
            ++separated_counts[source_test::grouping(sample)];
        }
        EXPECT_EQ(clifford_test::chi_square_failure(noisy_counts, exact, draws), "") << c.expected.to_str();
        EXPECT_EQ(clifford_test::chi_square_failure(separated_counts, exact, draws), "") << c.expected.to_str();
        double mass = 0;
        // The same filter applied without conditioning leaves the probability mass itself, which
        // is what `physical_perf` reports.
        for (const auto& [key, p] : source_test::grouped(c.source.generate_distribution(c.expected, 0), c.min_photons))
            mass += p;
        EXPECT_NEAR(sampler.physical_perf, mass, 1e-13);
    }
}

TEST(SourceSampler, ManyPhotons) {
    // 255 distinguishable photons number their tags 1..255; one more has no tag left (the separated form
    // needs no tags and still works).
    const Source distinguishable(1, 0, 0.0, 0, false);
    const auto all_fresh = distinguishable.create_sampler(FockState(std::vector<int>(255, 1)), 0).generate_samples(1);
    EXPECT_EQ(all_fresh[0].noise()[254], 255);
    // 128 modes of two emitters make 256 fresh photons, one more than the tags 1 to 255 can name.
    // In the separated form they become 256 one-photon states with no common group.
    const SourceSampler too_many = distinguishable.create_sampler(FockState(std::vector<int>(128, 2)), 0);
    EXPECT_EQ(failure_of([&] { too_many.generate_samples(1); }),
              "runtime_error: Too many distinguishable photons: more than 255 noise tags needed");
    EXPECT_EQ(too_many.generate_separated_samples(1)[0].size(), 256u);

    // Beyond 170 emitters the class probabilities are taken in log space: finite, summing to 1. Pairs
    // with a common tag give a common group of more than 256 photons.
    const Source bright(0.95, 0.2, 1.0, 0.05, false);
    // Here an emitter delivers about 1.01 photons on average, its pairs slightly outweighing the
    // losses, so 256 emitters give about 258.5. Exceeding 256 is thus common but not certain, and
    // the checks on drawn samples rely on the seed and the order of the calls.
    const SourceSampler large = bright.create_sampler(FockState(std::vector<int>{200, 56}), 0);
    EXPECT_NEAR(large.physical_perf, 1.0, 1e-9);
    for (const double sum : large.cumulative) ASSERT_TRUE(std::isfinite(sum));
    RNG::rng.seed(4);
    int most = 0;
    for (const NoisyFockState& sample : large.generate_samples(20)) most = std::max(most, sample.n());
    EXPECT_GT(most, 256);
    const auto separated = large.generate_separated_samples(3);
    // Signal and additional photons all carry tag 0 with these parameters, so a sample is one
    // group.
    EXPECT_EQ(separated[0].size(), 1u);
    EXPECT_GT(separated[0][0].n(), 256);
    // The last table computed the classic way (170 emitters) against the log-space one (171).
    const auto table_170 = bright._compute_sampler_prob_table(170, 0);
    const auto table_171 = bright._compute_sampler_prob_table(171, 0);
    EXPECT_NEAR(table_170.physical_perf, 1.0, 1e-9);
    EXPECT_NEAR(table_171.physical_perf, 1.0, 1e-9);
}
