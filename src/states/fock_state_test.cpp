/*
 * Checks the basic contract of a photon state: construction limits, the sorted byte code behind
 * it, per-mode queries, ordering, hashing, formatting and the walk through a layer by `increment`.
 * States are mostly built from per-mode counts and read back as counts or as raw code bytes, so
 * the two forms must agree. The code buffer can be inline, owned or borrowed, and two tests follow
 * it through copy, move and mutation to see which kind results. Walk order and hashes are compared
 * with values computed apart from the class.
 */
#include "states/fock_state.hpp"
#include "states/state_test_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace {

using state_tests::failure_of;
using state_tests::fock;

std::vector<unsigned char> code_bytes(const FockState& state) {
    return std::vector<unsigned char>(state.code().begin(), state.code().end());
}

}  // namespace

// The check is done at compile time, so growth beyond 16 bytes breaks the build, not just the test
// run.
TEST(FockState, StaysWithinSixteenBytes) { static_assert(sizeof(FockState) <= 16); }

TEST(FockState, ConstructorLimitsAreCheckedInOrder) {
    const std::string mode_limit = "runtime_error: Fock state size is capped from 0 to 256 modes";
    const std::string photon_limit = "runtime_error: Fock state number of photons is capped to 256";
    // Rows that break two rules fix the order of checks: (300, 300) and 257 entries of -1 report
    // the mode limit, and (0, 300) the photon limit rather than the missing mode. A single count
    // of 257 is reported with its mode, not as an excessive total.
    const struct {
        const char* name;
        std::function<void()> build;
        std::string expected;
    } cases[] = {
        {"m = 256", [] { FockState(256); }, "no exception"},
        {"m = 257", [] { FockState(257); }, mode_limit},
        {"m = -1", [] { FockState(-1); }, mode_limit},
        {"(4, 256)", [] { FockState(4, 256); }, "no exception"},
        {"(4, 257)", [] { FockState(4, 257); }, photon_limit},
        {"(4, -1)", [] { FockState(4, -1); }, photon_limit},
        {"(300, 300) reports modes first", [] { FockState(300, 300); }, mode_limit},
        {"(0, 0)", [] { FockState(0, 0); }, "no exception"},
        {"(0, 2): photons without a mode",
         [] { FockState(0, 2); },
         "invalid_argument: Fock state without modes cannot hold photons"},
        {"(0, 300): photon limit first", [] { FockState(0, 300); }, photon_limit},
        {"counts 1, -1", [] { fock({1, -1}); }, "runtime_error: invalid photon count '-1' for mode 1"},
        {"counts 3, 257, -1: first bad entry", [] { fock({3, 257, -1}); },
         "runtime_error: invalid photon count '257' for mode 1"},
        {"counts 200, 100", [] { fock({200, 100}); }, photon_limit},
        {"counts 256", [] { fock({0, 256}); }, "no exception"},
        {"257 zeros", [] { fock(std::vector<int>(257, 0)); }, mode_limit},
        {"257 entries, one negative: modes first", [] { fock(std::vector<int>(257, -1)); }, mode_limit},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_of(c.build), c.expected) << c.name;
}

TEST(FockState, EmptyStatesAreAllTheSame) {
    const FockState empty;
    // Every way to write zero modes must compare equal and hash alike, or a hash container would
    // keep them as separate keys.
    for (const FockState& other : {FockState(0), FockState(0, 0), fock({})}) {
        EXPECT_EQ(other, empty);
        EXPECT_EQ(other.hash(), empty.hash());
    }
    EXPECT_EQ(empty.m(), 0);
    EXPECT_EQ(empty.n(), 0);
    EXPECT_TRUE(empty.to_vect().empty());
    EXPECT_EQ(empty.prodnfact(), 1.0);
    EXPECT_EQ(fmt::format("{}", empty), "|>");
}

