/*
 * Checks annotated Fock states against hand-written groups, texts, errors and hashes, and then
 * against a second, simpler model of the same operations. The hand-written cases build a state
 * from counts, attach annotations with set_mode_annotations, and read the result through
 * groups_of, which keeps group order, or through to_str. The randomised case turns states into
 * per-photon lists with to_model, repeats product, merge and slice on these lists, and compares.
 * Because to_model drops group order and empty entries, the fixed cases are the ones that pin
 * those down. The tests share no state and can run in any order.
 */
#include "states/annotated_fock_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "states/noisy_fock_state.hpp"
#include "states/parsed_basic_state.hpp"
#include "states/state_hash.hpp"
#include "states/state_test_helpers.hpp"

// Failure output shows the text form.
static void PrintTo(const AnnotatedFockState& state, std::ostream* os) { *os << state; }

namespace {

using Groups = std::vector<std::pair<int, std::string>>;

// The groups of a mode as (count, text), in list order; nothing when the mode has no entry.
Groups groups_of(const AnnotatedFockState& state, int mode) {
    // An absent entry and an entry with an empty list both give an empty result here; a test that
    // must tell them apart looks at annotations().count(mode) as well.
    Groups groups;
    const auto entry = state.annotations().find(mode);
    if (entry == state.annotations().end()) return groups;
    for (const auto& [count, annotation] : entry->second) groups.emplace_back(count, annotation.to_str());
    return groups;
}

// Parses each text into one annotation, which stands for one photon, so a repeated text means
// several photons with the same annotation.
std::list<Annotation> annotations(std::initializer_list<const char*> texts) {
    std::list<Annotation> list;
    for (const char* text : texts) list.emplace_back(text);
    return list;
}

TEST(AnnotatedFockState, SetModeAnnotationsGroupsByTextInTextOrder) {
    AnnotatedFockState state(std::vector<int>{3, 2, 0});
    // The three photons arrive as b, a, b and come out as one "a:1" followed by a group of two
    // "b:1".
    state.set_mode_annotations(0, annotations({"b:1", "a:1", "b:1"}));
    EXPECT_EQ(groups_of(state, 0), (Groups{{1, "a:1"}, {2, "b:1"}}));
    // Byte order of the texts: "P" (0x50) sorts before "a".
    state.set_mode_annotations(1, annotations({"a:1", "P:H"}));
    EXPECT_EQ(groups_of(state, 1), (Groups{{1, "P:H"}, {1, "a:1"}}));
    // A group count of 1 is not written, so "{a:1}" has no number while the pair of "b:1" photons
    // is written "2{b:1}".
    EXPECT_EQ(state.to_str(), "|{a:1}2{b:1},{P:H}{a:1},0>");

    EXPECT_EQ(state_tests::failure_of([&] { state.set_mode_annotations(3, {}); }),
              "invalid_argument: invalid mode index");
    EXPECT_EQ(state_tests::failure_of([&] { state.set_mode_annotations(-1, {}); }),
              "invalid_argument: invalid mode index");
    EXPECT_EQ(groups_of(state, 1).size(), 2u);  // unchanged by the refusals
    // Three annotations for the two photons of mode 1. Unlike a bad mode index, this refusal comes
    // after the old groups are dropped, which the next two checks confirm.
    EXPECT_EQ(state_tests::failure_of([&] { state.set_mode_annotations(1, annotations({"a:1", "a:1", "a:1"})); }),
              "invalid_argument: invalid mode annotations");
    ASSERT_EQ(state.annotations().count(1), 1u);
    EXPECT_TRUE(groups_of(state, 1).empty());  // left as an empty list
}

TEST(AnnotatedFockState, EmptyEntryPrintsAlikeButDiffers) {
    const AnnotatedFockState plain(std::vector<int>{1, 1});
    AnnotatedFockState with_empty_entry = plain;
    // An empty list still creates the entry for mode 0, and equality and hash both take the
    // presence of an entry into account.
    with_empty_entry.set_mode_annotations(0, {});
    EXPECT_EQ(with_empty_entry.to_str(), plain.to_str());
    EXPECT_NE(with_empty_entry, plain);
    EXPECT_NE(with_empty_entry.hash(), plain.hash());
    // A state without entries hashes as combine(combine(0, plain hash), 0).
    EXPECT_EQ(plain.hash(), Utils::hash_combine(Utils::hash_combine(0, plain.fs().hash()), 0));
}

TEST(AnnotatedFockState, AnnotationsOfModesAndPhotons) {
    // Photon codes run through the modes in order: 0 to 2 lie in mode 0 and 3 to 6 in mode 1.
    AnnotatedFockState state(std::vector<int>{3, 4});
    // One annotation for three photons is allowed; it goes to the first photon, and the other two
    // read back as empty annotations.
    state.set_mode_annotations(0, annotations({"a:1"}));
    state.set_mode_annotations(1, annotations({"b:1", "a:1", "a:1"}));
    std::vector<std::string> texts;
    for (const Annotation& annotation : state.get_mode_annotations(0)) texts.push_back(annotation.to_str());
    EXPECT_EQ(texts, (std::vector<std::string>{"a:1", "", ""}));
    // Mode 1 starts at photon 3: groups (2, a:1), (1, b:1), then one photon without annotation.
    EXPECT_EQ(state.get_photon_annotation(3).to_str(), "a:1");
    EXPECT_EQ(state.get_photon_annotation(4).to_str(), "a:1");
    EXPECT_EQ(state.get_photon_annotation(5).to_str(), "b:1");
    EXPECT_EQ(state.get_photon_annotation(6).to_str(), "");
    // Photon 1 lies in mode 0 just behind its single group of one photon, so the lookup must not
    // run on into the groups of mode 1.
    EXPECT_EQ(state.get_photon_annotation(1).to_str(), "");
    // The state holds 3 + 4 = 7 photons, so 7 is the first index out of range.
    EXPECT_THROW(state.get_photon_annotation(7), std::out_of_range);
    EXPECT_THROW(state.get_mode_annotations(2), std::out_of_range);
    EXPECT_FALSE(state.has_polarization());
    // The tag "P" counts wherever it stands among the tags of an annotation, here together with
    // "a".
    state.set_mode_annotations(0, annotations({"P:V,a:1"}));
    EXPECT_TRUE(state.has_polarization());
    EXPECT_EQ(state.clear_annotations(), FockState(std::vector<int>{3, 4}));
}

TEST(AnnotatedFockState, InjectAnnotation) {
    AnnotatedFockState state(std::vector<int>{2, 0, 1});
    // Leaves an empty entry on the unoccupied mode 1. The size of 2 checked below shows that the
    // injection drops old entries instead of adding to them.
    state.set_mode_annotations(1, {});
    state.inject_annotation(Annotation("a:0,b:1+2j"));
    EXPECT_EQ(state.annotations().size(), 2u);
    // The value written as "1+2j" comes back in the pair form "(1,2)", which is how a value with a
    // nonzero imaginary part is printed.
    EXPECT_EQ(groups_of(state, 0), (Groups{{2, "a:0,b:(1,2)"}}));
    EXPECT_EQ(groups_of(state, 2), (Groups{{1, "a:0,b:(1,2)"}}));
    EXPECT_EQ(AnnotatedFockState(std::vector<int>{1, 1}).to_str(), "|1,1>");
    AnnotatedFockState two(std::vector<int>{1, 1});
    two.inject_annotation(Annotation("a:0,b:1+2j"));
    EXPECT_EQ(two.to_str(), "|{a:0,b:(1,2)},{a:0,b:(1,2)}>");
}

TEST(AnnotatedFockState, FromNoisyState) {
    // The second argument holds one tag per photon: 3, 0, 3 for the three photons of mode 0. The
    // conversion collects them into one photon of tag 0 and two of tag 3.
    const NoisyFockState noisy(FockState(std::vector<int>{3, 0}), {3, 0, 3}, false);
    const AnnotatedFockState converted(noisy);
    EXPECT_EQ(groups_of(converted, 0), (Groups{{1, "_:0"}, {2, "_:3"}}));
    // A mode without photons gets no entry at all, not an empty one, which would make the state
    // compare unequal.
    EXPECT_EQ(converted.annotations().count(1), 0u);
    // Tag 0 converts like any tag: not equal to the annotated state of the plain state.
    const FockState plain(std::vector<int>{1, 1});
    EXPECT_NE(AnnotatedFockState(NoisyFockState(plain)), AnnotatedFockState(plain));

    // Tag-value order (9 before 10) against text order ("_:10" before "_:9"): equal states, equal hashes.
    const NoisyFockState two_tags(FockState(std::vector<int>{2}), {10, 9}, false);
    const AnnotatedFockState from_noise(two_tags);
    EXPECT_EQ(groups_of(from_noise, 0), (Groups{{1, "_:9"}, {1, "_:10"}}));
    AnnotatedFockState from_texts(std::vector<int>{2});
    // The same two annotations, this time sorted by text: '1' comes before '9', so "_:10" precedes
    // "_:9".
    from_texts.set_mode_annotations(0, annotations({"_:9", "_:10"}));
    EXPECT_EQ(groups_of(from_texts, 0), (Groups{{1, "_:10"}, {1, "_:9"}}));
    EXPECT_EQ(from_noise, from_texts);
    EXPECT_EQ(from_noise.hash(), from_texts.hash());
}

TEST(AnnotatedFockState, EqualityIgnoresGroupOrderButNotGroups) {
    AnnotatedFockState one(std::vector<int>{2}), two(std::vector<int>{2});
    // The single group of the first state also occurs in the second one. Comparing in both
    // directions catches an equality that merely looks for one side's groups in the other.
    one.set_mode_annotations(0, annotations({"a:1"}));
    two.set_mode_annotations(0, annotations({"a:1", "b:1"}));
    EXPECT_NE(one, two);
    EXPECT_NE(two, one);
    // -0.0 and 0.0: the group texts differ, so the states differ; the annotations' hashes agree.
    AnnotatedFockState zero(std::vector<int>{1}), negative_zero(std::vector<int>{1});
    zero.set_mode_annotations(0, annotations({"a:0"}));
    negative_zero.set_mode_annotations(0, annotations({"a:-0"}));
    EXPECT_NE(zero, negative_zero);
    EXPECT_EQ(zero.hash(), negative_zero.hash());
}

TEST(AnnotatedFockState, TensorProductAndPower) {
    AnnotatedFockState left(std::vector<int>{1, 0}), right(std::vector<int>{0, 1, 0});
    left.set_mode_annotations(0, annotations({"a:1"}));
    right.set_mode_annotations(1, annotations({"b:2"}));
    // The left state has 2 modes, so the entry of mode 1 on the right moves to mode 3.
    const AnnotatedFockState product = left * right;
    EXPECT_EQ(product.m(), 5);
    EXPECT_EQ(groups_of(product, 0), (Groups{{1, "a:1"}}));
    EXPECT_EQ(groups_of(product, 3), (Groups{{1, "b:2"}}));
    EXPECT_EQ(product.annotations().size(), 2u);

    AnnotatedFockState x(std::vector<int>{0, 1});
    x.set_mode_annotations(1, annotations({"P:H"}));
    // Both operands are the same object here, so the product has to cope with its source entries
    // changing while it adds the shifted ones.
    x *= x;
    EXPECT_EQ(x.to_str(), "|0,{P:H},0,{P:H}>");

    // The zeroth power has no modes, whatever the base; it is not a vacuum over the modes of x.
    EXPECT_EQ(x.pow(0), AnnotatedFockState());
    AnnotatedFockState y(std::vector<int>{1, 0});
    y.set_mode_annotations(0, annotations({"P:H"}));
    const AnnotatedFockState cube = y.pow(3);
    EXPECT_EQ(cube.to_str(), "|{P:H},0,{P:H},0,{P:H},0>");
    EXPECT_EQ(cube.annotations().size(), 3u);
    // Power sizes in 64 bits: refused, not wrapped.
    EXPECT_THROW(y.pow(4294967295u), std::runtime_error);
    // Two modes times 2147483648 is 4294967296, which would become 0 in 32 bits and pass as an
    // empty state. The base has no photons, so the refusal has to come from the mode count.
    EXPECT_THROW(AnnotatedFockState(2).pow(2147483648u), std::runtime_error);

    // A refused product leaves the left state unchanged.
    AnnotatedFockState big(1, 200);
    big.inject_annotation(Annotation("a:1"));
    // Forty copies give 40 modes with 8000 photons and are accepted; one more factor, to 8200
    // photons, is refused. The copy taken next allows the comparison after the failed product.
    AnnotatedFockState power = big.pow(40);
    const AnnotatedFockState before = power;
    EXPECT_THROW(power *= big, std::runtime_error);
    EXPECT_EQ(power, before);
}

TEST(AnnotatedFockState, Merge) {
    AnnotatedFockState a(std::vector<int>{1}), b(std::vector<int>{2});
    a.set_mode_annotations(0, annotations({"a:1"}));
    b.set_mode_annotations(0, annotations({"a:1", "a:1"}));
    // Equal annotations add their counts, 1 + 2 = 3, instead of forming a second group.
    EXPECT_EQ(groups_of(a.merge(b), 0), (Groups{{3, "a:1"}}));

    AnnotatedFockState ac(std::vector<int>{2, 1}), only_b(std::vector<int>{1, 1});
    ac.set_mode_annotations(0, annotations({"c:1", "a:1"}));
    only_b.set_mode_annotations(0, annotations({"b:1"}));
    only_b.set_mode_annotations(1, annotations({"z:1"}));
    const AnnotatedFockState sum = ac.merge(only_b);
    // The group "b:1" is inserted before "c:1", the first group with a greater text, so the merged
    // list stays in text order.
    EXPECT_EQ(groups_of(sum, 0), (Groups{{1, "a:1"}, {1, "b:1"}, {1, "c:1"}}));
    EXPECT_EQ(groups_of(sum, 1), (Groups{{1, "z:1"}}));  // a mode annotated only in other
    // Mode 1 has 1 + 1 = 2 photons, of which one carries "z:1"; the trailing 1 is the photon
    // without annotation.
    EXPECT_EQ(sum.to_str(), "|{a:1}{b:1}{c:1},{z:1}1>");
    // EXPECT_THROW would check the type alone; the try block with FAIL() also pins the message.
    try {
        (void)a.merge(AnnotatedFockState(2));
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot merge fock states of different length");
    }
}

TEST(AnnotatedFockState, Slices) {
    AnnotatedFockState state(std::vector<int>{1, 0, 1, 1});
    state.set_mode_annotations(0, annotations({"a:0"}));
    state.set_mode_annotations(3, annotations({"a:3"}));
    // Step 3 selects modes 0 and 3, and the entry of mode 3 moves to mode 1 of the result.
    EXPECT_EQ(state.slice(0, 4, 3).to_str(), "|{a:0},{a:3}>");
    // The start -2 counts from the end, -2 + 4 = 2, so modes 2 and 3 are selected.
    EXPECT_EQ(state.slice(-2, 4, 1).to_str(), "|1,{a:3}>");
    // No photon selected: the vacuum over the selected modes, without entries.
    const AnnotatedFockState vacuum = state.slice(1, 2, 1);
    EXPECT_EQ(vacuum.m(), 1);
    EXPECT_TRUE(vacuum.annotations().empty());
    EXPECT_THROW(state.slice(0, 4, 0), std::invalid_argument);
    // A negative step is refused as well; there is no reversed slice, although Python would allow
    // one.
    EXPECT_THROW(state.slice(3, 0, -1), std::invalid_argument);
    // The start becomes -3 + 4 = 1 and the end is cut from 99 to 4. Step 2 then visits modes 1 and
    // 3, which hold 0 + 1 photons. The two bounds are changed in place.
    int start = -3, end = 99, modes = 0, photons = 0;
    state._check_slice(start, end, 2, modes, photons);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 4);
    EXPECT_EQ(modes, 2);
    EXPECT_EQ(photons, 1);  // modes 1 and 3
}

