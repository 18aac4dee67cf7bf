/*
 * Checks the operations that build one photon state from others: tensor product, power, merge,
 * threshold detection, slicing, slice assignment and mode removal. Two exhaustive tests enumerate
 * small states and compare each result with the same operation on plain vectors of per-mode
 * counts. The tests after them pin what small states cannot reach: the photon limit of the code
 * buffer, the byte-sized mode index, wrap-around in size products, and ownership of the code
 * bytes. Refusals are compared as text through `failure_of`, so the order of checks is tested too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "states/fock_state.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using state_tests::failure_of;
using state_tests::fock;

using Counts = std::vector<int>;

// A state with `photons` photons in mode 0 of `m` modes, beyond the constructors' 256-photon cap.
FockState crowded(int photons, int m = 1) {
    // A code holds one byte per photon, the index of its mode, so a run of zero bytes puts every
    // photon in mode 0. `memset` needs a valid pointer even for a size of 0, hence the guard.
    CodeBuffer code(static_cast<std::size_t>(photons));
    if (photons) std::memset(code.data(), 0, static_cast<std::size_t>(photons));
    return FockState(m, std::move(code));
}

// The limit is one code byte per photon: the tests below accept 8191 photons and refuse 8192.
const std::string code_limit = "runtime_error: CodeBuffer limited to 0x1FF";
// One byte stores a photon's mode, so photons can sit in modes 0 to 255. Empty modes may lie
// beyond that, as they take no byte.
const std::string beyond_mode_255 = "runtime_error: Photon mode index would exceed 255";
const std::string mode_overflow = "runtime_error: FockState mode count overflow";

// Every state of up to `max_modes` modes and `max_photons` photons, through `increment`.
std::vector<FockState> small_states(int max_modes, int max_photons) {
    // The state without modes is added apart, since the loop starts at one mode. `small_states(3,
    // 3)` gives 1 + 4 + 10 + 20 = 35 states.
    std::vector<FockState> states{FockState()};
    for (int m = 1; m <= max_modes; ++m)
        for (int n = 0; n <= max_photons; ++n) {
            // The walk starts with all photons in mode 0. Storing before the first `increment`
            // keeps that state, and also the vacuum, whose `increment` returns false at once.
            FockState state(m, n);
            do states.push_back(state);
            while (state.increment());
        }
    return states;
}

// Python's slice.indices for a positive step: the selected positions of a sequence of `length` items.
std::vector<int> python_slice_positions(int length, int start, int end, int step) {
    // Negative indices count from the end, and what still falls outside is clamped. With 4 items,
    // -2 becomes 2, while -100 becomes -96 and then 0.
    const auto clamp_index = [length](int index) {
        if (index < 0) index += length;
        return std::clamp(index, 0, length);
    };
    std::vector<int> positions;
    for (int i = clamp_index(start); i < clamp_index(end); i += step) positions.push_back(i);
    return positions;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Against a model: every operation agrees with the same operation done on per-mode count vectors.

TEST(FockStateOps, AgreeWithPerModeCountArithmetic) {
    const auto states = small_states(3, 3);
    for (const FockState& left : states) {
        const Counts a = left.to_vect();
        for (const FockState& right : states) {
            const Counts b = right.to_vect();
            Counts concatenated = a;
            concatenated.insert(concatenated.end(), b.begin(), b.end());
            ASSERT_EQ((left * right).to_vect(), concatenated) << left << " * " << right;
            if (a.size() == b.size()) {
                Counts sum = a;
                for (std::size_t i = 0; i < b.size(); ++i) sum[i] += b[i];
                ASSERT_EQ(left.merge(right).to_vect(), sum) << left << " merge " << right;
                // The temporary copy selects the rvalue overload, which can take over its
                // argument's buffer, and leaves `right` intact for later rounds.
                ASSERT_EQ(left.merge(FockState(right)).to_vect(), sum) << left << " merge&& " << right;
            }
        }
        // `k` serves twice, as the cap of threshold detection and as the exponent. For |3,0> and k
        // = 2 the models are 2,0 and 3,0,3,0.
        for (int k = 1; k <= 3; ++k) {
            Counts capped = a;
            for (int& count : capped) count = std::min(count, k);
            ASSERT_EQ(left.threshold_detection(k).to_vect(), capped) << left << " k=" << k;
            Counts powered;
            for (int copy = 0; copy < k; ++copy) powered.insert(powered.end(), a.begin(), a.end());
            ASSERT_EQ(left.pow(static_cast<unsigned>(k)).to_vect(), powered) << left << " ** " << k;
        }
        Counts detected = a;
        for (int& count : detected) count = std::min(count, 1);
        ASSERT_EQ(left.threshold_detection().to_vect(), detected) << left;

        // Bounds run two past the mode count on both sides, so negative, clamped and reversed
        // ranges are all met: for three modes, -5 to 5.
        const int m = left.m();
        for (int start = -m - 2; start <= m + 2; ++start)
            for (int end = -m - 2; end <= m + 2; ++end)
                for (int step = 1; step <= 3; ++step) {
                    Counts sliced;
                    for (int position : python_slice_positions(m, start, end, step))
                        sliced.push_back(a[static_cast<std::size_t>(position)]);
                    ASSERT_EQ(left.slice(start, end, step).to_vect(), sliced)
                        << left << " [" << start << ":" << end << ":" << step << "]";
                }
    }
}

TEST(FockStateOps, SetSliceAgreesWithPythonSliceAssignment) {
    const auto states = small_states(3, 2);
    for (const FockState& target : states) {
        const int m = target.m();
        for (const FockState& replacement : states)
            for (int start = -m - 1; start <= m + 1; ++start)
                for (int end = -m - 1; end <= m + 1; ++end) {
                    // Python: counts[start:end] = replacement, accepted here only when the width matches.
                    auto clamp_index = [m](int index) { return std::clamp(index < 0 ? index + m : index, 0, m); };
                    const int lo = clamp_index(start);
                    // A reversed range collapses to an empty one at `lo`, not at the clamped end:
                    // with three modes, [2:1] gives lo = 2 and hi = 2, and accepts just a
                    // replacement without modes.
                    const int hi = std::max(clamp_index(end), lo);
                    const std::string failure = failure_of([&] { (void)target.set_slice(replacement, start, end); });
                    if (hi - lo != replacement.m()) {
                        ASSERT_EQ(failure, "invalid_argument: invalid FockState to replace in slice");
                        continue;
                    }
                    Counts expected = target.to_vect();
                    const Counts inserted = replacement.to_vect();
                    // The widths are equal here, so the copy stays inside `expected` and the modes
                    // outside [lo, hi) keep their counts.
                    std::copy(inserted.begin(), inserted.end(), expected.begin() + lo);
                    ASSERT_EQ(target.set_slice(replacement, start, end).to_vect(), expected)
                        << target << " [" << start << ":" << end << "] = " << replacement;
                }
    }
}

// ---------------------------------------------------------------------------------------------
// Tensor product and power

TEST(FockStateOps, TensorProductAppendsShiftedModes) {
    const FockState product = fock({1, 0}) * fock({0, 2});
    EXPECT_EQ(product, fock({1, 0, 0, 2}));
    // The right photons sit in mode 1 and move up by the left's 2 modes, so 1,1 becomes 3,3.
    // Shifted indices lie above all left ones, so plain appending keeps the code sorted.
    EXPECT_EQ(std::vector<unsigned char>(product.code().begin(), product.code().end()),
              (std::vector<unsigned char>{0, 3, 3}));
    EXPECT_EQ(FockState() * fock({1, 2}), fock({1, 2}));
    EXPECT_EQ(fock({1, 2}) * FockState(), fock({1, 2}));
    EXPECT_EQ((fock({1}) * FockState()).m(), 1);
    EXPECT_EQ(fock({1, 0}) * FockState(3), fock({1, 0, 0, 0, 0}));

    std::vector<unsigned char> shared(12, 0);  // bytes owned by another object
    // Twelve bytes exceed the inline room of 8, so the left operand is a view. The right one adds
    // no photon, yet the product must still copy, or it would depend on the lifetime of `shared`.
    const FockState product_of_view = FockState(1, CodeBuffer::view(shared.data(), shared.size())) * FockState(2);
    EXPECT_TRUE(product_of_view.code().is_owned());
    EXPECT_EQ(product_of_view, fock({12, 0, 0}));

    FockState self = fock({2, 1, 3, 0, 1});  // 7 photons: the product of 14 leaves the inline buffer
    // Source and target are one object, so the old bytes and the old count of 5 modes must be used
    // before either is overwritten.
    self *= self;
    EXPECT_EQ(self, fock({2, 1, 3, 0, 1, 2, 1, 3, 0, 1}));
}

TEST(FockStateOps, TensorProductRefusesTooManyPhotonsAndLeavesTheStateUnchanged) {
    FockState left = crowded(4000);
    // 4000 + 4192 = 8192 is one photon too many. The refusal has to come before `left` is touched,
    // which the next line confirms.
    EXPECT_EQ(failure_of([&] { left *= crowded(4192); }), code_limit);
    EXPECT_EQ(left, crowded(4000));
    EXPECT_EQ(failure_of([&] { (void)(left * crowded(4192)); }), code_limit);
    const FockState largest = left * crowded(4191);
    EXPECT_EQ(largest.n(), 8191);
    EXPECT_EQ(largest[0], 4000);
    EXPECT_EQ(largest[1], 4191);
}

namespace {

// The rules of a power in exact 128-bit arithmetic, in pow's order: photon count, highest photon, mode count.
std::string power_rule(std::uint64_t photons, std::int64_t modes, std::int64_t highest_mode, std::uint64_t k) {
    using Wide = unsigned __int128;
    if (k == 0) return "no exception";
    // A product of two 64-bit values cannot wrap in 128 bits. This test comes first: 1 photon with
    // k = 2^31 reports the code limit, although its modes would pass 255 as well.
    if (Wide{photons} * k > CodeBuffer::max_size) return code_limit;
    // The last copy is shifted by modes x (k - 1). Three modes with a photon in mode 2 reach 3 x
    // 84 + 2 = 254 at k = 85, but 257 at k = 86. A `highest_mode` of -1 means no photon and must
    // be skipped, since converting it to unsigned would give a huge value.
    if (highest_mode >= 0 && Wide(static_cast<std::uint64_t>(modes)) * (k - 1) + highest_mode > 255)
        return beyond_mode_255;
    // Empty modes are bound by the `int` mode count alone: two of them fit at k = 2^30 - 1 and
    // overflow at k = 2^30.
    if (Wide(static_cast<std::uint64_t>(modes)) * k > static_cast<Wide>(INT_MAX)) return mode_overflow;
    return "no exception";
}

}  // namespace

TEST(FockStateOps, PowerChecksHoldForExponentsOfAnyWidth) {
    // Containers check their powers with 64-bit exponents, whose products with photon and mode counts wrap
    // around in 64 bits: 2 x 2^63 and 3 x 0x5555555555555556 wrap to 0 and 2.
    const std::uint64_t exponents[] = {0,          1,
                                       2,          85,
                                       86,         128,
                                       129,        256,
                                       257,        4095,
                                       4096,       8191,
                                       8192,       1u << 23,
                                       1u << 30,   (1u << 31) - 1,
                                       1u << 31,   UINT32_MAX,
                                       1ull << 32, 1ull << 62,
                                       1ull << 63, 0x5555555555555556ull,
                                       UINT64_MAX};
    const struct {
        std::uint64_t photons;
        std::int64_t modes, highest_mode;
    } reaches[] = {{0, 0, -1}, {0, 1, -1}, {0, 2, -1}, {0, INT_MAX, -1}, {1, 1, 0},     {1, 2, 0},
                   {1, 2, 1},  {2, 2, 1},  {3, 3, 2},  {3, 1, 0},        {1, 256, 255}, {8191, 1, 0}};
    for (const auto& reach : reaches)
        for (const std::uint64_t k : exponents)
            EXPECT_EQ(failure_of([&] { FockState::check_power(reach.photons, reach.modes, reach.highest_mode, k); }),
                      power_rule(reach.photons, reach.modes, reach.highest_mode, k))
                << reach.photons << " photons, " << reach.modes << " modes, highest " << reach.highest_mode
                << ", k = " << k;
}

TEST(FockStateOps, TensorProductNeverWrapsModeIndices) {
    // `build` is a function so that the throw happens inside `failure_of`, not while the table is
    // set up.
    const struct {
        const char* name;
        std::function<FockState()> build;
        std::string expected;
    } cases[] = {
        {"last photon lands in mode 255", [] { return FockState(255) * fock({1}); }, "no exception"},
        {"photon would land in mode 256", [] { return FockState(256) * fock({1}); }, beyond_mode_255},
        {"empty modes beyond 255 stay", [] { return FockState(256) * FockState(100); }, "no exception"},
        {"photons low, empty modes high", [] { return fock({1}) * FockState(256) * FockState(256); }, "no exception"},
        {"mode count overflow", [] { return FockState(256).pow(1u << 23); }, mode_overflow},
        {"vacuum pow overflow", [] { return FockState(2).pow(1u << 31); }, mode_overflow},
        {"64-bit n*k: 2 photons, k = 2^31", [] { return fock({2}).pow(1u << 31); }, code_limit},
        {"n*k wraps 32 bits to 0", [] { return fock({16}).pow(1u << 28); }, code_limit},
        {"pow reaches mode 255", [] { return fock({1}).pow(256); }, "no exception"},
        {"pow reaches mode 256", [] { return fock({1}).pow(257); }, beyond_mode_255},
        {"pow of |0,1> to 255", [] { return fock({0, 1}).pow(128); }, "no exception"},
        {"pow of |0,0,1> to 257", [] { return fock({0, 0, 1}).pow(86); }, beyond_mode_255},
        {"pow of |1,0,0> keeps low photons", [] { return fock({1, 0, 0}).pow(86); }, "no exception"},
    };
    // |0,1> to the 128th reaches 2 x 127 + 1 = 255 and |0,0,1> to the 86th reaches 3 x 85 + 2 =
    // 257, while |1,0,0> to the 86th stops at 3 x 85 = 255. The product 16 x 2^28 = 2^32 would be
    // 0 in 32 bits and slip past the photon limit.
    for (const auto& c : cases) EXPECT_EQ(failure_of([&] { (void)c.build(); }), c.expected) << c.name;
    // 200 + 60 = 260 would wrap to 4 in a byte, a valid index, so the photon would land unnoticed
    // in the wrong mode.
    Counts reaches_260(61, 0);
    reaches_260[60] = 1;
    EXPECT_EQ(failure_of([&] { (void)(FockState(200) * fock(reaches_260)); }), beyond_mode_255);
    EXPECT_EQ((FockState(256) * FockState(100)).m(), 356);
    EXPECT_EQ((fock({1}) * FockState(256) * FockState(256)).to_vect()[0], 1);
    const FockState wide = fock({1}).pow(256);
    EXPECT_EQ(wide.m(), 256);
    EXPECT_EQ(wide[255], 1);
}

TEST(FockStateOps, PowerRepeatsTheState) {
    EXPECT_EQ(fock({1, 0}).pow(3), fock({1, 0, 1, 0, 1, 0}));
    // A zero power has no modes at all, which differs from the base's modes without photons.
    EXPECT_EQ(fock({2, 1}).pow(0), FockState());
    EXPECT_EQ(FockState(4).pow(0), FockState());
    EXPECT_EQ(fock({2, 1}).pow(1), fock({2, 1}));
    EXPECT_EQ(crowded(2048).pow(3).n(), 6144);
    EXPECT_EQ(failure_of([] { (void)crowded(2048).pow(4); }), code_limit);
    EXPECT_EQ(fock({0, 3}).pow(5).to_vect(), (Counts{0, 3, 0, 3, 0, 3, 0, 3, 0, 3}));
}

// ---------------------------------------------------------------------------------------------
// Merge

TEST(FockStateOps, MergeAddsModeCounts) {
    // In code bytes, 0,2,2 and 1,2 must interleave to 0,1,2,2,2; appending one to the other would
    // break the sorted order.
    EXPECT_EQ(fock({1, 0, 2}).merge(fock({0, 1, 1})), fock({1, 1, 3}));
    const std::string different = "runtime_error: Cannot merge fock states of different length";
    EXPECT_EQ(failure_of([] { (void)fock({1, 0}).merge(fock({1, 0, 0})); }), different);
    EXPECT_EQ(failure_of([] { (void)FockState(2).merge(FockState(3)); }), different);
    // The rvalue overload checks mode counts too, also when this state holds no photons.
    EXPECT_EQ(failure_of([] { (void)FockState(2).merge(fock({1, 0, 2})); }), different);
    EXPECT_EQ(failure_of([] { (void)fock({1, 0}).merge(fock({1, 0, 2})); }), different);

    // Twenty photons need an allocated array, whose address can be followed from `other` to
    // `merged`. Up to 8 photons the bytes lie inside the object, so their address would change
    // even on a move.
    FockState other = crowded(20, 3);
    const unsigned char* bytes = other.code().data();
    const FockState merged = FockState(3).merge(std::move(other));
    EXPECT_EQ(merged.code().data(), bytes);  // the vacuum hands the other state's code over
    EXPECT_EQ(merged, crowded(20, 3));
    EXPECT_EQ(other.n(), 0);  // NOLINT(bugprone-use-after-move)

    EXPECT_EQ(failure_of([] { (void)crowded(4096, 2).merge(crowded(4096, 2)); }), code_limit);
    EXPECT_EQ(crowded(4096, 2).merge(crowded(4095, 2)).n(), 8191);
}

// ---------------------------------------------------------------------------------------------
// Threshold detection

TEST(FockStateOps, ThresholdDetectionCapsEachMode) {
    EXPECT_EQ(fock({3, 0, 1}).threshold_detection(), fock({1, 0, 1}));
    EXPECT_EQ(fock({3, 0, 1}).threshold_detection(2), fock({2, 0, 1}));
    EXPECT_EQ(fock({1, 0, 1}).threshold_detection(), fock({1, 0, 1}));
    EXPECT_EQ(FockState(2).threshold_detection(), FockState(2));
    EXPECT_EQ(fock({5, 9, 0, 2}).threshold_detection(3), fock({3, 3, 0, 2}));
    EXPECT_EQ(crowded(5000, 4).threshold_detection(), fock({1, 0, 0, 0}));
    // The kept count of 300 shows that the result is not bound by the constructors' 256-photon
    // cap.
    EXPECT_EQ(crowded(5000, 4).threshold_detection(300).n(), 300);
    for (int k : {0, -1, INT_MIN})
        EXPECT_EQ(failure_of([&] { (void)fock({1}).threshold_detection(k); }),
                  "invalid_argument: detections must be positive");
}

// ---------------------------------------------------------------------------------------------
// Slices

TEST(FockStateOps, SliceSelectsModes) {
    const FockState s = fock({1, 2, 3, 4});
    // The extreme rows stress the arithmetic: a step of INT_MAX selects position 0 alone, INT_MIN
    // as a start is clamped to 0, and INT_MAX as an end to 4.
    const struct {
        int start, end, step;
        FockState expected;
    } cases[] = {
        {1, 3, 1, fock({2, 3})},   {0, 4, 2, fock({1, 3})},   {-2, 4, 1, fock({3, 4})},
        {0, 100, 1, s},            {3, 1, 1, FockState()},    {7, 9, 1, FockState()},
        {1, 4, 2, fock({2, 4})},   {0, 4, 3, fock({1, 4})},   {0, 4, INT_MAX, fock({1})},
        {-100, -1, 1, fock({1, 2, 3})}, {INT_MIN, INT_MAX, 1, s},
    };
    for (const auto& c : cases)
        EXPECT_EQ(s.slice(c.start, c.end, c.step), c.expected) << c.start << ":" << c.end << ":" << c.step;
    EXPECT_EQ(fock({0, 0, 0, 5}).slice(1, 3, 1), FockState(2));

    int start = -3, end = 99, modes = -1, photons = -1;
    // The call rewrites the bounds in place and fills in the result's size: -3 becomes 1, 99
    // becomes 4, and step 2 selects modes 1 and 3 with 2 + 4 = 6 photons. Starting the outputs at
    // -1 makes an unset one show.
    s._check_slice(start, end, 2, modes, photons);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 4);
    EXPECT_EQ(modes, 2);
    EXPECT_EQ(photons, 6);
}

TEST(FockStateOps, SliceRefusesStepsBelowOne) {
    for (int step : {0, -1, INT_MIN})
        EXPECT_EQ(failure_of([&] { (void)fock({1, 2, 3}).slice(0, 3, step); }),
                  "invalid_argument: slice step must be positive")
            << step;
}

TEST(FockStateOps, SetSliceReplacesARangeOfModes) {
    const FockState s = fock({1, 0, 2});
    EXPECT_EQ(s.set_slice(fock({3}), 1, 2), fock({1, 3, 2}));
    EXPECT_EQ(s.set_slice(fock({3, 3}), -2, 3), fock({1, 3, 3}));
    EXPECT_EQ(failure_of([&] { (void)s.set_slice(fock({3}), 0, 2); }),
              "invalid_argument: invalid FockState to replace in slice");
    EXPECT_EQ(fock({1, 0}).set_slice(fock({0, 0}), 0, 2), FockState(2));
    EXPECT_EQ(s.set_slice(fock({0, 0, 0}), 0, 3), FockState(3));

    // A start beyond the end is an empty range at the start (as Python slice assignment), never a
    // range counted twice.
    EXPECT_EQ(s.set_slice(FockState(), 2, 1), s);
    EXPECT_EQ(s.set_slice(FockState(), 10, -10), s);
    EXPECT_EQ(failure_of([&] { (void)s.set_slice(fock({3}), 2, 1); }),
              "invalid_argument: invalid FockState to replace in slice");
    // The 50 photons sit in mode 5, exactly where the empty range begins, so they belong to the
    // part that is kept.
    const FockState many = crowded(200, 3) * fock({0, 0, 50});  // photons on both sides of the range
    EXPECT_EQ(many.set_slice(FockState(), 5, 2), many);

    // The limit applies to kept plus inserted photons: 8000 + 256 = 8256 is too many, 7935 + 256 =
    // 8191 just fits.
    EXPECT_EQ(failure_of([] { (void)crowded(8000, 2).set_slice(fock({256}), 1, 2); }), code_limit);
    EXPECT_EQ(crowded(7935, 2).set_slice(fock({256}), 1, 2).n(), 8191);
    // A replacement may not land photons beyond mode index 255 of a state wider than 256 modes.
    const FockState wide = FockState(200) * FockState(100);
    // The replacement's modes land from 255 upwards, so its photon in mode 1 would need index 256,
    // while one in mode 0 lands at 255 and is accepted.
    EXPECT_EQ(failure_of([&] { (void)wide.set_slice(fock({0, 1}), 255, 257); }), beyond_mode_255);
    EXPECT_EQ(wide.set_slice(fock({1, 0}), 255, 257)[255], 1);
}

// ---------------------------------------------------------------------------------------------
// Mode removal

TEST(FockStateOps, RemoveModesDropsListedModes) {
    const FockState s = fock({1, 2, 3, 4});
    // The list acts as a set: neither order nor duplicates change the result.
    EXPECT_EQ(s.remove_modes({1, 3}), fock({1, 3}));
    EXPECT_EQ(s.remove_modes({3, 1}), fock({1, 3}));
    EXPECT_EQ(s.remove_modes({1, 3, 1}), fock({1, 3}));
    EXPECT_EQ(s.remove_modes({}), s);
    EXPECT_EQ(s.remove_modes({0, 1, 2, 3}), FockState());
    EXPECT_EQ(failure_of([&] { (void)s.remove_modes({4}); }), "runtime_error: Mode index to remove out of bound");
    EXPECT_EQ(failure_of([&] { (void)s.remove_modes({0, 200}); }), "runtime_error: Mode index to remove out of bound");
    // The product holds 256 + 44 = 300 photons, and removal holds its result to the 256 cap:
    // dropping the empty mode leaves 300 and fails, dropping mode 0 leaves 44 and passes.
    const FockState heavy = fock({256}) * fock({44}) * fock({0});
    EXPECT_EQ(failure_of([&] { (void)heavy.remove_modes({2}); }),
              "runtime_error: Fock state number of photons is capped to 256");
    EXPECT_EQ(heavy.remove_modes({0}), fock({44, 0}));
}