TEST(FockState, CodeIsTheSortedListOfPhotonModes) {
    const FockState state = fock({2, 0, 1});
    // Two photons in mode 0 and one in mode 2 give the bytes 0,0,2. An empty mode leaves no byte,
    // so the mode count cannot be recovered from the code and is kept beside it.
    EXPECT_EQ(code_bytes(state), (std::vector<unsigned char>{0, 0, 2}));
    EXPECT_EQ(state.m(), 3);
    EXPECT_EQ(state.n(), 3);
    EXPECT_EQ(state.to_vect(), (std::vector<int>{2, 0, 1}));
    EXPECT_EQ(code_bytes(FockState(3, 2)), (std::vector<unsigned char>{0, 0}));
    EXPECT_EQ(FockState(5).to_vect(), std::vector<int>(5, 0));
}

TEST(FockState, QueriesReadThePerModeCounts) {
    const FockState state = fock({2, 0, 1});
    EXPECT_EQ(state[0], 2);
    EXPECT_EQ(state[1], 0);
    EXPECT_EQ(state[2], 1);
    EXPECT_EQ(state.photon2mode(0), 0);
    EXPECT_EQ(state.photon2mode(2), 2);
    // `mode2photon` gives the index of a mode's first photon: in the code 0,0,2 mode 2 starts at
    // photon 2. Mode 1 is empty, so the answer is -1 and not a neighbour's index.
    EXPECT_EQ(state.mode2photon(0), 0);
    EXPECT_EQ(state.mode2photon(1), -1);
    EXPECT_EQ(state.mode2photon(2), 2);
    EXPECT_EQ(state.prodnfact(), 2.0);
    EXPECT_EQ(fock({0, 1, 0}).mode2photon(2), -1);  // every photon lies below the mode

    // The vector starts too long and full of 9s, so it must be shrunk to 3 entries and the empty
    // mode 1 reset to 0.
    std::vector<int> reused{9, 9, 9, 9, 9, 9};
    state.to_vect(reused);
    EXPECT_EQ(reused, (std::vector<int>{2, 0, 1}));

    EXPECT_EQ(failure_of([&] { state[3]; }), "out_of_range: invalid mode");
    EXPECT_EQ(failure_of([&] { state[-1]; }), "out_of_range: invalid mode");
    EXPECT_EQ(failure_of([&] { state.photon2mode(3); }), "out_of_range: photon index out of range");
    EXPECT_EQ(failure_of([&] { state.photon2mode(-1); }), "out_of_range: photon index out of range");
    EXPECT_EQ(failure_of([&] { state.mode2photon(-1); }), "out_of_range: mode index out of range");
    EXPECT_EQ(failure_of([&] { state.mode2photon(3); }), "out_of_range: mode index out of range");
}

TEST(FockState, ProdnfactMultipliesFactorialsStepByStepUntilOverflow) {
    double factorial_170 = 1.0;
    // The reference multiplies in rising order, since rounding depends on the order and EXPECT_EQ
    // compares exactly. 170! is about 7.3e306 and fits a double, whose limit is about 1.8e308;
    // 171! does not, and must raise an error instead of becoming infinity.
    for (int factor = 2; factor <= 170; ++factor) factorial_170 *= factor;
    EXPECT_EQ(FockState(1, 170).prodnfact(), factorial_170);
    EXPECT_EQ(fock({3, 1, 4, 0, 2}).prodnfact(), 6.0 * 24.0 * 2.0);
    EXPECT_EQ(failure_of([] { FockState(1, 171).prodnfact(); }),
              "overflow_error: overflow error in FockState::prodnfact()");
}

