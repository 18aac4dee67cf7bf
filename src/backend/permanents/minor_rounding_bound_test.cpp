#include "backend/permanents/minor_rounding_bound.hpp"

#include <gtest/gtest.h>

#include <Eigen/QR>
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <numeric>
#include <random>
#include <vector>

#include "backend/permanents/permanent_test_support.hpp"
#include "backend/permanents/power_of_two_scaling.hpp"

using namespace permanent_test;
using cx = std::complex<double>;

namespace {

template <class T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

double magnitude(const cx& value) { return std::max(std::abs(value.real()), std::abs(value.imag())); }

// log2 prod_i (B y)_i / prod_j y_j at the end of Sinkhorn's sweeps on the n x n matrix B: at least log2 cap(B),
// and close to it once the sweeps have settled.
double log2_capacity_above(const std::vector<double>& b, size_t n) {
    std::vector<double> y(n, 1.0), row_sums(n);
    const auto update_row_sums = [&] {
        for (size_t i = 0; i < n; ++i) {
            row_sums[i] = 0;
            for (size_t j = 0; j < n; ++j) row_sums[i] += b[i * n + j] * y[j];
        }
    };
    for (int sweep = 0; sweep < 3000; ++sweep) {
        update_row_sums();
        for (size_t j = 0; j < n; ++j) {
            double sum = 0;
            for (size_t i = 0; i < n; ++i) sum += b[i * n + j] / row_sums[i];
            y[j] = 1 / sum;
        }
    }
    update_row_sums();
    double value = 0;
    for (size_t k = 0; k < n; ++k) value += std::log2(row_sums[k]) - std::log2(y[k]);
    return value;
}

// A lower bound on what the shared walk loses on the minor without row r of the walked (n + 1) x n entries, in bits:
// log2 prod_{i != r} sum_j |a_ij| less log2 of the capacity's upper bound.
template <class T>
double excess_below(const std::vector<T>& entries, size_t n, size_t r) {
    std::vector<double> minor;
    double log_rows = 0;
    for (size_t i = 0; i <= n; ++i) {
        if (i == r) continue;
        double sum = 0;
        for (size_t j = 0; j < n; ++j) {
            minor.push_back(magnitude(cx(entries[i * n + j])));
            sum += minor.back();
        }
        log_rows += std::log2(sum);
    }
    return log_rows - log2_capacity_above(minor, n);
}

// A size x size unitary (orthogonal when real) drawn from the Haar measure.
template <class T>
RowMatrix<T> haar_unitary(size_t size, std::mt19937& generator) {
    std::normal_distribution<double> normal;
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> gaussian(size, size);
    for (auto& entry : gaussian.reshaped()) {
        if constexpr (std::is_same_v<T, double>)
            entry = normal(generator);
        else
            entry = T(normal(generator), normal(generator));
    }
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> q = gaussian.householderQr().householderQ();
    return q;
}

// The first n columns of an (n + 1) x (n + 1) Haar unitary.
template <class T>
RowMatrix<T> unitary_columns(size_t n, std::mt19937& generator) {
    return haar_unitary<T>(n + 1, generator).leftCols(Eigen::Index(n));
}

// The first n columns of an (n + 1) x (n + 1) unitary made of Haar blocks of 1 to `largest_block` rows down the
// diagonal, its rows shuffled: the transfer matrix of modes that mix in separate groups.
template <class T>
RowMatrix<T> block_unitary_columns(size_t n, size_t largest_block, std::mt19937& generator) {
    RowMatrix<T> u = RowMatrix<T>::Zero(Eigen::Index(n + 1), Eigen::Index(n + 1));
    for (size_t start = 0; start <= n;) {
        const size_t size = std::min(n + 1 - start, 1 + generator() % largest_block);
        u.block(Eigen::Index(start), Eigen::Index(start), Eigen::Index(size), Eigen::Index(size)) =
            haar_unitary<T>(size, generator);
        start += size;
    }
    std::vector<Eigen::Index> order(n + 1);
    std::iota(order.begin(), order.end(), Eigen::Index(0));
    std::shuffle(order.begin(), order.end(), generator);
    RowMatrix<T> columns(Eigen::Index(n + 1), Eigen::Index(n));
    for (size_t i = 0; i <= n; ++i) columns.row(Eigen::Index(i)) = u.row(order[i]).leftCols(Eigen::Index(n));
    return columns;
}

// `count` entries of m set to 0 at random places (a place may come twice).
template <class T>
void put_zeros(RowMatrix<T>& m, size_t count, std::mt19937& generator) {
    for (size_t k = 0; k < count; ++k)
        m(Eigen::Index(generator() % size_t(m.rows())), Eigen::Index(generator() % size_t(m.cols()))) = T(0);
}

template <class T>
RowMatrix<T> normal_entries(size_t n, std::mt19937& generator) {
    std::normal_distribution<double> normal;
    RowMatrix<T> m(n + 1, n);
    for (auto& entry : m.reshaped()) {
        if constexpr (std::is_same_v<T, double>)
            entry = normal(generator);
        else
            entry = T(normal(generator), normal(generator));
    }
    return m;
}

// The kinds of matrix the bound must never misjudge: ordinary ones, entries over 2^(+-spread), a column whose weight
// lies in one row (its minor is far from balanced under the shared scaling), and entries near 0; then, with exact
// zeros, unitary columns with 1 to n of them, unitary blocks with their rows shuffled, and the wide and one-row-column
// kinds with 1 to n zeros.
enum class Kind { unitary, normal, wide, one_row_column, near_zero, unitary_zeros, blocks, wide_zeros, one_row_zeros };

template <class T>
RowMatrix<T> matrix_of(Kind kind, size_t n, std::mt19937& generator) {
    if (kind == Kind::unitary) return unitary_columns<T>(n, generator);
    if (kind == Kind::blocks) return block_unitary_columns<T>(n, 4, generator);
    if (kind == Kind::unitary_zeros) {
        RowMatrix<T> m = unitary_columns<T>(n, generator);
        put_zeros(m, 1 + generator() % n, generator);
        return m;
    }
    RowMatrix<T> m = normal_entries<T>(n, generator);
    std::uniform_int_distribution<size_t> row(0, n), column(0, n - 1);
    if (kind == Kind::wide || kind == Kind::wide_zeros) {
        std::uniform_int_distribution<int> exponent(-40, 40);
        for (auto& entry : m.reshaped()) entry *= std::ldexp(1.0, exponent(generator));
    } else if (kind == Kind::one_row_column || kind == Kind::one_row_zeros) {
        const size_t j = column(generator), keep = row(generator);
        const double scale = std::ldexp(1.0, -int(4 + generator() % 30));
        for (size_t i = 0; i <= n; ++i)
            if (i != keep) m(Eigen::Index(i), Eigen::Index(j)) *= scale;
    } else if (kind == Kind::near_zero) {
        for (int k = 0; k < 3; ++k) m(Eigen::Index(row(generator)), Eigen::Index(column(generator))) *= 1e-7;
    }
    if (kind == Kind::wide_zeros || kind == Kind::one_row_zeros) put_zeros(m, 1 + generator() % n, generator);
    return m;
}

// check(m, n) on 12 matrices of every kind for each order n from 2 to `largest`, real and complex.
template <class Check>
void for_matrices_of_every_kind(std::mt19937& generator, size_t largest, const Check& check) {
    for (Kind kind : {Kind::unitary, Kind::normal, Kind::wide, Kind::one_row_column, Kind::near_zero,
                      Kind::unitary_zeros, Kind::blocks, Kind::wide_zeros, Kind::one_row_zeros})
        for (size_t n = 2; n <= largest; ++n)
            for (int count = 0; count < 12; ++count) {
                check(matrix_of<double>(kind, n, generator), n);
                check(matrix_of<cx>(kind, n, generator), n);
            }
}

}  // namespace

