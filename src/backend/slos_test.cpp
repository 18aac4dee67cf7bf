/*
 * Checks the `SLOS` back-end from outside, through its public calls: a unitary and an input state
 * go in, an optional mask narrows the outputs, and the results are compared with hand-worked
 * values, a brute-force permanent or a second back-end. Several tests turn on the cached path
 * sums: `probampli_be` reads them without computing them, so its `std::out_of_range` serves as the
 * sign that a setter dropped the cache. Others check that a refused or failed call leaves earlier
 * settings usable. The last one runs in a forked child, so that its memory limit cannot disturb
 * the other tests.
 */
#include "backend/slos.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <vector>

#include "backend/slos_test_support.hpp"
#include "runtime/fork_test_support.hpp"

namespace {

using namespace slos_test;

// The quotient is an Eigen expression over the local `u`; the `Matrix` return type evaluates it
// before `u` is destroyed.
Matrix beam_splitter() {
    Matrix u(2, 2);
    u << 1.0, 1.0, 1.0, -1.0;
    return u / std::sqrt(2.0);
}

// Passes when `call` throws a `std::runtime_error` with exactly this text. `std::out_of_range`
// derives from `std::logic_error`, so it is not caught here and needs a handler of its own.
template <typename Call>
void expect_runtime_error(Call&& call, const char* message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), message);
    }
}

TEST(SLOS, BeamSplitterPathSumsAndProbabilities) {
    Backend::SLOS slos;
    slos.setUnitary(beam_splitter());
    const FockState input(std::vector<int>{1, 1});
    slos.setInputState(input);
    const auto& sums = slos.getAmplitudes();
    ASSERT_EQ(sums.size(), 3u);
    // Outputs run {2,0}, {1,1}, {0,2}. The path sums carry no output factorials: 1/√2 x 1/√2 = 0.5
    // for {2,0}, -0.5 + 0.5 = 0 for {1,1}, and 1/√2 x -1/√2 = -0.5 for {0,2}.
    EXPECT_NEAR(std::abs(sums[0] - 0.5), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(sums[1]), 0.0, 1e-15);
    EXPECT_NEAR(std::abs(sums[2] + 0.5), 0.0, 1e-15);
    const std::vector<double> probabilities = slos.computeProbabilities();
    // The factorials enter here: 0.5² x 2! = 0.5.
    EXPECT_NEAR(probabilities[0], 0.5, 1e-15);
    EXPECT_NEAR(probabilities[2], 0.5, 1e-15);
    const FockState both_left(std::vector<int>{2, 0});
    // With `true` the path sum is scaled by the square root of the output's factorials: 0.5 x √2 =
    // √0.5.
    EXPECT_NEAR(std::abs(slos.probampli_be(input, both_left, std::nullopt, true) - std::sqrt(0.5)), 0.0, 1e-15);
    EXPECT_NEAR(slos.prob_be(input, both_left, std::nullopt), 0.5, 1e-15);
    // An explicit index wins over the output state: {2,0} sits at 0 with +0.5, yet index 2 yields
    // the -0.5 of {0,2}, unscaled because of `false`.
    EXPECT_NEAR(std::abs(slos.probampli_be(input, both_left, 2, false) + 0.5), 0.0, 1e-15);
    // An output with another photon count has probability 0 and raises no error.
    EXPECT_EQ(slos.prob_be(input, FockState(std::vector<int>{1, 0}), std::nullopt), 0.0);
}

TEST(SLOS, FlatConstructorTakesTheMatrixRowAfterRow) {
    const Matrix u = haar_unitary(3, 4);
    Backend::SLOS slos(std::vector<Complex>(u.data(), u.data() + 9), 3);
    const std::vector<int> input_counts{1, 0, 2};
    slos.setInputState(FockState(input_counts));
    const std::vector<double> probabilities = slos.computeProbabilities();
    const auto outputs = all_counts(3, 3);
    // Matching by index works because `all_counts` lists the outputs in the back-end's natural
    // order.
    for (std::size_t i = 0; i < outputs.size(); ++i)
        EXPECT_NEAR(probabilities[i], std::norm(oracle_amplitude(u, input_counts, outputs[i])), 1e-13);
}