TEST(FockState, BufferIsInlineUpToEightPhotonsAndOwnedBeyond) {
    const FockState eight = fock({4, 4});
    const FockState nine = fock({4, 5});
    EXPECT_TRUE(eight.code().is_inline());
    EXPECT_EQ(eight.code().size_word(), 8u);
    EXPECT_TRUE(nine.code().is_owned());
    // The size word packs the length with an ownership flag: 0x2000 lies just above the largest
    // length, 0x1FFF, so 9 owned photons read 0x2009. Inline and borrowed code both lack the flag
    // and differ by length, up to 8 or more.
    EXPECT_EQ(nine.code().size_word(), 9u | 0x2000u);

    FockState copy = nine;
    EXPECT_TRUE(copy.code().is_owned());
    // Each state needs its own array; a shared one would be released twice.
    EXPECT_NE(copy.code().data(), nine.code().data());
    EXPECT_EQ(copy, nine);

    FockState moved = std::move(copy);
    EXPECT_EQ(moved, nine);
    EXPECT_EQ(copy.n(), 0);  // NOLINT(bugprone-use-after-move): a moved-from state is left empty

    copy = eight;  // assignment into a moved-from state
    EXPECT_EQ(copy, eight);
    moved = moved;  // self-assignment changes nothing
    EXPECT_EQ(moved, nine);
    moved = eight;  // owned array released, inline bytes copied
    EXPECT_TRUE(moved.code().is_inline());
    EXPECT_EQ(moved, eight);

    EXPECT_EQ(failure_of([] { CodeBuffer buffer(0x2000); }), "runtime_error: CodeBuffer limited to 0x1FF");
    EXPECT_EQ(CodeBuffer(0x1FFF).size(), 0x1FFFu);
}

TEST(FockState, BorrowedViewIsDetachedByCopyAndByIncrement) {
    std::vector<unsigned char> shared{0, 0, 1, 1, 1, 2, 3, 3, 3, 3};  // owned by "another object"
    const std::vector<unsigned char> original = shared;

    // Ten bytes exceed the inline room, so the state keeps a pointer to `shared`, which has to
    // stay alive and unmoved as long as the view is used.
    FockState view(4, CodeBuffer::view(shared.data(), shared.size()));
    EXPECT_TRUE(view.code().is_borrowed());
    EXPECT_EQ(view.code().size_word(), 10u);
    EXPECT_EQ(view.code().data(), shared.data());
    EXPECT_EQ(view, fock({2, 3, 1, 4}));

    FockState moved = std::move(view);
    EXPECT_TRUE(moved.code().is_borrowed());  // a move keeps the view a view

    const FockState copy = moved;
    EXPECT_TRUE(copy.code().is_owned());

    // The last byte that can rise is the 2 at position 5. It becomes 3, giving
    // 0,0,1,1,1,3,3,3,3,3, or counts 2,3,0,5. The write must go to a private copy, because the
    // bytes belong to `shared`.
    EXPECT_TRUE(moved.increment());
    EXPECT_TRUE(moved.code().is_owned());
    EXPECT_EQ(shared, original);  // the shared bytes were not written
    EXPECT_EQ(moved, fock({2, 3, 0, 5}));

    shared.assign(shared.size(), 0xEE);  // the copy outlives the bytes it was taken from
    EXPECT_EQ(copy, fock({2, 3, 1, 4}));

    const unsigned char small[] = {1, 2};
    // Two bytes fit inline, so `view` copies them: whether the result depends on its source turns
    // on the length.
    const CodeBuffer inline_copy = CodeBuffer::view(small, 2);
    EXPECT_TRUE(inline_copy.is_inline());
    EXPECT_NE(inline_copy.data(), small);
}

namespace {

// All photon codes of n photons over m modes, built independently of `increment`: every
// combination with replacement of n modes out of m, then sorted lexicographically.
std::vector<std::vector<unsigned char>> sorted_codes(int m, int n) {
    // There are C(m + n - 1, n) codes; three modes and two photons give six: 00, 01, 02, 11, 12,
    // 22.
    std::vector<std::vector<unsigned char>> codes;
    std::vector<unsigned char> code;
    // A `std::function` lets the lambda call itself by name. Starting each level at the mode
    // chosen last keeps every code non-decreasing, so each combination appears once.
    std::function<void(int)> extend = [&](int lowest_mode) {
        if (static_cast<int>(code.size()) == n) {
            codes.push_back(code);
            return;
        }
        for (int mode = lowest_mode; mode < m; ++mode) {
            code.push_back(static_cast<unsigned char>(mode));
            extend(mode);
            code.pop_back();
        }
    };
    extend(0);
    std::sort(codes.begin(), codes.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    });
    return codes;
}

}  // namespace

