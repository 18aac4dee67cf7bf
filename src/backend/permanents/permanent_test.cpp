/*
 * Checks the exact permanents against references obtained another way: a sum over permutations at
 * small orders, Glynn against Ryser at larger ones, matrices whose permanent is known in closed
 * form, and integers at the limits of 64 bits. Random inputs come from fixed seeds, so a failing
 * case repeats. Where terms may cancel, floating-point errors are mostly measured against a scale
 * built from entry magnitudes, while the integer, launch and power-of-two tests demand equality.
 * The kernels' instruction set is shared state that outlasts a call, so tests switch it through a
 * scope object and must ask whether the switch succeeded before they trust a result to come from
 * that set.
 */
#include "backend/permanents/permanent.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>

#include "backend/permanents/gray_walk.hpp"
#include "backend/permanents/permanent_test_support.hpp"
#include "backend/permanents/ring_arithmetic.hpp"
#include "backend/permanents/sub_permanents.hpp"
#include "runtime/config.hpp"

using namespace permanent_test;
using Backend::MatrixView;
using cx = std::complex<double>;

namespace {

template <class T>
using RowMatrix = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Reads `entries` row by row, so entry (1, 2) of a three-column matrix is entries[5]. The vector
// must hold at least rows * cols values. The index is computed in size_t, which keeps the product
// out of 32-bit arithmetic.
template <class T>
RowMatrix<T> to_matrix(const std::vector<T>& entries, unsigned rows, unsigned cols) {
    RowMatrix<T> matrix(rows, cols);
    for (unsigned i = 0; i < rows; ++i)
        for (unsigned j = 0; j < cols; ++j) matrix(i, j) = entries[size_t(i) * cols + j];
    return matrix;
}

// Tolerance scale for an n x n matrix: the permanent of the entries' magnitudes. By the triangle
// inequality it bounds the modulus of the permanent itself, and it stays large when the signed
// terms cancel, where a tolerance relative to the result would shrink towards zero. The floor of 1
// keeps the tolerance from vanishing for tiny entries.
template <class T>
double absolute_scale(const std::vector<T>& entries, unsigned n) {
    std::vector<double> magnitudes(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) magnitudes[k] = std::abs(entries[k]);
    return std::max(1.0, permutation_sum(magnitudes, n, n));
}

// Runs the kernels with one instruction set, and puts the default back afterwards.
class InstructionSetScope {
public:
    // The set in force is read in the initialiser list, before the body switches it; the other way
    // round the destructor would restore the set under test.
    explicit InstructionSetScope(const char* name) : previous_(Backend::gray::instruction_set()) {
        supported_ = Backend::gray::use_instruction_set(name);
    }
    // Runs on each way out of a test body, including the return hidden in GTEST_SKIP, so the next
    // test does not inherit this one's kernels.
    ~InstructionSetScope() { Backend::gray::use_instruction_set(previous_); }
    bool supported() const { return supported_; }

private:
    // A bare pointer, not a copy: the name that instruction_set() returned has to stay valid until
    // the destructor passes it back.
    const char* previous_;
    // The answer of use_instruction_set. When it is false the test must skip, since its results
    // would say nothing about the named set.
    bool supported_;
};

// Passes only if `call` throws Exception, or a type derived from it, with exactly this text. An
// exception of an unrelated type is not caught here and reaches the test framework, which reports
// it as a failure.
template <class Exception, class Call>
void expect_message(const Call& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const Exception& error) {
        // One side is a std::string, so this compares the characters and not the pointers.
        EXPECT_EQ(error.what(), message);
    }
}

// Names handed to use_instruction_set. A machine that lacks one of them skips or passes over its
// cases instead of failing.
const char* const kInstructionSets[] = {"baseline", "avx2", "avx512"};

}  // namespace

// Glynn and Ryser (over 1, 2, 3, 7 and 8 threads) against the sum over permutations, for every order
// from 0 (scalar loops) past the lane width, with each instruction set's kernels.
class PermanentAgainstPermutations : public ::testing::TestWithParam<std::tuple<const char*, unsigned>> {};

