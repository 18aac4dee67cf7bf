/*
 * Tests the tagged Fock state with fixed cases for each operation and with a randomised comparison
 * against a simple model. The model stores a sorted list of tags per mode, so a product is a
 * concatenation of lists, a merge joins lists mode by mode, and slices or removals pick out whole
 * modes. from_model and to_model convert between the two forms, and to_model also checks the order
 * of tags within modes. Further cases cover the exact error messages, the size limits, ownership
 * of the tag array, and writing and reading the text form.
 */
#include "states/noisy_fock_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "states/parsed_basic_state.hpp"
#include "states/state_test_helpers.hpp"

// Failure output shows the text form.
static void PrintTo(const NoisyFockState& state, std::ostream* os) { *os << state; }

namespace {

// Reference model: per mode, the multiset of its photons' tags (kept sorted).
using Model = std::vector<std::vector<int>>;

NoisyFockState from_model(const Model& model) {
    std::vector<int> counts;
    std::vector<unsigned char> tags;
    for (const auto& mode : model) {
        counts.push_back(static_cast<int>(mode.size()));
        // Given in reverse so that the constructor has to sort them.
        for (auto tag = mode.rbegin(); tag != mode.rend(); ++tag) tags.push_back(static_cast<unsigned char>(*tag));
    }
    return NoisyFockState(FockState(counts), tags, false);
}

// Reads tags through get_mode_annotations, so that lookup is exercised by each model comparison.
// The order check matters because the model alone could not tell a badly ordered result from a
// wrong one.
Model to_model(const NoisyFockState& state) {
    Model model;
    for (int mode = 0; mode < state.m(); ++mode) {
        const auto tags = state.get_mode_annotations(static_cast<unsigned char>(mode));
        model.emplace_back(tags.begin(), tags.end());
        EXPECT_TRUE(std::is_sorted(model.back().begin(), model.back().end()));
    }
    return model;
}

// Tags range over just 0..3 by default so that equal tags within a mode are common and ties get
// exercised. Zero modes and empty modes are possible results; lists are sorted to match what
// to_model returns.
Model random_model(std::mt19937& rng, int max_modes = 6, int max_per_mode = 3, int max_tag = 3) {
    Model model(std::uniform_int_distribution<int>(0, max_modes)(rng));
    for (auto& mode : model) {
        mode.resize(std::uniform_int_distribution<int>(0, max_per_mode)(rng));
        for (int& tag : mode) tag = std::uniform_int_distribution<int>(0, max_tag)(rng);
        std::sort(mode.begin(), mode.end());
    }
    return model;
}

// Python slice semantics of a list of modes, for a positive step.
Model slice_model(const Model& model, int start, int end, int step) {
    const int m = static_cast<int>(model.size());
    if (start < 0) start += m;
    if (end < 0) end += m;
    start = std::max(start, 0);
    end = std::clamp(end, 0, m);
    Model result;
    // A start beyond the end leaves the loop unentered, giving the empty model; start needs no
    // upper cap for that.
    for (int mode = start; mode < end; mode += step) result.push_back(model[mode]);
    return result;
}

std::string text_of(const NoisyFockState& state) { return state.to_str(); }

TEST(NoisyFockState, ConstructionSortsTagsWithinModes) {
    const FockState two_in_mode_0(std::vector<int>{2});
    const NoisyFockState sorted(two_in_mode_0, {3, 1}, false);
    EXPECT_EQ(sorted.get_mode_annotations(0), (std::vector<unsigned char>{1, 3}));
    // With the flag set to true the order is kept as given, even when it is not ascending. The two
    // states then differ although they hold the same tags, since equality compares bytes.
    const NoisyFockState as_given(two_in_mode_0, {3, 1}, true);
    EXPECT_EQ(as_given.get_mode_annotations(0), (std::vector<unsigned char>{3, 1}));
    EXPECT_NE(sorted, as_given);
    // Tags never move between modes.
    const NoisyFockState two_modes(FockState(std::vector<int>{2, 2}), {9, 8, 2, 1}, false);
    EXPECT_EQ(text_of(two_modes), "|{8}{9},{1}{2}>");

    try {
        NoisyFockState wrong(FockState(std::vector<int>{3}), {1, 2}, false);
        // Reached only if the constructor did not throw; the try block is there so the message can
        // be compared as well as the type.
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Wrong noise size (expected 3)");
    }
    const NoisyFockState from_plain(FockState(std::vector<int>{1, 2}));
    EXPECT_EQ(from_plain.get_mode_annotations(1), (std::vector<unsigned char>{0, 0}));
    // FockState(3) has three modes and no photons, so no tag array is allocated.
    EXPECT_EQ(NoisyFockState(FockState(3)).noise(), nullptr);
    EXPECT_EQ(NoisyFockState().m(), 0);
}

TEST(NoisyFockState, Queries) {
    // Mode 2 receives {7, 6} and sorts to {6, 7}, so photon 1 has tag 6 and photon 2 has tag 7.
    const NoisyFockState state(FockState(std::vector<int>{1, 0, 2}), {5, 7, 6}, false);
    EXPECT_EQ(state.get_photon_annotation(0), 5);
    EXPECT_EQ(state.get_photon_annotation(1), 6);
    EXPECT_EQ(state.get_photon_annotation(2), 7);
    EXPECT_THROW(state.get_photon_annotation(3), std::invalid_argument);
    EXPECT_TRUE(state.get_mode_annotations(1).empty());
    EXPECT_TRUE(state.get_mode_annotations(3).empty());  // beyond m
    EXPECT_TRUE(state.get_mode_annotations(200).empty());
    EXPECT_EQ(state[2], 2);
    EXPECT_EQ(state.photon2mode(1), 2);
    // Mode 1 is empty, so it has no first photon and the answer is -1.
    EXPECT_EQ(state.mode2photon(1), -1);
    EXPECT_THROW(state[3], std::out_of_range);
}

TEST(NoisyFockState, CopyIsDeepAndMoveTakesOver) {
    NoisyFockState original(FockState(std::vector<int>{2}), {1, 2}, false);
    NoisyFockState copy = original;
    copy.sort_noise();
    EXPECT_EQ(copy, original);
    // Distinct addresses show that the copy owns its own array; equal contents alone would not.
    EXPECT_NE(copy.noise(), original.noise());
    const unsigned char* tags = original.noise();
    NoisyFockState moved = std::move(original);
    // The same address shows that the move handed over the array instead of copying it.
    EXPECT_EQ(moved.noise(), tags);
    copy = moved;
    copy = copy;  // self-assignment changes nothing
    EXPECT_EQ(copy, moved);
}

TEST(NoisyFockState, HashEqualForEqualStates) {
    const FockState plain(std::vector<int>{3, 1});
    // Mode 0 holds three photons: {2, 0, 1} and {1, 2, 0} both sort to {0, 1, 2}, so a and b are
    // the same state. c differs only in the tag of mode 1.
    const NoisyFockState a(plain, {2, 0, 1, 4}, false), b(plain, {1, 2, 0, 4}, false), c(plain, {1, 2, 0, 5}, false);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a, c);
    // Holds for these particular inputs; a 64-bit hash cannot promise different values for all
    // unequal states.
    EXPECT_NE(a.hash(), c.hash());
    // Hashed over the tags with the plain hash as seed: never the plain hash itself.
    EXPECT_NE(NoisyFockState(FockState(2)).hash(), FockState(2).hash());
    EXPECT_EQ(std::hash<NoisyFockState>{}(a), a.hash());
}

