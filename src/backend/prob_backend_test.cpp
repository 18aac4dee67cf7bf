// The contract every SLOS-family back-end shares, checked against an independent brute-force permanent
// and against closed forms.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <typeinfo>

#include "backend/slap.hpp"
#include "backend/slos.hpp"
#include "backend/slos_test_support.hpp"
#include "backend/slos_v2.hpp"
#include "backend/slos_v3.hpp"
#include "runtime/config.hpp"

namespace {

using namespace slos_test;

// Runs one set of typed tests on four exact back-ends, so that they are held to the same results
// in the same output order. A typical test gives a fresh back-end its matrix, then its input
// state, and only then reads states, amplitudes and probabilities, since the setters decide what
// the next read computes. The expected values come from a brute-force permanent, from closed
// forms, or from an earlier read of the same object. Other tests cover the state kept between
// calls: masks, refused inputs, the settings version, and saving and restoring. The last test runs
// the four back-ends side by side through the common interface.
template <typename BackendType>
class ProbBackendTest : public ::testing::Test {
protected:
    /// The back-end's amplitudes; the SLOS path sums are brought to amplitudes with the factorial factor.
    std::vector<Complex> amplitudes(BackendType& backend, const FockState& input) {
        // A copy, because `getAmplitudes` returns a reference to the vector kept inside the
        // back-end: scaling that one in place would corrupt later reads.
        std::vector<Complex> result = backend.getAmplitudes();
        // Only SLOS needs the factor. For input {1,1} on the balanced beam splitter, the path sum
        // of output {2,0} is 1/2; times sqrt(2!/1) it is 0.707, whose square is the expected
        // probability 0.5.
        if constexpr (std::is_same_v<BackendType, Backend::SLOS>) {
            const std::vector<FockState> states = backend.getFockSpace();
            for (std::size_t i = 0; i < result.size(); ++i)
                result[i] *= std::sqrt(states[i].prodnfact() / input.prodnfact());
        }
        return result;
    }
};

using Backends = ::testing::Types<Backend::SLOS, Backend::SLOS_V2, Backend::SLOS_V3, Backend::SLAP>;
// Instantiates each typed test below once per listed type. A back-end added to the list gets all
// of them, so the `if constexpr` branches on the type must then be checked for it.
TYPED_TEST_SUITE(ProbBackendTest, Backends);

// One back-end serves all photon numbers of a mode count, so a result left over from the previous
// input would show up as a wrong size or value. The largest case, 6 modes and 4 photons, has 126
// inputs with 126 outputs each.
TYPED_TEST(ProbBackendTest, EveryInputUpToSixModesAndFourPhotonsMatchesThePermanent) {
    for (int m = 1; m <= 6; ++m) {
        const Matrix u = haar_unitary(m, 100 + m);
        TypeParam backend;
        backend.setUnitary(u);
        for (int n = 0; n <= 4; ++n) {
            const auto outputs = all_counts(m, n);
            for (const auto& input_counts : all_counts(m, n)) {
                const FockState input(input_counts);
                backend.setInputState(input);
                const std::vector<FockState> states = backend.getFockSpace();
                const std::vector<Complex> amplitudes = this->amplitudes(backend, input);
                const std::vector<double> probabilities = backend.computeProbabilities();
                ASSERT_EQ(states.size(), outputs.size());
                ASSERT_EQ(amplitudes.size(), outputs.size());
                ASSERT_EQ(probabilities.size(), outputs.size());
                for (std::size_t i = 0; i < outputs.size(); ++i) {
                    // Fixes the order as well as the content of the states: the amplitudes and
                    // probabilities below are matched to the oracle by index alone.
                    ASSERT_EQ(states[i], FockState(outputs[i]));
                    const Complex expected = oracle_amplitude(u, input_counts, outputs[i]);
                    // Takes the modulus of the difference, not the difference of the moduli, so a
                    // wrong phase fails here although the probability would still be right.
                    ASSERT_NEAR(std::abs(amplitudes[i] - expected), 0.0, 1e-12) << input << " -> " << states[i];
                    ASSERT_NEAR(probabilities[i], std::norm(expected), 1e-12) << input << " -> " << states[i];
                }
            }
        }
    }
}

TYPED_TEST(ProbBackendTest, NonUnitaryMatrixFollowsThePermanentFormula) {
    const int m = 4;
    const Matrix u = gaussian_matrix(m, m, 7);
    TypeParam backend;
    // SLAP must refuse the matrix and then leaves the test. The code after the branch is still
    // compiled for SLAP, so it may only use what all four types offer.
    if constexpr (std::is_same_v<TypeParam, Backend::SLAP>) {  // SLAP accepts unitary matrices only
        EXPECT_THROW(backend.setUnitary(u), std::runtime_error);
        return;
    }
    backend.setUnitary(u);
    for (const auto& input_counts : all_counts(m, 3)) {
        const FockState input(input_counts);
        backend.setInputState(input);
        const std::vector<double> probabilities = backend.computeProbabilities();
        const auto outputs = all_counts(m, 3);
        ASSERT_EQ(probabilities.size(), outputs.size());
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            const double expected = std::norm(oracle_amplitude(u, input_counts, outputs[i]));
            // Without unitarity a probability can exceed 1, so the tolerance is absolute up to 1
            // and relative above: an expected value of 50 allows an error of 5e-10.
            ASSERT_NEAR(probabilities[i], expected, 1e-11 * std::max(1.0, expected));
        }
    }
}

