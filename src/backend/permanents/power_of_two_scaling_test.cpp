#include "backend/permanents/power_of_two_scaling.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "backend/permanents/permanent.hpp"
#include "backend/permanents/permanent_test_support.hpp"
#include "backend/permanents/sub_permanents.hpp"
#include "runtime/config.hpp"

using namespace permanent_test;
using cx = std::complex<double>;

namespace {

template <class T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A matrix with entries in {-1, 0, 1} (real) and the complex one with the same zeros and parts in {-1, 0, 1}:
// their permanents, and those of their minors, are small integers that permutation sums give exactly.
struct IntegerMatrix {
    unsigned rows, cols;
    std::vector<double> real;
    std::vector<cx> complex;
};

// 0 for a zero at (i, j) of a matrix of `cols` columns, else the magnitude of the nonzero there.
using Pattern = std::function<double(unsigned i, unsigned j, unsigned cols, std::mt19937&)>;

IntegerMatrix integer_matrix(unsigned rows, unsigned cols, uint32_t seed, const Pattern& pattern) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> sign(0, 1), part(-1, 1);
    IntegerMatrix m{rows, cols, std::vector<double>(rows * cols), std::vector<cx>(rows * cols)};
    for (unsigned i = 0; i < rows; ++i)
        for (unsigned j = 0; j < cols; ++j) {
            const double scale = pattern(i, j, cols, generator);
            if (scale == 0) continue;
            m.real[i * cols + j] = sign(generator) ? scale : -scale;
            m.complex[i * cols + j] = cx(sign(generator) ? scale : -scale, part(generator) * scale);
        }
    return m;
}

// The matrices with zeros of the table, as (rows x cols) patterns: whether (i, j) is nonzero, and its scale.
struct Family {
    const char* name;
    Pattern pattern;
    bool zero_line;  // a zero row or column: the permanent is exactly 0, and so is every minor that keeps it
};

const std::vector<Family>& families() {
    static const std::vector<Family> table = {
        {"sparse", [](unsigned, unsigned, unsigned, std::mt19937& g) { return double(g() % 2); }, false},
        {"permutation-like",  // row i holds one nonzero, in column i + 1 (cyclically); a tall matrix's last row none
         [](unsigned i, unsigned j, unsigned cols, std::mt19937&) { return i < cols && j == (i + 1) % cols; }, false},
        {"zero row", [](unsigned i, unsigned, unsigned, std::mt19937& g) { return i == 1 ? 0.0 : double(g() % 2); },
         true},
        {"zero column",
         [](unsigned, unsigned j, unsigned, std::mt19937& g) { return j == 1 ? 0.0 : double(g() % 3 != 0); }, true},
        {"tiny column beside a zero column",
         [](unsigned, unsigned j, unsigned, std::mt19937&) { return j == 0   ? 0x1p-100
                                                                    : j == 1 ? 0.0
                                                                             : 1.0; }, true},
        {"no permutation through the nonzeros",  // rows 0 and 1 meet column 0 only
         [](unsigned i, unsigned j, unsigned, std::mt19937&) { return i < 2 && j > 0 ? 0.0 : 1.0; }, false},
    };
    return table;
}

// Row and column exponents of the scaled copies: rows, columns or both by 2^(+-e), alternating so that the
// permanent and every minor stay within the range of double for |e| <= 900.
struct Scaling {
    std::vector<int> rows, cols;
};

std::vector<int> alternating(unsigned count, int even, int odd) {
    std::vector<int> exponents(count);
    for (unsigned k = 0; k < count; ++k) exponents[k] = k % 2 ? odd : even;
    if (count % 2 && even == -odd) exponents[count - 1] = 0;  // the exponents then sum to 0
    return exponents;
}

Scaling scaling(const std::string& kind, unsigned rows, unsigned cols, int e) {
    if (kind == "rows") return {alternating(rows, e, -e), std::vector<int>(cols, 0)};
    if (kind == "columns") return {std::vector<int>(rows, 0), alternating(cols, e, -e)};
    return {alternating(rows, e, 0), alternating(cols, 0, -e)};
}

template <class T>
RowMatrix<T> scaled_copy(const std::vector<T>& entries, unsigned rows, unsigned cols, const Scaling& s) {
    RowMatrix<T> b(rows, cols);
    for (unsigned i = 0; i < rows; ++i)
        for (unsigned j = 0; j < cols; ++j) b(i, j) = entries[i * cols + j] * std::ldexp(1.0, s.rows[i] + s.cols[j]);
    return b;
}

