/*
 * Fixes the observable behaviour of matrix-defined components: stored values, mode counts, exact
 * description text, and which error wins when input is bad. Failures are compared as exception
 * type plus message, so changing the order of the constructor's tests can break them. One test
 * changes the global unitarity precision and must put it back for the tests that follow.
 */
#include "circuit/unitary.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backend/clifford_test_support.hpp"
#include "circuit/circuit_test_support.hpp"
#include "runtime/config.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using namespace Circuit;
using state_tests::failure_of;

TEST(Unitary, StoresTheMatrixAndDescribesIt) {
    const Unitary identity(Matrix::Identity(2, 2), "U", false);
    EXPECT_EQ(identity.m, 2u);
    EXPECT_EQ(identity.describe(), "Unitary(ComplexMatrix((1,0) (0,0)\n(0,0) (1,0)), \"U\", false)");
    EXPECT_EQ(identity.getName(), "U");
    EXPECT_FALSE(identity.supportsPolarization());

    // Columns right-aligned to the widest coefficient of the whole matrix.
    Matrix phases = Matrix::Zero(2, 2);
    // The modulus is 1, since 0.25 + 0.75 = 1, so the matrix is unitary. The long decimal shows
    // that the description keeps six significant digits.
    phases(0, 0) = {0.5, -0.8660254037844386};
    phases(1, 1) = 1.0;
    EXPECT_EQ(Unitary(phases, "", true).describe(),
              "Unitary(ComplexMatrix((0.5,-0.866025)           (0,0)\n"
              "          (0,0)           (1,0)), \"\", true)");

    const Matrix u = clifford_test::random_unitary(4, 7);
    const Unitary random(u, "random", false);
    EXPECT_EQ(random.unitary(), u);
    const auto copy = std::dynamic_pointer_cast<Unitary>(random.clone());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->unitary(), u);
    EXPECT_EQ(copy->describe(), random.describe());
}

TEST(Unitary, PolarizationHalvesTheModeCount) {
    const Unitary polarized(Matrix::Identity(4, 4), "P", true);
    EXPECT_EQ(polarized.m, 2u);
    EXPECT_EQ(polarized.unitary().rows(), 4);
}

TEST(Unitary, RefusesMatricesThatAreNotUnitarySquareOrEvenForPolarization) {
    Matrix diagonal = Matrix::Identity(2, 2);
    diagonal(1, 1) = 2.0;
    // Orthonormal columns satisfy the unitarity test, so this matrix reaches the squareness test.
    // The 2 x 3 case has orthonormal rows instead; its three columns cannot be orthonormal, and it
    // fails one test earlier.
    const Matrix tall = clifford_test::random_unitary(3, 2).leftCols(2);  // orthonormal columns
    const struct {
        const char* name;
        Matrix matrix;
        bool polarization;
        const char* failure;
    } cases[] = {
        {"0 x 0", Matrix(), false, "invalid_argument: Matrix must be unitary and not null"},
        {"3 x 0", Matrix(3, 0), false, "invalid_argument: Matrix must be unitary and not null"},
        {"diag(1, 2)", diagonal, false, "invalid_argument: Matrix must be unitary and not null"},
        {"2 x 3", clifford_test::random_unitary(3, 1).topRows(2), false,
         "invalid_argument: Matrix must be unitary and not null"},
        {"3 x 2, orthonormal columns", tall, false, "invalid_argument: Matrix must be square"},
        {"3 x 3 with polarization", Matrix::Identity(3, 3), true,
         "invalid_argument: Polarization matrix should have an even number of rows/col"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { Unitary(c.matrix, "x", c.polarization); }), c.failure) << c.name;
}

TEST(Unitary, CopiesTestAgainThePrecisionInForce) {
    const double saved = config.unitary_check_precision;
    Matrix nearly = Matrix::Identity(2, 2);
    // The first column's squared norm is 1 + 1e-7: close enough for the precision in force at
    // first, too far once that is 1e-9. The clone therefore throws although its source was
    // accepted.
    nearly(0, 0) = std::sqrt(1 + 1e-7);
    const Unitary stored(nearly, "near", false);
    config.unitary_check_precision = 1e-9;
    EXPECT_EQ(failure_of([&] { (void)stored.clone(); }), "invalid_argument: Matrix must be unitary and not null");
    // The setting is shared by the whole process. The check above is an EXPECT, which does not
    // leave the test on a mismatch, so this line still runs.
    config.unitary_check_precision = saved;
}

TEST(Permutation, MatrixDescriptionAndClass) {
    const Permutation swap({1, 0});
    EXPECT_EQ(swap.unitary(), (Matrix(2, 2) << 0, 1, 1, 0).finished());
    EXPECT_EQ(swap.getName(), "PERM");
    EXPECT_EQ(swap.m, 2u);
    EXPECT_EQ(swap.describe(), "PERM({1, 0})");
    EXPECT_EQ(Permutation({0}).unitary(), Matrix::Identity(1, 1));
    EXPECT_EQ(Permutation({0}).describe(), "PERM({0})");
    EXPECT_EQ(Permutation({1, 0, 2}).describe(), "PERM({1, 0, 2})");

    // Light entering mode p[i] leaves at mode i: 2, 0, 1 has ones at (0,2), (1,0), (2,1).
    const Matrix cycle = Permutation({2, 0, 1}).unitary();
    Matrix expected = Matrix::Zero(3, 3);
    expected(0, 2) = expected(1, 0) = expected(2, 1) = 1.0;
    EXPECT_EQ(cycle, expected);

    const auto copy = Permutation({2, 0, 1}).clone();
    EXPECT_EQ(circuit_test::class_of(*copy), "Permutation");
    EXPECT_EQ(std::dynamic_pointer_cast<Permutation>(copy)->getPermutationVector(), (std::vector<int>{2, 0, 1}));
}

TEST(Permutation, RefusesVectorsThatAreNotPermutations) {
    EXPECT_EQ(failure_of([] { Permutation(std::vector<int>{}); }), "invalid_argument: permutationVector is empty");
    // The maximum test stops {0, 0}, {1, 2}, {-1, 0} and {3, 0, 1}. The other two have the right
    // maximum, and only the loop over the modes finds the repeated 0 and the -5.
    for (const auto& vector : {std::vector<int>{0, 0}, {1, 2}, {-1, 0}, {2, 0, 0}, {-5, 1}, {3, 0, 1}})
        EXPECT_EQ(failure_of([&] { Permutation{vector}; }), "invalid_argument: permutationVector is not a permutation")
            << ::testing::PrintToString(vector);
}

}  // namespace
