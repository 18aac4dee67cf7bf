/*
 * Checks the sampler statistically and exactly: histograms are compared with computed output
 * distributions, with closed forms and with seeded reruns, and refused settings by their error
 * text. The multinomial split and the tree walk are also driven directly, without the sampler, on
 * small hand-made weights and counts. The tests draw from the shared RNG::rng, so those that need
 * repeatable draws seed it first.
 */
#include "backend/slap_sampler.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "backend/clifford_test_support.hpp"
#include "backend/slos_test_support.hpp"
#include "backend/unitary_check.hpp"
#include "runtime/rng.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using state_tests::failure_of;

/// The histogram as per-mode counts -> count, output i being the i-th state in natural order.
std::map<std::vector<int>, unsigned> as_counts(const std::vector<int>& histogram, int m, int n) {
    const auto outputs = slos_test::all_counts(m, n);
    std::map<std::vector<int>, unsigned> counts;
    EXPECT_EQ(histogram.size(), outputs.size());
    // A size mismatch above is reported without ending the test, so the loop stops at the shorter
    // list.
    for (std::size_t i = 0; i < outputs.size() && i < histogram.size(); ++i) {
        EXPECT_GE(histogram[i], 0);
        if (histogram[i] > 0) counts[outputs[i]] = static_cast<unsigned>(histogram[i]);
    }
    return counts;
}

// The 0L start makes the sum run in long instead of int.
long total_of(const std::vector<int>& histogram) { return std::accumulate(histogram.begin(), histogram.end(), 0L); }

// Histograms against the exact output probabilities, over the unrolled (n <= 4) and generic (n > 4) updates,
// repeated input modes, one photon, and counts that split both by binomial and by discrete draws.
TEST(SLAPSampler, HistogramsFollowTheExactProbabilities) {
    struct Case {
        int m;
        std::vector<int> input;
        int count;
    };
    // Inputs {2,0,2,1}, {3,0,3} and the last one hold 5, 6 and 5 photons and take the generic
    // update. The 300 samples spread over C(7, 4) = 35 outputs, so deep nodes often hold 4 samples
    // or fewer and draw them one by one.
    const std::vector<Case> cases = {
        {3, {1, 1, 0}, 200000},        {4, {2, 1, 0, 0}, 200000},    {5, {1, 1, 1, 1, 0}, 300000},
        {4, {1, 1, 1, 1}, 300},        {4, {2, 0, 2, 1}, 300000},    {3, {3, 0, 3}, 200000},
        {6, {1, 0, 1, 0, 1, 0}, 5000}, {5, {0, 0, 1, 0, 0}, 100000}, {7, {1, 1, 1, 1, 1, 0, 0}, 400000},
    };
    // Seeded once for the whole loop: changing or reordering a case also changes the draws of
    // those after it.
    RNG::rng.seed(2024);
    for (const Case& c : cases) {
        const FockState input(c.input);
        const Matrix u = clifford_test::random_unitary(c.m, 50 + c.m + input.n());
        Backend::SLAPSampler sampler;
        sampler.setUnitary(u);
        // Refers to the sampler's own buffer, which its next call overwrites. One call per sampler
        // makes that harmless here; tests that call again copy the histogram.
        const std::vector<int>& histogram = sampler.generateSamples(input, c.count);
        EXPECT_EQ(total_of(histogram), c.count) << input;
        EXPECT_EQ(clifford_test::chi_square_failure(as_counts(histogram, c.m, input.n()),
                                                    clifford_test::exact_distribution(u, input),
                                                    static_cast<unsigned>(c.count)),
                  "")
            << input << ", " << c.count << " samples";
    }
}