TEST(NoisyFockState, TensorProduct) {
    const NoisyFockState one(FockState(std::vector<int>{1}), {1}, true);
    const NoisyFockState two(FockState(std::vector<int>{2}), {0, 2}, true);
    const NoisyFockState product = one * two;
    EXPECT_EQ(product.state(), FockState(std::vector<int>{1, 2}));
    // The left photon's tag comes first, followed by the right tags in their own order.
    EXPECT_EQ(std::vector<unsigned char>(product.noise(), product.noise() + 3), (std::vector<unsigned char>{1, 0, 2}));
    // The right side has modes but no photons, so only the mode count grows and the left tags
    // stay.
    const NoisyFockState with_vacuum = one * NoisyFockState(FockState(2));
    EXPECT_EQ(text_of(with_vacuum), "|{1},0,0>");

    // a *= a reads its own tags before changing.
    NoisyFockState a(FockState(std::vector<int>{2, 1}), {4, 3, 9}, false);
    a *= a;
    // Mode 0's {4, 3} was sorted at construction, and the doubled state repeats the tags {3, 4, 9}
    // in full.
    EXPECT_EQ(text_of(a), "|{3}{4},{9},{3}{4},{9}>");
    NoisyFockState empty;
    empty *= empty;
    EXPECT_EQ(empty, NoisyFockState());
}

