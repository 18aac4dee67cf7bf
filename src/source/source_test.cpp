/*
 * Checks `Source` from its parameters up to whole input distributions, against closed formulas, a
 * separate enumeration and exact error messages. The parameters give the probabilities of what one
 * emitter delivers; `_generate_one_photon_distribution` lays these out over tagged states, and
 * `generate_distribution` combines emitters and modes. A tag counter passed by reference runs
 * through the emitters, so the tags in an expected state depend on the order of the calls.
 * Comparisons with the enumeration go through `grouped`, which makes them independent of how the
 * tags are numbered. Later tests cover pruning by a threshold and the refusals for lack of tags or
 * memory.
 */
#include "source/source.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "source/source_test_support.hpp"
#include "states/state_test_helpers.hpp"

using source_test::enumerate;
using source_test::grouped;
using source_test::largest_difference;
using state_tests::failure_of;
using state_tests::fock;

namespace {

/// The probability of the one-component vector of `state` in `d`, 0 when absent.
double probability_of(const StateVectorDistribution& d, const AnyFockState& state) {
    const auto it = d.find(state);
    return it == d.end() ? 0.0 : it->second;
}

// Builds a state of `n` photons on a single mode, with one tag in `tags` for each photon; the
// expected states below list their tags in ascending order.
NoisyFockState noisy(int n, std::vector<unsigned char> tags) { return NoisyFockState(FockState(1, n), tags, true); }

double total(const StateVectorDistribution& d) {
    double sum = 0;
    for (const auto& entry : d) sum += entry.second;
    return sum;
}

}  // namespace

TEST(Source, ValidatesItsParametersInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double e, g, indistinguishability, losses;
        const char* failure;
    };
    const char* emission = "invalid_argument: emission_probability must be in (0;1]";
    const char* multiphoton = "invalid_argument: multiphoton_component must be in [0,1]";
    const char* product = "invalid_argument: emission_probability * g2 higher than 0.5 can not be computed";
    const char* overlap = "invalid_argument: indistinguishability must be in [0,1]";
    const char* losses = "invalid_argument: losses must be in [0,1)";
    // Several rows break more than one rule, and the expected message is that of the first check
    // to fail: emission, multiphoton component, their product, overlap, then losses. A product of
    // exactly 0.5 passes, as the row with overlap -1 shows by failing later, while the next double
    // above 0.5 is refused. The NaN rows require range checks that a NaN fails, since a test such
    // as `x < 0 || x > 1` would let it through.
    const std::vector<Case> cases = {
        {0.0, 2.0, 2.0, 2.0, emission},
        {1.5, 0, 1, 0, emission},
        {nan, 0, 1, 0, emission},
        {1, -0.1, 2.0, 2.0, multiphoton},
        {1, 1.5, 1, 0, multiphoton},
        {1, nan, 1, 0, multiphoton},
        {1, 0.6, 2.0, 2.0, product},
        {1, std::nextafter(0.5, 1.0), 1, 0, product},
        {1, 0.5, -1, 2.0, overlap},
        {1, 0, nan, 0, overlap},
        {1, 0, 1, 1.0, losses},
        {1, 0, 1, -0.1, losses},
        {1, 0, 1, nan, losses},
        {1, 0.5, 0, 0, "no exception"},
        {0.5, 1, 1, 0.999, "no exception"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failure_of([&] { Source(c.e, c.g, c.indistinguishability, c.losses, true); }), c.failure)
            << c.e << " " << c.g << " " << c.indistinguishability << " " << c.losses;
}