TYPED_TEST(ProbBackendTest, ClosedForms) {
    const int m = 5;
    const Matrix u = haar_unitary(m, 11);
    TypeParam backend;
    backend.setUnitary(u);

    // One photon in mode 2 leaves in mode j with probability |U(j, 2)|^2.
    backend.setInputState(FockState(std::vector<int>{0, 0, 1, 0, 0}));
    std::vector<double> probabilities = backend.computeProbabilities();
    // Position j stands for mode j because the natural order of one-photon states begins with the
    // photon in mode 0 and ends with it in the last mode.
    for (int j = 0; j < m; ++j) EXPECT_NEAR(probabilities[j], std::norm(u(j, 2)), 1e-14);

    // All n photons in mode 1: amplitude sqrt(n! / prod t_j!) prod U(j, 1)^t_j.
    const int n = 4;
    backend.setInputState(FockState(std::vector<int>{0, 4, 0, 0, 0}));
    probabilities = backend.computeProbabilities();
    const auto outputs = all_counts(m, n);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        Complex amplitude = std::sqrt(factorial(n));
        // The running product starts at sqrt(4!) and is divided by sqrt(t_j!) mode by mode. For
        // output {2,2,0,0,0} this leaves sqrt(24 / (2 * 2)) = sqrt(6) times U(0,1)^2 U(1,1)^2;
        // empty modes contribute a factor of 1.
        for (int j = 0; j < m; ++j) amplitude *= std::pow(u(j, 1), outputs[i][j]) / std::sqrt(factorial(outputs[i][j]));
        EXPECT_NEAR(probabilities[i], std::norm(amplitude), 1e-13);
    }
}

TYPED_TEST(ProbBackendTest, IdentityAndPermutationMatricesMoveTheInputOnly) {
    const FockState input(std::vector<int>{2, 0, 1, 1});
    Matrix permutation = Matrix::Zero(4, 4);
    const int image[4] = {3, 1, 0, 2};  // mode c goes to mode image[c]
    // Columns are input modes and rows are output modes. The two photons of mode 0 go to mode 3,
    // that of mode 2 to mode 0 and that of mode 3 to mode 2, which turns {2,0,1,1} into {1,0,1,2}.
    // A transposed matrix would give another state.
    for (int c = 0; c < 4; ++c) permutation(image[c], c) = 1.0;
    const FockState identity_image = input;
    const FockState permuted_image(std::vector<int>{1, 0, 1, 2});
    // The identity is wrapped in `Matrix` so that both pairs have the same type, which the braced
    // list of the loop requires.
    for (const auto& [matrix, expected] : {std::pair(Matrix(Matrix::Identity(4, 4)), identity_image),
                                           std::pair(permutation, permuted_image)}) {
        TypeParam backend;
        backend.setUnitary(matrix);
        backend.setInputState(input);
        const std::vector<FockState> states = backend.getFockSpace();
        const std::vector<double> probabilities = backend.computeProbabilities();
        for (std::size_t i = 0; i < states.size(); ++i)
            EXPECT_DOUBLE_EQ(probabilities[i], states[i] == expected ? 1.0 : 0.0) << states[i];
    }
}