TEST(FockState, IncrementWalksThreeModesTwoPhotonsInNaturalOrder) {
    FockState state(3, 2);
    // In bytes the walk goes from 00 to 01, 02, 11, 12, 22: the last byte that can still rise goes
    // up by one, and those after it take its new value.
    const std::vector<std::vector<int>> expected{{1, 1, 0}, {1, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2}};
    for (const auto& counts : expected) {
        ASSERT_TRUE(state.increment());
        EXPECT_EQ(state.to_vect(), counts);
    }
    // After the last state `increment` returns false and winds back to the first. The vacuum is
    // alone in its layer, so it does so at once.
    EXPECT_FALSE(state.increment());
    EXPECT_EQ(state, FockState(3, 2));
    FockState vacuum(4);
    EXPECT_FALSE(vacuum.increment());
    EXPECT_EQ(vacuum, FockState(4));
}

TEST(FockState, IncrementVisitsEveryStateOfALayerOnceInSortedOrder) {
    for (const auto& [m, n] : std::vector<std::pair<int, int>>{{1, 3}, {2, 5}, {5, 1}, {4, 4}, {7, 9}, {20, 6}}) {
        const auto expected = sorted_codes(m, n);
        FockState state(m, n);
        FockState previous = state;
        std::size_t index = 0;
        bool ok = true;
        do {
            // The index is tested before it is used, so a walk with too many states never reads
            // past `expected`. Once false, `ok` stays false whatever follows.
            ok = ok && index < expected.size() && code_bytes(state) == expected[index];
            ok = ok && (index == 0 || previous < state);  // natural order agrees with operator<
            previous = state;
            ++index;
        } while (state.increment());
        EXPECT_TRUE(ok) << "m=" << m << " n=" << n << " diverged before state " << index;
        EXPECT_EQ(index, expected.size()) << "m=" << m << " n=" << n;
        EXPECT_EQ(state, FockState(m, n));
    }
}

TEST(FockState, IncrementRefusesToMovePastModeIndex255) {
    // Only a state assembled beyond the constructors' limits can hold a photon in mode 255 that is
    // not the last mode; its successor would need mode index 256.
    CodeBuffer code(1);
    code.data()[0] = 255;
    // This constructor accepts 300 modes, so mode 255 is not the last and the photon still has
    // room to move. Raising its byte would wrap 255 to 0 and put it back in mode 0.
    FockState state(300, std::move(code));
    EXPECT_EQ(failure_of([&] { state.increment(); }),
              "runtime_error: FockState::increment: mode index beyond 255");
}

TEST(FockState, OrdersByModesThenPhotonsThenCode) {
    // The codes are the single bytes 0 and 1, so the photon in the lower mode makes the smaller
    // state, although the counts 1,0 would sort after 0,1.
    EXPECT_LT(fock({1, 0}), fock({0, 1}));
    EXPECT_GT(fock({0, 1}), fock({1, 0}));
    EXPECT_LT(fock({0, 0, 5}), fock({0, 0, 0, 0}));  // fewer modes first, whatever the photons
    EXPECT_LT(fock({0, 0, 1}), fock({2, 0, 0}));     // then fewer photons
    EXPECT_LE(fock({1, 2}), fock({1, 2}));
    EXPECT_GE(fock({1, 2}), fock({1, 2}));
    EXPECT_EQ(fock({1, 0}).spaceship(fock({1, 0, 0})), -1);
    EXPECT_GT(fock({1, 1}).spaceship(fock({2, 0})), 0);  // same sizes: the code bytes decide, by any magnitude
    EXPECT_EQ(fock({1, 1}).spaceship(fock({1, 1})), 0);
    EXPECT_LT(fock({2, 0}).spaceship(fock({1, 1})), 0);
    EXPECT_NE(fock({1, 0}), fock({0, 1}));
    EXPECT_NE(FockState(2), FockState(3));
}