TEST(Source, DerivesTheEventProbabilities) {
    // With p2 = 0.0124896 the chance that a pair is emitted and t = 0.9 the transmission, both
    // photons arrive with p2 t^2 = 0.0101165, and the additional one alone with p2 t (1 - t) =
    // 0.00112406. The signal arrives alone with (0.9 - p2) t + p2 t (1 - t) = 0.799883. The rest,
    // 0.188876, is vacuum. The distinguishability is 1 - sqrt(0.8) = 0.105573.
    const Source source(0.9, 0.03, 0.8, 0.1, true);
    EXPECT_NEAR(source.two_photon_probability(), 0.0101165, 5e-8);
    EXPECT_NEAR(source.additional_photon_probability(), 0.00112406, 5e-9);
    EXPECT_NEAR(source.single_photon_probability(), 0.799883, 5e-7);
    EXPECT_NEAR(source.vacuum_probability(), 0.188876, 5e-7);
    EXPECT_NEAR(source.distinguishability(), 0.105573, 5e-7);
    // This p2 solves g = 2 p2 / (e + p2)^2: 2 * 0.0124896 / 0.9124896^2 gives back 0.03.
    EXPECT_NEAR(source.two_photon_probability() / 0.81, 0.0124896, 5e-8);  // p2 before the losses

    const Source perfect(1, 0, 1, 0, true);
    EXPECT_TRUE(perfect.is_perfect());
    EXPECT_FALSE(perfect.is_partially_distinguishable());
    // Losses alone make a source imperfect without making its photons distinguishable, so such a
    // source needs no tags.
    EXPECT_FALSE(Source(1, 0, 1, 0.2, true).is_perfect());
    EXPECT_FALSE(Source(1, 0, 1, 0.2, true).is_partially_distinguishable());
    EXPECT_TRUE(Source(1, 0, 0.9, 0, false).is_partially_distinguishable());
    // The flag matters once pairs can be emitted: with overlap 1, the additional photon is then
    // the one that takes a fresh tag. With the flag off it shares tag 0.
    EXPECT_TRUE(Source(0.9, 0.1, 1, 0, true).is_partially_distinguishable());
    EXPECT_FALSE(Source(0.9, 0.1, 1, 0, false).is_partially_distinguishable());
}

TEST(Source, PerfectSourcesAndEmptyInputsDeliverTheExpectedInput) {
    for (const FockState& expected : {fock({1, 0, 2}), fock({0, 0}), fock({3})}) {
        const StateVectorDistribution d = Source(1, 0, 1, 0, true).generate_distribution(expected, 0);
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(probability_of(d, expected), 1.0);
    }
    // Three empty modes hold no emitter, so even a source with every defect delivers the vacuum
    // with certainty.
    const StateVectorDistribution vacuum = Source(0.5, 0.2, 0.3, 0.4, true).generate_distribution(fock({0, 0, 0}), 0);
    ASSERT_EQ(vacuum.size(), 1u);
    EXPECT_EQ(probability_of(vacuum, fock({0, 0, 0})), 1.0);
}