// The seeds depend on n, so each order has its own matrix, and the real entries are drawn apart
// from the complex ones instead of being their real parts.
TEST_P(PermanentAgainstPermutations, RealAndComplex) {
    const auto [isa, n] = GetParam();
    InstructionSetScope scope(isa);
    if (!scope.supported()) GTEST_SKIP() << isa << " not available";

    const auto complex_entries = random_entries<cx>(size_t(n) * n, 1000 + n);
    const auto real_entries = random_entries<double>(size_t(n) * n, 2000 + n);
    // A 0 x 0 matrix keeps a data pointer, as an empty numpy array does.
    const auto complex_matrix = to_matrix(complex_entries, n, n);
    const auto real_matrix = to_matrix(real_entries, n, n);
    // An Eigen 0 x 0 matrix owns no storage and has a null data pointer, which Ryser answers with
    // "A is null". For n = 0 the views therefore point at these locals, which must outlive them;
    // with both dimensions 0 no element is there to read.
    const cx complex_dummy{};
    const double real_dummy{};
    const MatrixView<cx> complex_view =
        n ? MatrixView<cx>(complex_matrix)
          : MatrixView<cx>(Eigen::Map<const RowMatrix<cx>, 0, Eigen::OuterStride<>>(&complex_dummy, 0, 0,
                                                                                     Eigen::OuterStride<>(0)));
    const MatrixView<double> real_view =
        n ? MatrixView<double>(real_matrix)
          : MatrixView<double>(Eigen::Map<const RowMatrix<double>, 0, Eigen::OuterStride<>>(&real_dummy, 0, 0,
                                                                                          Eigen::OuterStride<>(0)));
    // The permanent of order 0 is the empty product, 1. It is written out here instead of being
    // asked of the reference sum.
    const cx complex_expected = n ? permutation_sum(complex_entries, n, n) : cx(1);
    const double real_expected = n ? permutation_sum(real_entries, n, n) : 1.0;
    const double complex_scale = absolute_scale(complex_entries, n), real_scale = absolute_scale(real_entries, n);

    EXPECT_TRUE(close(Backend::permanentGlynn<cx>(complex_view), complex_expected, 1e-10, complex_scale));
    EXPECT_TRUE(close(Backend::permanentGlynn<double>(real_view), real_expected, 1e-10, real_scale));
    for (unsigned threads : {1u, 2u, 3u, 7u, 8u}) {
        EXPECT_TRUE(close(Backend::permanentRyser<cx>(complex_view, threads), complex_expected, 1e-10, complex_scale))
            << threads << " threads";
        EXPECT_TRUE(close(Backend::permanentRyser<double>(real_view, threads), real_expected, 1e-10, real_scale))
            << threads << " threads";
    }
}

// Range leaves out its upper end, so the orders are 0 to 9. The reference sum grows as n!, 362880
// permutations at order 9, which is what limits this suite to small orders.
INSTANTIATE_TEST_SUITE_P(Orders, PermanentAgainstPermutations,
                         ::testing::Combine(::testing::ValuesIn(kInstructionSets), ::testing::Range(0u, 10u)));

// Orders where the walk spans several lane columns and Ryser is split over several tasks: Glynn and
// Ryser, which walk different column sets with different signs, must agree.
class GlynnAgreesWithRyser : public ::testing::TestWithParam<std::tuple<const char*, unsigned>> {};

// At order 17 a sum over permutations would have 17!, about 3.6e14, terms, so the two algorithms
// serve as each other's reference here.
TEST_P(GlynnAgreesWithRyser, Complex) {
    const auto [isa, n] = GetParam();
    InstructionSetScope scope(isa);
    if (!scope.supported()) GTEST_SKIP() << isa << " not available";
    const auto matrix = to_matrix(random_entries<cx>(size_t(n) * n, 3000 + n), n, n);
    const cx glynn = Backend::permanentGlynn<cx>(matrix);
    // The product over the rows of their absolute sums. Multiplied out, it contains the magnitude
    // of each permutation's term, so it bounds the permanent, and it costs only n * n additions.
    // Being looser than absolute_scale, it goes with a tighter tolerance of 1e-12.
    double scale = 1;
    for (unsigned i = 0; i < n; ++i) scale *= matrix.row(i).cwiseAbs().sum();
    for (unsigned threads : {1u, 3u, 8u})
        EXPECT_TRUE(close(Backend::permanentRyser<cx>(matrix, threads), glynn, 1e-12, scale)) << threads;
}

INSTANTIATE_TEST_SUITE_P(Orders, GlynnAgreesWithRyser,
                         ::testing::Combine(::testing::ValuesIn(kInstructionSets), ::testing::Values(11u, 14u, 17u)));

// The chunks of the walk, and so the bits of the result, follow from N and the thread count alone: computed
// on the calling thread, on tasks, or where the call decides, a permanent is the same to the last bit. From
// N = 19 on the walk is split into several chunks when several threads are allowed.
TEST(PermanentLaunch, WhereTheChunksRunChangesNoBit) {
    // Order 3 takes the scalar Glynn walk that permanentRyser uses below order 8, 8 and 12 use
    // Ryser's own walk, and 19 and 20 are large enough to be split.
    for (unsigned n : {3u, 8u, 12u, 19u, 20u}) {
        const auto complex_matrix = to_matrix(random_entries<cx>(n * n, 60 + n), n, n);
        const auto real_matrix = to_matrix(random_entries<double>(n * n, 80 + n), n, n);
        for (unsigned threads : {1u, 2u, 3u, 8u}) {
            // The reference uses the default launch with the same thread count. Only equal counts
            // may be compared bit for bit: another count may cut the walk elsewhere and add the
            // partial sums in another order, which rounds differently.
            const cx complex_value = Backend::permanentRyser<cx>(complex_matrix, threads);
            const double real_value = Backend::permanentRyser<double>(real_matrix, threads);
            for (const Launch launch : {Launch::inline_only, Launch::tasks}) {
                const char* where = launch == Launch::tasks ? "on tasks" : "inline";
                EXPECT_EQ(Backend::permanentRyser<cx>(complex_matrix, threads, launch), complex_value)
                    << "N = " << n << ", " << threads << " threads, " << where;
                EXPECT_EQ(Backend::permanentRyser<double>(real_matrix, threads, launch), real_value)
                    << "N = " << n << ", " << threads << " threads, " << where;
            }
        }
    }
}