TYPED_TEST(ProbBackendTest, HongOuMandelAndFourierSuppression) {
    TypeParam backend;
    Matrix beam_splitter(2, 2);
    beam_splitter << 1.0, 1.0, 1.0, -1.0;
    beam_splitter /= std::sqrt(2.0);
    backend.setUnitary(beam_splitter);
    backend.setInputState(FockState(std::vector<int>{1, 1}));
    std::vector<double> probabilities = backend.computeProbabilities();
    ASSERT_EQ(probabilities.size(), 3u);
    // The outputs come as {2,0}, {1,1}, {0,2}. The two paths to {1,1} have amplitudes -1/2 and
    // +1/2 and cancel, which leaves one half for each bunched state.
    EXPECT_NEAR(probabilities[0], 0.5, 1e-15);
    EXPECT_NEAR(probabilities[1], 0.0, 1e-15);
    EXPECT_NEAR(probabilities[2], 0.5, 1e-15);

    // One photon per mode through the Fourier interferometer: an output whose mode-index sum is not a
    // multiple of m is suppressed.
    for (int m : {3, 4, 5}) {
        // The same object goes from 2 modes to 3, 4 and 5. The old input no longer fits between
        // the two setter calls, which is harmless because sizes are compared only when results are
        // computed.
        backend.setUnitary(fourier_matrix(m));
        backend.setInputState(FockState(std::vector<int>(m, 1)));
        const std::vector<FockState> states = backend.getFockSpace();
        probabilities = backend.computeProbabilities();
        double total = 0.0;
        for (std::size_t i = 0; i < states.size(); ++i) {
            int index_sum = 0;
            for (int j = 0; j < m; ++j) index_sum += j * states[i][j];
            // With m = 3, output {2,1,0} has index sum 1 and must vanish, while {1,1,1} with sum 3
            // and {3,0,0} with sum 0 may not. The total below checks that the allowed outputs
            // carry all the probability.
            if (index_sum % m != 0) {
                EXPECT_NEAR(probabilities[i], 0.0, 1e-14) << states[i];
            }
            total += probabilities[i];
        }
        EXPECT_NEAR(total, 1.0, 1e-12);
    }
}

TYPED_TEST(ProbBackendTest, ProbabilitiesOfAUnitarySumToOne) {
    // These sizes are beyond the exhaustive comparison: 5005 output states for 10 modes and 6
    // photons, and 490314 for 16 modes and 8 photons. Only the normalisation is checked.
    for (auto [m, n] : {std::pair(10, 6), std::pair(16, 8)}) {
        TypeParam backend;
        backend.setUnitary(haar_unitary(m, 3 * m + n));
        std::vector<int> counts(m, 0);
        // Steps of 3 spread the photons over distinct modes: for 10 modes and 6 photons they land
        // in 0, 3, 6, 9, 2 and 5.
        for (int photon = 0; photon < n; ++photon) counts[(photon * 3) % m] += 1;
        backend.setInputState(FockState(counts));
        const std::vector<double> probabilities = backend.computeProbabilities();
        double total = 0.0;
        for (double p : probabilities) total += p;
        EXPECT_NEAR(total, 1.0, 1e-10) << m << " modes, " << n << " photons";
    }
}