TEST(Source, OneEmitterOutcomes) {
    unsigned char counter = 0;
    // Lossy but otherwise perfect: plain states, no |2> even at threshold 0.
    const StateVectorDistribution lossy = Source(1, 0, 1, 0.2, true)._generate_one_photon_distribution(0, counter);
    EXPECT_EQ(lossy.size(), 2u);
    EXPECT_NEAR(probability_of(lossy, fock({0})), 0.2, 1e-15);
    EXPECT_NEAR(probability_of(lossy, fock({1})), 0.8, 1e-15);
    EXPECT_EQ(counter, 0);

    // With the flag off, an emitter takes one fresh tag, for its signal photon; the additional
    // photon shares tag 0 with the indistinguishable signals.
    const Source source(0.9, 0.03, 0.8, 0.1, false);
    const double D = source.distinguishability(), P1 = source.single_photon_probability();
    const double P1b = source.additional_photon_probability(), P2 = source.two_photon_probability();
    const StateVectorDistribution one = source._generate_one_photon_distribution(0, counter);
    EXPECT_EQ(counter, 1);
    EXPECT_EQ(one.size(), 5u);
    EXPECT_EQ(probability_of(one, fock({0})), source.vacuum_probability());
    EXPECT_EQ(probability_of(one, noisy(1, {1})), D * P1);
    // Two events give the same state and are added up: a signal photon that kept the common tag,
    // and an additional photon that arrived alone.
    EXPECT_EQ(probability_of(one, noisy(1, {0})), (1 - D) * P1 + P1b);
    EXPECT_EQ(probability_of(one, noisy(2, {0, 0})), (1 - D) * P2);
    EXPECT_EQ(probability_of(one, noisy(2, {0, 1})), D * P2);
    EXPECT_EQ(one.n_max, 2);
    // The counter is not reset between calls, so a second emitter gets the next tag and its
    // photons stay distinct from those of the first.
    source._generate_one_photon_distribution(0, counter);
    EXPECT_EQ(counter, 2);

    const Source g2(0.9, 0.03, 0.8, 0.1, true);
    counter = 0;
    const StateVectorDistribution two_tags = g2._generate_one_photon_distribution(0, counter);
    // With the flag on, an emitter reserves two tags, 1 for the signal and 2 for the additional
    // photon.
    EXPECT_EQ(counter, 2);
    // A lone additional photon is filed under tag 1, not 2. On its own, a fresh photon is the same
    // whichever fresh tag it has, so it joins the lone fresh signal in one entry. Tag 2 thus
    // appears in pairs alone.
    EXPECT_EQ(probability_of(two_tags, noisy(1, {1})), D * P1 + P1b);
    EXPECT_EQ(probability_of(two_tags, noisy(1, {0})), (1 - D) * P1);
    EXPECT_EQ(probability_of(two_tags, noisy(2, {0, 2})), (1 - D) * P2);
    EXPECT_EQ(probability_of(two_tags, noisy(2, {1, 2})), D * P2);

    // Without multiphoton emission the distinguishable flag still takes two tags per emitter.
    const Source no_pairs(1, 0, 0.5, 0, true);
    EXPECT_FALSE(Source(1, 0, 1, 0, true).is_partially_distinguishable());
    const StateVectorDistribution odd = no_pairs.generate_distribution(fock({1, 1, 1}), 0);  // fresh tags 1, 3 and 5
    EXPECT_GT(probability_of(odd, NoisyFockState(fock({1, 1, 1}), {1, 3, 5}, true)), 0.0);
    // Emitter k, counted from 1, starts at tag 2k - 1, and the even tags stay unused because no
    // pair is emitted. The consecutive tags {1, 2, 3} would mean one tag per emitter.
    EXPECT_EQ(probability_of(odd, NoisyFockState(fock({1, 1, 1}), {1, 2, 3}, true)), 0.0);
}

TEST(Source, TwoEmittersOnOneModeMergeTheirTags) {
    const Source source(0.9, 0.03, 0.8, 0.1, false);
    unsigned char counter = 0;
    // One counter serves both emitters, so the first has fresh tag 1 and the second has 2.
    const StateVectorDistribution mode = source.probability_distribution(2, 0, counter);
    EXPECT_EQ(counter, 2);
    const double D = source.distinguishability(), P1 = source.single_photon_probability();
    const double P1b = source.additional_photon_probability();
    const double common = (1 - D) * P1 + P1b;
    // The tags {0, 1} arise in two ways: the first emitter gives a fresh single and the second a
    // common one, or the first gives a pair with a fresh signal and the second gives nothing. The
    // tags {0, 2} mirror this with the emitters exchanged.
    EXPECT_NEAR(probability_of(mode, noisy(2, {0, 1})),
                D * P1 * common + source.two_photon_probability() * D * source.vacuum_probability(), 1e-15);
    EXPECT_NEAR(probability_of(mode, noisy(2, {0, 2})),
                common * D * P1 + source.vacuum_probability() * D * source.two_photon_probability(), 1e-15);
    // A pair contains a tag-0 photon here, so {1, 2} can come only from two fresh singles.
    EXPECT_NEAR(probability_of(mode, noisy(2, {1, 2})), D * P1 * D * P1, 1e-15);
    EXPECT_NEAR(total(mode), 1.0, 1e-14);
    // The largest outcome is a pair from both emitters.
    EXPECT_EQ(mode.n_max, 4);
}