// With all entries 1 each of the n! permutations contributes 1, so the permanent is n!. Dividing
// by it turns the check into one of relative error, needed as the values grow from 1 to 14!, about
// 8.7e10.
TEST(PermanentIdentities, AllOnesGiveFactorials) {
    double factorial = 1;
    for (unsigned n = 1; n <= 14; ++n) {
        factorial *= n;
        const RowMatrix<double> ones = RowMatrix<double>::Ones(n, n);
        EXPECT_NEAR(Backend::permanentGlynn<double>(ones) / factorial, 1.0, 1e-13) << n;
        EXPECT_NEAR(Backend::permanentRyser<double>(ones, 4) / factorial, 1.0, 1e-13) << n;
        EXPECT_NEAR(std::abs(Backend::permanentGlynn<cx>(ones.cast<cx>()) / factorial - 1.0), 0.0, 1e-13) << n;
    }
}

// A zero diagonal removes each permutation with a fixed point, and the remaining ones contribute 1
// each, so the permanent counts the derangements of n items.
TEST(PermanentIdentities, OnesMinusIdentityGiveDerangements) {
    double derangements[16] = {1, 0};
    // The recurrence D(n) = (n - 1)(D(n - 1) + D(n - 2)) starts from D(0) = 1 and D(1) = 0 and
    // gives 1, 2, 9 for n = 2, 3, 4. Up to n = 15 the values are integers far below 2^53, so the
    // doubles hold them exactly.
    for (unsigned n = 2; n < 16; ++n) derangements[n] = (n - 1) * (derangements[n - 1] + derangements[n - 2]);
    for (unsigned n = 1; n < 16; ++n) {
        const RowMatrix<double> matrix = RowMatrix<double>::Ones(n, n) - RowMatrix<double>::Identity(n, n);
        // D(1) is 0, so a purely relative tolerance would be 0 at n = 1; the maximum with 1 makes
        // it absolute there.
        EXPECT_NEAR(Backend::permanentGlynn<double>(matrix), derangements[n], 1e-9 * std::max(1.0, derangements[n]))
            << n;
        EXPECT_NEAR(Backend::permanentRyser<double>(matrix, 3), derangements[n],
                    1e-9 * std::max(1.0, derangements[n]))
            << n;
    }
}

// A permutation that sends a row of one block to a column of the other meets a zero entry, so only
// pairs of permutations within the blocks remain and the permanent factorises. The whole matrix
// has order 13, the blocks 5 and 8.
TEST(PermanentIdentities, BlockDiagonalGivesTheProduct) {
    const unsigned a = 5, b = 8;
    const auto first = to_matrix(random_entries<cx>(a * a, 11), a, a);
    const auto second = to_matrix(random_entries<cx>(b * b, 12), b, b);
    RowMatrix<cx> block = RowMatrix<cx>::Zero(a + b, a + b);
    block.topLeftCorner(a, a) = first;
    block.bottomRightCorner(b, b) = second;
    const cx expected = Backend::permanentGlynn<cx>(first) * Backend::permanentGlynn<cx>(second);
    EXPECT_NEAR(std::abs(Backend::permanentGlynn<cx>(block) - expected), 0.0, 1e-10 * std::abs(expected));
    EXPECT_NEAR(std::abs(Backend::permanentRyser<cx>(block, 5) - expected), 0.0, 1e-10 * std::abs(expected));
}

// Reordering rows or columns, or transposing, only reorders the terms of the sum; unlike a
// determinant, a permanent gains no sign. The walks still meet the entries in another order, so
// the results agree to rounding and not bit for bit.
TEST(PermanentIdentities, InvariantUnderPermutationsAndTransposition) {
    const unsigned n = 12;
    const auto matrix = to_matrix(random_entries<cx>(n * n, 21), n, n);
    const cx reference = Backend::permanentGlynn<cx>(matrix);
    std::mt19937 generator(5);
    Eigen::PermutationMatrix<Eigen::Dynamic> rows(n), cols(n);
    // Constructing a PermutationMatrix from a size leaves its indices unset. They must be 0 to n -
    // 1 before the shuffle, or the products below would use indices that form no permutation.
    rows.setIdentity();
    cols.setIdentity();
    std::shuffle(rows.indices().data(), rows.indices().data() + n, generator);
    std::shuffle(cols.indices().data(), cols.indices().data() + n, generator);
    const RowMatrix<cx> shuffled = rows * matrix * cols;
    const RowMatrix<cx> transposed = matrix.transpose();
    const double scale = std::abs(reference);
    EXPECT_NEAR(std::abs(Backend::permanentGlynn<cx>(shuffled) - reference), 0.0, 1e-11 * scale);
    EXPECT_NEAR(std::abs(Backend::permanentRyser<cx>(shuffled, 3) - reference), 0.0, 1e-11 * scale);
    EXPECT_NEAR(std::abs(Backend::permanentGlynn<cx>(transposed) - reference), 0.0, 1e-11 * scale);
}