TEST(AnnotatedFockState, SetSliceUsesSliceAssignmentBounds) {
    AnnotatedFockState state(std::vector<int>{1, 1, 1});
    state.set_mode_annotations(0, annotations({"a:0"}));
    state.set_mode_annotations(1, annotations({"a:1"}));
    state.set_mode_annotations(2, annotations({"a:2"}));
    AnnotatedFockState other(std::vector<int>{2});
    other.set_mode_annotations(0, annotations({"b:1"}));
    // The replacement mode holds two photons, one of them annotated, hence "{b:1}1"; the
    // neighbours keep their own annotations.
    EXPECT_EQ(state.set_slice(other, 1, 2).to_str(), "|{a:0},{b:1}1,{a:2}>");
    // The start -1 becomes mode 2, so the range covers the last mode alone.
    EXPECT_EQ(state.set_slice(other, -1, 3).to_str(), "|{a:0},{a:1},{b:1}1>");
    // The range 0 to 2 is two modes wide while the replacement has one; the state cannot grow or
    // shrink through a slice.
    EXPECT_EQ(state_tests::failure_of([&] { (void)state.set_slice(other, 0, 2); }),
              "invalid_argument: invalid FockState to replace in slice");
    // A start beyond the end is an empty range at the start: inserting no modes there is a copy.
    EXPECT_EQ(state.set_slice(AnnotatedFockState(), 2, 1), state);
    // Both bounds lie beyond the three modes and are cut to the end, which again gives an empty
    // range.
    EXPECT_EQ(state.set_slice(AnnotatedFockState(), 7, 9), state);
    // Everything replaced by a vacuum: the vacuum over m, without entries.
    const AnnotatedFockState cleared = state.set_slice(AnnotatedFockState(3), 0, 3);
    EXPECT_EQ(cleared.m(), 3);
    EXPECT_TRUE(cleared.annotations().empty());
}