TEST(NoisyFockState, TensorProductLimitLeavesStateUnchanged) {
    NoisyFockState big(FockState(1, 200));
    const NoisyFockState copy = big;
    // 41 factors of 200 photons pass 8191: the product refuses and leaves the left operand as it was.
    NoisyFockState power = big.pow(40);
    EXPECT_EQ(power.n(), 8000);
    // The product would hold 8000 + 200 = 8200 photons.
    EXPECT_THROW(power *= big, std::runtime_error);
    EXPECT_EQ(power.n(), 8000);
    EXPECT_EQ(big, copy);
}

TEST(NoisyFockState, Power) {
    const NoisyFockState state(FockState(std::vector<int>{1, 0}), {7}, true);
    EXPECT_EQ(state.pow(0), NoisyFockState());
    EXPECT_EQ(state.pow(1), state);
    // The photon sits in mode 0 of 2, so the three copies land in modes 0, 2 and 4, each with tag
    // 7.
    EXPECT_EQ(text_of(state.pow(3)), "|{7},0,{7},0,{7},0>");
    // n*k and m*k are computed in 64 bits: a huge k is refused, not wrapped.
    EXPECT_THROW(state.pow(4294967295u), std::runtime_error);
    // There are no photons, so only the mode count can cause the refusal: 2 * 2147483648 is 2^32,
    // which would wrap to 0 in 32 bits.
    EXPECT_THROW(NoisyFockState(FockState(2)).pow(2147483648u), std::runtime_error);
}

TEST(NoisyFockState, Merge) {
    // Builds a single mode with one photon per tag; the tags may be given in any order because the
    // constructor sorts them.
    const auto one_mode = [](std::vector<unsigned char> tags) {
        return NoisyFockState(FockState(std::vector<int>{static_cast<int>(tags.size())}), tags, false);
    };
    // The right photon has the smaller tag and must be taken first, although the left operand is
    // named first.
    EXPECT_EQ(one_mode({1}).merge(one_mode({0})), one_mode({0, 1}));
    // Equal tags are both kept: merging adds photons and does not remove duplicates.
    EXPECT_EQ(one_mode({2}).merge(one_mode({2})), one_mode({2, 2}));
    EXPECT_THROW(one_mode({1}).merge(NoisyFockState(FockState(2))), std::runtime_error);
    // Neither side has photons, so both tag arrays are null and the merge only carries the mode
    // over.
    EXPECT_EQ(text_of(NoisyFockState(FockState(1)).merge(NoisyFockState(FockState(1)))), "|0>");
}