TEST(PermanentViews, RowsApartInMemoryReadThroughTheStride) {
    for (unsigned n : {4u, 10u}) {
        // The three extra columns hold random values, so a walk that took the rows for adjacent
        // would read wrong entries and miss the expected value. For n = 4, row 1 starts 7 elements
        // after row 0, not 4.
        const RowMatrix<cx> wide = to_matrix(random_entries<cx>(size_t(n) * (n + 3), 31), n, n + 3);
        const RowMatrix<cx> square = wide.leftCols(n);
        const MatrixView<cx> view(wide.leftCols(n));
        // A Ref to const may silently bind to a packed copy, whose stride would be n. This
        // assertion establishes that the view reads the wide matrix in place, without which the
        // comparisons below would not exercise the stride.
        ASSERT_EQ(view.outerStride(), n + 3);
        const cx expected = Backend::permanentGlynn<cx>(square);
        EXPECT_NEAR(std::abs(Backend::permanentGlynn<cx>(view) - expected), 0.0, 1e-12 * std::abs(expected));
        EXPECT_NEAR(std::abs(Backend::permanentRyser<cx>(view, 2) - expected), 0.0, 1e-12 * std::abs(expected));
    }
}

// At n = 6 the subset indices run from 0 to 2^6 = 64. A chunk that starts at 5 has to build the
// row sums of its first subset itself, as it inherits nothing from the chunk before it; unevenly
// placed cuts test that.
TEST(PermanentRyserChunk, ChunksAddUpToTheWholeSum) {
    const unsigned n = 6;
    const auto entries = random_entries<double>(n * n, 41);
    const double whole = Backend::permanentRyserChunk(entries.data(), 0, 64, n);
    double split = 0;
    for (uint64_t first : {0, 5, 17, 40}) {
        // Maps each start to the next one, giving [0, 5), [5, 17), [17, 40) and [40, 64). The
        // ranges must meet without gap or overlap for the parts to add up to the whole.
        const uint64_t last = first == 40 ? 64 : (first == 0 ? 5 : first == 5 ? 17 : 40);
        split += Backend::permanentRyserChunk(entries.data(), first, last, n);
    }
    EXPECT_NEAR(split, whole, 1e-12);
    EXPECT_NEAR(whole, permutation_sum(entries, n, n), 1e-12);
    // An empty range and a reversed one both sum to exactly 0, so a caller may pass a chunk
    // without work.
    EXPECT_EQ(Backend::permanentRyserChunk(entries.data(), 9, 9, n), 0.0);
    EXPECT_EQ(Backend::permanentRyserChunk(entries.data(), 10, 3, n), 0.0);
}

// ---- the module-level functions: shapes, algorithm choice, messages ---------------------------------

TEST(PermanentFunctions, NonSquareIsRefusedWhateverThePtype) {
    const RowMatrix<double> real = RowMatrix<double>::Ones(2, 3);
    for (const char* ptype : {"", "glynn", "ryser"}) {
        expect_message<std::runtime_error>([&] { Backend::permanent_fl(real, ptype); },
                                           "Input should have size [N,N]");
        expect_message<std::runtime_error>([&] { Backend::permanent_cx(real.cast<cx>(), ptype); },
                                           "Input should have size [N,N]");
        // For "glynn" this also fixes the order of the checks: the shape is refused before the
        // algorithm. The opposite order would throw std::invalid_argument, which is no
        // std::runtime_error and would not be caught as the expected type.
        expect_message<std::runtime_error>([&] { Backend::permanent_in(real.cast<int64_t>(), ptype); },
                                           "Input should have size [N,N]");
    }
}

// Integers have no Glynn routine: an explicit "glynn" is refused, and the default is Ryser at every thread count
// (also at 1 and 2, where the default for real and complex matrices is Glynn).
TEST(PermanentFunctions, GlynnIsRefusedForIntegersAndTheDefaultIsRyser) {
    // Entries within -9 to 9 keep the reference in range: at order 6 its magnitude is at most 6! *
    // 9^6 = 382637520.
    std::mt19937 generator(11);
    std::uniform_int_distribution<int64_t> entry(-9, 9);
    std::vector<int64_t> entries(36);
    for (auto& value : entries) value = entry(generator);
    const RowMatrix<int64_t> matrix = to_matrix(entries, 6, 6);
    const int64_t expected = permutation_sum(entries, 6, 6);
    for (uint32_t threads : {0u, 1u, 2u, 3u}) {
        ThreadCountScope scope(threads);
        expect_message<std::invalid_argument>([&] { Backend::permanent_in(matrix, "glynn"); },
                                              "Cannot use Glynn for int");
        // Only the exact string "glynn" is refused. "Glynn" with a capital is just another unknown
        // name and ends up at Ryser.
        for (const char* ptype : {"", "ryser", "Glynn", "anything"})
            EXPECT_EQ(Backend::permanent_in(matrix, ptype), expected) << threads << " threads, '" << ptype << "'";
    }
}

// An empty matrix over some memory, as an empty numpy array arrives.
template <class T>
MatrixView<T> empty_view() {
    // Static, because the returned view holds a pointer to this memory and no copy of it; a local
    // array would be gone when the caller reads the view.
    static const T storage[1] = {};
    return Eigen::Map<const RowMatrix<T>, 0, Eigen::OuterStride<>>(storage, 0, 0, Eigen::OuterStride<>(0));
}