TYPED_TEST(ProbBackendTest, MaskedOutputsAreTheMatchingSubsetInOrder) {
    const int m = 5;
    TypeParam backend;
    backend.setUnitary(haar_unitary(m, 5));
    const FockState input(std::vector<int>{1, 1, 0, 1, 1});
    backend.setInputState(input);
    const std::vector<FockState> all_states = backend.getFockSpace();
    const std::vector<double> all_probabilities = backend.computeProbabilities();

    const FsMask mask(m, 4, std::list<std::string>{"1****", "**2**"});
    backend.setMask(mask);
    backend.setInputState(input);
    const std::vector<FockState> states = backend.getFockSpace();
    const std::vector<double> probabilities = backend.computeProbabilities();
    const FockSpaceFunction distribution = backend.computeProbabilityDistribution();
    std::vector<FockState> expected_states;
    std::vector<double> expected_probabilities;
    for (std::size_t i = 0; i < all_states.size(); ++i) {
        // The expected subset is filtered from the unmasked run with the mask's own `match`, so
        // this tests how a back-end applies a mask and keeps the order, not what the patterns
        // mean.
        if (!mask.match(all_states[i], false)) continue;
        expected_states.push_back(all_states[i]);
        expected_probabilities.push_back(all_probabilities[i]);
    }
    ASSERT_EQ(states, expected_states);
    ASSERT_EQ(probabilities.size(), expected_probabilities.size());
    ASSERT_EQ(backend.getAmplitudes().size(), expected_states.size());
    ASSERT_EQ(distribution.size(), expected_states.size());
    for (std::size_t i = 0; i < states.size(); ++i) {
        EXPECT_NEAR(probabilities[i], expected_probabilities[i], 1e-14);
        // Exact equality: the distribution must hold the very values of the probability vector.
        // Against the unmasked run only closeness is asked, as a masked computation may round
        // differently.
        EXPECT_EQ(distribution.get(states[i]), probabilities[i]);
    }

    // An empty mask restores the full space.
    backend.setMask(std::nullopt);
    backend.setInputState(input);
    EXPECT_EQ(backend.getFockSpace(), all_states);
    EXPECT_EQ(backend.computeProbabilities().size(), all_states.size());
}

TYPED_TEST(ProbBackendTest, VacuumInputGivesTheVacuumWithProbabilityOne) {
    TypeParam backend;
    backend.setUnitary(haar_unitary(3, 1));
    backend.setInputState(FockState(3));
    EXPECT_EQ(backend.getFockSpace(), std::vector<FockState>{FockState(3)});
    // With no photons the permanent is the empty product, 1, whatever the matrix holds, so exact
    // comparison is justified.
    EXPECT_EQ(backend.getAmplitudes(), std::vector<Complex>{Complex(1.0)});
    EXPECT_EQ(backend.computeProbabilities(), std::vector<double>{1.0});
    const FockSpaceFunction distribution = backend.computeProbabilityDistribution();
    EXPECT_EQ(distribution.size(), 1u);
    EXPECT_EQ(distribution.get(FockState(3)), 1.0);
}

TYPED_TEST(ProbBackendTest, DistributionKeepsZeroProbabilities) {
    TypeParam backend;
    Matrix beam_splitter(2, 2);
    beam_splitter << 1.0, 1.0, 1.0, -1.0;
    beam_splitter /= std::sqrt(2.0);
    backend.setUnitary(beam_splitter);
    backend.setInputState(FockState(std::vector<int>{1, 1}));
    const FockSpaceFunction distribution = backend.computeProbabilityDistribution();
    // Output {1,1} has probability zero here but must remain as an entry, so the size is 3 and not
    // 2.
    EXPECT_EQ(distribution.size(), 3u);
    EXPECT_TRUE(distribution.contains(FockState(std::vector<int>{1, 1})));
    EXPECT_NEAR(distribution.get(FockState(std::vector<int>{2, 0})), 0.5, 1e-15);
}

TYPED_TEST(ProbBackendTest, InputOverMoreModesThanTheMatrixIsRefused) {
    TypeParam backend;
    backend.setUnitary(haar_unitary(2, 1));
    // The setter accepts the oversized input; the mismatch is reported by the result methods.
    backend.setInputState(FockState(std::vector<int>{0, 1, 1}));
    EXPECT_THROW(
        {
            try {
                // The inner handler checks the message and rethrows, so that the outer macro can
                // still check the type.
                backend.computeProbabilities();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Matrix/input state sizes mismatch");
                throw;
            }
        },
        std::runtime_error);
    // Asked again after a refusal, a back-end must refuse again instead of returning something
    // left by the failed attempt.
    EXPECT_THROW(backend.getAmplitudes(), std::runtime_error);
    EXPECT_THROW(backend.computeProbabilityDistribution(), std::runtime_error);
}