TEST(AnnotatedFockState, RemoveModes) {
    AnnotatedFockState state(std::vector<int>{1, 1, 1});
    state.set_mode_annotations(2, annotations({"a:2"}));
    // An empty list removes nothing and gives an equal state, entries included.
    EXPECT_EQ(state.remove_modes({}), state);
    // Mode 1 is listed twice but removed once; the former mode 2 becomes mode 1 and takes its
    // annotation along.
    const AnnotatedFockState removed = state.remove_modes({1, 1});
    EXPECT_EQ(removed.to_str(), "|1,{a:2}>");
    EXPECT_EQ(groups_of(removed, 1), (Groups{{1, "a:2"}}));
    try {
        (void)state.remove_modes({3});
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Mode index to remove out of bound");
    }
}

TEST(AnnotatedFockState, CopyAndMove) {
    AnnotatedFockState state(std::vector<int>{2});
    state.set_mode_annotations(0, annotations({"a:1"}));
    AnnotatedFockState copy = state;
    copy.set_mode_annotations(0, annotations({"b:1"}));
    EXPECT_EQ(groups_of(state, 0), (Groups{{1, "a:1"}}));  // deep copy
    copy = state;
    // Self-assignment must not free the annotation map before it has been copied.
    copy = copy;
    EXPECT_EQ(copy, state);
    // After this line the source of the move is not read again, since a moved-from state may just
    // be assigned or destroyed.
    AnnotatedFockState moved = std::move(copy);
    EXPECT_EQ(moved, state);
    // Moving a state onto itself must leave its contents in place.
    moved = std::move(moved);
    EXPECT_EQ(moved, state);
}

