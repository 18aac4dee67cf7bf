/*
 * Checks FsArray against independently listed layers and hand-worked cases: counts, listing order,
 * lookup, masks, limits, borrowed storage, coefficient scaling, and copies and moves. An array is
 * counted when constructed but builds its byte buffer on the first access that needs it, so the
 * order of calls inside a test decides which code runs. Iterating before any indexed access or
 * lookup exercises the iterator that steps its own state, and iterating afterwards exercises reads
 * from the buffer. Error cases compare the exception type and message text through failure_of.
 */
#include "spaces/fs_array.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include "spaces/spaces_test_helpers.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using spaces_test::layer_counts;
using state_tests::failure_of;

// Takes photon counts per mode, not photon codes: {0, 2, 0} is two photons in mode 1, whose code
// bytes are 1, 1.
FockState state_of(std::vector<int> counts) { return FockState(counts); }

// The array lists the layer in natural order: by index, by both iterator regimes, with `find_idx` as the
// inverse of indexing, for every small (m, n) and with random masks.
TEST(FsArray, ListsEveryLayerInNaturalOrder) {
    // The fixed seed makes the random masks the same on every run, so a failure can be reproduced.
    std::mt19937 generator(11);
    for (int m = 1; m <= 6; ++m) {
        for (int n = 0; n <= 5; ++n) {
            const auto expected_all = layer_counts(m, n);
            std::string condition;
            // One of five characters per mode: '*' accepts any count, a digit demands exactly that
            // count. Some masks accept no state, for example a digit sum above n, which covers
            // arrays with count 0.
            for (int mode = 0; mode < m; ++mode) condition += "*0123"[generator() % 5];
            const FsMask mask(m, n, condition);
            for (const bool masked : {false, true}) {
                SCOPED_TRACE(testing::Message() << "m=" << m << " n=" << n << " mask=" << (masked ? condition : "-"));
                std::vector<std::vector<int>> expected;
                // The expectation uses the exact test while FsArray applies the incomplete test
                // with all n photons placed, so the two must agree on full states.
                for (const auto& counts : expected_all)
                    if (!masked || mask.inner_match_exact(counts)) expected.push_back(counts);
                const FsArray array = masked ? FsArray(m, n, mask) : FsArray(m, n);
                // Fatal on mismatch, because the loops below index the array by positions of the
                // expected list.
                ASSERT_EQ(array.count(), expected.size());
                if (!masked) {
                    EXPECT_EQ(array.count(), static_cast<unsigned long>(spaces_test::binomial(m + n - 1, n)));
                }

                // This has to run before the indexing and lookups below, since those build the
                // buffer and new iterators would then read it.
                std::vector<std::vector<int>> walked;  // walk regime: the buffer is not built yet
                for (auto it = array.begin(); it != array.end(); ++it) walked.push_back((*it).to_vect());
                EXPECT_FALSE(array.is_generated());
                EXPECT_EQ(walked, expected);

                EXPECT_EQ(array.size(), array.count() * n);
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    EXPECT_EQ(array[i].to_vect(), expected[i]);
                    EXPECT_EQ(array.find_idx(state_of(expected[i])), i);
                    EXPECT_EQ(array.find(state_of(expected[i])).position(), i);
                }
                // States the mask rejects must miss in the binary search. When the mask rejects
                // everything, the loop above does nothing and these lookups are what build the
                // buffer.
                for (const auto& counts : expected_all)
                    if (masked && !mask.inner_match_exact(counts)) {
                        EXPECT_EQ(array.find_idx(state_of(counts)), fs_npos);
                        EXPECT_TRUE(array.find(state_of(counts)) == array.end());
                    }

                std::vector<std::vector<int>> read;  // buffer regime
                for (const FockState& state : array) read.push_back(state.to_vect());
                EXPECT_EQ(read, expected);
            }
        }
    }
}

// The six codes in order are 00, 01, 02, 11, 12, 22. So {0, 2, 0}, code 11, sits at 3, {0, 0, 2},
// code 22, at 5, and the buffer takes 6 x 2 = 12 bytes.
TEST(FsArray, ThreeModesTwoPhotons) {
    const FsArray array(3, 2);
    EXPECT_EQ(array.count(), 6u);
    EXPECT_EQ(array.size(), 12u);
    EXPECT_EQ(array.find_idx(state_of({0, 2, 0})), 3u);
    EXPECT_EQ(array[5].to_vect(), (std::vector<int>{0, 0, 2}));
    EXPECT_EQ(failure_of([&] { array[6]; }), "out_of_range: index too large");
    EXPECT_THROW(array.get_buffer(6), std::out_of_range);
    const unsigned char expected_code[] = {0, 1};
    EXPECT_EQ(std::memcmp(array.get_buffer(1), expected_code, 2), 0);
    EXPECT_EQ(array.find_idx(state_of({1, 0, 0})), fs_npos);  // another photon count
    // A different mode count is an error, whereas a different photon count above is merely not
    // found.
    EXPECT_EQ(failure_of([&] { array.find_idx(state_of({1, 1})); }), "invalid_argument: incorrect fock state");
    EXPECT_THROW(array.find(state_of({1, 1})), std::invalid_argument);
}