// The output mode count that the strong simulator reads is that of the output states: 0 before any matrix,
// the rows of a rectangular matrix for the back-ends that take one; the others refuse it and keep their count.
TYPED_TEST(ProbBackendTest, OutputModeCountIsThatOfTheOutputStates) {
    constexpr bool rectangular =
        std::is_same_v<TypeParam, Backend::SLOS_V2> || std::is_same_v<TypeParam, Backend::SLOS_V3>;
    TypeParam backend;
    EXPECT_EQ(backend.outputModeCount(), 0);
    backend.setUnitary(haar_unitary(3, 5));
    backend.setInputState(FockState(std::vector<int>{1, 0, 1}));
    EXPECT_EQ(backend.outputModeCount(), 3);
    EXPECT_EQ(backend.getFockSpace().front().m(), 3);
    // The first matrix is 5 x 3, taking 3 input modes to 5 output modes; the second is 2 x 5,
    // taking 5 to 2. Together they catch a count read from the columns.
    for (const Matrix& u : {Matrix(haar_unitary(5, 6).leftCols(3)), Matrix(haar_unitary(5, 7).topRows(2))}) {
        if constexpr (rectangular) {
            backend.setUnitary(u);
            backend.setInputState(FockState(std::vector<int>(static_cast<std::size_t>(u.cols()), 1)));
            EXPECT_EQ(backend.outputModeCount(), u.rows());
            EXPECT_EQ(backend.getFockSpace().front().m(), u.rows());
            EXPECT_EQ(backend.computeProbabilityDistribution().get_m(), u.rows());
        } else {
            EXPECT_THROW(backend.setUnitary(u), std::runtime_error);
            EXPECT_EQ(backend.outputModeCount(), 3);
        }
    }
}

// An amplitude with an infinite part (here inf x 1 = (inf, NaN)) has probability +infinity, and the
// distribution keeps that output. SLAP takes the matrix only with an unbounded unitarity tolerance.
TYPED_TEST(ProbBackendTest, InfiniteAmplitudePartGivesAnInfiniteProbability) {
    // The configuration is shared by the whole program, so it is copied here and put back before
    // the checks.
    const Config saved = config;
    config.unitary_check_precision = std::numeric_limits<double>::infinity();
    const double inf = std::numeric_limits<double>::infinity();
    TypeParam backend;
    backend.setUnitary(Matrix::Constant(1, 1, Complex(inf, 0.0)));
    backend.setInputState(FockState(std::vector<int>{1}));
    const std::vector<double> probabilities = backend.computeProbabilities();
    const FockSpaceFunction distribution = backend.computeProbabilityDistribution();
    config = saved;
    // Squaring and adding the parts of (inf, NaN) would give NaN, which compares unequal to
    // everything, so this passes only if the infinite part decides the result.
    EXPECT_EQ(probabilities, std::vector<double>{inf});
    EXPECT_EQ(distribution.size(), 1u);
    EXPECT_EQ(distribution.get(FockState(std::vector<int>{1})), inf);
}