TEST(SLOS, EveryInputStateCallDropsTheCacheAnEqualMaskKeepsIt) {
    Backend::SLOS slos;
    slos.setUnitary(haar_unitary(3, 2));
    const FockState input(std::vector<int>{1, 1, 1});
    const FockState output(std::vector<int>{1, 1, 1});
    slos.setInputState(input);
    const std::vector<double> first = slos.computeProbabilities();
    // Succeeds because `computeProbabilities` has just filled the cache.
    EXPECT_NO_THROW(slos.probampli_be(input, output, std::nullopt, false));
    slos.setInputState(input);  // the same state: the cache goes all the same
    EXPECT_THROW(slos.probampli_be(input, output, std::nullopt, false), std::out_of_range);
    EXPECT_EQ(slos.computeProbabilities(), first);

    slos.setMask(std::nullopt);  // both empty: kept
    EXPECT_NO_THROW(slos.probampli_be(input, output, std::nullopt, false));
    const FsMask mask(3, 3, "1**");
    slos.setMask(mask);
    EXPECT_THROW(slos.probampli_be(input, output, std::nullopt, false), std::out_of_range);
    slos.computeProbabilities();
    slos.setMask(FsMask(3, 3, "1**"));  // equal: kept
    EXPECT_NO_THROW(slos.probampli_be(input, output, std::nullopt, false));
    // "1**" demands exactly one photon in mode 0, which leaves 3 of the 10 states of three photons
    // over three modes.
    EXPECT_EQ(slos.getFockSpace(), (std::vector<FockState>{FockState(std::vector<int>{1, 2, 0}), output,
                                                            FockState(std::vector<int>{1, 0, 2})}));
    EXPECT_EQ(slos.computeProbabilities().size(), 3u);
}

// With no photons the one candidate state is the vacuum, and the mask wants a photon in mode 0, so
// every result must be empty.
TEST(SLOS, MaskRejectingTheVacuumGivesEqualLengths) {
    Backend::SLOS slos;
    slos.setUnitary(haar_unitary(3, 2));
    slos.setMask(FsMask(3, 0, "1**"));
    slos.setInputState(FockState(3));
    EXPECT_TRUE(slos.getFockSpace().empty());
    EXPECT_TRUE(slos.getAmplitudes().empty());
    EXPECT_TRUE(slos.computeProbabilities().empty());
    EXPECT_EQ(slos.computeProbabilityDistribution().size(), 0u);
}

TEST(SLOS, SizeMismatchesAreRefused) {
    const Matrix u = haar_unitary(3, 2);
    expect_runtime_error([&] { Backend::SLOS(std::vector<Complex>(u.data(), u.data() + 8), 3); },
                         "Matrix/input state sizes mismatch");

    Backend::SLOS slos;
    slos.setUnitary(u);
    expect_runtime_error([&] { slos.setUnitary(gaussian_matrix(3, 2, 1)); }, "Matrix/input state sizes mismatch");
    // The refused matrix left the previous one in place.
    slos.setInputState(FockState(std::vector<int>{0, 1, 0}));
    // Index 2 is the photon leaving in mode 2; it entered in mode 1, hence row 2, column 1.
    EXPECT_NEAR(slos.computeProbabilities()[2], std::norm(u(2, 1)), 1e-15);

    // An input over fewer modes feeds the first columns only.
    slos.setInputState(FockState(std::vector<int>{0, 1}));
    const std::vector<double> probabilities = slos.computeProbabilities();
    ASSERT_EQ(probabilities.size(), 3u);
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(probabilities[j], std::norm(u(j, 1)), 1e-15);
}