TEST(FsArray, PositionedIteratorsInBothRegimes) {
    // With three photons the mask leaves {1, 2, 0}, {1, 1, 1} and {1, 0, 2}, at positions 0 to 2.
    const FsMask mask(3, 3, std::string("1**"));
    const FsArray array(3, 3, mask);
    ASSERT_EQ(array.count(), 3u);
    // The ULL suffix is needed: a plain int converts equally well to bool and to unsigned long
    // long, so the constructor call would be ambiguous.
    FsArray::const_iterator walking(&array, 1ULL);
    // The copy clones the owned state, so stepping one iterator leaves the other at position 1.
    FsArray::const_iterator copy = walking;
    ++walking;
    EXPECT_EQ((*copy).to_vect(), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ((*walking).to_vect(), (std::vector<int>{1, 0, 2}));
    ++walking;
    EXPECT_TRUE(walking == array.end());
    ++walking;  // stays at the end
    EXPECT_EQ(walking.position(), 3u);
    // This lookup already builds the buffer, so generate() below returns at once. The earlier
    // iterators keep stepping their own states.
    EXPECT_EQ(array.find_idx(state_of({0, 3, 0})), fs_npos);
    array.generate();
    FsArray::const_iterator reading(&array, 2ULL);
    EXPECT_EQ((*reading).to_vect(), (std::vector<int>{1, 0, 2}));
    // The left iterator reads the buffer and the right one walks, yet they are equal because
    // comparison looks at array and position.
    EXPECT_TRUE(FsArray::const_iterator(&array, 2ULL) == copy.operator++());
}

TEST(FsArray, VacuumLayerSingleModeAndNoModes) {
    const FsArray vacuum(4, 0);
    EXPECT_EQ(vacuum.count(), 1u);
    EXPECT_EQ(vacuum.size(), 0u);
    EXPECT_EQ(vacuum.find_idx(FockState(4)), 0u);
    EXPECT_EQ(vacuum.find_idx(state_of({0, 1, 0, 0})), fs_npos);
    EXPECT_EQ(vacuum[0], FockState(4));
    // The single vacuum state is still tested against the mask: a photon demanded in mode 0
    // rejects it, zero photons there accepts it.
    EXPECT_EQ(FsArray(4, 0, FsMask(4, 0, std::string("1***"))).count(), 0u);
    EXPECT_EQ(FsArray(4, 0, FsMask(4, 0, std::string("0***"))).count(), 1u);

    for (int n : {0, 1, 7, 200}) EXPECT_EQ(FsArray(1, n).count(), 1u);
    EXPECT_EQ(FsArray(1, 7)[0], FockState(1, 7));
    // Two modes take the n + 1 shortcut, so this neither loops two billion times nor meets the
    // photon limit of FockState.
    EXPECT_EQ(FsArray(2, 2000000000).count(), 2000000001u);

    // Photons without a mode give count 0 before the mask is consulted, and begin() equals end()
    // without a FockState being built.
    for (const FsArray& empty : {FsArray(0, 3), FsArray(0, 3, FsMask(0, 3, std::string("")))}) {
        EXPECT_EQ(empty.count(), 0u);
        EXPECT_EQ(empty.size(), 0u);
        EXPECT_TRUE(empty.begin() == empty.end());
        EXPECT_EQ(empty.find_idx(FockState(0)), fs_npos);
    }
    const FsArray nothing(0, 0);
    EXPECT_EQ(nothing.count(), 1u);
    EXPECT_EQ(nothing.find_idx(FockState()), 0u);
}

TEST(FsArray, CountOverflowFollowsTheRunningProduct) {
    // The count C(82, 19), about 1.97e18, would fit 64 bits, but the last product before dividing
    // by 19, C(81, 18) x 82, is about 3.7e19 and exceeds 2^64. With 18 photons the largest product
    // stays below that limit.
    EXPECT_EQ(failure_of([&] { FsArray(64, 19); }), "runtime_error: FsArray overflow with m=64 n=19");
    EXPECT_EQ(FsArray(64, 18).count(), static_cast<unsigned long>(spaces_test::binomial(81, 18)));
    EXPECT_EQ(FsArray(30, 30).count(), static_cast<unsigned long>(spaces_test::binomial(59, 30)));
}

TEST(FsArray, RefusesNegativeModesAndHandlesNegativePhotons) {
    EXPECT_EQ(failure_of([&] { FsArray(-1, 2); }), "invalid_argument: Invalid FsArray mode count (m=-1)");
    EXPECT_THROW(FsArray(-3, 0, FsMask(0, 0, std::string(""))), std::invalid_argument);
    // Without a mask a negative photon count is accepted at construction and counted as 1; the
    // error comes from size(), which generate() reaches through listable_size().
    const FsArray negative(3, -1);
    EXPECT_EQ(negative.count(), 1u);
    EXPECT_EQ(failure_of([&] { negative.size(); }), "runtime_error: FsArray overflow with m=3 n=-1");
    EXPECT_THROW(negative.generate(), std::runtime_error);
    EXPECT_THROW(FsArray(3, -1, FsMask(3, -1, std::string("***"))), std::runtime_error);  // FockState limits
}

TEST(FsArray, StateLimitsSurfaceWhenStatesAreBuilt) {
    const FsArray wide(300, 1);  // counting needs no state
    EXPECT_EQ(wide.count(), 300u);
    EXPECT_EQ(failure_of([&] { wide.generate(); }),
              "runtime_error: Fock state size is capped from 0 to 256 modes");
    // The failed generate() left no buffer, so begin() tries to build its own FockState and meets
    // the same limit.
    EXPECT_THROW(wide.begin(), std::runtime_error);
    EXPECT_THROW(FsArray(300, 1, FsMask(300, 1, std::string(300, '*'))), std::runtime_error);
    // The state itself is within limits here; the error comes from the first mask test during
    // counting, so the constructor throws.
    EXPECT_EQ(failure_of([&] { FsArray(3, 2, FsMask(4, 2, std::string("1***"))); }),
              "runtime_error: FsMask::match(): incoherent sizes: FsMask m = 4 / FockState m = 3");
}

TEST(FsArray, LargeStatesBorrowTheBuffer) {
    // Nine photons is one more than the eight stored inline, so states read from the buffer point
    // into it.
    const FsArray array(3, 9);
    const FockState borrowed = array[4];
    ASSERT_TRUE(borrowed.code().is_borrowed());
    EXPECT_EQ(borrowed.code().data(), array.get_buffer(4));
    const std::vector<int> counts = borrowed.to_vect();

    FockState copy = borrowed;
    EXPECT_TRUE(copy.code().is_owned());
    // The state starts on the array's own bytes, so stepping it must write elsewhere or position 4
    // would change for every reader.
    FockState stepped = array[4];
    EXPECT_TRUE(stepped.increment());
    EXPECT_EQ(array[4].to_vect(), counts);  // the array's bytes are untouched
    EXPECT_EQ(stepped, array[5]);

    EXPECT_TRUE(FsArray(3, 8)[4].code().is_inline());
    // The buffer exists by now, so this iterator reads it and borrows; a walking iterator would
    // return an owning copy.
    FockState from_iterator = *FsArray::const_iterator(&array, 4ULL);
    EXPECT_TRUE(from_iterator.code().is_borrowed());
}

TEST(FsArray, NormCoefsScaleBySquareRootOfFactorials) {
    const FsArray three(2, 3);
    std::vector<std::complex<double>> coefficients(4, std::complex<double>(1.0, -2.0));
    three.norm_coefs(coefficients.data());
    // The codes are 000, 001, 011, 111, whose runs give 3!, 2!, 2! and 3! under the root.
    const double expected[] = {std::sqrt(6.0), std::sqrt(2.0), std::sqrt(2.0), std::sqrt(6.0)};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(coefficients[i].real(), expected[i]);
        EXPECT_DOUBLE_EQ(coefficients[i].imag(), -2.0 * expected[i]);
    }
    const FsArray masked(4, 4, FsMask(4, 4, std::string("2***")));
    std::vector<std::complex<double>> values(masked.count(), 1.0);
    masked.norm_coefs(values.data());
    for (unsigned long i = 0; i < masked.count(); ++i)
        EXPECT_DOUBLE_EQ(values[i].real(), std::sqrt(masked[i].prodnfact()));

    std::complex<double> untouched(3.0, 4.0);
    // With no photons the method returns early and leaves the one coefficient as it was.
    FsArray(3, 0).norm_coefs(&untouched);
    EXPECT_EQ(untouched, std::complex<double>(3.0, 4.0));
}

TEST(FsArray, CopyRecountsWhileAssignmentCopiesTheBuffer) {
    FsArray source(3, 3, FsMask(3, 3, std::string("1**")));
    source.generate();
    const FsArray copied(source);
    EXPECT_FALSE(copied.is_generated());
    EXPECT_EQ(copied.count(), 3u);
    // Starts with another shape and no mask, so the assignment has to replace every field.
    FsArray assigned(2, 1);
    assigned = source;
    EXPECT_TRUE(assigned.is_generated());
    EXPECT_EQ(assigned.count(), 3u);
    EXPECT_EQ(assigned[2].to_vect(), (std::vector<int>{1, 0, 2}));
    FsArray moved(std::move(assigned));
    EXPECT_EQ(moved[1].to_vect(), (std::vector<int>{1, 1, 1}));
    // Reading the moved-from array is intended: a move resets its count to 0, so indexing fails
    // the range check before any buffer is touched.
    EXPECT_EQ(assigned.count(), 0u);
    EXPECT_THROW(assigned[0], std::out_of_range);
}

}  // namespace
