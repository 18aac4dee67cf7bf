#include "backend/permanents/minor_rounding_bound.hpp"

#include <gtest/gtest.h>

#include <Eigen/QR>
#include <bit>
#include <cmath>
#include <complex>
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

// The first n columns of an (n + 1) x (n + 1) unitary (orthogonal when real) drawn from the Haar measure.
template <class T>
RowMatrix<T> unitary_columns(size_t n, std::mt19937& generator) {
    std::normal_distribution<double> normal;
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> gaussian(n + 1, n + 1);
    for (auto& entry : gaussian.reshaped()) {
        if constexpr (std::is_same_v<T, double>)
            entry = normal(generator);
        else
            entry = T(normal(generator), normal(generator));
    }
    const Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> q = gaussian.householderQr().householderQ();
    return q.leftCols(Eigen::Index(n));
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

// The kinds of dense matrix the bound must never misjudge: ordinary ones, entries over 2^(+-spread), a column whose
// weight lies in one row (its minor is far from balanced under the shared scaling), and entries near 0.
enum class Kind { unitary, normal, wide, one_row_column, near_zero };

template <class T>
RowMatrix<T> matrix_of(Kind kind, size_t n, std::mt19937& generator) {
    if (kind == Kind::unitary) return unitary_columns<T>(n, generator);
    RowMatrix<T> m = normal_entries<T>(n, generator);
    std::uniform_int_distribution<size_t> row(0, n), column(0, n - 1);
    if (kind == Kind::wide) {
        std::uniform_int_distribution<int> exponent(-40, 40);
        for (auto& entry : m.reshaped()) entry *= std::ldexp(1.0, exponent(generator));
    } else if (kind == Kind::one_row_column) {
        const size_t j = column(generator), keep = row(generator);
        const double scale = std::ldexp(1.0, -int(4 + generator() % 30));
        for (size_t i = 0; i <= n; ++i)
            if (i != keep) m(Eigen::Index(i), Eigen::Index(j)) *= scale;
    } else if (kind == Kind::near_zero) {
        for (int k = 0; k < 3; ++k) m(Eigen::Index(row(generator)), Eigen::Index(column(generator))) *= 1e-7;
    }
    return m;
}

}  // namespace

// Every minor that the shared bound clears really is within 2^kMinorExcessBits of its own balancing: the loss
// measured against Sinkhorn's capacity (a lower bound on the true loss) stays below the threshold. A bound that
// cleared the minors of a column held by one row failed here.
TEST(WellScaledMinors, ClearsOnlyMinorsWithinTheThreshold) {
    std::mt19937 generator(11);
    unsigned cleared = 0, refused = 0;
    for (Kind kind : {Kind::unitary, Kind::normal, Kind::wide, Kind::one_row_column, Kind::near_zero})
        for (size_t n = 2; n <= 7; ++n)
            for (int count = 0; count < 12; ++count)
                for (bool complex_entries : {false, true}) {
                    const auto check = [&]<class T>(const RowMatrix<T>& m) {
                        const Backend::PowerOfTwoScaling<T> scaled(m.data(), n + 1, n, n);
                        EXPECT_EQ(scaled.well_scaled_minors & ~scaled.possible_minors, 0u);
                        for (size_t r = 0; r <= n; ++r) {
                            if (!(scaled.well_scaled_minors >> r & 1)) {
                                ++refused;
                                continue;
                            }
                            ++cleared;
                            EXPECT_LE(excess_below(scaled.entries, n, r), Backend::kMinorExcessBits)
                                << "minor " << r << " of\n" << m;
                        }
                    };
                    if (complex_entries)
                        check(matrix_of<cx>(kind, n, generator));
                    else
                        check(matrix_of<double>(kind, n, generator));
                }
    EXPECT_GT(cleared, 1000u);  // the checks above ran on cleared minors, and some were refused
    EXPECT_GT(refused, 50u);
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
