/*
 * Exercises the column test just inside and just outside its bounds, then the throwing form with
 * the configured precision. Most cases start from one random unitary and spoil a single column, so
 * that a failure points to one condition.
 */
#include "backend/unitary_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "backend/clifford_test_support.hpp"
#include "runtime/config.hpp"

namespace {

using Backend::isUnitary;

TEST(IsUnitary, TestsColumnsAgainstThePrecision) {
    const Matrix u = clifford_test::random_unitary(5, 1);
    Matrix longer_column = u;
    longer_column.col(2) *= std::sqrt(1 + 0.9e-6);  // |c|^2 - 1 = 0.9e-6, within 1e-6
    Matrix too_long = u;
    too_long.col(2) *= std::sqrt(1 + 1.1e-6);
    Matrix shorter_column = u;
    shorter_column.col(4) *= std::sqrt(1 - 0.9e-6);  // the bound shrinks with |c|^2: 0.9e-6 <= (1 - 0.9e-6) 1e-6
    Matrix too_short = u;
    // The deviation is 1e-6 but the bound is (1 - 1e-6) * 1e-6, slightly less, so this fails where
    // a bound of plain 1e-6 would be a tie.
    too_short.col(4) *= std::sqrt(1 - 1e-6);
    Matrix leaning = u;
    // Normalizing keeps the length at 1, which leaves the overlap as the sole reason to fail.
    leaning.col(3) = (u.col(3) + 2e-6 * u.col(0)).normalized();  // overlap 2e-6 > precision
    Matrix not_a_number = u;
    not_a_number(1, 1) = std::numeric_limits<double>::quiet_NaN();

    const struct {
        const char* name;
        Matrix matrix;
        bool unitary;
    } cases[] = {
        {"identity", Matrix::Identity(4, 4), true},
        {"random unitary", u, true},
        {"Fourier", clifford_test::fourier(7), true},
        {"norm within precision", longer_column, true},
        {"norm beyond precision", too_long, false},
        {"short norm within precision", shorter_column, true},
        {"short norm beyond precision", too_short, false},
        {"columns not orthogonal", leaning, false},
        {"NaN entry", not_a_number, false},
        {"tall, orthonormal columns", u.leftCols(3), true},
        {"wide", u.topRows(3), false},
        {"no columns", Matrix(3, 0), true},
        {"empty", Matrix(), true},
    };
    for (const auto& c : cases) EXPECT_EQ(isUnitary(c.matrix, 1e-6), c.unitary) << c.name;
    // The same overlap of 2e-6 passes once the precision exceeds it.
    EXPECT_TRUE(isUnitary(leaning, 1e-5));
}

TEST(CheckUnitary, UsesTheConfiguredPrecision) {
    // The configuration is global, so the value is put back at the end for the tests that follow.
    const double saved = config.unitary_check_precision;
    Matrix scaled = clifford_test::random_unitary(3, 2) * std::sqrt(1 + 1e-4);
    EXPECT_THROW(
        {
            try {
                Backend::checkUnitary(scaled);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Matrix is not unitary");
                // Rethrown because EXPECT_THROW must still see the exception after its message is
                // checked.
                throw;
            }
        },
        std::runtime_error);
    config.unitary_check_precision = 1e-3;
    EXPECT_NO_THROW(Backend::checkUnitary(scaled));
    config.unitary_check_precision = saved;
}

}  // namespace