// The empty product makes the permanent of order 0 equal to 1, whichever algorithm and thread
// count is chosen.
TEST(PermanentFunctions, EmptyMatrixIsOne) {
    for (uint32_t threads : {0u, 1u, 5u}) {
        ThreadCountScope scope(threads);
        for (const char* ptype : {"", "glynn", "ryser"}) {
            EXPECT_EQ(Backend::permanent_fl(empty_view<double>(), ptype), 1.0);
            EXPECT_EQ(Backend::permanent_cx(empty_view<cx>(), ptype), cx(1));
        }
        // Kept out of the loop over ptype because the integer function throws for "glynn".
        EXPECT_EQ(Backend::permanent_in(empty_view<int64_t>(), "ryser"), 1);
    }
}

// These matrices pass the shape check, being 0 x 0, but own no storage and so have a null data
// pointer. The integer call reaches the same check with an empty ptype, since its default is Ryser
// at any thread count.
TEST(PermanentFunctions, RyserRefusesAMatrixWithoutData) {
    expect_message<std::invalid_argument>([] { Backend::permanent_fl(RowMatrix<double>(0, 0), "ryser"); },
                                          "A is null");
    expect_message<std::invalid_argument>([] { Backend::permanent_in(RowMatrix<int64_t>(0, 0), ""); },
                                          "A is null");
    EXPECT_EQ(Backend::permanent_cx(RowMatrix<cx>(0, 0), "glynn"), cx(1));  // Glynn makes no such check
}

// 2^64 subsets cannot be counted in a 64-bit index. The refusal has to come before the walk
// starts, as a walk of this length would not finish.
TEST(PermanentFunctions, OrdersBeyondTheSixtyFourBitWalkAreRefused) {
    const std::string message = "Matrix order 64 is too large for an exact permanent (at most 63)";
    const RowMatrix<double> matrix = RowMatrix<double>::Zero(64, 64);
    expect_message<std::invalid_argument>([&] { Backend::permanent_fl(matrix, "glynn"); }, message);
    expect_message<std::invalid_argument>([&] { Backend::permanent_cx(matrix.cast<cx>(), "ryser"); }, message);
    expect_message<std::invalid_argument>([&] { Backend::permanent_in(matrix.cast<int64_t>(), "ryser"); }, message);
    // A 65 x 64 matrix has minors of order 64, and the message names the order of the minors, not
    // the number of rows.
    expect_message<std::invalid_argument>([&] { Backend::sub_permanents_fl(RowMatrix<double>::Zero(65, 64)); },
                                          message);
}

TEST(PermanentFunctions, TwoByTwoOnEveryPath) {
    RowMatrix<cx> matrix(2, 2);
    matrix << cx(1, 2), cx(3, -1), cx(0.5, 4), cx(-2, 1);
    // The permanent of a 2 x 2 matrix is a d + b c, a determinant with a plus sign. Here (1 +
    // 2i)(-2 + i) + (3 - i)(0.5 + 4i) = (-4 - 3i) + (5.5 + 11.5i) = 1.5 + 8.5i.
    const cx expected = matrix(0, 0) * matrix(1, 1) + matrix(0, 1) * matrix(1, 0);
    for (uint32_t threads : {1u, 8u}) {
        ThreadCountScope scope(threads);
        for (const char* ptype : {"", "glynn", "ryser"})
            EXPECT_NEAR(std::abs(Backend::permanent_cx(matrix, ptype) - expected), 0.0, 1e-14) << ptype;
    }
}

// ---- integers: exact or OverflowError, never a wrapped value ----------------------------------------

TEST(IntegerPermanent, MatchesPermutationSums) {
    std::mt19937 generator(7);
    std::uniform_int_distribution<int64_t> entry(-9, 9);
    // At order 8 the magnitude is at most 8! * 9^8, about 1.7e12, so the reference sum cannot
    // overflow and equality is the right test.
    for (unsigned n = 1; n <= 8; ++n) {
        std::vector<int64_t> entries(n * n);
        for (auto& value : entries) value = entry(generator);
        EXPECT_EQ(Backend::permanent_in(to_matrix(entries, n, n), "ryser"), permutation_sum(entries, n, n)) << n;
    }
}

TEST(IntegerPermanent, TwentyOnesFitTwentyOneOverflow) {
    // 20! is about 2.4e18 and lies below 2^63, about 9.2e18, while 21!, about 5.1e19, lies beyond
    // it.
    EXPECT_EQ(Backend::permanent_in(RowMatrix<int64_t>::Ones(20, 20), "ryser"), 2432902008176640000LL);
    EXPECT_THROW(Backend::permanent_in(RowMatrix<int64_t>::Ones(21, 21), "ryser"), std::overflow_error);
}