// Every minor that the shared bound clears really is within 2^kMinorExcessBits of its own balancing: the loss
// measured against Sinkhorn's capacity (a lower bound on the true loss) stays below the threshold. A bound that
// cleared the minors of a column held by one row failed here.
TEST(WellScaledMinors, ClearsOnlyMinorsWithinTheThreshold) {
    std::mt19937 generator(11);
    unsigned cleared = 0, refused = 0;
    for_matrices_of_every_kind(generator, 7, [&](const auto& m, size_t n) {
        const Backend::PowerOfTwoScaling<typename std::decay_t<decltype(m)>::Scalar> scaled(m.data(), n + 1, n, n);
        EXPECT_EQ(scaled.well_scaled_minors & ~scaled.possible_minors, 0u);
        for (size_t r = 0; r <= n; ++r) {
            if (!(scaled.well_scaled_minors >> r & 1)) {
                ++refused;
                continue;
            }
            ++cleared;
            EXPECT_LE(excess_below(scaled.entries, n, r), Backend::kMinorExcessBits) << "minor " << r << " of\n" << m;
        }
    });
    EXPECT_GT(cleared, 2000u);  // the checks above ran on cleared minors, and some were refused
    EXPECT_GT(refused, 100u);
}

// The shared bound is what spares ordinary matrices the bound of each minor: it clears every minor of nearly every
// matrix of unitary columns or normal entries, real or complex, from order 2 to 20.
TEST(WellScaledMinors, ClearsEveryMinorOfNearlyEveryOrdinaryMatrix) {
    std::mt19937 generator(5);
    for (Kind kind : {Kind::unitary, Kind::normal})
        for (bool complex_entries : {false, true}) {
            unsigned matrices = 0, all_cleared = 0;
            for (size_t n = 2; n <= 20; ++n)
                for (int count = 0; count < 20; ++count) {
                    const auto cleared = [&]<class T>(const RowMatrix<T>& m) {
                        const Backend::PowerOfTwoScaling<T> scaled(m.data(), n + 1, n, n);
                        return scaled.well_scaled_minors == scaled.possible_minors;
                    };
                    ++matrices;
                    all_cleared += complex_entries ? cleared(matrix_of<cx>(kind, n, generator))
                                                   : cleared(matrix_of<double>(kind, n, generator));
                }
            EXPECT_GE(all_cleared, matrices * (complex_entries ? 99 : 95) / 100)
                << (kind == Kind::unitary ? "unitary" : "normal") << (complex_entries ? " complex" : " real");
        }
}