// Per mode, the sorted annotation texts of its photons ("" for none): the state as the photons see it.
using Model = std::vector<std::vector<std::string>>;

Model to_model(const AnnotatedFockState& state) {
    Model model;
    for (int mode = 0; mode < state.m(); ++mode) {
        auto& texts = model.emplace_back();
        for (const Annotation& annotation : state.get_mode_annotations(mode)) texts.push_back(annotation.to_str());
        // Sorting removes the order of groups, and unannotated photons, as empty texts, come
        // first. Two states with the same photons thus give equal models even if one has an empty
        // entry.
        std::sort(texts.begin(), texts.end());
    }
    return model;
}

AnnotatedFockState random_state(std::mt19937& rng, int m) {
    static const char* pool[] = {"P:H", "P:V", "a:1", "_:3", "a:(0.5,0.25),P:D"};
    std::vector<int> counts(static_cast<std::size_t>(m));
    // Zero to three photons per mode, so unoccupied modes occur too.
    for (int& count : counts) count = static_cast<int>(rng() % 4);
    AnnotatedFockState state(counts);
    for (int mode = 0; mode < m; ++mode) {
        // About a third of the modes get no entry. The others get one even if no photon is
        // annotated, so that empty entries take part in the trials.
        if (rng() % 3 == 0) continue;
        std::list<Annotation> list;
        // From 0 up to the photon count of the mode, as set_mode_annotations refuses more
        // annotations than photons.
        const int annotated = counts[mode] ? static_cast<int>(rng() % (counts[mode] + 1)) : 0;
        for (int i = 0; i < annotated; ++i) list.emplace_back(pool[rng() % 5]);
        state.set_mode_annotations(mode, list);
    }
    return state;
}

