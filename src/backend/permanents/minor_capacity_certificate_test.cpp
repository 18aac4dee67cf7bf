#include "backend/permanents/minor_capacity_certificate.hpp"

#include <gtest/gtest.h>

#include <Eigen/QR>
#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <initializer_list>
#include <limits>
#include <numeric>
#include <random>
#include <utility>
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

// check(m, n) on `count` matrices of each of `kinds` for each order n from 2 to `largest`, real and complex.
template <class Check>
void for_matrices_of_kinds(std::initializer_list<Kind> kinds, std::mt19937& generator, size_t largest, int count,
                           const Check& check) {
    for (Kind kind : kinds)
        for (size_t n = 2; n <= largest; ++n)
            for (int k = 0; k < count; ++k) {
                check(matrix_of<double>(kind, n, generator), n);
                check(matrix_of<cx>(kind, n, generator), n);
            }
}

// The kinds without exact zeros, and all of them.
const auto kDenseKinds = {Kind::unitary, Kind::normal, Kind::wide, Kind::one_row_column, Kind::near_zero};
const auto kEveryKind = {Kind::unitary,       Kind::normal, Kind::wide,       Kind::one_row_column, Kind::near_zero,
                         Kind::unitary_zeros, Kind::blocks, Kind::wide_zeros, Kind::one_row_zeros};

// The magnitudes of the (n + 1) x n walked entries and their row sums, as minors_within_capacity takes them.
template <class T>
std::pair<std::vector<double>, std::vector<double>> magnitudes_and_sums(const std::vector<T>& entries, size_t n) {
    std::vector<double> magnitudes(entries.size()), sums(n + 1, 0.0);
    for (size_t k = 0; k < entries.size(); ++k) {
        magnitudes[k] = magnitude(cx(entries[k]));
        sums[k / n] += magnitudes[k];
    }
    return {magnitudes, sums};
}

// log2 of the rounding bound prod_i sum_j |s_ij| x 2^exponent of a walk over the rows of `entries` (n columns) but
// `skipped`.
template <class T>
double log2_walk_bound(const std::vector<T>& entries, size_t n, size_t skipped, int exponent) {
    double bound = exponent;
    for (size_t i = 0; i < entries.size() / n; ++i) {
        if (i == skipped) continue;
        double sum = 0;
        for (size_t j = 0; j < n; ++j) sum += magnitude(cx(entries[i * n + j]));
        bound += std::log2(sum);
    }
    return bound;
}

// For every minor of m that can be nonzero (when two or more can): the shared walk's rounding bound less that of
// the minor's own walk, over its own PowerOfTwoScaling, in bits; the scaling of m beside.
template <class T>
std::vector<double> excess_over_own_walks(const RowMatrix<T>& m, Backend::PowerOfTwoScaling<T>& scaled) {
    const auto n = size_t(m.cols());
    std::vector<double> excess(n + 1, -std::numeric_limits<double>::infinity());
    if (std::popcount(scaled.possible_minors) < 2) return excess;
    for (size_t r = 0; r <= n; ++r) {
        if (!(scaled.possible_minors >> r & 1)) continue;
        RowMatrix<T> minor(m.cols(), m.cols());
        for (size_t i = 0, k = 0; i <= n; ++i)
            if (i != r) minor.row(Eigen::Index(k++)) = m.row(Eigen::Index(i));
        const Backend::PowerOfTwoScaling<T> own(minor.data(), n, n, n);
        excess[r] = log2_walk_bound(scaled.entries, n, r, scaled.exponent() - scaled.row_exponents[r]) -
                    log2_walk_bound(own.entries, n, n, own.exponent());
    }
    return excess;
}

}  // namespace