// The signed range is lopsided: -2^63 fits and +2^63 does not. A range check on the magnitude
// alone would get one of the two wrong.
TEST(IntegerPermanent, EdgesOfTheSignedRange) {
    constexpr int64_t min = std::numeric_limits<int64_t>::min();
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    RowMatrix<int64_t> one(1, 1);
    one << min;
    EXPECT_EQ(Backend::permanent_in(one, "ryser"), min);
    one << max;
    EXPECT_EQ(Backend::permanent_in(one, "ryser"), max);

    const int64_t big = int64_t(1) << 62;
    RowMatrix<int64_t> two(2, 2);
    two << big, 0, 0, 2;  // 2^63: one past the largest value
    EXPECT_THROW(Backend::permanent_in(two, "ryser"), std::overflow_error);
    two << big, 0, 0, -2;  // -2^63 fits
    EXPECT_EQ(Backend::permanent_in(two, "ryser"), min);
    two << max, max, max, -max;  // terms of 2^126 that cancel exactly
    EXPECT_EQ(Backend::permanent_in(two, "ryser"), 0);
}

TEST(IntegerPermanent, HugeBoundsAreSettledExactly) {
    const int64_t big = int64_t(1) << 62;
    // The bound is the product of the rows' absolute sums, 2^63 * 2^63 * 2^10. The value is 1024 *
    // (big * -big + big * big) = 0, so a large bound by itself must not be reported as an
    // overflow.
    RowMatrix<int64_t> cancelling(3, 3);  // bound 2^136, permanent 0
    cancelling << big, big, 0, big, -big, 0, 0, 0, 1024;
    EXPECT_EQ(Backend::permanent_in(cancelling, "ryser"), 0);

    // The diagonal product is 2^62 * 2^62 * 2^4. Its low 128 bits equal those of the cancelling
    // matrix above, yet here the answer must be an overflow, so those bits alone cannot settle the
    // case.
    RowMatrix<int64_t> wraps_to_zero(3, 3);  // permanent 2^128, which wraps to 0 modulo 2^128
    wraps_to_zero << big, 0, 0, 0, big, 0, 0, 0, 16;
    EXPECT_THROW(Backend::permanent_in(wraps_to_zero, "ryser"), std::overflow_error);

    // Column 2 holds only the corner, so the large last row only raises the bound (to about 2^189):
    // per = corner * (big * (-big - 1) + big * big) = corner * -2^62.
    RowMatrix<int64_t> near_limit(3, 3);
    // Corner 2 gives 2 * -2^62 = -2^63, the smallest value that still fits.
    near_limit << big, big, 0, big, -big - 1, 0, big, big, 2;
    EXPECT_EQ(Backend::permanent_in(near_limit, "ryser"), std::numeric_limits<int64_t>::min());
    // 3 * -2^62 lies 2^62 below the smallest signed value, so the same matrix with a corner one
    // larger must throw.
    near_limit(2, 2) = 3;
    EXPECT_THROW(Backend::permanent_in(near_limit, "ryser"), std::overflow_error);
    // A negative corner turns the sign: -1 * -2^62 = 2^62, well within range although the last row
    // still makes the bound huge.
    near_limit(2, 2) = -1;
    EXPECT_EQ(Backend::permanent_in(near_limit, "ryser"), big);
}

// Covers the smallest cases, 1 (not prime) and 2 (the only even prime), the Mersenne prime 2^61 -
// 1, and a composite, 151 * 751 * 28351, that a strong-pseudoprime test with too few bases would
// let through.
TEST(IntegerPermanent, PrimesForTheResidueCheck) {
    const uint64_t first = Backend::previous_prime(uint64_t(1) << 62);
    EXPECT_EQ(first, (uint64_t(1) << 62) - 57);
    EXPECT_TRUE(Backend::is_prime((uint64_t(1) << 61) - 1));
    EXPECT_FALSE(Backend::is_prime(uint64_t(3215031751)));  // strong pseudoprime to bases 2, 3, 5 and 7
    EXPECT_FALSE(Backend::is_prime(1));
    EXPECT_TRUE(Backend::is_prime(2));
}

namespace {

// B = D_rows A D_cols with diagonal scales s, 1/s, s, 1/s, ...: per(B) = per(A) x prod(D) = per(A) for an
// even order, and minor r of an (N + 1) x N matrix picks up every row scale but its own.
RowMatrix<cx> badly_scaled(const RowMatrix<cx>& a, double row_scale, double column_scale) {
    RowMatrix<cx> b = a;
    // The reciprocal of a scale such as 1e40 is rounded, so the scales cancel only to rounding.
    // Comparisons with the unscaled matrix therefore need a tolerance.
    for (Eigen::Index i = 0; i < b.rows(); ++i) b.row(i) *= (i % 2 ? 1.0 / row_scale : row_scale);
    for (Eigen::Index j = 0; j < b.cols(); ++j) b.col(j) *= (j % 2 ? 1.0 / column_scale : column_scale);
    return b;
}

}  // namespace