TEST(Source, DistributionsMatchAnIndependentEnumeration) {
    // The list covers both settings of the flag with and without partial overlap, a source without
    // pairs, and one without losses whose signals are all distinguishable.
    const std::vector<Source> sources = {Source(0.9, 0.03, 0.8, 0.1, true), Source(0.9, 0.03, 0.8, 0.1, false),
                                         Source(0.7, 0.2, 1.0, 0.3, true),  Source(0.7, 0.2, 1.0, 0.3, false),
                                         Source(1, 0, 0.5, 0.2, false),     Source(0.6, 0.4, 0.0, 0.0, true)};
    for (const Source& source : sources)
        for (const FockState& expected : {fock({1, 1}), fock({2, 0, 1}), fock({0, 3, 1}), fock({4})}) {
            // The threshold of 0 keeps unlikely states, so the total must be 1 without any
            // renormalisation hiding a lost term.
            const StateVectorDistribution d = source.generate_distribution(expected, 0);
            EXPECT_NEAR(total(d), 1.0, 1e-13);
            EXPECT_LT(largest_difference(grouped(d), enumerate(source, expected)), 1e-14)
                << source.multiphoton_component() << " " << source.g2_distinguishable() << " " << expected.to_str();
        }
}

TEST(Source, RecoversItsParametersFromTheDistribution) {
    // One emitter: mean photon number (e + p2) t and g2 = <n(n-1)> / <n>^2, which losses leave unchanged.
    const double e = 0.8, g = 0.1, losses = 0.25;
    // Overlap 1 and the flag off leave every photon at tag 0, so an entry is determined by its
    // photon number.
    const Source source(e, g, 1.0, losses, false);
    const StateVectorDistribution one = source.generate_distribution(fock({1}), 0);
    double mean = 0, pairs = 0;
    for (const auto& [vector, p] : one) {
        const int n = *vector.n().begin();
        mean += n * p;
        // The factor n (n - 1) is 0 for n = 0 and 1, so just the pairs count, twice their
        // probability.
        pairs += n * (n - 1) * p;
    }
    // Undoes the losses, (1 - 0.25)^2 = 0.5625, to recover p2 = 0.03485. The mean is then (0.8 +
    // 0.03485) * 0.75 = 0.62614. Losses scale the pair term and the squared mean by the same t^2,
    // so the ratio stays at 0.1.
    const double p2 = source.two_photon_probability() / ((1 - losses) * (1 - losses));
    EXPECT_NEAR(mean, (e + p2) * (1 - losses), 1e-15);
    EXPECT_NEAR(pairs / (mean * mean), g, 1e-12);

    // Two emitters without multiphoton emission: the chance that both arrived photons share the common
    // tag is the wavepacket overlap.
    const double overlap = 0.7;
    // A photon arrives with probability 0.9 * 0.9 = 0.81 and then keeps the common tag with
    // probability sqrt(0.7). Both arrive with 0.6561 and both are common with 0.6561 * 0.7, so the
    // quotient is the overlap itself, free of emission and losses.
    const StateVectorDistribution two = Source(0.9, 0, overlap, 0.1, true).generate_distribution(fock({1, 1}), 0);
    const double both_common = probability_of(two, NoisyFockState(fock({1, 1}), {0, 0}, true));
    double both_arrived = 0;
    // Without pairs, two photons in total mean one from each emitter.
    for (const auto& [vector, p] : two) both_arrived += *vector.n().begin() == 2 ? p : 0.0;
    EXPECT_NEAR(both_common / both_arrived, overlap, 1e-14);
}