TEST(SLAPSampler, ClosedFormsAndSmallInputs) {
    Backend::SLAPSampler sampler;
    sampler.setUnitary(clifford_test::beam_splitter());
    // Hong-Ou-Mandel: |1,1> never comes out.
    const std::vector<int> hom = sampler.generateSamples(FockState(std::vector<int>{1, 1}), 10000);
    // Two photons over two modes have C(3, 2) = 3 outputs: |2,0>, |1,1>, |0,2>. The assertion
    // stops the test before the indexing below.
    ASSERT_EQ(hom.size(), 3u);
    EXPECT_EQ(hom[1], 0);
    EXPECT_EQ(hom[0] + hom[2], 10000);
    // Each side expects 5000 with a standard deviation of 50. This test sets no seed, so the bound
    // is wide enough to hold for practically any generator state.
    EXPECT_GT(hom[0], 4000);
    EXPECT_GT(hom[2], 4000);

    // The identity sends every sample to the input itself.
    sampler.setUnitary(Matrix::Identity(4, 4));
    const FockState input(std::vector<int>{0, 2, 1, 1});
    const std::vector<int> same = sampler.generateSamples(input, 777);
    const auto outputs = slos_test::all_counts(4, 4);
    for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(same[i], outputs[i] == input.to_vect() ? 777 : 0);

    // No photon: the vacuum takes every sample; one photon: one sample count per mode; no sample: zeros.
    EXPECT_EQ(sampler.generateSamples(FockState(4), 12), std::vector<int>{12});
    const std::vector<int> single = sampler.generateSamples(FockState(std::vector<int>{0, 0, 1, 0}), 40);
    EXPECT_EQ(single, (std::vector<int>{0, 0, 40, 0}));
    // C(5, 2) = 10 outputs. With nothing waiting at the root, the walker finds each first-level
    // node empty and never descends.
    EXPECT_EQ(sampler.generateSamples(FockState(std::vector<int>{1, 1, 0, 0}), 0), std::vector<int>(10, 0));
}

TEST(SLAPSampler, SeededRunsRepeatAndConsecutiveRunsAreIndependent) {
    Backend::SLAPSampler sampler;
    sampler.setUnitary(clifford_test::random_unitary(6, 3));
    const FockState input(std::vector<int>{1, 1, 1, 0, 1, 1});
    RNG::rng.seed(77);
    const std::vector<int> first = sampler.generateSamples(input, 20000);
    const std::vector<int> second = sampler.generateSamples(input, 30000);
    RNG::rng.seed(77);
    // Also shows that the run in between leaves nothing in the reused buffers that alters a later
    // result.
    EXPECT_EQ(sampler.generateSamples(input, 20000), first);
    EXPECT_EQ(total_of(first), 20000);
    EXPECT_EQ(total_of(second), 30000);
    EXPECT_NE(first, second);
}

TEST(SLAPSampler, RefusedSettings) {
    Backend::SLAPSampler sampler;
    Matrix not_unitary = Matrix::Identity(2, 2);
    not_unitary(0, 1) = 1.0;
    EXPECT_EQ(failure_of([&] { sampler.setUnitary(not_unitary); }), "runtime_error: Matrix is not unitary");
    // The refused matrix was not stored, so the sampler still has m = 0 and even two modes are too
    // many.
    EXPECT_EQ(failure_of([&] { sampler.generateSamples(FockState(std::vector<int>{1, 0}), 5); }),
              "runtime_error: Matrix/input state sizes mismatch");
    sampler.setUnitary(clifford_test::random_unitary(3, 1));
    EXPECT_EQ(failure_of([&] { sampler.generateSamples(FockState(std::vector<int>{1, 0, 0, 1}), 5); }),
              "runtime_error: Matrix/input state sizes mismatch");
    // Two modes pass the sampler's own check, which refuses only more modes than the matrix has;
    // the error comes from a later step.
    EXPECT_EQ(failure_of([&] { sampler.generateSamples(FockState(std::vector<int>{1, 1}), 5); }),
              "out_of_range: invalid mode");
    EXPECT_EQ(failure_of([&] { sampler.generateSamples(FockState(std::vector<int>{1, 1, 0}), -1); }),
              "invalid_argument: Number of samples must be non-negative");
    EXPECT_EQ(failure_of([&] { sampler.setUnitary(not_unitary); }), "runtime_error: Matrix is not unitary");
    // A tall matrix with orthonormal columns passes the unitarity test; its last row would never be sampled.
    const Matrix tall = clifford_test::random_unitary(4, 2).leftCols(3);
    // Confirms that the refusal below comes from the shape check, not from the unitarity test.
    ASSERT_TRUE(Backend::isUnitary(tall, 1e-6));
    EXPECT_EQ(failure_of([&] { sampler.setUnitary(tall); }), "runtime_error: Matrix is not unitary");
    EXPECT_EQ(sampler.generateSamples(FockState(std::vector<int>{1, 1, 0}), 5).size(), 6u)
        << "a refused matrix keeps the previous one";
}