// `value`, a permanent of the rows `kept` of b (b's rows scaled by 2^rows[i], its columns by 2^cols[j]), against the
// exact permanent of the unscaled matrix: relative error below 1e-9, or, where that is 0, absolute error below 1e-9
// times the product of the kept rows' largest magnitudes in b (compared in log2, as that product may overflow).
template <class T>
::testing::AssertionResult accurate(const T& value, const T& exact, const RowMatrix<T>& b, const Scaling& s,
                                    const std::vector<unsigned>& kept) {
    int exponent = 0;
    double log2_bound = std::log2(1e-9);
    for (unsigned i : kept) {
        exponent += s.rows[i];
        double largest = 0;
        for (Eigen::Index j = 0; j < b.cols(); ++j) largest = std::max(largest, std::abs(b(i, j)));
        log2_bound += std::log2(largest);
    }
    for (int c : s.cols) exponent += c;
    if (exact != T(0)) {
        const double error = std::abs(std::ldexp(1.0, -exponent) * value - exact) / std::abs(exact);
        if (error < 1e-9) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "relative error " << error << " (value " << value << " x 2^"
                                             << -exponent << ", exact " << exact << ")";
    }
    if (value == T(0) || std::log2(std::abs(value)) < log2_bound) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "value " << value << " where the permanent is 0";
}

std::vector<unsigned> all_but(unsigned count, unsigned skipped) {
    std::vector<unsigned> kept;
    for (unsigned i = 0; i < count; ++i)
        if (i != skipped) kept.push_back(i);
    return kept;
}

}  // namespace

// Matrices with zeros, their rows, columns or both scaled by 2^e, against exact permanents: real and complex,
// Glynn and Ryser on one thread and on all of them, the scalar walks (orders up to 7) and the lane walks (order 9).
// A zero row or column gives exactly 0.
TEST(PowerOfTwoScaling, MatricesWithZerosScaledByPowersOfTwoGiveExactPermanents) {
    for (const Family& family : families())
        for (unsigned n : {3u, 4u, 6u, 9u})
            for (uint32_t seed = 0; seed < (n < 9 ? 3u : 1u); ++seed) {
                const IntegerMatrix a = integer_matrix(n, n, 100 * n + seed, family.pattern);
                const double real_exact = permutation_sum(a.real, n, n);
                const cx complex_exact = permutation_sum(a.complex, n, n);
                for (int e : {60, -60, 300, -300, 900, -900})
                    for (const char* kind : {"rows", "columns", "both"}) {
                        const Scaling s = scaling(kind, n, n, e);
                        const RowMatrix<double> real_b = scaled_copy(a.real, n, n, s);
                        const RowMatrix<cx> complex_b = scaled_copy(a.complex, n, n, s);
                        for (uint32_t threads : {1u, 0u}) {
                            const ThreadCountScope scope(threads);
                            for (const char* ptype : {"glynn", "ryser"}) {
                                SCOPED_TRACE(testing::Message()
                                             << family.name << ", n=" << n << " seed " << seed << ", " << kind
                                             << " by 2^" << e << ", " << ptype << " on " << threads << " threads");
                                const double real_value = Backend::permanent_fl(real_b, ptype);
                                const cx complex_value = Backend::permanent_cx(complex_b, ptype);
                                EXPECT_TRUE(accurate(real_value, real_exact, real_b, s, all_but(n, n)));
                                EXPECT_TRUE(accurate(complex_value, complex_exact, complex_b, s, all_but(n, n)));
                                if (family.zero_line) {
                                    EXPECT_EQ(real_value, 0.0);
                                    EXPECT_EQ(complex_value, cx(0));
                                }
                            }
                        }
                    }
            }
}