// Exact zeros, as the transfer matrices of circuits whose modes mix in separate groups, or not at all, have them:
// the shared bound, which routes round the zeros, clears every minor of nearly every such matrix, real or complex,
// from order 6 to 20. It once cleared none of them, and every minor was walked alone.
TEST(WellScaledMinors, ClearsEveryMinorOfNearlyEveryMatrixWithZeros) {
    std::mt19937 generator(7);
    const auto with_zeros = [&]<class T>(int shape, size_t n) {
        if (shape == 2) return block_unitary_columns<T>(n, 4, generator);
        if (shape == 3) return block_unitary_columns<T>(n, n / 2 + 1, generator);
        RowMatrix<T> m = unitary_columns<T>(n, generator);
        put_zeros(m, shape == 0 ? 1 : n / 2, generator);
        return m;
    };
    const char* const names[] = {"one zero", "n / 2 zeros", "blocks of up to 4", "blocks of up to n / 2 + 1"};
    for (int shape = 0; shape < 4; ++shape)
        for (bool complex_entries : {false, true}) {
            unsigned matrices = 0, all_cleared = 0;
            for (size_t n = 6; n <= 20; ++n)
                for (int count = 0; count < 20; ++count) {
                    const auto cleared = [&]<class T>(const RowMatrix<T>& m) {
                        const Backend::PowerOfTwoScaling<T> scaled(m.data(), n + 1, n, n);
                        return scaled.well_scaled_minors == scaled.possible_minors ||
                               std::popcount(scaled.possible_minors) <= 1;  // no shared walk to spare
                    };
                    ++matrices;
                    all_cleared += complex_entries ? cleared(with_zeros.template operator()<cx>(shape, n))
                                                   : cleared(with_zeros.template operator()<double>(shape, n));
                }
            EXPECT_GE(all_cleared, matrices * (complex_entries ? 99 : 95) / 100)
                << names[shape] << (complex_entries ? " complex" : " real");
        }
}

// The minors that the bound of each minor lets the shared walk keep are within 2^kMinorExcessBits of their own
// balancing, as the shared bound's are: every kind of matrix, real and complex, the minors the shared bound leaves.
TEST(PoorlyScaledMinors, LetsTheSharedWalkKeepOnlyMinorsWithinTheThreshold) {
    std::mt19937 generator(13);
    unsigned kept = 0, alone = 0;
    for_matrices_of_every_kind(generator, 9, [&](const auto& m, size_t n) {
        const Backend::PowerOfTwoScaling<typename std::decay_t<decltype(m)>::Scalar> scaled(m.data(), n + 1, n, n);
        const uint64_t left = scaled.possible_minors & ~scaled.well_scaled_minors;
        const uint64_t poor =
            Backend::poorly_scaled_minors(scaled.entries.data(), n, left, Backend::kMinorExcessBits);
        EXPECT_EQ(poor & ~left, 0u);
        alone += unsigned(std::popcount(poor));
        for (uint64_t bits = left & ~poor; bits != 0; bits &= bits - 1) {
            ++kept;
            const auto r = size_t(std::countr_zero(bits));
            EXPECT_LE(excess_below(scaled.entries, n, r), Backend::kMinorExcessBits) << "minor " << r << " of\n" << m;
        }
    });
    EXPECT_GT(kept, 50u);  // the checks above ran, and some minors went alone
    EXPECT_GT(alone, 50u);
}

// Unitary columns with about one zero a row, whose minors are all well balanced by the shared scaling (within a
// bit or two, measured): the bound of each minor sends few of them to be walked alone, real or complex, from order 8
// to 16 (2.6% of the real minors, 0.2% of the complex). Row factors from the plain row sums alone sent 10% of the
// real minors alone.
TEST(PoorlyScaledMinors, SendsFewMinorsOfMatricesWithAZeroInEveryRowAlone) {
    std::mt19937 generator(17);
    for (bool complex_entries : {false, true}) {
        unsigned minors = 0, alone = 0;
        for (size_t n = 8; n <= 16; ++n)
            for (int count = 0; count < 10; ++count) {
                const auto walked_alone = [&]<class T>() {
                    RowMatrix<T> m = unitary_columns<T>(n, generator);
                    put_zeros(m, n, generator);
                    const Backend::PowerOfTwoScaling<T> scaled(m.data(), n + 1, n, n);
                    minors += unsigned(std::popcount(scaled.possible_minors));
                    const uint64_t left = scaled.possible_minors & ~scaled.well_scaled_minors;
                    return std::popcount(Backend::poorly_scaled_minors(scaled.entries.data(), n, left,
                                                                       Backend::kMinorExcessBits));
                };
                alone += unsigned(complex_entries ? walked_alone.template operator()<cx>()
                                                  : walked_alone.template operator()<double>());
            }
        EXPECT_LE(alone, minors / 25) << (complex_entries ? "complex" : "real");
    }
}