// The mask covers four modes and the unitary three. The second attempt must throw too: a failed
// compilation must not pass for a finished one. Without the mask, two photons over three modes
// give 6 states.
TEST(SLOS, FailedCompilationLeavesNothingBehind) {
    Backend::SLOS slos;
    slos.setUnitary(haar_unitary(3, 2));
    slos.setInputState(FockState(std::vector<int>{1, 1, 0}));
    slos.setMask(FsMask(4, 2, "1***"));
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_THROW(slos.computeProbabilities(), std::runtime_error) << "attempt " << attempt;
    slos.setMask(std::nullopt);
    EXPECT_EQ(slos.computeProbabilities().size(), 6u);
    EXPECT_EQ(slos.getFockSpace().size(), 6u);
}

TEST(SLOS, NormalizeOutputMultipliesByTheFactorialProducts) {
    Eigen::VectorXd p(3);
    p << 0.25, 0.5, 0.25;
    Backend::allProbabilitiesNormalizeOutput(p, FsArray(2, 2));
    // The factorial products are 2, 1, 2, so 0.25 x 2, 0.5 x 1 and 0.25 x 2 all give 0.5.
    EXPECT_EQ(p, Eigen::Vector3d(0.5, 0.5, 0.5));

    Eigen::VectorXd longer = Eigen::VectorXd::Ones(5);
    try {
        Backend::allProbabilitiesNormalizeOutput(longer, FsArray(2, 3));
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "index too large");
    }
    // Three photons over two modes have four states, with products 6, 2, 2, 6. Those entries are
    // already multiplied in place when the fifth, which has no state, raises the error.
    EXPECT_EQ(longer.head(4), Eigen::Vector4d(6.0, 2.0, 2.0, 6.0));
    EXPECT_EQ(longer[4], 1.0);
}

// A matrix whose entries cannot be copied (memory ran out) leaves the back-end as it was: its unitary, its mode
// count and what it computed. The mode count used to be the new matrix's, over the old matrix's entries.
TEST(SLOS, AMatrixThatCannotBeCopiedLeavesTheBackEndAsItWas) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's shadow memory needs no limit";
    // One matrix takes 512 x 512 x 16 bytes = 4 MiB. The 6 MiB allowed below hold one copy but not
    // two.
    constexpr int kSize = 512;
    const Matrix u = haar_unitary(3, 4);
    fork_test::ForkedChild child;
    if (child.in_child()) {
        fork_test::map_large_blocks_alone();
        // Three figures, each 1 on success: memory ran out, the old probabilities still stand, and
        // a new input gives what a fresh back-end gives.
        std::vector<uint32_t> figures;
        {
            const Matrix large = Matrix::Identity(kSize, kSize);
            Backend::SLOS slos;
            slos.setUnitary(u);
            slos.setInputState(FockState(std::vector<int>{1, 1, 0}));
            const std::vector<double> probabilities = slos.computeProbabilities();
            // Room for the argument's copy of the matrix, not for the back-end's own.
            figures.push_back(fork_test::runs_out_of_memory(kSize * kSize * sizeof(Complex) * 3 / 2,
                                                            [&] { slos.setUnitary(large); }));
            try {
                figures.push_back(slos.computeProbabilities() == probabilities);
                slos.setInputState(FockState(std::vector<int>{0, 1, 1}));
                Backend::SLOS fresh;
                fresh.setUnitary(u);
                fresh.setInputState(FockState(std::vector<int>{0, 1, 1}));
                figures.push_back(slos.computeProbabilities() == fresh.computeProbabilities());
            } catch (const std::exception&) {
                figures.push_back(7);  // refused: the back-end's mode count no longer matches its unitary
            }
        }  // destroyed before the child ends
        child.send(figures);
    }
    EXPECT_EQ(child.receive(), (std::vector<uint32_t>{1, 1, 1}));
}

}  // namespace
