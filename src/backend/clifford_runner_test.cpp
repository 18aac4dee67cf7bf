/*
 * Checks the photon sampler Clifford2017CPU in both precisions, by statistics and by exact replay.
 * Many tests go through draw(), which prepares a runner from a unitary and an input state, seeds
 * the shared RNG::rng and collects samples one at a time. The results are compared with exact
 * probabilities, with the other way of preparing a runner, or with the standard library's own
 * draws. Replay works only when the generator is reseeded just before the first sample. The
 * remaining tests cover reuse of one runner, refusal of bad input, interruption and the shared
 * countdown.
 */
#include "backend/clifford_runner.hpp"

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <random>
#include <stdexcept>

#include "backend/clifford_test_support.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/interrupt_test_support.hpp"
#include "runtime/rng.hpp"

namespace {

using namespace Backend;
using clifford_test::exact_distribution;

// Sets the stop flag for the scope of a test and clears it afterwards.
struct StopFlagRaised : interrupt_test::StoppedRun {
};

TEST(ModesToFockState, SortsModesIntoTheCodeOrder) {
    const int modes[] = {3, 0, 3, 1};
    // The pointers delimit a half-open range and 5 is the number of modes: modes 0 and 1 occur
    // once and mode 3 twice, giving 1,1,0,2,0 with the empty last mode kept.
    const FockState state = modesToFockState(modes, modes + 4, 5);
    EXPECT_EQ(state, FockState(std::vector<int>{1, 1, 0, 2, 0}));

    std::vector<int> many{7, 6, 5, 4, 3, 2, 1, 0, 0, 7};  // beyond the 8 inline bytes
    const FockState large = modesToFockState(many.data(), many.data() + many.size(), 8);
    EXPECT_EQ(large, FockState(std::vector<int>{2, 1, 1, 1, 1, 1, 1, 2}));
    EXPECT_TRUE(large.code().is_owned());

    std::vector<int> too_many(8192, 0);
    EXPECT_THROW(
        {
            try {
                modesToFockState(too_many.data(), too_many.data() + too_many.size(), 1);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "CodeBuffer limited to 0x1FF");
                // Rethrown so that the enclosing EXPECT_THROW still sees the exception; without it
                // the message would be checked but the macro would report that nothing was thrown.
                throw;
            }
        },
        std::runtime_error);
}

template <class P>
class CliffordRunnerTest : public ::testing::Test {};
using Precisions = ::testing::Types<SinglePrecision, DoublePrecision>;
TYPED_TEST_SUITE(CliffordRunnerTest, Precisions);

// Draws `count` samples one by one from a runner prepared through setUnitaryMatrix.
template <class P>
std::vector<FockState> draw(const Matrix& u, const FockState& input, unsigned count, uint32_t seed) {
    Clifford2017CPU<P> runner;
    runner.setUnitaryMatrix(u, input);
    // Seeded after the preparation, so the sequence starts at the first sample whatever the runner
    // did before.
    RNG::rng.seed(seed);
    std::vector<FockState> samples;
    for (unsigned i = 0; i < count; ++i) samples.push_back(runner.sample());
    return samples;
}

TYPED_TEST(CliffordRunnerTest, HistogramsMatchExactProbabilities) {
    struct Case {
        int m;
        std::vector<int> input;
    };
    const Case cases[] = {{4, {1, 0, 0, 0}}, {4, {1, 1, 0, 0}}, {5, {2, 0, 1, 0, 0}}, {6, {1, 1, 0, 1, 0, 1}}};
    uint32_t seed = 11;
    for (const auto& [m, counts] : cases) {
        const FockState input(counts);
        // The matrix takes the current seed and the draws take the next one: the first case builds
        // its unitary from 11 and samples with 12, the second uses 12 and 13.
        const Matrix u = clifford_test::random_unitary(m, seed);
        const unsigned total = 50000;
        const auto samples = draw<TypeParam>(u, input, total, ++seed);
        // chi_square_failure returns an empty string on success, so a mismatch prints its reason.
        // A sample with the wrong number of modes or photons is filed under the key {-1}, which
        // the exact distribution lacks, and fails too.
        EXPECT_EQ(clifford_test::chi_square_failure(clifford_test::histogram(samples, m, input.n()),
                                                    exact_distribution(u, input), total),
                  "")
            << input.to_str();
    }
}