// Every minor that the capacity bound clears really is within 2^kMinorExcessBits of the best its columns' scaling can
// do: the loss measured against Sinkhorn's capacity (a lower bound on the true loss) stays below the threshold.
TEST(MinorsWithinCapacity, ClearsOnlyMinorsWithinTheThreshold) {
    std::mt19937 generator(11);
    unsigned cleared = 0, refused = 0;
    for_matrices_of_kinds(kDenseKinds, generator, 9, 12, [&](const auto& m, size_t n) {
        using T = typename std::decay_t<decltype(m)>::Scalar;
        const Backend::PowerOfTwoScaling<T> scaled(m.data(), n + 1, n, n);
        const auto [magnitudes, sums] = magnitudes_and_sums(scaled.entries, n);
        const uint64_t all = (uint64_t(1) << (n + 1)) - 1;
        const uint64_t proven =
            Backend::minors_within_capacity(magnitudes.data(), sums.data(), n, all, Backend::kMinorExcessBits);
        for (size_t r = 0; r <= n; ++r) {
            if (!(proven >> r & 1)) {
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

// The capacity bound is what spares matrices without zeros the minors' own balancing: it clears nearly every minor
// of matrices of unitary columns or normal entries, from order 2 to 20 (all but a few real ones with an entry near 0).
TEST(MinorsWithinCapacity, ClearsNearlyEveryMinorOfOrdinaryMatrices) {
    std::mt19937 generator(5);
    for (Kind kind : {Kind::unitary, Kind::normal})
        for (bool complex_entries : {false, true}) {
            unsigned minors = 0, cleared = 0;
            for (size_t n = 2; n <= 20; ++n)
                for (int count = 0; count < 20; ++count) {
                    const auto proven = [&]<class T>(const RowMatrix<T>& m) {
                        const Backend::PowerOfTwoScaling<T> scaled(m.data(), n + 1, n, n);
                        const auto [magnitudes, sums] = magnitudes_and_sums(scaled.entries, n);
                        const uint64_t all = (uint64_t(1) << (n + 1)) - 1;
                        return std::popcount(Backend::minors_within_capacity(magnitudes.data(), sums.data(), n, all,
                                                                             Backend::kMinorExcessBits));
                    };
                    minors += unsigned(n + 1);
                    cleared += unsigned(complex_entries ? proven(matrix_of<cx>(kind, n, generator))
                                                        : proven(matrix_of<double>(kind, n, generator)));
                }
            EXPECT_GE(cleared, minors * (complex_entries ? 999 : 950) / 1000)
                << (kind == Kind::unitary ? "unitary" : "normal") << (complex_entries ? " complex" : " real");
        }
}

// The minors walked alone are exactly those whose own walk, over the minor's own PowerOfTwoScaling (as built here from
// the minor alone), has a rounding bound more than 2^kMinorExcessBits below the shared walk's: every kind of matrix,
// with and without zeros, real and complex. A minor the capacity bound clears may fall short of that by more than the
// threshold only if its own scaling beats its capacity, which none can.
TEST(PoorlyScaledMinors, AreThoseWhoseOwnWalkRoundsThemMoreThanSixteenTimesBetter) {
    std::mt19937 generator(13);
    unsigned kept = 0, alone = 0;
    for_matrices_of_kinds(kEveryKind, generator, 10, 8, [&](const auto& m, size_t n) {
        using T = typename std::decay_t<decltype(m)>::Scalar;
        Backend::PowerOfTwoScaling<T> scaled(m.data(), n + 1, n, n);
        const std::vector<double> excess = excess_over_own_walks(m, scaled);
        EXPECT_EQ(scaled.poorly_scaled_minors & ~scaled.possible_minors, 0u);
        for (size_t r = 0; r <= n; ++r) {
            if (!(scaled.possible_minors >> r & 1) || std::abs(excess[r] - Backend::kMinorExcessBits) < 1e-9) continue;
            const bool walked_alone = scaled.poorly_scaled_minors >> r & 1;
            EXPECT_EQ(walked_alone, excess[r] > Backend::kMinorExcessBits)
                << "minor " << r << ", excess " << excess[r] << " bits, of\n" << m;
            (walked_alone ? alone : kept) += 1;
        }
    });
    EXPECT_GT(kept, 5000u);  // the checks ran both ways
    EXPECT_GT(alone, 50u);
}

namespace {

// An (n + 1) x n matrix of normal entries of which a share `zeros` (at random places) is 0, or with one zero in every
// row (zeros < 0).
template <class T>
RowMatrix<T> normal_with_zeros(size_t n, double zeros, std::mt19937& generator) {
    RowMatrix<T> m = normal_entries<T>(n, generator);
    if (zeros < 0) {
        for (size_t i = 0; i <= n; ++i) m(Eigen::Index(i), Eigen::Index(generator() % n)) = T(0);
        return m;
    }
    std::vector<size_t> places(m.size());
    std::iota(places.begin(), places.end(), size_t(0));
    std::shuffle(places.begin(), places.end(), generator);
    for (size_t k = 0; k < size_t(zeros * double(m.size())); ++k) m.data()[places[k]] = T(0);
    return m;
}

}  // namespace

// Matrices with exact zeros, as the transfer matrices of circuits whose modes mix in separate groups or not at all
// have them: no minor is walked alone, from order 8 to 20, at zero densities of 10% and 30%, one zero a row, and
// shuffled unitary blocks, real and complex. With half the entries 0 a few minors lose most of a column with their
// deleted row, and their own balance lies elsewhere: a minor in a hundred at order 8, fewer above. Every minor was
// once walked alone.
TEST(PoorlyScaledMinors, NoneForOrdinaryMatricesWithZeros) {
    std::mt19937 generator(17);
    const std::pair<const char*, double> shapes[] = {{"10% zeros", 0.1}, {"30% zeros", 0.3}, {"a zero a row", -1},
                                                     {"blocks", 2},      {"50% zeros", 0.5}};
    for (const auto& [name, shape] : shapes)
        for (bool complex_entries : {false, true}) {
            unsigned minors = 0, alone = 0;
            for (size_t n : {8, 12, 16, 20})
                for (int count = 0; count < 10; ++count) {
                    const auto walked_alone = [&]<class T>() {
                        const RowMatrix<T> m = shape == 2 ? block_unitary_columns<T>(n, 4, generator)
                                                          : normal_with_zeros<T>(n, shape, generator);
                        const Backend::PowerOfTwoScaling<T> scaled(m.data(), n + 1, n, n);
                        minors += unsigned(std::popcount(scaled.possible_minors));
                        return unsigned(std::popcount(scaled.poorly_scaled_minors));
                    };
                    alone += complex_entries ? walked_alone.template operator()<cx>()
                                             : walked_alone.template operator()<double>();
                }
            if (shape == 0.5)
                EXPECT_LE(alone, minors / 100) << name << (complex_entries ? " complex" : " real");
            else
                EXPECT_EQ(alone, 0u) << name << (complex_entries ? " complex" : " real");
        }
}