// The same for the row-deleted minors of (N + 1) x N matrices. A lone zero row leaves only the minor without it;
// the permutation-like tall matrices have one.
TEST(PowerOfTwoScaling, SubPermanentsOfMatricesWithZerosScaledByPowersOfTwoAreExact) {
    for (const Family& family : families())
        for (unsigned n : {3u, 4u, 6u, 9u})
            for (uint32_t seed = 0; seed < (n < 9 ? 2u : 1u); ++seed) {
                const IntegerMatrix a = integer_matrix(n + 1, n, 200 * n + seed, family.pattern);
                std::vector<double> real_exact(n + 1);
                std::vector<cx> complex_exact(n + 1);
                for (unsigned r = 0; r <= n; ++r) {
                    real_exact[r] = permutation_sum(a.real, n, n, r);
                    complex_exact[r] = permutation_sum(a.complex, n, n, r);
                }
                for (int e : {60, -60, 300, -300, 900, -900})
                    for (const char* kind : {"rows", "columns", "both"}) {
                        SCOPED_TRACE(testing::Message() << family.name << ", N=" << n << " seed " << seed << ", "
                                                        << kind << " by 2^" << e);
                        const Scaling s = scaling(kind, n + 1, n, e);
                        const RowMatrix<double> real_b = scaled_copy(a.real, n + 1, n, s);
                        const RowMatrix<cx> complex_b = scaled_copy(a.complex, n + 1, n, s);
                        const Eigen::VectorXd real_values = Backend::sub_permanents_fl(real_b);
                        const Eigen::VectorXcd complex_values = Backend::sub_permanents_cx(complex_b);
                        for (unsigned r = 0; r <= n; ++r) {
                            EXPECT_TRUE(accurate(real_values[r], real_exact[r], real_b, s, all_but(n + 1, r))) << r;
                            EXPECT_TRUE(accurate(complex_values[r], complex_exact[r], complex_b, s, all_but(n + 1, r)))
                                << r;
                            if (real_exact[r] == 0 && family.zero_line) {
                                EXPECT_EQ(real_values[r], 0.0) << r;
                            }
                        }
                    }
            }
}

// Entries of one magnitude (parts +-1 and t, |t| < 1) with column 0 multiplied by x: balancing divides column 0 by
// 2^3 for x in [5.66, 11.3), and that shrinks the walks' rounding bound by 6 log2((x + 5) / (x / 8 + 5)) - 3 bits
// for 6 columns: 2.91 at x = 6.5, below the 3 bits that pay for scaling columns, so the walks round bit for bit as
// on the matrix as given; 3.18 at x = 7, above, so they round as on the matrix with column 0 divided by 8. The same
// for the minors of a 7 x 6 matrix, whose balancing gains as much.
TEST(PowerOfTwoScaling, ColumnsAreScaledOnlyAboveAGainOfThreeBits) {
    const ThreadCountScope threads(3);
    std::mt19937 generator(17);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::uniform_int_distribution<int> coin(0, 1);
    RowMatrix<cx> tall(7, 6);
    for (auto& entry : tall.reshaped()) {
        const double sign = coin(generator) ? 1.0 : -1.0, other = uniform(generator);
        entry = coin(generator) ? cx(sign, other) : cx(other, sign);
    }
    for (const auto& [x, columns_scaled] : {std::pair{6.5, false}, {7.0, true}}) {
        SCOPED_TRACE(testing::Message() << "x = " << x);
        RowMatrix<cx> matrix = tall;
        matrix.col(0) *= x;
        RowMatrix<cx> balanced = matrix;
        balanced.col(0) *= 0.125;
        const RowMatrix<cx> square = matrix.topRows(6), square_balanced = balanced.topRows(6);
        const auto& walked = columns_scaled ? square_balanced : square;
        const double undo = columns_scaled ? 8.0 : 1.0;
        const cx glynn = Backend::permanentGlynn<cx>(walked) * undo,
                 ryser = Backend::permanentRyser<cx>(walked, 3) * undo;
        EXPECT_NE(Backend::permanentGlynn<cx>(square), Backend::permanentGlynn<cx>(square_balanced) * 8.0)
            << "the two walks round alike: the case tells nothing";
        EXPECT_EQ(Backend::permanent_cx(square, "glynn"), glynn);
        EXPECT_EQ(Backend::permanent_cx(square, "ryser"), ryser);

        std::vector<cx> minors(7);
        Backend::computeMinorPermanents<cx>((columns_scaled ? balanced : matrix).data(), 6, minors.data());
        const Eigen::VectorXcd sub = Backend::sub_permanents_cx(matrix);
        for (unsigned r = 0; r < 7; ++r) EXPECT_EQ(sub[r], minors[r] * undo) << r;
    }
}