TEST(NoisyFockState, SeparateAndSplitByTag) {
    // The photons are (mode 0, tag 0), (mode 1, tag 0) and (mode 1, tag 1), so tag 0 spans both
    // modes and tag 1 only the second.
    const NoisyFockState state(FockState(std::vector<int>{1, 2}), {0, 0, 1}, true);
    const std::vector<FockState> separated = state.separate_state();
    ASSERT_EQ(separated.size(), 2u);
    EXPECT_EQ(separated[0], FockState(std::vector<int>{1, 1}));
    // Tag 1 has no photon in mode 0, yet the mode remains, so the parts all have the same number
    // of modes.
    EXPECT_EQ(separated[1], FockState(std::vector<int>{0, 1}));
    const auto split = state.split_state();
    ASSERT_EQ(split.size(), 2u);
    EXPECT_EQ(split.at(0), FockState(std::vector<int>{1, 1}));
    EXPECT_EQ(split.at(1), FockState(std::vector<int>{0, 1}));

    const NoisyFockState vacuum(FockState(3));
    // Without photons the two functions differ: separating gives one plain state that still has
    // the mode count, splitting gives an empty map.
    EXPECT_EQ(vacuum.separate_state(), std::vector<FockState>{FockState(3)});
    EXPECT_TRUE(vacuum.split_state().empty());

    // Tags in ascending order, whatever the modes; 9+ photons per tag use owned code arrays.
    std::vector<unsigned char> tags(20);
    // Tags alternate between 3 and 200, so each mode of 10 photons holds five of either.
    for (int i = 0; i < 20; ++i) tags[i] = static_cast<unsigned char>(i % 2 ? 200 : 3);
    const NoisyFockState many(FockState(std::vector<int>{10, 10}), tags, false);
    const auto many_split = many.split_state();
    EXPECT_EQ(many_split.at(3), FockState(std::vector<int>{5, 5}));
    EXPECT_EQ(many_split.at(200), FockState(std::vector<int>{5, 5}));
}

TEST(NoisyFockState, Slices) {
    // Each mode holds one photon tagged with its own index, so the printed tags show directly
    // which modes a slice kept.
    const NoisyFockState state(FockState(std::vector<int>{1, 1, 1, 1, 1}), {0, 1, 2, 3, 4}, true);
    EXPECT_EQ(state.slice(2, 1, 1), NoisyFockState());
    EXPECT_EQ(state.slice(2, 1, 1).m(), 0);
    EXPECT_EQ(text_of(state.slice(0, 5, 2)), "|{0},{2},{4}>");
    // With 5 modes, -2 becomes 3 and 100 is clamped to 5, leaving modes 3 and 4.
    EXPECT_EQ(text_of(state.slice(-2, 100, 1)), "|{3},{4}>");
    // A step below 1 is refused like the plain slice, never divided by.
    EXPECT_THROW(state.slice(0, 5, 0), std::invalid_argument);
    EXPECT_THROW(state.slice(4, 0, -1), std::invalid_argument);

    int start = -7, end = -1;
    // -7 + 5 is still negative and is raised to 0, while -1 + 5 gives 4.
    state.check_slice(start, end);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 4);
    start = 9, end = 12;
    state.check_slice(start, end);
    EXPECT_EQ(start, 9);  // not capped at m
    EXPECT_EQ(end, 5);
}

TEST(NoisyFockState, SetSlice) {
    const NoisyFockState state(FockState(std::vector<int>{1, 0, 1}), {4, 6}, true);
    const NoisyFockState other(FockState(std::vector<int>{2}), {1, 2}, true);
    const NoisyFockState replaced = state.set_slice(other, 1, 2);
    EXPECT_EQ(replaced.state(), FockState(std::vector<int>{1, 2, 1}));
    // Tag 4 comes from before the range, 1 and 2 from the replacement, and 6 from after it.
    EXPECT_EQ(std::vector<unsigned char>(replaced.noise(), replaced.noise() + 4),
              (std::vector<unsigned char>{4, 1, 2, 6}));
    // With 3 modes, -2 and -1 become 1 and 2, the same range as above.
    EXPECT_EQ(text_of(state.set_slice(other, -2, -1)), "|{4},{1}{2},{6}>");
    const auto refusal = [&](const NoisyFockState& replacement, int from, int to) {
        return state_tests::failure_of([&] { (void)state.set_slice(replacement, from, to); });
    };
    // The range spans two modes and the replacement has one.
    EXPECT_EQ(refusal(other, 0, 2), "invalid_argument: invalid NoisyFockState to replace in slice");
    // A start beyond the end is refused, even with a replacement of no modes: the signed width is compared.
    EXPECT_EQ(refusal(NoisyFockState(), 2, 1), "invalid_argument: invalid NoisyFockState to replace in slice");
    EXPECT_EQ(refusal(NoisyFockState(), 5, 9), "invalid_argument: invalid NoisyFockState to replace in slice");
    // An empty range with a replacement of no modes inserts and removes nothing, so the state
    // comes back unchanged.
    EXPECT_EQ(text_of(state.set_slice(NoisyFockState(), 1, 1)), "|{4},0,{6}>");
    // Replaces all modes by empty ones: the result has no photons, so no tags may remain.
    EXPECT_EQ(
        text_of(
            NoisyFockState(FockState(std::vector<int>{1, 0}), {3}, true).set_slice(NoisyFockState(FockState(2)), 0, 2)),
        "|0,0>");
}

