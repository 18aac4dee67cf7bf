#include "backend/permanents/permanent_estimate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "backend/permanents/permanent_test_support.hpp"
#include "runtime/rng.hpp"

using namespace permanent_test;
using cx = std::complex<double>;

namespace {

template <class T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

}  // namespace

TEST(ComputeIterationPerThread, SharesAddUpAndNeverExceedWhatRemains) {
    using Shares = std::vector<unsigned>;
    EXPECT_EQ(Backend::computeIterationPerThread(10, 4), (Shares{3, 3, 3, 1}));
    EXPECT_EQ(Backend::computeIterationPerThread(8, 4), (Shares{2, 2, 2, 2}));
    EXPECT_EQ(Backend::computeIterationPerThread(5, 4), (Shares{2, 2, 1, 0}));
    EXPECT_EQ(Backend::computeIterationPerThread(3, 4), (Shares{3}));
    EXPECT_EQ(Backend::computeIterationPerThread(0, 4), (Shares{0}));
    EXPECT_EQ(Backend::computeIterationPerThread(4294967295u, 2), (Shares{2147483648u, 2147483647u}));
}

TEST(Gurvits, IdentityIsExactWithZeroWidth) {
    for (unsigned n : {0u, 1u, 5u}) {
        const auto [mean, width] = Backend::permanentGurvits<double>(RowMatrix<double>::Identity(n, n), 37, 3);
        EXPECT_EQ(mean, 1.0);
        EXPECT_EQ(width, 0.0);
    }
}

// Every sample is the same 0.1^3, but the sums do not round alike: for 10 and 100 samples
// Q/n - mean^2 comes out near -6e-22 and -3e-21, which would make the width NaN without the clamp.
TEST(Gurvits, RoundingNeverMakesTheWidthNaN) {
    RowMatrix<double> diagonal = RowMatrix<double>::Identity(3, 3) * 0.1;
    for (uint32_t iterations : {3u, 10u, 100u, 1000u}) {
        const auto [mean, width] = Backend::permanentGurvits<double>(diagonal, iterations, 1);
        EXPECT_NEAR(mean, 0.001, 1e-18);
        EXPECT_FALSE(std::isnan(width)) << iterations;
        EXPECT_LE(width, 1e-8 * mean);
    }
    RowMatrix<cx> rotated = RowMatrix<cx>::Identity(4, 4) * cx(0.3, 0.7);
    const auto [mean, width] = Backend::permanentGurvits<cx>(rotated, 11, 4);
    EXPECT_FALSE(std::isnan(width));
    EXPECT_NEAR(std::abs(mean - std::pow(cx(0.3, 0.7), 4)), 0.0, 1e-15);
}

TEST(Gurvits, NoIterationsGiveNaN) {
    const auto [mean, width] = Backend::permanentGurvits<cx>(RowMatrix<cx>::Ones(2, 2), 0, 4);
    EXPECT_TRUE(std::isnan(mean.real()) && std::isnan(mean.imag()));
    EXPECT_TRUE(std::isnan(width));
}

TEST(Gurvits, EqualSeedAndThreadsRepeatExactly) {
    const auto matrix = Eigen::Map<const RowMatrix<cx>>(random_entries<cx>(36, 3).data(), 6, 6).eval();
    RNG::rng.seed(42);
    const auto first = Backend::permanentGurvits<cx>(matrix, 1001, 4);
    RNG::rng.seed(42);
    const auto second = Backend::permanentGurvits<cx>(matrix, 1001, 4);
    RNG::rng.seed(42);
    const auto other_split = Backend::permanentGurvits<cx>(matrix, 1001, 3);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other_split);
}

