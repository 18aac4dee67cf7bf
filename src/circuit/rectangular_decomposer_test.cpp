/*
 * Checks that a unitary split into two-mode interferometers and output phases multiplies back to
 * itself, and that a failed call leaves the last result usable. Seeded matrices go through
 * decompose, then getInterferometer returns a circuit that is compared by unitary, component
 * count, position or description. getInterferometer answers only after a decompose has succeeded.
 * Two pieces of process-wide state are watched as well: the "General" log channel and the
 * generator RNG::rng.
 */
#include "circuit/rectangular_decomposer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "circuit/optimizer_test_support.hpp"
#include "runtime/fork_test_support.hpp"
#include "runtime/log_capture_test_support.hpp"
#include "runtime/rng.hpp"

namespace {

using Circuit::CompositeCircuit;
using Circuit::RectangularDecomposer;
using Complex = std::complex<double>;

double maxDistance(const Matrix& a, const Matrix& b) { return (a - b).cwiseAbs().maxCoeff(); }

// Only std::runtime_error becomes text; a std::bad_alloc would escape and fail the calling test. A
// call that throws nothing yields "decomposed", which matches none of the expected messages.
std::string failureOf(RectangularDecomposer& decomposer, const Matrix& matrix) {
    try {
        decomposer.decompose(matrix);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "decomposed";
}

TEST(MZI, MatrixIsTheUnitaryOfItsFourComponents) {
    const double p0 = 0.4, p1 = 2.3;
    // Components act in the order they are added, so the product is Rx P(p1) Rx P(p0).
    // _buildInterferometers adds the same four in the same order, so phases found with MZI carry
    // over to the circuit only while this equality holds.
    CompositeCircuit circuit(2, "");
    circuit.add(0, std::make_shared<Circuit::PhaseShifter>(p0));
    circuit.add(0, std::make_shared<Circuit::BeamSplitter_Rx>(std::numbers::pi / 2));
    circuit.add(0, std::make_shared<Circuit::PhaseShifter>(p1));
    circuit.add(0, std::make_shared<Circuit::BeamSplitter_Rx>(std::numbers::pi / 2));
    const Circuit::MZI mzi(p0, p1);
    EXPECT_LT(maxDistance(mzi.matrix(), circuit.unitary()), 1e-15);
    EXPECT_THROW(mzi(2, 0), std::out_of_range);
    EXPECT_THROW(mzi(0, -1), std::out_of_range);
}

TEST(RectangularDecomposer, RebuildsHaarRandomUnitaries) {
    for (int n = 2; n <= 10; ++n) {
        const Matrix unitary = clifford_test::random_unitary(n, 40 + n);
        RectangularDecomposer decomposer(1e-6);
        decomposer.decompose(unitary);
        const auto mesh = decomposer.getInterferometer(false);
        const auto corrected = decomposer.getInterferometer(true);
        // There are n(n - 1)/2 interferometers of four components each: n = 3 gives 3 * 4 = 12, n
        // = 10 gives 45 * 4 = 180.
        EXPECT_EQ(mesh->componentCount(), std::size_t(2 * n * (n - 1))) << n;
        EXPECT_EQ(corrected->componentCount(), mesh->componentCount() + n);
        EXPECT_LT(maxDistance(corrected->unitary(), unitary), 1e-6) << n;
        // Without the correction, the mesh matches up to one phase per output mode.
        const Matrix rows = mesh->unitary();
        for (int row = 0; row < n; ++row) {
            // Output phases act after the mesh and so multiply whole rows. The first column gives
            // a row's factor, which must then fit the rest of that row.
            const Complex ratio = unitary(row, 0) / rows(row, 0);
            EXPECT_LT((unitary.row(row) - ratio * rows.row(row)).cwiseAbs().maxCoeff(), 1e-6) << n;
        }
    }
}

TEST(RectangularDecomposer, SmallestCases) {
    RectangularDecomposer decomposer(1e-6);
    // The phase is read back with atan2, whose range is -pi to pi: 2.1 returns unchanged, whereas
    // 4.0 would come back as about -2.283.
    const double alpha = 2.1;
    Matrix one(1, 1);
    one(0, 0) = std::polar(1.0, alpha);
    decomposer.decompose(one);
    EXPECT_EQ(decomposer.getInterferometer(false)->componentCount(), 0u);
    const auto with_phase = decomposer.getInterferometer(true);
    ASSERT_EQ(with_phase->componentCount(), 1u);
    EXPECT_EQ(with_phase->components().front().component->describe(), "PhaseShifter(2.1)");

    decomposer.decompose(clifford_test::random_unitary(2, 1));
    const auto two = decomposer.getInterferometer(false);
    ASSERT_EQ(two->componentCount(), 4u);
    for (const auto& entry : two->components()) EXPECT_EQ(entry.position, 0u);

    decomposer.decompose(clifford_test::random_unitary(3, 1));
    const auto three = decomposer.getInterferometer(false);
    EXPECT_EQ(three->name(), "Rectangular interferometer");
    EXPECT_EQ(three->componentCount(), 12u);
    // (2,0) from the right on columns 0, 1; the two left operations reversed onto columns 1, 2 then 0, 1.
    std::vector<unsigned> mzi_positions;
    for (const auto& entry : three->components()) mzi_positions.push_back(entry.position);
    EXPECT_EQ(mzi_positions, (std::vector<unsigned>{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}));
    const auto three_corrected = decomposer.getInterferometer(true);
    EXPECT_EQ(three_corrected->name(), "Rectangular interferometer with phase correction");
    EXPECT_EQ(three_corrected->componentCount(), 15u);
}

TEST(RectangularDecomposer, RefusesWhatIsNotASquareUnitaryWithoutLogging) {
    runtime_test::LogCapture log("General");
    RectangularDecomposer decomposer(1e-6);
    const std::string refused = "Rectangular decomposition only works for unitary matrices";
    // Both refusals are thrown before decompose enters its try block, where the logging happens.
    // The 2 x 3 matrix fails the shape test; diag(1, 2) is square, but its second column has
    // squared norm 4.
    EXPECT_EQ(failureOf(decomposer, Matrix::Identity(2, 3)), refused);
    Matrix diagonal = Matrix::Identity(2, 2);
    diagonal(1, 1) = 2.0;
    EXPECT_EQ(failureOf(decomposer, diagonal), refused);
    EXPECT_EQ(log.text(), "");
}

TEST(RectangularDecomposer, PrecisionZeroFailsAtTheFirstNullification) {
    RectangularDecomposer decomposer(1e-6);
    const Matrix unitary = clifford_test::random_unitary(3, 5);
    decomposer.decompose(unitary);
    const std::string before = decomposer.getInterferometer(false)->describe();

    // _solve requires precision_ > minimum, and the minimum is a squared modulus, so a precision
    // of 0 fails even when the entry is zeroed exactly.
    decomposer.setPrecision(0.0);
    EXPECT_EQ(decomposer.getPrecision(), 0.0);
    runtime_test::LogCapture log("General");
    std::mt19937 expected_generator = RNG::rng;
    // After a failed minimisation _solve draws two angles. Each double needs two 32-bit outputs to
    // fill its 53 bits, hence 2 * 2 = 4 steps. The copy must be taken before the call.
    expected_generator.discard(4);
    EXPECT_EQ(failureOf(decomposer, clifford_test::random_unitary(4, 6)),
              "RectangularDecomposer: decomposition failed");
    EXPECT_EQ(log.text(), "RectangularDecomposer::decompose(): max iteration reach for optimisation.\n");
    EXPECT_TRUE(RNG::rng == expected_generator);
    // The last successful decomposition stays.
    EXPECT_EQ(decomposer.getInterferometer(false)->describe(), before);
}

TEST(RectangularDecomposer, InterferometerBeforeAnyDecomposition) {
    RectangularDecomposer decomposer(1e-6);
    try {
        decomposer.getInterferometer(false);
        FAIL() << "returned a circuit";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "RectangularDecomposer must be computed before giving the resulting interferometer");
    }
}

TEST(RectangularDecomposer, RepeatsItselfExactly) {
    const Matrix unitary = clifford_test::random_unitary(6, 3);
    RectangularDecomposer first(1e-6), second(1e-6);
    first.decompose(unitary);
    const std::string once = first.getInterferometer(true)->describe();
    // This second run reuses the minimiser that `first` already holds, while `second` makes a new
    // one. They agree because decompose reseeds NLopt's generator at its start instead of
    // continuing the earlier random sequence.
    first.decompose(unitary);
    second.decompose(unitary);
    EXPECT_EQ(first.getInterferometer(true)->describe(), once);
    EXPECT_EQ(second.getInterferometer(true)->describe(), once);
}

// A matrix whose copy cannot be allocated, the target's or (room for one copy) the working one after the unitarity
// test, ends the call with std::bad_alloc and leaves the decomposer usable: its last decomposition stays, and the
// next one gives what a fresh decomposer gives. The matrix used to stay on freed storage, which the next call
// wrote and freed again.
TEST(RectangularDecomposer, AMatrixWhoseCopyCannotBeAllocatedLeavesTheDecomposerUsable) {
    if (fork_test::kAllocatorLocksStayHeldInChild) GTEST_SKIP() << "the sanitizer's shadow memory needs no limit";
    const Matrix first = clifford_test::random_unitary(2, 5), next = clifford_test::random_unitary(3, 6);
    RectangularDecomposer fresh(1e-6);
    fresh.decompose(next);
    const Matrix expected = fresh.getInterferometer(true)->unitary();
    constexpr long kSize = 512;
    // One copy takes 512 * 512 * 16 = 4,194,304 bytes, so the two rounds leave room for 2 MiB and
    // 6 MiB.
    constexpr double kBytes = kSize * kSize * sizeof(Complex);
    for (const double copies : {0.5, 1.5}) {
        fork_test::ForkedChild child;
        if (child.in_child()) {
            fork_test::map_large_blocks_alone();
            std::vector<uint32_t> figures;
            {
                const Matrix large = Matrix::Identity(kSize, kSize);
                RectangularDecomposer decomposer(1e-6);
                decomposer.decompose(first);
                const auto kept = decomposer.getInterferometer(false);
                figures.push_back(fork_test::runs_out_of_memory(static_cast<unsigned long>(copies * kBytes),
                                                                [&] { decomposer.decompose(large); }));
                // Compares pointers, not contents: the failed call must not even have replaced the
                // mesh with an equal one.
                figures.push_back(decomposer.getInterferometer(false) == kept);
                decomposer.decompose(next);
                // Exact equality is fair here because decompositions repeat exactly, and
                // `expected` came from a decomposer that never saw a failure.
                figures.push_back(decomposer.getInterferometer(true)->unitary() == expected);
            }  // destroyed before the child ends
            child.send(figures);
        }
        EXPECT_EQ(child.receive(), (std::vector<uint32_t>{1, 1, 1})) << copies << " copies of room";
    }
}

}  // namespace
