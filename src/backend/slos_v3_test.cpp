/*
 * Exercises the SLOS_V3 back-end from its setters to its results: a matrix, an input state and an
 * optional predicate go in, and amplitudes, probabilities, the output states and their indices
 * come out. Results are compared with exact values, with an oracle or with a second back-end.
 * Other tests cover what survives between calls: tables are kept while the photon count stays the
 * same, and a failed computation must leave neither a partial result nor a back-end that cannot be
 * used again.
 */
#include "backend/slos_v3.hpp"

#include <gtest/gtest.h>

#include "backend/slos_test_support.hpp"

namespace {

using namespace slos_test;

FockState counts(std::vector<int> c) { return FockState(c); }

TEST(SLOS_V3, VacuumInputIgnoresThePredicate) {
    Backend::SLOS_V3 backend;
    backend.set_predicate([](const FockState&) { return false; });
    backend.setUnitary(haar_unitary(3, 1));
    // Three modes without a photon: the single output keeps amplitude 1 although the predicate
    // refuses every state.
    backend.setInputState(FockState(3));
    EXPECT_EQ(backend.getAmplitudes(), std::vector<Complex>{1.0});
    EXPECT_EQ(backend.getFockSpace(), std::vector<FockState>{FockState(3)});
    EXPECT_EQ(backend.get_index(FockState(3)), 0u);
}

TEST(SLOS_V3, PredicateAcceptingNothingGivesEmptyResults) {
    Backend::SLOS_V3 backend;
    backend.set_predicate([](const FockState&) { return false; });
    backend.setUnitary(haar_unitary(3, 1));
    backend.setInputState(counts({1, 0, 1}));
    // With photons present, refusing every output gives empty results, not an exception.
    EXPECT_TRUE(backend.getAmplitudes().empty());
    EXPECT_TRUE(backend.computeProbabilities().empty());
    EXPECT_EQ(backend.computeProbabilityDistribution().size(), 0u);
    EXPECT_TRUE(backend.getFockSpace().empty());
}

TEST(SLOS_V3, IndexWidthFollowsTheLargestIndexOfTheSpace) {
    struct Case {
        int m, n;
        std::size_t alternative;
    };
    // The output count alone does not set the width: 4 modes and 7 photons have only 120 outputs,
    // yet expect alternative 2. The expected values agree with a largest index of C(m + n, n) - 1,
    // counted over all layers together: 209 for 6 photons and 329 for 7, on either side of 255.
    // Likewise 255 modes with one photon end at 255, and 256 modes at 256. Zero photons take
    // alternative 0.
    for (const Case& c : {Case{3, 0, 0}, Case{255, 1, 1}, Case{256, 1, 2}, Case{4, 6, 1}, Case{4, 7, 2},
                          Case{256, 2, 2}, Case{256, 3, 3}}) {
        EXPECT_EQ(Backend::SLOS_V3::buildLayers(c.m, c.n, {}, false).index(), c.alternative)
            << c.m << " modes, " << c.n << " photons";
    }
    // The amplitudes do not depend on the width: 255 and 256 modes with one photon.
    for (int m : {255, 256}) {
        Backend::SLOS_V3 backend;
        Matrix u = Matrix::Zero(m, m);
        // One photon entering mode 0 leaves in mode j with amplitude u(j, 0). Each row has its own
        // value, so a wrapped or shifted index would show, and with no sums to round the
        // comparison can be exact.
        for (int j = 0; j < m; ++j) u(j, 0) = Complex(j + 1.0, -j);
        backend.setUnitary(u);
        std::vector<int> input(m, 0);
        input[0] = 1;
        backend.setInputState(FockState(input));
        const auto& amplitudes = backend.getAmplitudes();
        ASSERT_EQ(amplitudes.size(), static_cast<std::size_t>(m));
        for (int j = 0; j < m; ++j) EXPECT_EQ(amplitudes[j], Complex(j + 1.0, -j));
    }
}

// Output codes hold a mode in a byte: 257 modes and more are refused on every road (walked tables, dense tables
// of C(258, 2) outputs, the vacuum), as the layer walk of SLOS_V2 refuses them, and the back-end serves a valid
// matrix afterwards.
TEST(SLOS_V3, MoreOutputModesThanAStateHoldsAreRefused) {
    // Fails if the call returns or the message differs. The message matters because
    // std::overflow_error is a std::runtime_error too and would also be caught here.
    const auto expect_refused = [](auto&& call, const char* what) {
        try {
            call();
            ADD_FAILURE() << what << " answered";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Fock state size is capped from 0 to 256 modes") << what;
        }
    };
    for (const auto& [m, photons] : {std::pair{257, 1}, std::pair{260, 1}, std::pair{257, 2}, std::pair{257, 0}}) {
        expect_refused([&] { Backend::SLOS_V3::buildLayers(m, photons, {}, false); }, "buildLayers");
        Backend::SLOS_V3 backend;
        // The rows set the number of output modes and the columns follow the input, so a one-mode
        // input still meets 257 outputs. std::max keeps one column, and one empty input mode, for
        // the vacuum case.
        backend.setUnitary(Matrix::Constant(m, std::max(photons, 1), Complex(1.0 / std::sqrt(m))));
        backend.setInputState(FockState(std::vector<int>(std::max(photons, 1), photons ? 1 : 0)));
        expect_refused([&] { backend.getAmplitudes(); }, "getAmplitudes");
        expect_refused([&] { backend.computeProbabilityDistribution(); }, "computeProbabilityDistribution");
        expect_refused([&] { backend.getFockSpace(); }, "getFockSpace");
        const Matrix u = haar_unitary(3, 5);
        backend.setUnitary(u);
        backend.setInputState(counts({1, 0, 1}));
        EXPECT_EQ(backend.getFockSpace().size(), 6u);
        // Index 0 is {2, 0, 0}, the first of the C(4, 2) = 6 outputs.
        EXPECT_NEAR(std::abs(backend.getAmplitudes()[0] - oracle_amplitude(u, {1, 0, 1}, {2, 0, 0})), 0.0, 1e-14);
    }
}

TEST(SLOS_V3, TablesAreReusedAcrossUnitariesAndInputsOfOnePhotonCount) {
    Backend::SLOS_V3 backend;
    int calls = 0;
    // The counter shows when tables are built, since building them calls the predicate.
    backend.set_predicate([&calls](const FockState& s) {
        ++calls;
        return s[0] != 1;
    });
    backend.setUnitary(haar_unitary(4, 1));
    backend.setInputState(counts({1, 1, 0, 0}));
    backend.getAmplitudes();
    const int built = calls;
    EXPECT_EQ(built, 10);  // once per 2-photon state of 4 modes
    backend.setUnitary(haar_unitary(4, 2));
    backend.setInputState(counts({0, 0, 1, 1}));
    backend.computeProbabilities();
    EXPECT_EQ(calls, built);
    // Three photons instead of two need other layers, so the predicate has to run again.
    backend.setInputState(counts({0, 0, 1, 2}));
    backend.computeProbabilities();
    EXPECT_GT(calls, built);
}

TEST(SLOS_V3, BackwardFlagAppliesToTablesBuiltLater) {
    const Matrix u = haar_unitary(6, 8);
    const FockState input = counts({1, 2, 0, 1, 0, 1});
    Backend::SLOS_V3 forward;
    forward.setUnitary(u);
    forward.setInputState(input);
    // A copy, so that the later computation on the same back-end cannot change the reference
    // values.
    const std::vector<Complex> expected = forward.getAmplitudes();
    forward.backward = true;
    forward.setUnitary(u);
    EXPECT_EQ(forward.getAmplitudes(), expected);  // tables already built keep their order: same rounding

    Backend::SLOS_V3 backward;
    backward.backward = true;
    backward.setUnitary(u);
    backward.setInputState(input);
    const auto& amplitudes = backward.getAmplitudes();
    ASSERT_EQ(amplitudes.size(), expected.size());
    // Backward tables add the same contributions in another order, so the last digits may differ
    // and exact equality would be too strict.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(std::abs(amplitudes[i] - expected[i]), 0.0, 1e-14);
}

TEST(SLOS_V3, OutputsAndIndices) {
    Backend::SLOS_V3 backend;
    backend.setUnitary(haar_unitary(3, 1));
    backend.setInputState(counts({1, 1, 0}));
    EXPECT_EQ(backend.getFockSpace(), (std::vector<FockState>{counts({2, 0, 0}), counts({1, 1, 0}), counts({1, 0, 1}),
                                                               counts({0, 2, 0}), counts({0, 1, 1}), counts({0, 0, 2})}));
    EXPECT_EQ(backend.get_index(counts({0, 1, 1})), 4u);
    // One mode too many, then one photon too few: neither is an output, so neither has an index.
    EXPECT_EQ(backend.get_index(counts({0, 1, 1, 0})), std::nullopt);
    EXPECT_EQ(backend.get_index(counts({0, 1, 0})), std::nullopt);
    const std::vector<FockState> states = backend.getFockSpace();
    for (std::size_t i = 0; i < states.size(); ++i) EXPECT_EQ(backend.get_index(states[i]), i);
}

TEST(SLOS_V3, RectangularMatrixAndWiderInput) {
    const Matrix u = gaussian_matrix(3, 2, 9);
    Backend::SLOS_V3 backend;
    backend.setUnitary(u);
    backend.setInputState(counts({1, 1}));
    const std::vector<double> probabilities = backend.computeProbabilities();
    const auto outputs = all_counts(3, 2);
    ASSERT_EQ(probabilities.size(), outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const double expected = std::norm(oracle_amplitude(u, {1, 1}, outputs[i]));
        // The matrix is not unitary, so a probability can exceed 1; the tolerance then grows with
        // the expected value.
        EXPECT_NEAR(probabilities[i], expected, 1e-11 * std::max(1.0, expected));
    }
    // Fewer input modes than columns: the columns it uses.
    backend.setInputState(counts({2}));
    EXPECT_EQ(backend.computeProbabilities().size(), outputs.size());
    // More input modes than columns would read past the matrix.
    backend.setInputState(counts({1, 0, 1}));
    // The limit concerns the length of the input, not its photons: {1, 0, 1} holds two photons
    // like the inputs above, but has three modes for two columns.
    EXPECT_THROW(backend.getAmplitudes(), std::runtime_error);
    EXPECT_THROW(backend.compute(), std::runtime_error);
}

TEST(SLOS_V3, FailuresLeaveNoPartialResult) {
    Matrix u(2, 2);
    u << 1.0, 1.0, 1.0, -1.0;
    u /= std::sqrt(2.0);
    Backend::SLOS_V3 backend;
    backend.setUnitary(u);
    backend.setInputState(counts({86, 85}));  // outputs with 171 photons in a mode overflow the factorials
    // The second attempt shows that the first failure was not stored as a finished result.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_THROW(backend.getAmplitudes(), std::overflow_error) << "attempt " << attempt;

    // A predicate that throws while the tables are built leaves the previous tables in place.
    backend.set_predicate([](const FockState& s) { return s[0] < 100 && s[1] < 100; });
    // Both counts stay below 100 and add up to 171, so mode 0 holds 72 to 99 photons: 28 outputs,
    // none of which needs 171!.
    const std::vector<FockState> states = backend.getFockSpace();
    EXPECT_EQ(backend.computeProbabilities().size(), states.size());
    backend.setInputState(counts({1, 1}));
    // Accepts {2, 0} and {0, 2} but throws on {1, 1}, so the build for two photons cannot finish.
    backend.set_predicate([](const FockState& s) -> bool {
        if (s[0] == 1) throw std::invalid_argument("refused");
        return true;
    });
    EXPECT_THROW(backend.getAmplitudes(), std::invalid_argument);
    EXPECT_THROW(backend.getAmplitudes(), std::invalid_argument);
    // The tables still in place are those for 171 photons, where {2, 0} does not occur; a
    // half-built table for two photons could have found it.
    EXPECT_EQ(backend.get_index(counts({2, 0})), std::nullopt);
}

}  // namespace