// The draw rule, written out: share t gets the t-th output of the caller's generator as seed; each sample
// takes one output per column, whose lowest bit gives x = +1 (bit 1) or -1 (bit 0), and is
// prod(x) * prod_i (A x)_i. Shares of more than 124 samples draw past the generator's first 624 outputs.
TEST(Gurvits, TasksAreSeededInOrderFromTheCallingThread) {
    const unsigned n = 5;
    const auto entries = random_entries<double>(n * n, 4);
    const auto matrix = Eigen::Map<const RowMatrix<double>>(entries.data(), n, n).eval();
    for (const auto& [iterations, threads] : {std::pair{10u, 4u}, std::pair{1000u, 2u}, std::pair{7u, 8u}}) {
        RNG::rng.seed(9);
        const double mean = Backend::permanentGurvits<double>(matrix, iterations, threads).first;
        std::mt19937 caller(9);
        double total = 0;
        for (unsigned share : Backend::computeIterationPerThread(iterations, threads)) {
            std::mt19937 task(caller());
            double task_sum = 0;
            for (unsigned sample = 0; sample < share; ++sample) {
                double x[n], d = 1;
                for (unsigned k = 0; k < n; ++k) d *= x[k] = (task() & 1) ? 1.0 : -1.0;
                for (unsigned i = 0; i < n; ++i) {
                    double dot = 0;
                    for (unsigned j = 0; j < n; ++j) dot += entries[i * n + j] * x[j];
                    d *= dot;
                }
                task_sum += d;
            }
            total += task_sum;
        }
        EXPECT_DOUBLE_EQ(mean, total / iterations) << iterations << " iterations on " << threads << " threads";
    }
}

// The shares and their seeds follow from n_iter and the thread count alone, and their sums are added in share
// order: computed on the calling thread, on tasks, or where the call decides, an estimate is the same to the
// last bit (NaN included), and the caller's generator moves by one seed per share.
TEST(Gurvits, WhereTheSharesRunChangesNoBit) {
    const auto bits_of = [](const auto& value) {
        std::vector<unsigned char> bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        return bytes;
    };
    for (unsigned n : {1u, 3u, 6u}) {
        const auto complex_matrix = Eigen::Map<const RowMatrix<cx>>(random_entries<cx>(n * n, n).data(), n, n).eval();
        const auto real_matrix =
            Eigen::Map<const RowMatrix<double>>(random_entries<double>(n * n, n).data(), n, n).eval();
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            for (uint32_t iterations : {0u, 1u, 5u, 100u, 20000u}) {
                const auto run = [&](Launch launch) {
                    RNG::rng.seed(31);
                    const auto complex_estimate =
                        Backend::permanentGurvits<cx>(complex_matrix, iterations, threads, launch);
                    const auto real_estimate =
                        Backend::permanentGurvits<double>(real_matrix, iterations, threads, launch);
                    return std::tuple(bits_of(complex_estimate), bits_of(real_estimate), RNG::rng());
                };
                const auto decided = run(Launch::automatic);
                for (const Launch launch : {Launch::inline_only, Launch::tasks})
                    EXPECT_EQ(run(launch), decided)
                        << "N = " << n << ", " << threads << " threads, " << iterations << " iterations, "
                        << (launch == Launch::tasks ? "tasks" : "inline");
            }
        }
    }
}

// The 99% interval must hold the exact permanent in about 99% of independent runs.
TEST(Gurvits, IntervalsCoverThePermanent) {
    const unsigned n = 4;
    const auto entries = random_entries<double>(n * n, 77);
    const auto matrix = Eigen::Map<const RowMatrix<double>>(entries.data(), n, n).eval();
    const double exact = permutation_sum(entries, n, n);
    unsigned covered = 0;
    const unsigned runs = 400;
    RNG::rng.seed(1);
    for (unsigned run = 0; run < runs; ++run) {
        const auto [mean, width] = Backend::permanentGurvits<double>(matrix, 500, 2);
        covered += std::abs(mean - exact) <= width;
    }
    EXPECT_GE(covered, runs * 96 / 100);
}

TEST(Gurvits, TwoByTwoOnesAverageTwo) {
    RNG::rng.seed(5);
    const auto [mean, width] = Backend::permanentGurvits<double>(RowMatrix<double>::Ones(2, 2), 20000, 3);
    EXPECT_NEAR(mean, 2.0, 0.1);
    EXPECT_NEAR(width, 2.58 * 2 / std::sqrt(20000.0), 0.01);  // samples 0 or 4: standard deviation 2
}

TEST(EstimatePermanent, ShapeIsCheckedAndPtypeIgnored) {
    EXPECT_THROW(Backend::estimate_permanent_fl(RowMatrix<double>::Ones(2, 3), 10, ""), std::runtime_error);
    const RowMatrix<cx> matrix = RowMatrix<cx>::Ones(3, 3);
    RNG::rng.seed(3);
    const auto plain = Backend::estimate_permanent_cx(matrix, 50, "");
    RNG::rng.seed(3);
    const auto named = Backend::estimate_permanent_cx(matrix, 50, "glynn");
    EXPECT_EQ(plain, named);
}
