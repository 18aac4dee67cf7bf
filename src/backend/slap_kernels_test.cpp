/*
 * Checks the starting record, the function tables and the level updates. The main comparison feeds
 * the same random coefficients and matrix row to the unrolled, undivided and generic updates and
 * to reference_update, a plain double loop over subsets and photons. Since the reference returns a
 * whole record with one level changed, comparing all entries covers both the values written and
 * the entries that must stay as they were. Smaller tests follow one and two photons through to
 * amplitudes that can be worked out by hand.
 */
#include "backend/slap_kernels.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "states/state_test_helpers.hpp"

namespace {

using Complex = std::complex<double>;

std::vector<Complex> random_vector(std::size_t size, unsigned seed) {
    // A fixed seed makes runs repeatable. The normal values may differ between standard libraries,
    // so tests compare results computed from the same vector and not stored numbers.
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    std::vector<Complex> values(size);
    for (Complex& value : values) value = Complex(normal(generator), normal(generator));
    return values;
}

/// The level rule written out plainly: every subset of K photons, every photon outside it.
std::vector<Complex> reference_update(int n, int K, const Complex* u, double s, std::vector<Complex> c) {
    for (int subset = 0; subset < (1 << n); ++subset) {
        if (std::popcount(static_cast<unsigned>(subset)) != K) continue;
        Complex sum = 0.0;
        // The shifts bind tighter than & and |, so this tests bit photon of subset and then reads
        // the set with that photon added.
        for (int photon = 0; photon < n; ++photon)
            if (!(subset >> photon & 1)) sum += u[photon] * c[subset | 1 << photon];
        // c is the function's own copy, and overwriting it during the loop is harmless because the
        // sums read only sets of K + 1 photons.
        c[subset] = sum / s;
    }
    return c;
}

TEST(SlapCoefficients, InitialRecordHoldsTheNormalisationInTheFullSet) {
    // The inputs hold 2, 5 and 0 photons, so the records have 4, 32 and 1 entries. In the last
    // case the loop over zero entries does not run and the only entry carries the normalisation.
    for (const auto& counts : {std::vector<int>{1, 0, 1}, std::vector<int>{3, 0, 2}, std::vector<int>{0, 0}}) {
        const FockState input(counts);
        const Backend::SlapCoefficients record = Backend::initSlapCoefficients(input);
        ASSERT_EQ(record.n, input.n());
        ASSERT_EQ(record.coefficients.size(), std::size_t{1} << input.n());
        for (std::size_t subset = 0; subset + 1 < record.coefficients.size(); ++subset)
            EXPECT_EQ(record.coefficients[subset], Complex(0.0)) << subset;
        EXPECT_DOUBLE_EQ(record.coefficients.back().real(), 1.0 / std::sqrt(input.prodnfact()));
        EXPECT_EQ(record.coefficients.back().imag(), 0.0);
    }
    // 31 is the smallest count refused; the exception comes before 2^31 coefficients would be
    // allocated.
    EXPECT_EQ(state_tests::failure_of([] { Backend::initSlapCoefficients(FockState(std::vector<int>{31})); }),
              "length_error: SLAP coefficients are limited to 30 photons, got 31");
}

TEST(SlapCoefficients, FunctionGroupsHaveOneRowPerPhotonCount) {
    const auto group = Backend::create_update_coeff_function_group();
    const auto proba_group = Backend::create_update_with_proba_function_group();
    ASSERT_EQ(group.size(), 5u);
    ASSERT_EQ(proba_group.size(), 5u);
    // Row n must have n entries, one for each level from 0 to n - 1, which leaves row 0 empty.
    for (std::size_t n = 0; n < 5; ++n) {
        EXPECT_EQ(group[n].size(), n);
        EXPECT_EQ(proba_group[n].size(), n);
        // A std::function converts to true only when it holds a target, so this finds empty slots
        // without calling them.
        for (std::size_t K = 0; K < n; ++K) EXPECT_TRUE(group[n][K] && proba_group[n][K]) << n << ", " << K;
    }
    // Counts 1 and 2 make three photons: three kernels and 2^3 = 8 coefficients.
    const Backend::SlapKernelCoefficients record = Backend::initSlapKernels(FockState(std::vector<int>{1, 2}));
    EXPECT_EQ(record.kernels.size(), 3u);
    EXPECT_EQ(record.coefficients.size(), 8u);
}

// Every unrolled member, the generic update and the with-probability members against the plain rule: only
// level K is written, from level K + 1.
TEST(SlapCoefficients, UnrolledAndGenericUpdatesFollowTheLevelRule) {
    const auto group = Backend::create_update_coeff_function_group();
    const auto proba_group = Backend::create_update_with_proba_function_group();
    for (int n = 1; n <= 4; ++n)
        for (int K = 0; K < n; ++K) {
            // Every level starts with random values, not just level K + 1, so a kernel reading
            // from the wrong level would give a different sum.
            const std::vector<Complex> start = random_vector(std::size_t{1} << n, 10 * n + K);
            const std::vector<Complex> row = random_vector(static_cast<std::size_t>(n), 100 + n);
            // The unrolled members take the root of this count, while the generic update takes the
            // count itself and looks up the inverse root.
            const int count = 3;
            const std::vector<Complex> expected = reference_update(n, K, row.data(), std::sqrt(count), start);

            std::vector<Complex> unrolled = start;
            group[n][K](row.data(), std::sqrt(count), unrolled);

            Backend::SlapCoefficients record{n, start};
            Matrix v(2, n);  // the row sits in row 1 of a two-row matrix
            for (int d = 0; d < n; ++d) {
                // With zeros in row 0, an update that ignored the mode argument would write zeros
                // and miss the expected values.
                v(0, d) = 0.0;
                v(1, d) = row[d];
            }
            Backend::updateSlapCoefficientsGeneric(record, v, 1, K, count);

            std::vector<Complex> undivided = start;
            const double sum = proba_group[n][K](row.data(), undivided);
            // A divisor of 1.0 turns the reference into the undivided rule.
            const std::vector<Complex> expected_undivided = reference_update(n, K, row.data(), 1.0, start);
            double expected_sum = 0.0;
            for (int subset = 0; subset < (1 << n); ++subset) {
                // A tolerance is needed because the roundings differ: the unrolled form divides by
                // the root, the generic one multiplies by its inverse.
                EXPECT_NEAR(std::abs(unrolled[subset] - expected[subset]), 0.0, 1e-14) << n << "_" << K;
                EXPECT_NEAR(std::abs(record.coefficients[subset] - expected[subset]), 0.0, 1e-14) << n << "_" << K;
                EXPECT_NEAR(std::abs(undivided[subset] - expected_undivided[subset]), 0.0, 1e-14) << n << "_" << K;
                // The returned sum covers only the entries written, so the other levels must stay
                // out of the expected one.
                if (std::popcount(static_cast<unsigned>(subset)) == K)
                    expected_sum += std::norm(expected_undivided[subset]);
            }
            EXPECT_NEAR(sum, expected_sum, 1e-12) << n << "_" << K;
        }
    // Beyond the unrolled range, the generic update on every level of 7 photons.
    for (int K = 0; K < 7; ++K) {
        // 128 is 2^7, one entry per subset. Level 3, for example, makes the generic walk visit 35
        // subsets.
        const std::vector<Complex> start = random_vector(128, 50 + K);
        const std::vector<Complex> row = random_vector(7, 60 + K);
        Backend::SlapCoefficients record{7, start};
        Matrix v(1, 7);
        for (int d = 0; d < 7; ++d) v(0, d) = row[d];
        Backend::updateSlapCoefficientsGeneric(record, v, 0, K, 2);
        const std::vector<Complex> expected = reference_update(7, K, row.data(), std::sqrt(2.0), start);
        for (int subset = 0; subset < 128; ++subset)
            ASSERT_NEAR(std::abs(record.coefficients[subset] - expected[subset]), 0.0, 1e-13) << K << ", " << subset;
    }
}

TEST(SlapCoefficients, OnePhotonAndTwoPhotonsInOneMode) {
    // One photon: c0 = u0 c1 / s, the matrix entry itself.
    std::vector<Complex> c = Backend::initSlapCoefficients(FockState(std::vector<int>{1})).coefficients;
    const Complex entry(0.3, -0.4);
    // c starts as {0, 1}, so the result is entry * 1 / 1 and can be compared exactly.
    Backend::update_coefficients_1_0(&entry, 1.0, c);
    EXPECT_EQ(c[0], entry);

    // Two photons in input mode 0, both leaving in one mode: U^2, through c3 = 1/sqrt 2 and c1 = c2 = U/sqrt 2.
    Backend::SlapKernelCoefficients record = Backend::initSlapKernels(FockState(std::vector<int>{2}));
    // Both photons enter through the same input mode, so they share one matrix entry.
    const Complex u[2] = {entry, entry};
    // Level 1 must come first, since level 0 reads c[1] and c[2]. The divisor is 1 because the
    // output mode then holds one photon.
    record.kernels[1](u, 1.0, record.coefficients);
    EXPECT_NEAR(std::abs(record.coefficients[1] - entry / std::sqrt(2.0)), 0.0, 1e-16);
    EXPECT_NEAR(std::abs(record.coefficients[2] - entry / std::sqrt(2.0)), 0.0, 1e-16);
    // The second photon makes the divisor sqrt(2): (U * U / sqrt(2) + U * U / sqrt(2)) / sqrt(2) =
    // U^2, here -0.07 - 0.24i.
    record.kernels[0](u, std::sqrt(2.0), record.coefficients);
    EXPECT_NEAR(std::abs(record.coefficients[0] - entry * entry), 0.0, 1e-16);
}

TEST(SlapCoefficients, LevelZeroWritesOnlyTheEmptySet) {
    for (int n : {3, 6}) {
        const std::vector<Complex> start = random_vector(std::size_t{1} << n, 7);
        Backend::SlapCoefficients record{n, start};
        // With a row of ones and a count of 1, c[0] becomes the plain sum of the single-photon
        // coefficients.
        Matrix v = Matrix::Ones(1, n);
        Backend::updateSlapCoefficientsGeneric(record, v, 0, 0, 1);
        for (std::size_t subset = 1; subset < start.size(); ++subset)
            EXPECT_EQ(record.coefficients[subset], start[subset]);
        // Shows that the update did write its one entry, so the equalities above are not those of
        // a call that did nothing.
        EXPECT_NE(record.coefficients[0], start[0]);
    }
}

}  // namespace