TYPED_TEST(CliffordRunnerTest, PreparedMatrixAndUnitaryPathsDrawTheSameSamples) {
    const FockState input(std::vector<int>{0, 2, 0, 1, 1});
    const Matrix u = clifford_test::random_unitary(5, 3);
    Matrix prepared(4, 5);
    const int input_modes[] = {1, 1, 3, 4};
    // Row i holds the unitary's column for photon i, so counts 0,2,0,1,1 repeat column 1 twice,
    // then take columns 3 and 4. It is a plain transpose: conjugating would change the entries
    // handed to the runner.
    for (int photon = 0; photon < 4; ++photon) prepared.row(photon) = u.col(input_modes[photon]).transpose();

    Clifford2017CPU<TypeParam> runner;
    runner.setPreparedMatrix(prepared);
    RNG::rng.seed(99);
    std::vector<FockState> from_prepared;
    for (int i = 0; i < 200; ++i) from_prepared.push_back(runner.sample());
    EXPECT_EQ(from_prepared, draw<TypeParam>(u, input, 200, 99));

    // Preparing again restarts the row permutation: the same seed gives the same samples.
    runner.setPreparedMatrix(prepared);
    RNG::rng.seed(99);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(runner.sample(), from_prepared[size_t(i)]);
}

TYPED_TEST(CliffordRunnerTest, ShrinkingAndGrowingThePhotonCountKeepsSampling) {
    Clifford2017CPU<TypeParam> runner;
    const Matrix u = clifford_test::random_unitary(6, 8);
    // One runner goes through 5, 1, 3 and 7 photons, so state kept from a larger or smaller input
    // would show up as a wrong photon count.
    for (const std::vector<int>& counts :
         {std::vector<int>{1, 1, 1, 1, 1, 0}, {1, 0, 0, 0, 0, 0}, {0, 3, 0, 0, 0, 0}, {2, 1, 1, 1, 1, 1}}) {
        const FockState input(counts);
        runner.setUnitaryMatrix(u, input);
        for (int i = 0; i < 20; ++i) {
            const FockState out = runner.sample();
            ASSERT_EQ(out.m(), 6);
            ASSERT_EQ(out.n(), input.n());
        }
    }
}

TYPED_TEST(CliffordRunnerTest, ZeroProbabilityOutputsAreNeverDrawn) {
    // Hong-Ou-Mandel: |1,1> through a 50:50 beam splitter never leaves as |1,1>; the Fourier unitary
    // suppresses every output of |1,1,1> (and |1,1,1,1>) whose mode-index sum is not 0 modulo m.
    const std::pair<Matrix, FockState> cases[] = {
        {clifford_test::beam_splitter(), FockState(std::vector<int>{1, 1})},
        {clifford_test::fourier(3), FockState(std::vector<int>{1, 1, 1})},
        {clifford_test::fourier(4), FockState(std::vector<int>{1, 1, 1, 1})},
    };
    for (const auto& [u, input] : cases) {
        const auto exact = exact_distribution(u, input);
        int suppressed = 0;
        for (const auto& [state, probability] : exact) suppressed += probability < 1e-12;
        // Keeps the test from passing emptily: the beam splitter must have |1,1> suppressed, as
        // its permanent is h*(-h) + h*h = 0. The 1e-12 threshold allows for rounding left by such
        // cancellations.
        ASSERT_GT(suppressed, 0);
        const auto samples = draw<TypeParam>(u, input, 20000, 5);
        // at() throws for a state outside the exact distribution, including the {-1} key of
        // malformed samples, so those fail the test as well.
        for (const auto& [state, count] : clifford_test::histogram(samples, input.m(), input.n()))
            ASSERT_GE(exact.at(state), 1e-12) << FockState(state).to_str() << " drawn " << count << " times";
    }
}