namespace {

std::vector<std::pair<int, int>> pairs_every(int first, int stride, int m) {
    std::vector<std::pair<int, int>> pairs;
    for (int mode = first; mode < m; mode += stride) pairs.emplace_back(mode, 1);
    return pairs;
}

// Generated by tests/golden/fock_state_hash.py, an independent implementation of the hash.
const struct {
    std::uint64_t hash;
    int m;
    std::vector<std::pair<int, int>> occupied;  // (mode, photon count)
} golden_hashes[] = {
    {0xd53e17e9696627e0ull, 0, {}},
    {0x53928dcfc384a110ull, 1, {}},
    {0xf5e1042ed762066full, 1, {{0, 1}}},
    {0x16734d009da7dc92ull, 4, {}},
    {0xc066f0474b721237ull, 2, {{1, 2}}},
    {0xcd5d99c015f881e1ull, 3, {{0, 1}, {2, 2}}},
    {0x8c73d07330da03a1ull, 3, {{0, 2}, {2, 1}}},
    {0x782c3d980aabe6c8ull, 1, {{0, 4}}},
    {0xcec12bf13e1e7aa8ull, 2, {{0, 2}, {1, 3}}},
    {0x8a0d11728c04b50bull, 6, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
    {0x71aaa48688178c1bull, 7, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}},
    {0x3ca6d9e27e0878e4ull, 8, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}},
    {0x379f73aa6aee3c1full, 9, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}}},
    {0xa042aa285d3753d1ull, 6, {{0, 3}, {2, 2}, {4, 4}, {5, 1}}},
    {0x050c55d34750dcf5ull, 20, {{19, 5}}},
    {0x9781cd1d2f9e6c40ull, 18, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 1},
                                 {10, 1}, {11, 1}, {12, 1}, {13, 1}, {14, 1}, {15, 1}, {16, 2}, {17, 3}}},
    {0xb06345ca7580f2bbull, 256, {{255, 256}}},
    {0xcef9bdfa55740d7bull, 256, pairs_every(0, 2, 256)},
};

}  // namespace

TEST(FockState, HashMatchesIndependentlyComputedValues) {
    for (const auto& golden : golden_hashes) {
        // The table lists occupied modes alone; the zeros stand for the rest, and the vector's
        // length carries the mode count into the hash.
        std::vector<int> counts(static_cast<std::size_t>(golden.m), 0);
        for (const auto& [mode, count] : golden.occupied) counts[static_cast<std::size_t>(mode)] = count;
        const FockState state(counts);
        EXPECT_EQ(state.hash(), golden.hash) << state;
        EXPECT_EQ(std::hash<FockState>{}(state), golden.hash) << state;
    }
}

TEST(FockState, EqualStatesBuiltDifferentlyHashAlike) {
    FockState walked(4, 3);
    std::unordered_set<FockState> seen;
    do {
        // Rebuilding from counts takes another path than walking, so a hash that depended on a
        // state's history would show here.
        const FockState rebuilt(walked.to_vect());
        EXPECT_EQ(rebuilt, walked);
        EXPECT_EQ(rebuilt.hash(), walked.hash());
        seen.insert(rebuilt);
    } while (walked.increment());
    EXPECT_EQ(seen.size(), 20u);  // C(6, 3) distinct states, and no two collide into one key
    EXPECT_NE(FockState(2).hash(), FockState(3).hash());
}

TEST(FockState, FormatsPerModeCounts) {
    const FockState state = fock({1, 0, 12});
    EXPECT_EQ(fmt::format("{}", state), "|1,0,12>");
    EXPECT_EQ(fmt::format("{:h}", state), "|1,0,12>");
    EXPECT_EQ(state.to_str(), "|1,0,12>");
    EXPECT_EQ(fmt::format("{}", FockState(3)), "|0,0,0>");
    for (const char* format : {"{:x}", "{:hh}", "{:h }"}) {
        // `fmt::runtime` puts the format check off until the call, where it can be caught. A spec
        // that passes without a throw would skip the catch block, so it is reported separately.
        try {
            (void)fmt::format(fmt::runtime(format), state);
            ADD_FAILURE() << format << " was accepted";
        } catch (const fmt::format_error& e) {
            EXPECT_STREQ(e.what(), "unknown format specifier") << format;
        }
    }

    std::ostringstream stream;
    // The text has 8 characters, so a width of 10 adds two fill characters. Written piece by
    // piece, the width would pad the first piece alone, since an insertion resets it.
    stream << std::setw(10) << std::setfill('*') << state;  // width applies to the whole text
    EXPECT_EQ(stream.str(), "**|1,0,12>");
}