TEST(NoisyFockState, RemoveModes) {
    const NoisyFockState state(FockState(std::vector<int>{1, 1, 2}), {1, 2, 4, 3}, false);
    EXPECT_EQ(state.remove_modes({}), state);
    // The list is unordered and names mode 1 twice, but exactly two modes go; old mode 2 becomes
    // mode 0.
    EXPECT_EQ(text_of(state.remove_modes({1, 0, 1})), "|{3}{4}>");
    // Only mode 1 lies below old mode 2, so that one shifts down by one and mode 0 stays put.
    EXPECT_EQ(text_of(state.remove_modes({1})), "|{1},{3}{4}>");
    try {
        (void)state.remove_modes({3});
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Mode index to remove out of bound");
    }
}

TEST(NoisyFockState, OperationsAgreeWithPerModeModel) {
    // A fixed seed makes the sequence of trials repeat from run to run, so a failure can be
    // reproduced.
    std::mt19937 rng(20240611);
    for (int trial = 0; trial < 400; ++trial) {
        const Model left_model = random_model(rng), right_model = random_model(rng);
        const NoisyFockState left = from_model(left_model), right = from_model(right_model);
        // Stops the test at once if building a state already disagrees with the model, since later
        // comparisons would then mean nothing.
        ASSERT_EQ(to_model(left), left_model);

        Model product_model = left_model;
        product_model.insert(product_model.end(), right_model.begin(), right_model.end());
        EXPECT_EQ(to_model(left * right), product_model);

        const Model same_m = random_model(rng);
        // Merging needs equal mode counts. The count is drawn from 0..6, so about one trial in
        // seven gets here, some 57 of the 400.
        if (same_m.size() == left_model.size()) {
            Model sum = left_model;
            for (std::size_t mode = 0; mode < sum.size(); ++mode) {
                sum[mode].insert(sum[mode].end(), same_m[mode].begin(), same_m[mode].end());
                // Appending breaks the ascending order, which the merged state is expected to
                // have.
                std::sort(sum[mode].begin(), sum[mode].end());
            }
            EXPECT_EQ(to_model(left.merge(from_model(same_m))), sum);
        }

        const int m = static_cast<int>(left_model.size());
        // Bounds reach two past either end, covering negative, out-of-range and reversed ranges.
        std::uniform_int_distribution<int> bound(-m - 2, m + 2);
        const int start = bound(rng), end = bound(rng), step = std::uniform_int_distribution<int>(1, 3)(rng);
        EXPECT_EQ(to_model(left.slice(start, end, step)), slice_model(left_model, start, end, step))
            << start << ":" << end << ":" << step;

        std::vector<unsigned char> removed;
        Model kept;
        for (int mode = 0; mode < m; ++mode) {
            if (rng() % 3 == 0)
                removed.push_back(static_cast<unsigned char>(mode));
            else
                kept.push_back(left_model[mode]);
        }
        // The order of the list must not matter, so it is shuffled before the call.
        std::shuffle(removed.begin(), removed.end(), rng);
        EXPECT_EQ(to_model(left.remove_modes(removed)), removed.empty() ? left_model : kept);

        // Print then read back.
        EXPECT_EQ(NoisyFockState(left.to_str()), left) << left.to_str();
        // Checks that a state rebuilt from text hashes like the original, as equal states must.
        EXPECT_EQ(NoisyFockState(left.to_str()).hash(), left.hash());
    }
}