// A photon's output mode is drawn as std::discrete_distribution draws it from the squared magnitudes of its column:
// the same modes from the same seed, for one mode, for outputs it never reaches, and for many modes.
TEST(CliffordRunner, AModeIsDrawnAsTheStandardDiscreteDistributionDrawsIt) {
    const std::pair<Matrix, int> cases[] = {{Matrix::Identity(1, 1), 0},
                                            {clifford_test::beam_splitter(), 1},
                                            {clifford_test::fourier(3), 2},
                                            {Matrix::Identity(4, 4), 2},
                                            {clifford_test::random_unitary(7, 4), 3},
                                            {clifford_test::random_unitary(16, 9), 0}};
    for (const auto& [u, mode] : cases) {
        const int m = static_cast<int>(u.rows());
        std::vector<int> counts(static_cast<std::size_t>(m), 0);
        counts[static_cast<std::size_t>(mode)] = 1;
        const auto samples = draw<DoublePrecision>(u, FockState(counts), 300, 21);
        std::vector<double> weights;
        for (int k = 0; k < m; ++k) weights.push_back(std::norm(u(k, mode)));
        // Rewinds the generator to where draw() started, so the expected modes are replayed from
        // the same random numbers.
        RNG::rng.seed(21);
        for (const FockState& sample : samples) {
            // Built afresh for each sample, so no state carries over. Sample and expected draw
            // must also use up the generator equally, or later comparisons would drift apart.
            std::discrete_distribution<int> expected(weights.begin(), weights.end());
            std::vector<int> output(static_cast<std::size_t>(m), 0);
            output[static_cast<std::size_t>(expected(RNG::rng))] = 1;
            ASSERT_EQ(sample, FockState(output)) << m << " modes";
        }
    }
}

TYPED_TEST(CliffordRunnerTest, TooSmallUnitaryIsRefused) {
    Clifford2017CPU<TypeParam> runner;
    // The input has four modes and the unitary only three.
    EXPECT_THROW(runner.setUnitaryMatrix(clifford_test::random_unitary(3, 1), FockState(std::vector<int>{1, 0, 0, 1})),
                 std::runtime_error);
}

TYPED_TEST(CliffordRunnerTest, StopFlagEndsSamplesInsidePermanentsOnly) {
    Clifford2017CPU<TypeParam> runner;
    const Matrix u = clifford_test::random_unitary(5, 2);
    StopFlagRaised stop;
    // Preparation runs with the flag already raised and must still complete.
    runner.setUnitaryMatrix(u, FockState(std::vector<int>{1, 1, 0, 0, 0}));
    EXPECT_EQ(runner.sample(stop.poll()).n(), 2);  // two photons: the 2 x 1 minors need no permanent loop
    runner.setUnitaryMatrix(u, FockState(std::vector<int>{1, 1, 1, 0, 0}));
    EXPECT_EQ(runner.sample().n(), 3) << "a sample that polls no run is never stopped";
    try {
        // Three photons do reach the permanent loop, so this call must throw; returning normally
        // is recorded as a failure on the next line.
        runner.sample(stop.poll());
        ADD_FAILURE() << "no interruption";
    } catch (const KeyboardInterruptException& interrupt) {
        EXPECT_STREQ(interrupt.what(), "Process interrupted by user.");
    }
}

TYPED_TEST(CliffordRunnerTest, GenerateSamplesLoopClaimsTheCountdown) {
    Clifford2017CPU<TypeParam> runner;
    runner.setUnitaryMatrix(clifford_test::random_unitary(4, 6), FockState(std::vector<int>{1, 0, 1, 1}));
    std::list<FockState> samples;
    std::atomic<unsigned> remaining{25}, stored{0};
    runner.generateSamplesLoop(remaining, samples, stored);
    // The counter is unsigned, so a claim taken past zero would show up here as a huge value.
    EXPECT_EQ(remaining.load(), 0u);
    EXPECT_EQ(samples.size(), 25u);
    EXPECT_EQ(stored.load(), 25u);

    runner.generateSamplesLoop(remaining, samples, stored);  // nothing left to claim
    EXPECT_EQ(samples.size(), 25u);

    StopFlagRaised stop;
    remaining = 10;
    runner.generateSamplesLoop(remaining, samples, stored, stop.poll());  // stopped run: no claim
    // Still 10: a stopped run must leave the countdown untouched, not claim samples it will not
    // deliver.
    EXPECT_EQ(remaining.load(), 10u);
    EXPECT_EQ(samples.size(), 25u);
}

}  // namespace