TEST(SplitSamplesOverModes, SharesSumToTheSamplesAndAvoidZeroWeights) {
    RNG::rng.seed(5);
    // The split fills this vector but does not resize it, so it must already have one entry per
    // mode.
    std::vector<int> arrivals(4);
    // Trailing zero weights, where a running difference of the total can round below the last positive
    // weight: nothing ever reaches the zero-weight modes.
    for (int round = 0; round < 2000; ++round) {
        // Rebuilt each round because the split overwrites the weights with conditional
        // probabilities: here 0.7 / 0.8 = 0.875, then 0.1 / 0.1 = 1, then 0 and 0. Mode 1
        // therefore takes all that mode 0 leaves.
        std::vector<double> weights = {0.7, 0.1, 0.0, 0.0};
        Backend::splitSamplesOverModes(1000, weights, arrivals);
        ASSERT_EQ(arrivals[2] + arrivals[3], 0);
        ASSERT_EQ(arrivals[0] + arrivals[1], 1000);
        ASSERT_GE(arrivals[0], 0);
        ASSERT_GE(arrivals[1], 0);
    }
    for (int samples : {3, 4000}) {  // discrete and binomial paths
        std::vector<double> weights = {0.0, 0.0, 0.0, 0.0};
        Backend::splitSamplesOverModes(samples, weights, arrivals);
        EXPECT_EQ(std::accumulate(arrivals.begin(), arrivals.end(), 0), samples) << "a zero total keeps the samples";
        if (samples > 4) {
            // Equal weights give 1000 expected samples per mode with a standard deviation of about
            // 27, so 800 is far outside chance.
            for (int arrived : arrivals) EXPECT_GT(arrived, 800) << "and spreads them evenly";
        }
    }
    std::vector<double> weights = {0.0, 2.0, 0.0, 1.0};
    Backend::splitSamplesOverModes(3, weights, arrivals);
    EXPECT_EQ(arrivals[0] + arrivals[2], 0);
    EXPECT_EQ(arrivals[1] + arrivals[3], 3);
}

TEST(WalkerSampler, EntersOnlyNodesThatHoldSamples) {
    // 3 modes, 3 photons: counts[r][j] for the node of degree r + 1 whose last photon is in mode j.
    std::vector<int> counts(9, 0);
    counts[0 * 3 + 1] = 5;  // samples at (mode 1)
    // The walker keeps a reference to counts, so entries written during the walk steer its later
    // steps.
    Backend::WalkerSampler walker(3, 3, counts);
    std::vector<std::pair<std::vector<int>, bool>> visit;
    while (!walker.complete()) {
        visit.emplace_back(walker.getState(), walker.flag());
        // Plays the part of dispatchSamples: the row for degree 2 must be filled before
        // computeNextNode descends from (1).
        if (walker.getDegree() == 1 && walker.getMode() == 1) counts[1 * 3 + 2] = 2;  // then at (1, 2)
        walker.computeNextNode();
    }
    // Node (0) is empty and skipped, (1) is entered and its three children visited in mode order,
    // then (2) ends the walk. Node (1, 2) holds samples but has degree n - 1 = 2, so nothing is
    // built below it.
    const std::vector<std::pair<std::vector<int>, bool>> expected = {
        {{1, 0, 0}, true}, {{0, 1, 0}, false}, {{1, 1, 0}, true},
        {{0, 2, 0}, true}, {{0, 1, 1}, false}, {{0, 0, 1}, true},
    };
    EXPECT_EQ(visit, expected);
}

}  // namespace