// Settings saved with the mask set come back whole, after every setter was called with something else (another
// size, SLAP's feed-forward list too): the same outputs and amplitudes, to the bit. Every successful setter call
// moves the version by one; the queries, and a matrix that SLOS or SLAP refuses, leave it.
TYPED_TEST(ProbBackendTest, SavedSettingsComeBackWholeAndEverySetterMovesTheVersion) {
    TypeParam backend;
    backend.setUnitary(haar_unitary(4, 61));
    backend.setInputState(FockState(std::vector<int>{1, 1, 0, 1}));
    backend.setMask(FsMask(4, 3, "1***"));
    const std::vector<FockState> states = backend.getFockSpace();
    // Copied, since the setter calls below end the validity of the vector inside the back-end.
    const std::vector<Complex> amplitudes = backend.getAmplitudes();
    const std::unique_ptr<Backend::IProbBackend::Settings> saved = backend.saveSettings();
    ASSERT_TRUE(saved);

    std::uint64_t version = backend.settingsVersion();
    // Each call measures from the previous one and then moves the reference on, so a check covers
    // exactly the calls made since the last check and none may be skipped.
    const auto moved_by = [&](std::uint64_t steps) {
        const std::uint64_t before = version;
        version = backend.settingsVersion();
        return version - before == steps;
    };
    static_cast<void>(backend.computeProbabilities());
    static_cast<void>(backend.computeProbabilityDistribution());
    static_cast<void>(backend.outputModeCount());
    EXPECT_TRUE(moved_by(0));
    if constexpr (std::is_same_v<TypeParam, Backend::SLOS> || std::is_same_v<TypeParam, Backend::SLAP>) {
        EXPECT_THROW(backend.setUnitary(Matrix::Ones(2, 3)), std::runtime_error);  // square matrices only
        EXPECT_TRUE(moved_by(0));
    }
    backend.setUnitary(haar_unitary(5, 62));
    EXPECT_TRUE(moved_by(1));
    backend.setInputState(FockState(std::vector<int>{0, 1, 1, 0, 1}));
    backend.setInputState(FockState(std::vector<int>{0, 1, 1, 0, 1}));  // the same state counts too
    EXPECT_TRUE(moved_by(2));
    backend.setMask(std::nullopt);
    EXPECT_TRUE(moved_by(1));
    if constexpr (std::is_same_v<TypeParam, Backend::SLAP>) {
        backend.addFfUnitary({haar_unitary(2, 63), 0});
        EXPECT_TRUE(moved_by(1));
    }
    // Makes sure that the settings really differ by now; otherwise the comparisons after the
    // restore would prove nothing.
    ASSERT_NE(backend.getFockSpace(), states);

    backend.restoreSettings(*saved);
    // A restore brings back matrix, input and mask together but counts as a single change.
    EXPECT_TRUE(moved_by(1));
    EXPECT_EQ(backend.outputModeCount(), 4);
    EXPECT_EQ(backend.getFockSpace(), states);
    EXPECT_EQ(backend.getAmplitudes(), amplitudes);

    Backend::SLOS other_kind;
    const auto others = other_kind.saveSettings();
    // Skipped for SLOS, for which these settings are of its own kind and raise no `std::bad_cast`.
    if constexpr (!std::is_same_v<TypeParam, Backend::SLOS>) {
        EXPECT_THROW(backend.restoreSettings(*others), std::bad_cast);
    }
}

TEST(ProbBackendAgreement, TheBackEndsAgree) {
    for (auto [m, n] : {std::pair(8, 6), std::pair(12, 5), std::pair(30, 3)}) {
        const Matrix u = haar_unitary(m, 1000 + m);
        std::vector<int> counts(m, 0);
        for (int photon = 0; photon < n; ++photon) counts[(photon * 5) % m] += 1;
        const FockState input(counts);
        Backend::SLOS slos;
        Backend::SLOS_V2 slos_v2;
        Backend::SLOS_V3 slos_v3;
        Backend::SLAP slap;
        std::vector<std::vector<double>> results;
        // The casts give the list one element type and send each call through the virtual
        // interface.
        for (Backend::IProbBackend* backend :
             {static_cast<Backend::IProbBackend*>(&slos), static_cast<Backend::IProbBackend*>(&slos_v2),
              static_cast<Backend::IProbBackend*>(&slos_v3), static_cast<Backend::IProbBackend*>(&slap)}) {
            backend->setUnitary(u);
            backend->setInputState(input);
            results.push_back(backend->computeProbabilities());
        }
        ASSERT_EQ(results[0].size(), results[1].size());
        ASSERT_EQ(results[0].size(), results[2].size());
        ASSERT_EQ(results[0].size(), results[3].size());
        for (std::size_t i = 0; i < results[0].size(); ++i) {
            ASSERT_NEAR(results[0][i], results[1][i], 1e-11);
            ASSERT_NEAR(results[0][i], results[2][i], 1e-11);
            ASSERT_NEAR(results[0][i], results[3][i], 1e-11);
        }
        // The comparisons above pair results by index, which is meaningful only if the back-ends
        // list the same states in the same order.
        EXPECT_EQ(slos.getFockSpace(), slos_v2.getFockSpace());
        EXPECT_EQ(slos.getFockSpace(), slos_v3.getFockSpace());
        EXPECT_EQ(slos.getFockSpace(), slap.getFockSpace());
    }
}

}  // namespace