TEST(Source, ThresholdsOnlyDropUnlikelyInputs) {
    const Source source(0.9, 0.03, 0.8, 0.1, true);
    const FockState expected = fock({1, 2, 0, 1});
    const StateVectorDistribution full = source.generate_distribution(expected, 0);
    for (const double threshold : {1e-6, 1e-4, 1e-2}) {
        const StateVectorDistribution pruned = source.generate_distribution(expected, threshold);
        EXPECT_LT(pruned.size(), full.size());
        EXPECT_NEAR(total(pruned), 1.0, 1e-13);
        double kept = 0;
        // Adds up the unpruned probabilities of the surviving states, the mass by which pruning
        // must have divided.
        for (const auto& [vector, p] : pruned) kept += full.find(vector)->second;
        for (const auto& [vector, p] : pruned) {
            ASSERT_NE(full.find(vector), full.end());
            EXPECT_NEAR(p, full.find(vector)->second / kept, 1e-12);
            // The threshold is tested on the unpruned probability because renormalising raises the
            // values, which could hide a state that should have been dropped. The factor 0.999
            // leaves room for rounding at the boundary.
            EXPECT_GE(full.find(vector)->second, threshold * 0.999);
        }
    }
}

TEST(Source, RefusesToRunOutOfNoiseTags) {
    const char* out_of_tags = "runtime_error: Too many distinguishable photons: more than 255 noise tags needed";
    const auto one_photon_per_mode = [](int photons) { return FockState(std::vector<int>(photons, 1)); };
    // A coarse threshold keeps the tensor product small: only the likeliest inputs survive.
    const Source shared(1, 0, 0.999, 0, false);
    // A fresh tag has probability 1 - sqrt(0.999), about 0.0005, so states holding one fall below
    // 0.05 while the all-common state keeps about 0.88. The tags are still counted per emitter,
    // whether or not their states survive: 255 emitters fit and 256 do not.
    EXPECT_EQ(failure_of([&] { shared.generate_distribution(one_photon_per_mode(255), 0.05); }), "no exception");
    EXPECT_EQ(failure_of([&] { shared.generate_distribution(one_photon_per_mode(256), 0.05); }), out_of_tags);
    // Two tags per emitter halve the limit: 127 emitters take 254 tags, and 128 would take 256.
    // Spreading the same 128 over two modes as 120 and 8 fails alike, since the count runs across
    // the modes.
    const Source two_tags(1, 0.01, 0.999, 0, true);
    EXPECT_EQ(failure_of([&] { two_tags.generate_distribution(one_photon_per_mode(127), 0.05); }), "no exception");
    EXPECT_EQ(failure_of([&] { two_tags.generate_distribution(one_photon_per_mode(128), 0.05); }), out_of_tags);
    EXPECT_EQ(failure_of([&] { two_tags.generate_distribution(FockState(std::vector<int>{120, 8}), 0.05); }),
              out_of_tags);
}

TEST(Source, ThresholdAboveEveryOutcome) {
    // Whether a mode holds one emitter or several, a threshold at or above every outcome keeps nothing: the
    // distribution is empty.
    const Source source(0.9, 0.03, 0.8, 0.1, true);
    // The inputs mix modes of no, one and several emitters. The likeliest outcome of one emitter
    // here, a lone common photon, has probability about 0.715, so even 0.95 lies above it;
    // `HUGE_VAL` is infinity.
    for (const auto& counts : std::vector<std::vector<int>>{{1, 0}, {2, 1}, {3}, {1, 1}, {0, 2}})
        for (const double threshold : {0.95, 1.0, HUGE_VAL})
            EXPECT_EQ(failure_of([&] { EXPECT_EQ(source.generate_distribution(fock(counts), threshold).size(), 0u); }),
                      "no exception")
                << fock(counts).to_str() << " " << threshold;
    // A NaN threshold is no threshold at all, for a perfect source too.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN compares false with any number and so could silently keep or drop everything. The
    // perfect source is included because its shortcut must not skip this check.
    for (const Source& any : {source, Source(1, 0, 1, 0, true)})
        EXPECT_EQ(failure_of([&] { any.generate_distribution(fock({1, 2}), nan); }),
                  "invalid_argument: prob_threshold must be a number, not NaN");
}