TEST(AnnotatedFockState, OperationsAgreeWithPerPhotonModel) {
    // The fixed seed makes every run use the same sequence of states, so a failing trial can be
    // repeated.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const int m = static_cast<int>(rng() % 6);
        const AnnotatedFockState left = random_state(rng, m), right = random_state(rng, static_cast<int>(rng() % 4));
        const Model left_model = to_model(left), right_model = to_model(right);

        Model product = left_model;
        // In the model the tensor product is plain concatenation of the mode lists, with no index
        // shifting that could hide an error.
        product.insert(product.end(), right_model.begin(), right_model.end());
        EXPECT_EQ(to_model(left * right), product);

        // Merging needs equal mode counts, so it gets its own partner with m modes.
        const AnnotatedFockState same_m = random_state(rng, m);
        Model sum = left_model;
        const Model same_model = to_model(same_m);
        for (int mode = 0; mode < m; ++mode) {
            sum[mode].insert(sum[mode].end(), same_model[mode].begin(), same_model[mode].end());
            std::sort(sum[mode].begin(), sum[mode].end());
        }
        EXPECT_EQ(to_model(left.merge(same_m)), sum);

        // Bounds from -4 to 4 with at most 5 modes give negative, reversed and too large ranges as
        // well.
        const int start = static_cast<int>(rng() % 9) - 4, end = static_cast<int>(rng() % 9) - 4;
        const int step = 1 + static_cast<int>(rng() % 2);
        int s = start < 0 ? start + m : start, e = end < 0 ? end + m : end;
        // A start still negative after adding m is cut to 0. One beyond m needs no cut, because
        // the loop below then does not run.
        s = std::max(s, 0);
        e = std::clamp(e, 0, m);
        Model sliced;
        for (int mode = s; mode < e; mode += step) sliced.push_back(left_model[mode]);
        EXPECT_EQ(to_model(left.slice(start, end, step)), sliced);

        // Print then read back (a text without annotation group reads as another kind); equal
        // states hash equally.
        const std::string text = left.to_str();
        // A text with photons but no braces reads as a plain state, which the text constructor
        // refuses. Without photons it is accepted, so those cases stay in.
        if (text.find('{') == std::string::npos && left.n() > 0) continue;
        const AnnotatedFockState reread(text);
        EXPECT_EQ(to_model(reread), left_model) << text;
        EXPECT_EQ(reread.to_str(), text);
        // Reading back need not give an equal state: an empty entry is not printed and is
        // therefore lost. Hashes are compared just where the states are equal.
        if (reread == left) {
            EXPECT_EQ(reread.hash(), left.hash());
        }
    }
}