TEST(PermanentScaling, RowsAndColumnsOfVeryDifferentScalesKeepEveryDigit) {
    const ThreadCountScope threads(8);
    // Both orders are even, which the scales need to cancel; an odd order would leave one row
    // scale and one column scale in the result.
    for (unsigned n : {4u, 10u}) {
        const auto entries = random_entries<cx>(size_t(n) * n, 4000 + n);
        std::vector<double> real_entries(entries.size());
        for (size_t k = 0; k < entries.size(); ++k) real_entries[k] = entries[k].real();
        const auto a = to_matrix(entries, n, n);
        const cx expected = permutation_sum(entries, n, n);
        const double real_expected = permutation_sum(real_entries, n, n);
        // Serves the real matrices too: the real part of an entry is at most its modulus, so the
        // complex scale also bounds the real permanent.
        const double scale = absolute_scale(entries, n);
        // With 1e150 and 1e-150, entry (0, 1) is multiplied by 1e300 and entry (1, 0) by 1e-300.
        // With 1e300 on the rows, the factors of rows 0 and 2 would reach 1e600, past the double
        // range of about 1.8e308, if multiplied together before those of rows 1 and 3.
        for (const auto& [rows, columns] : {std::pair{1.0, 1e40}, {1e40, 1.0}, {1e150, 1e-150}, {1e300, 1.0}}) {
            const RowMatrix<cx> b = badly_scaled(a, rows, columns);
            // The scales are real, so the real part of the scaled matrix is the scaled real part,
            // and real_expected remains its permanent.
            const RowMatrix<double> real_b = b.real();
            for (const char* ptype : {"glynn", "ryser"}) {
                SCOPED_TRACE(testing::Message() << "n=" << n << " " << ptype << " rows " << rows << " cols "
                                                << columns);
                EXPECT_TRUE(close(Backend::permanent_cx(b, ptype), expected, 1e-12, scale));
                EXPECT_TRUE(close(Backend::permanent_fl(real_b, ptype), real_expected, 1e-12, scale));
            }
        }
    }
}

TEST(PermanentScaling, SubPermanentsUndoEveryScaleButTheDeletedRows) {
    const unsigned n = 9;
    const auto entries = random_entries<cx>(size_t(n + 1) * n, 4100);
    const auto a = to_matrix(entries, n + 1, n);
    const RowMatrix<cx> b = badly_scaled(a, 1e100, 1e-60);
    const Eigen::VectorXcd result = Backend::sub_permanents_cx(b);
    std::vector<double> magnitudes(entries.size());
    for (size_t k = 0; k < entries.size(); ++k) magnitudes[k] = std::abs(entries[k]);
    for (unsigned r = 0; r <= n; ++r) {
        // Row scales multiply to 1, so minor r carries the inverse of its deleted row's; the nine column scales
        // multiply to 1e-60.
        const double factor = (r % 2 ? 1e100 : 1e-100) * 1e-60;
        // For r = 0 the deleted row carried 1e100, so the factor is 1e-100 * 1e-60 = 1e-160. The
        // last argument of permutation_sum is the row left out, and the tolerance uses the same
        // minor of the magnitudes.
        EXPECT_TRUE(close(result[r] / factor, permutation_sum(entries, n, n, r), 1e-12,
                          permutation_sum(magnitudes, n, n, r)))
            << "row " << r;
    }
}

// Scaling by powers of two is exact: a matrix whose columns are of one scale gets bit for bit the value of the
// unscaled walk, on both paths, for the sub-permanents and with every instruction set, and so does the same matrix
// with its rows multiplied by powers of two (up to their product).
TEST(PermanentScaling, WellScaledMatricesGiveTheUnscaledValuesExactly) {
    // The count must equal the 3 passed to permanentRyser below: the bits of a Ryser sum may
    // depend on the thread count.
    const ThreadCountScope threads(3);
    for (const char* isa : kInstructionSets) {
        InstructionSetScope scope(isa);
        if (!scope.supported()) continue;
        for (unsigned n : {2u, 5u, 9u, 14u, 18u}) {
            SCOPED_TRACE(testing::Message() << isa << " n=" << n);
            const auto a = to_matrix(random_entries<cx>(size_t(n) * n, 4200 + n), n, n);
            const RowMatrix<double> real_a = a.real();
            const cx glynn = Backend::permanentGlynn<cx>(a);
            const double real_glynn = Backend::permanentGlynn<double>(real_a);
            EXPECT_EQ(Backend::permanent_cx(a, "glynn"), glynn);
            EXPECT_EQ(Backend::permanent_cx(a, "ryser"), Backend::permanentRyser<cx>(a, 3));
            EXPECT_EQ(Backend::permanent_fl(real_a, "glynn"), real_glynn);
            EXPECT_EQ(Backend::permanent_fl(real_a, "ryser"), Backend::permanentRyser<double>(real_a, 3));

            RowMatrix<cx> rows_scaled = a;
            int exponent_sum = 0;
            for (unsigned i = 0; i < n; ++i) {
                // i is unsigned, so the negative branch wraps modulo 2^32 and the cast to int
                // brings it back. For n = 5 the exponents are -300, 337, -382, 411 and -464, with
                // sum -398: the rows lie far apart, but their product stays within the range of a
                // double.
                const int exponent = int(i % 2 ? 300 + 37 * i : -300 - 41 * i);
                rows_scaled.row(i) *= std::ldexp(1.0, exponent);
                exponent_sum += exponent;
            }
            EXPECT_EQ(Backend::permanent_cx(rows_scaled, "glynn"), glynn * std::ldexp(1.0, exponent_sum));
            EXPECT_EQ(Backend::permanent_fl(rows_scaled.real(), "glynn"), real_glynn * std::ldexp(1.0, exponent_sum));

            const auto tall = to_matrix(random_entries<cx>(size_t(n + 1) * n, 4300 + n), n + 1, n);
            const RowMatrix<double> real_tall = tall.real();
            std::vector<cx> minors(n + 1);
            std::vector<double> real_minors(n + 1);
            // The unscaled reference for the sub-permanents. It takes packed row-major data, which
            // `tall` owns, and fills n + 1 results, one for each deleted row.
            Backend::computeMinorPermanents<cx>(tall.data(), n, minors.data());
            Backend::computeMinorPermanents<double>(real_tall.data(), n, real_minors.data());
            const Eigen::VectorXcd sub = Backend::sub_permanents_cx(tall);
            const Eigen::VectorXd real_sub = Backend::sub_permanents_fl(real_tall);
            for (unsigned r = 0; r <= n; ++r) {
                EXPECT_EQ(sub[r], minors[r]) << r;
                EXPECT_EQ(real_sub[r], real_minors[r]) << r;
            }
        }
    }
}