TEST(NoisyFockStateText, Writers) {
    const NoisyFockState state(FockState(std::vector<int>{2, 0, 1}), {0, 0, 2}, true);
    EXPECT_EQ(state.to_str(), "|2{0},0,{2}>");
    EXPECT_EQ(state.to_str(false), "|2,0,1>");
    EXPECT_EQ(fmt::format("{:h}", state), "|2,0,1>");
    // The tags sort to {1, 1, 3}: a run of two is written with its length, a run of one without.
    EXPECT_EQ(text_of(NoisyFockState(FockState(std::vector<int>{3}), {3, 1, 1}, false)), "|2{1}{3}>");
    EXPECT_EQ(fmt::format("{:h}", NoisyFockState(FockState(std::vector<int>{3}), {3, 1, 1}, false)), "|3>");
    EXPECT_EQ(text_of(NoisyFockState()), "|>");
    EXPECT_EQ(text_of(NoisyFockState(FockState(std::vector<int>{1}), {255}, true)), "|{255}>");
    std::ostringstream stream;
    stream << state;
    EXPECT_EQ(stream.str(), "|2{0},0,{2}>");
    // fmt::runtime defers the check of the format string to the call, so a bad specifier throws
    // here instead of failing to compile.
    const auto spec_error = [&](std::string_view format) {
        return state_tests::failure_of([&] { (void)fmt::format(fmt::runtime(format), state); });
    };
    // The message repeats the rest of the format string from the refused specifier on, closing
    // brace included, which is why the next case shows the tail text too.
    EXPECT_EQ(spec_error("{:x}"), "runtime_error: invalid format for FockState x}");
    EXPECT_EQ(spec_error("{:hh} tail"), "runtime_error: invalid format for FockState hh} tail");
    EXPECT_EQ(spec_error("{:h}"), "no exception");
}

TEST(NoisyFockStateText, ConstructorsFromText) {
    EXPECT_EQ(text_of(NoisyFockState(std::string("|2{1},0>"))), "|2{1},0>");
    // Untagged photons of a mode carry tag 0 and come first.
    EXPECT_EQ(NoisyFockState(std::string("|{5}2>")).get_mode_annotations(0), (std::vector<unsigned char>{0, 0, 5}));
    // The tags are listed in descending order in the text and come back sorted.
    EXPECT_EQ(NoisyFockState(std::string("|{4}{2}>")).get_mode_annotations(0), (std::vector<unsigned char>{2, 4}));
    // A group of multiplicity 0 makes the text noisy; the untagged photon elsewhere gets tag 0.
    EXPECT_EQ(text_of(NoisyFockState(std::string("|0{7},1>"))), "|0,{0}>");
    // A text without photons gives the tag-less state of its modes.
    const NoisyFockState vacuum(std::string("|0,0>"));
    EXPECT_EQ(vacuum.m(), 2);
    // The constructor returns before allocating any tags, so the pointer is null.
    EXPECT_EQ(vacuum.noise(), nullptr);

    const auto failure = [](const std::string& text) {
        return state_tests::failure_of([&] { NoisyFockState state(text); });
    };
    const std::string refusal = "runtime_error: Cannot initialise noisy FockState from simple or annotated Fock state.";
    // Photons without a single noise group are refused; tag 0 is not assumed for all of them.
    EXPECT_EQ(failure("|1,0>"), refusal);
    // A noise group does not help when an annotation group is present as well.
    EXPECT_EQ(failure("|{1}{P:H}>"), refusal);
    EXPECT_THROW(NoisyFockState(std::string("|257{1}>")), std::invalid_argument);  // refused by the reader
    // 200 + 57 is 257, one more than the limit. The plain state is built first, so its message
    // appears although the noise group is valid.
    EXPECT_EQ(failure("|200{1},57>"), "runtime_error: Fock state number of photons is capped to 256");
}

}  // namespace