TEST(Source, TheEmitterLawInBothForms) {
    // What arrives, and the same outcomes by their tags; one emitter's distribution lays out the tagged form.
    for (const bool g2 : {false, true}) {
        const Source source(0.9, 0.03, 0.8, 0.1, g2);
        // The law states the same events twice: by what arrives, and by the tags carried. The
        // three sums below check that the first form is complete and that the second only splits
        // its singles and pairs.
        const EmitterLaw law = source.emitter_law();
        EXPECT_NEAR(law.nothing + law.signal + law.additional + law.pair, 1.0, 1e-15);
        // The flag moves a lone additional photon from the common to the fresh single, changing
        // the latter from about 0.08445 to 0.08557, while the sum of the two stays at about
        // 0.80101.
        EXPECT_NEAR(law.common_single + law.fresh_single, law.signal + law.additional, 1e-15);
        EXPECT_NEAR(law.pair_common_signal + law.pair_fresh_signal, law.pair, 1e-15);
        unsigned char tags = 0;
        const StateVectorDistribution one = source._generate_one_photon_distribution(0, tags);
        const unsigned char additional = g2 ? 2 : 0;
        EXPECT_EQ(probability_of(one, noisy(1, {1})), law.fresh_single);
        EXPECT_EQ(probability_of(one, noisy(1, {0})), law.common_single);
        EXPECT_EQ(probability_of(one, noisy(2, {0, additional})), law.pair_common_signal);
        EXPECT_EQ(probability_of(one, g2 ? noisy(2, {1, 2}) : noisy(2, {0, 1})), law.pair_fresh_signal);
    }
}

TEST(Source, DistributionsBeyondMemoryAreRefusedBeforeAnyWork) {
    // Fresh tags name the emitters, so a mode of k emitters holds (k + 4) 4^(k - 1) states here and the modes
    // multiply: |10,10> would hold 1.35e13 states, more than any memory. A positive threshold bounds the
    // count by its inverse, and such a distribution is built.
    const Source source(0.9, 0.02, 0.9, 0.3, true);
    // For k = 1 the formula gives 5: vacuum, a single that is common or fresh, and a pair with a
    // common or fresh signal. For k = 5 it gives 9 * 256 = 2304; the shift by 2k - 2 is the factor
    // 4^(k - 1).
    for (int k = 1; k <= 5; ++k)
        EXPECT_EQ(source.generate_distribution(fock({k}), 0).size(), static_cast<std::size_t>((k + 4) << (2 * k - 2)));
    // Ten emitters on a mode give 14 * 4^9 = 3670016 states, whose square is 1.35e13. Forty modes
    // of one emitter give 5^40 = 9.09e27.
    const struct {
        FockState input;
        const char* message;
    } refused[] = {
        {fock({10, 10}), "bad_alloc: Source distribution of |10,10> holds up to 1.35e+13 states, about "},
        {FockState(std::vector<int>(40, 1)), "bad_alloc: Source distribution of |1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,"
                                             "1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1> holds up to 9.09e+27"},
    };
    for (const auto& [input, message] : refused) {
        const std::string failure = failure_of([&] { source.generate_distribution(input, 0); });
        // `rfind` from position 0 tests for a prefix. The end of the message depends on the
        // machine's memory, so just its fixed wording is looked for.
        EXPECT_EQ(failure.rfind(message, 0), 0u) << failure;
        EXPECT_NE(failure.find("bytes of memory can hold"), std::string::npos) << failure;
    }
    // The refusal must also be catchable as `std::bad_alloc`, whichever type derived from it is
    // thrown.
    EXPECT_THROW(source.generate_distribution(fock({10, 10}), 0), std::bad_alloc);
    // Kept states have probability at least 1e-5 and their total is at most 1, so no more than
    // 100000 can remain, however large the unpruned distribution is.
    EXPECT_LE(source.generate_distribution(fock({10, 10}), 1e-5).size(), 100'000u);
    // The tags run out before the memory does: that error comes first, as it did.
    EXPECT_EQ(failure_of([&] { source.generate_distribution(FockState(std::vector<int>(128, 1)), 0); }),
              "runtime_error: Too many distinguishable photons: more than 255 noise tags needed");
    // Sources without tags hold a few states per mode, however many emitters.
    EXPECT_EQ(Source(0.9, 0.02, 1, 0.3, false).generate_distribution(fock({40, 40}), 0).size(), 81u * 81u);
}