// per(A D) = per(A) x prod(D): columns scaled by 2^-500 .. 2^500 (exactly) give the permanent of A to the accuracy
// of A itself, on the scalar and lane walks, Glynn and Ryser over one and four tasks, and the minors of a tall
// matrix likewise (each carries every column factor). Row 0 of A holds a small entry in the column of the largest
// scale: scales read off each row's largest entry alone would set row 0 apart from the others by that much.
TEST(PermanentScaling, GradedColumnsKeepTheAccuracyOfTheUnscaledMatrix) {
    for (const char* isa : kInstructionSets) {
        InstructionSetScope scope(isa);
        if (!scope.supported()) continue;
        for (unsigned n : {5u, 9u}) {
            SCOPED_TRACE(testing::Message() << isa << " n=" << n);
            std::vector<int> exponents(n);
            // 7 shares no factor with 5 or 9, so the residues are a shuffled 0 to n - 1 and the
            // exponents are evenly spaced from -500 to 500. For n = 5 they come out as -500, 0,
            // 500, -250 and 250.
            for (unsigned j = 0; j < n; ++j) exponents[j] = int((j * 7) % n) * 1000 / int(n - 1) - 500;
            const auto largest = std::max_element(exponents.begin(), exponents.end()) - exponents.begin();
            auto entries = random_entries<cx>(size_t(n + 1) * n, 4400 + n);
            // The index falls in row 0, whose entries come first; for n = 5 it is column 2. The
            // change must come before `square` is copied, or the references would belong to a
            // different matrix.
            entries[size_t(largest)] *= 0x1p-12;
            // Rows are stored one after the other, so the first n * n entries are the top n rows,
            // matching the topRows(n) taken of the scaled matrix.
            const std::vector<cx> square(entries.begin(), entries.begin() + size_t(n) * n);
            std::vector<double> real_square(square.size());
            for (size_t k = 0; k < square.size(); ++k) real_square[k] = square[k].real();
            const cx expected = permutation_sum(square, n, n);
            const double real_expected = permutation_sum(real_square, n, n);
            const double scale = absolute_scale(square, n), real_scale = absolute_scale(real_square, n);

            const int exponent_sum = std::accumulate(exponents.begin(), exponents.end(), 0);
            RowMatrix<cx> tall = to_matrix(entries, n + 1, n);
            // Multiplying by a power of two changes only the exponent, so the columns are scaled
            // without rounding and the error measured below comes from the permanent alone.
            for (unsigned j = 0; j < n; ++j) tall.col(j) *= std::ldexp(1.0, exponents[j]);
            const RowMatrix<cx> scaled = tall.topRows(n);
            const RowMatrix<double> real_scaled = scaled.real();
            for (uint32_t threads : {1u, 4u}) {
                const ThreadCountScope thread_scope(threads);
                for (const char* ptype : {"glynn", "ryser"}) {
                    SCOPED_TRACE(testing::Message() << threads << " threads, " << ptype);
                    // std::ldexp has no complex overload, so the scale is undone by multiplying
                    // with a power of two, which is just as exact.
                    const cx value = std::ldexp(1.0, -exponent_sum) * Backend::permanent_cx(scaled, ptype);
                    EXPECT_LE(std::abs(value - expected), 1e-12 * scale);
                    const double real_value = std::ldexp(Backend::permanent_fl(real_scaled, ptype), -exponent_sum);
                    EXPECT_LE(std::abs(real_value - real_expected), 1e-12 * real_scale);
                }
            }
            const Eigen::VectorXcd minors = Backend::sub_permanents_cx(tall);
            std::vector<double> magnitudes(entries.size());
            for (size_t k = 0; k < entries.size(); ++k) magnitudes[k] = std::abs(entries[k]);
            for (unsigned r = 0; r <= n; ++r) {
                const cx minor = permutation_sum(entries, n, n, r);
                // Each minor keeps all n columns, so the same factor is undone for each r, and the
                // tolerance follows the magnitudes of that minor alone.
                EXPECT_LE(std::abs(std::ldexp(1.0, -exponent_sum) * minors[r] - minor),
                          1e-12 * permutation_sum(magnitudes, n, n, r))
                    << r;
            }
        }
    }
}