TEST(AnnotatedFockStateText, WritersAndReaders) {
    const AnnotatedFockState state(std::string("|{P:H}1,0>"));
    EXPECT_EQ(groups_of(state, 0), (Groups{{1, "P:H"}}));
    EXPECT_EQ(state.to_str(), "|{P:H}1,0>");
    EXPECT_EQ(state.to_str(false), "|2,0>");
    EXPECT_EQ(AnnotatedFockState(std::string("|2{P:H}1>")).to_str(), "|2{P:H}1>");
    // The number pair equals the stored value of the letter V as a float, so it prints as "P:V";
    // the tags "b" and "a" come back in name order.
    EXPECT_EQ(AnnotatedFockState(std::string("|{P:(3.1415927,0)},{b:2,a:1}>")).to_str(), "|{P:V},{a:1,b:2}>");
    std::ostringstream stream;
    stream << state;
    EXPECT_EQ(stream.str(), "|{P:H}1,0>");
    // The runtime wrapper moves the check of the format text from compile time to run time, where
    // the unknown specifier "q" raises the exception.
    EXPECT_THROW((void)fmt::format(fmt::runtime("{:q}"), state), fmt::format_error);

    const auto failure = [](const std::string& text) {
        return state_tests::failure_of([&] { AnnotatedFockState read(text); });
    };
    const std::string refusal = "runtime_error: Cannot initialise annotated FockState from simple or noisy Fock state.";
    EXPECT_EQ(failure("|1,0>"), refusal);
    // One annotated mode does not help: "{1}" is a noise group, and the two kinds cannot be mixed
    // in a state with photons.
    EXPECT_EQ(failure("|{P:H},{1}>"), refusal);
    // Without photons any text is accepted; annotation groups of multiplicity 0 leave empty entries.
    EXPECT_TRUE(AnnotatedFockState(std::string("|0,0{3}>")).annotations().empty());
    const AnnotatedFockState empty_entry(std::string("|0{P:H},0>"));
    ASSERT_EQ(empty_entry.annotations().size(), 1u);
    EXPECT_TRUE(empty_entry.annotations().at(0).empty());
    // From counts and texts.
    const AnnotatedFockState from_texts(std::vector<int>{2, 1}, {{0, {"P:H", "P:H"}}, {1, {"a:1"}}});
    EXPECT_EQ(from_texts.to_str(), "|2{P:H},{a:1}>");
    // The single character "x" has the shape of a polarization letter but is not a known one, so
    // the annotation parser's error comes through.
    EXPECT_THROW(AnnotatedFockState(std::vector<int>{1}, {{0, {"P:x"}}}), std::invalid_argument);
}

}  // namespace
