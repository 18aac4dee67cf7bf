/*
 * Checks PPNRDetector's law and draws against references: hand-computed vectors, the plain
 * recursion, a simulation of photons thrown on wires, and known binomial values.
 * conditional_probability gives the law before the cap, detect gives the capped vector with
 * negligible entries cleared, and sample returns either the certain count or a draw from that
 * vector. Those draws advance the shared RNG::rng, so the tests that depend on its position or
 * need repeatable draws seed it first.
 */
#include "detector/ppnr_detector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "backend/clifford_test_support.hpp"
#include "runtime/rng.hpp"
#include "states/math_utils.hpp"
#include "states/state_test_helpers.hpp"

using Detector::PPNRDetector;
using state_tests::failure_of;

namespace {

double sum(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

/// The wire law written as its plain recursion (exponential cost: small arguments only).
double recursive_law(int k, int n, double e, int w) {
    if (k == 0) return std::pow(1 - e, static_cast<double>(n));
    if (n < k) return 0;
    if (w != 0) {
        // Operands are grouped exactly as in _wire_law: floating-point sums and products depend on
        // their order, and the test compares the two for equality, not closeness.
        const double a = recursive_law(k - 1, n - 1, e, w);
        const double b = recursive_law(k, n - 1, e, w);
        const double kd = k, wd = w;
        return ((kd * e) / wd + (1 - e)) * b + (((wd - kd + 1) * a) * e) / wd;
    }
    return std::pow(1 - e, static_cast<double>(n - k)) *
           (std::pow(e, static_cast<double>(k)) * static_cast<double>(MathUtils::comb(n, k)));
}

/// Generator position check: true when `sample` drew exactly `words` 32-bit outputs from RNG::rng.
template <typename Draw>
bool draws_words(Draw draw, int words) {
    // Reseeds the shared generator and steps a private twin with the same seed. Engines compare
    // equal only when their states match, so one output too many or too few gives false.
    RNG::rng.seed(77);
    std::mt19937 expected(77);
    expected.discard(words);
    draw();
    return RNG::rng == expected;
}

}  // namespace

TEST(PPNRDetector, BehaviourCodesAndDeterministicVectors) {
    struct Case {
        int wires, cap;
        double efficiency;
        int code;
        int n;
        std::vector<double> detected;
    };
    // Two lossless wires and two photons: both land on the same wire half the time, hence {0, 0.5,
    // 0.5}. Cap 2 at efficiency 0.5 with four photons: 0.5^4 = 0.0625, 4 * 0.5^4 = 0.25, and the
    // cap entry takes the rest, 0.6875.
    const std::vector<Case> cases = {
        {0, 0, 1.0, 0, 3, {0, 0, 0, 1}},
        {0, 1, 1.0, 1, 3, {0, 1, 0, 0}},
        {3, 1, 1.0, 1, 3, {0, 1, 0, 0}},
        {0, 2, 1.0, 2, 5, {0, 0, 1, 0, 0, 0}},
        {0, 2, 1.0, 2, 1, {0, 1}},
        {2, 0, 1.0, 3, 2, {0, 0.5, 0.5}},
        {2, 0, 1.0, 3, 1, {0, 1}},
        {0, 0, 0.9, 3, 0, {1}},
        {0, 2, 0.5, 3, 4, {0.0625, 0.25, 0.6875, 0, 0}},
        {0, 0, 0.0, 3, 3, {1, 0, 0, 0}},  // the efficiency bound 0: every photon is lost
        {3, 0, 0.0, 3, 2, {1, 0, 0}},
    };
    for (const auto& c : cases) {
        const PPNRDetector detector(c.wires, c.cap, c.efficiency, "d");
        SCOPED_TRACE(testing::Message() << c.wires << " wires, cap " << c.cap << ", n " << c.n);
        EXPECT_EQ(detector.behaviour(), c.code);
        EXPECT_EQ(detector.is_always_deterministic(), c.code < 3);
        const auto& detected = detector.detect(c.n);
        // Stops on a wrong length, so the loop below cannot index past the expected vector.
        ASSERT_EQ(detected.size(), c.detected.size());
        for (size_t k = 0; k < detected.size(); ++k) EXPECT_NEAR(detected[k], c.detected[k], 1e-15) << k;
    }
    const PPNRDetector lossy(0, 0, 0.9, "lossy");
    // The law gives 0.1^2 = 0.01 and 2 * 0.9 * 0.1 = 0.18; the last entry is the remainder, 1 -
    // 0.01 - 0.18 = 0.81.
    const auto& two = lossy.detect(2);
    EXPECT_NEAR(two[0], 0.01, 1e-15);
    EXPECT_NEAR(two[1], 0.18, 1e-15);
    EXPECT_NEAR(two[2], 0.81, 1e-15);
    EXPECT_EQ(lossy.get_efficiency(), 0.9);
    EXPECT_EQ(lossy.get_name(), "lossy");
}

TEST(PPNRDetector, DeterministicSamplesNeverTouchTheGenerator) {
    struct Case {
        int wires, cap;
        double efficiency;
        int n, sampled;
    };
    for (const Case& c : std::vector<Case>{{0, 0, 1.0, 3, 3},
                                           {0, 1, 1.0, 0, 0},
                                           {3, 1, 1.0, 4, 1},
                                           {0, 2, 1.0, 5, 2},
                                           {0, 2, 1.0, 1, 1},
                                           {2, 0, 1.0, 1, 1},     // code 3, but one photon on perfect wires
                                           {0, 3, 0.5, 0, 0}}) {  // code 3, no photon
        const PPNRDetector detector(c.wires, c.cap, c.efficiency, "d");
        int sampled = -1;
        // Zero words: when the count is certain, sample returns min(n, cap) without reaching the
        // base-class draw, even for a detector whose behaviour code is 3.
        EXPECT_TRUE(draws_words([&] { sampled = detector.sample(c.n); }, 0)) << c.wires << " " << c.cap;
        EXPECT_EQ(sampled, c.sampled);
        EXPECT_TRUE(detector.is_deterministic(c.n));
    }
    const PPNRDetector lossy(0, 0, 0.9, "lossy");
    // A single photon is certain only at efficiency 1.0. At 0.9 it may be lost, so sampling has to
    // draw.
    EXPECT_FALSE(lossy.is_deterministic(1));
    EXPECT_TRUE(draws_words([&] { lossy.sample(1); }, 2));  // one uniform double of two words
}

TEST(PPNRDetector, WireLawIsTheRecursionBitForBit) {
    // Zero wires takes the binomial branch instead of the row recursion. With n at most 12 its
    // coefficient is the exact integer, multiplied in the same order as in the reference.
    for (const int wires : {0, 1, 2, 3, 5})
        for (const double e : {0.3, 0.9, 1.0 / 3})
            for (int n = 0; n <= 12; ++n) {
                const PPNRDetector detector(wires, 0, e, "d");
                // k = 0 takes the shortcut (1 - e)^n, and k = n + 1 the branch that returns 0 for
                // more detections than photons.
                for (int k = 0; k <= n + 1; ++k)
                    EXPECT_EQ(detector.conditional_probability(k, n), recursive_law(k, n, e, wires))
                        << wires << " wires, e " << e << ", k " << k << ", n " << n;
            }
}

TEST(PPNRDetector, VectorsSumToOneAndRespectTheCap) {
    for (const int wires : {0, 1, 3, 8})
        for (const int cap : {0, 2, 5})
            for (const double e : {0.2, 0.75, 1.0}) {
                const PPNRDetector detector(wires, cap, e, "d");
                for (const int n : {0, 1, 2, 6, 40}) {
                    const auto& detected = detector.detect(n);
                    ASSERT_EQ(detected.size(), static_cast<size_t>(n + 1));
                    EXPECT_NEAR(sum(detected), 1.0, 1e-12) << wires << " " << cap << " " << e << " " << n;
                    const int ceiling = cap != 0 && cap < n ? cap : n;
                    for (int k = 0; k <= n; ++k) {
                        EXPECT_GE(detected[k], 0.0);
                        // More distinct hits than wires are impossible: the factor w - k + 1 is 0
                        // at k = w + 1, and later entries inherit that zero. The ceiling entry is
                        // exempt because it is 1 minus the others and can hold a rounding residue
                        // above 1e-16; with 1 wire, 6 photons and no cap that is entry 6.
                        if (k > ceiling || (wires != 0 && k > wires && k != ceiling)) {
                            EXPECT_EQ(detected[k], 0.0);
                        }
                    }
                }
            }
}

TEST(PPNRDetector, NegligibleProbabilitiesAreZeroButStillLeaveTheCapEntry) {
    const double e = 1 - 1e-9;
    const PPNRDetector detector(0, 0, e, "d");
    const auto& detected = detector.detect(2);
    const double lost_both = std::pow(1 - e, 2.0);  // about 1e-18
    const double one = detector.conditional_probability(1, 2);
    EXPECT_GT(lost_both, 0.0);
    // Cleared because 1e-18 is below the 1e-16 bound, although the law itself holds the positive
    // value.
    EXPECT_EQ(detected[0], 0.0);
    EXPECT_EQ(detected[1], one);
    // The remainder subtracts the raw law, cleared entries included, in ascending k. Exact
    // equality needs the same order of subtraction here.
    EXPECT_EQ(detected[2], 1.0 - lost_both - one);

    // The cap entry itself is dropped when what is left for it is negligible.
    const PPNRDetector faint(0, 0, 1e-9, "faint");
    EXPECT_EQ(faint.detect(2)[2], 0.0);
}

TEST(PPNRDetector, WireLawMatchesPhotonsThrownOnWires) {
    // Monte-Carlo oracle: each photon is detected with probability e and then lands on a uniform wire;
    // the count is the number of distinct wires hit, capped.
    const int wires = 3, cap = 3, n = 5;
    const double e = 0.7;
    const PPNRDetector detector(wires, cap, e, "d");
    // A private engine with a fixed seed makes the simulation repeatable and leaves RNG::rng
    // alone.
    std::mt19937 generator(2024);
    std::bernoulli_distribution detected(e);
    std::uniform_int_distribution<int> wire(0, wires - 1);
    std::map<std::vector<int>, unsigned> counts;
    const unsigned draws = 40000;
    for (unsigned draw = 0; draw < draws; ++draw) {
        // A set keeps each wire once, so photons landing on wires 0, 0 and 2 give a count of 2.
        std::set<int> hit;
        for (int photon = 0; photon < n; ++photon)
            if (detected(generator)) hit.insert(wire(generator));
        ++counts[{std::min(static_cast<int>(hit.size()), cap)}];
    }
    std::map<std::vector<int>, double> exact;
    const auto& law = detector.detect(n);
    // Entries 4 and 5 are 0 because the cap is 3; they are left out so that the expected map holds
    // only counts that can occur.
    for (int k = 0; k <= n; ++k)
        if (law[k] > 0) exact[{k}] = law[k];
    EXPECT_EQ(clifford_test::chi_square_failure(counts, exact, draws), "");

    // And the detector's own draws follow its vector.
    RNG::rng.seed(5);
    std::map<std::vector<int>, unsigned> sampled;
    for (unsigned draw = 0; draw < draws; ++draw) ++sampled[{detector.sample(n)}];
    EXPECT_EQ(clifford_test::chi_square_failure(sampled, exact, draws), "");
}

TEST(PPNRDetector, LargePhotonCountsStayFinite) {
    // Without wires the binomial coefficients pass 64 bits from 68 photons on, and a double beyond 1029:
    // the law still sums to 1 with the binomial mean.
    for (const int n : {67, 68, 200, 1500}) {
        // 67 is the last count for which the coefficient is always taken as an integer; from 68
        // on, its logarithm decides between the integer and log space.
        const PPNRDetector detector(0, 0, 0.6, "d");
        const auto& detected = detector.detect(n);
        double total = 0, mean = 0;
        for (int k = 0; k <= n; ++k) {
            // Stops at the first entry that is not finite and names it, before it spreads into
            // both sums.
            ASSERT_TRUE(std::isfinite(detected[k])) << n << " " << k;
            total += detected[k];
            mean += k * detected[k];
        }
        EXPECT_NEAR(total, 1.0, 1e-9) << n;
        // The tolerance grows with n because an error in entry k is multiplied by k, which reaches
        // n.
        EXPECT_NEAR(mean, 0.6 * n, 1e-6 * n) << n;
    }
    // With wires, 40 photons through the memoised recursion (exponential without it).
    const PPNRDetector wired(6, 0, 0.8, "wired");
    const auto& forty = wired.detect(40);
    EXPECT_NEAR(sum(forty), 1.0, 1e-12);
    // Beyond 67 photons the exact coefficient still serves where it fits; log space takes over where it
    // does not (values from exact rational arithmetic).
    EXPECT_EQ(Detector::binomial_term(100, 2, 0.5), std::pow(0.5, 98.0) * (std::pow(0.5, 2.0) * 4950.0));
    // C(70, 20) is about 1.6e17, below 2^64, so the integer coefficient is used although n exceeds
    // 67. The product is grouped as in binomial_term to allow exact comparison.
    EXPECT_EQ(Detector::binomial_term(70, 20, 0.3), std::pow(0.7, 50.0) * (std::pow(0.3, 20.0) * 161884603662657876.0));
    // C(68, 34) is about 2.8e19, just above 2^64 (about 1.8e19), so this term goes through
    // logarithms and is compared within a tolerance.
    EXPECT_NEAR(Detector::binomial_term(68, 34, 0.5), 0.09640265431648748, 1e-15);
    EXPECT_NEAR(Detector::binomial_term(100, 50, 0.5), 0.0795892373871787, 1e-14);
    EXPECT_NEAR(Detector::binomial_term(300, 100, 0.3), 0.022420444774548104, 1e-14);
}

TEST(PPNRDetector, RefusesNegativeCountsAndOutOfRangeSettings) {
    const PPNRDetector detector(2, 0, 0.5, "d");
    EXPECT_EQ(failure_of([&] { detector.detect(-1); }), "invalid_argument: Photon count must be at least 0 (got -1)");
    // PPNRDetector::sample checks n itself, since its path for certain counts returns without the
    // check made on the cache lookup.
    EXPECT_EQ(failure_of([&] { detector.sample(-2); }), "invalid_argument: Photon count must be at least 0 (got -2)");
    // The count is checked ahead of the k = 0 shortcut, which would otherwise return 0.5^-1 = 2 as
    // a probability.
    EXPECT_EQ(failure_of([&] { detector.conditional_probability(0, -1); }),
              "invalid_argument: Photon count must be at least 0 (got -1)");
    EXPECT_EQ(failure_of([] { PPNRDetector(-1, 0, 1.0, "d"); }),
              "invalid_argument: n_wires must be at least 0 (got -1)");
    EXPECT_EQ(failure_of([] { PPNRDetector(0, -3, 1.0, "d"); }),
              "invalid_argument: max_detections must be at least 0 (got -3)");
    // Efficiencies outside the model, NaN included, are refused with the value; both bounds are in it.
    const double inf = std::numeric_limits<double>::infinity();
    // The bounds have no slack: even -1e-300 is refused.
    const std::vector<std::pair<double, std::string>> refused = {
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {-0.1, "-0.1"}, {1.1, "1.1"}, {1.5, "1.5"},
        {inf, "inf"},                                      {-inf, "-inf"}, {-1e-300, "-1e-300"}};
    for (const auto& [efficiency, text] : refused)
        for (const int cap : {0, 1})
            EXPECT_EQ(failure_of([&] { PPNRDetector(2, cap, efficiency, "d"); }),
                      "invalid_argument: wire_efficiency must be in [0,1] (got " + text + ")");
    // -0.0 compares equal to 0.0 and so passes the lower bound. Calling detect as well shows that
    // a law can be computed at each bound, not just that the constructor accepts it.
    for (const double efficiency : {0.0, -0.0, 1.0})
        EXPECT_EQ(failure_of([&] { PPNRDetector(2, 0, efficiency, "d").detect(2); }), "no exception");
}
