/*
 * Exercises pure state vectors from construction to measurement: access, normalisation, equality
 * and hashing, text, arithmetic, tensor products, merging, sampling and splitting. Many cases turn
 * on the normalised flag, which mutating access clears and `normalize`, `sample`, `samples` and
 * `measure` set. Components live in an unordered map, so expectations are looked up by state or
 * built in the stored order, never in an assumed one. `build` places amplitudes of any size
 * directly, including zeros and negligible ones that addition would skip. Tests of random draws
 * seed the thread's `RNG::rng` first.
 */
#include "spaces/state_vector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "runtime/rng.hpp"
#include "spaces/state_vector_distribution.hpp"
#include "states/state_test_helpers.hpp"

namespace {

using state_tests::failure_of;
using state_tests::fock;
using Amplitude = std::complex<double>;

// Gives a plain state without tags, a different key from a tagged state with the same counts.
AnyFockState fs(const std::vector<int>& counts) { return FockState(counts); }
// Used where a state needs tags or annotations, which mode counts alone cannot express.
AnyFockState parse(const std::string& text) { return AnyFSUtils::parse(text); }

// A vector built component by component through operator[], with its mode count set by a first `+=`.
StateVector build(const std::vector<std::pair<AnyFockState, Amplitude>>& components) {
    // Plain addition of scaled states would not do here: `+=` skips components whose squared
    // magnitude is at most 1e-12, and several tests need exactly such components in the vector.
    StateVector vector;
    for (const auto& [state, amplitude] : components) {
        // True for the first component. Subscripting does not set the mode count, so one real
        // addition has to do it.
        if (vector.empty() && vector.modeCount() == 0) {
            vector += StateVector(state);
            // Replaces the amplitude 1 that the addition has just stored.
            vector[state] = amplitude;
        } else {
            // Adds to what is there, so a state listed twice gets the sum of its amplitudes.
            vector[state] += amplitude;
        }
    }
    return vector;
}

// The const reference selects the const `at`, which leaves the normalised flag alone and throws
// for a state that is not a component.
Amplitude amplitude_of(const StateVector& vector, const AnyFockState& state) { return vector.at(state); }

std::string text(const StateVector& vector) { return fmt::format("{}", vector); }

// Joins per-key terms in the vector's stored order, with "+" before every term that has no sign of its own.
std::string joined_in_stored_order(const StateVector& vector, const std::map<std::string, std::string>& terms) {
    // Expected terms are keyed by the text of their state. The walk uses the unnormalised iterator
    // so that building the expectation does not alter the vector.
    std::string out;
    for (auto component = vector.begin_unnormalized(); component != vector.end(); ++component) {
        // A stored component without an expected term makes `at` throw, which fails the test.
        const std::string& term = terms.at(fmt::format("{}", component->first));
        // A term in parentheses, such as (-0.5+0.5I), counts as unsigned here and gets its "+".
        if (!out.empty() && term.front() != '-') out += '+';
        out += term;
    }
    return out;
}

// --- construction, access, normalisation ---

TEST(StateVector, ConstructionAndAccess) {
    StateVector empty;
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.modeCount(), 0);
    EXPECT_FALSE(empty.isNormalized());
    EXPECT_TRUE(empty.n().empty());

    StateVector one(parse("|{1},0,1>"));
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(one.modeCount(), 3);
    // A new vector is not flagged even though its single amplitude of 1 already has norm 1.
    EXPECT_FALSE(one.isNormalized());
    EXPECT_EQ(amplitude_of(one, parse("|{1},0,1>")), Amplitude(1, 0));
    EXPECT_FALSE(one.hasComponent(fs({1, 0, 1})));  // a plain state is another key than the noisy one
}

TEST(StateVector, NormalizeDividesByNormOnceAndSetsFlag) {
    // Amplitudes 3 and 4i have norm 5, hence 0.6 and 0.8i.
    StateVector vector = build({{fs({1, 0}), 3}, {fs({0, 1}), Amplitude(0, 4)}});
    vector.normalize();
    EXPECT_TRUE(vector.isNormalized());
    EXPECT_DOUBLE_EQ(amplitude_of(vector, fs({1, 0})).real(), 0.6);
    EXPECT_DOUBLE_EQ(amplitude_of(vector, fs({0, 1})).imag(), 0.8);
    const StateVector once = vector;
    // The flag must turn this call into a no-op. A second division by a norm rounded slightly off
    // 1 could change the last digits, which the exact comparisons below would catch.
    vector.normalize();
    EXPECT_EQ(amplitude_of(vector, fs({1, 0})), amplitude_of(once, fs({1, 0})));
    EXPECT_EQ(amplitude_of(vector, fs({0, 1})), amplitude_of(once, fs({0, 1})));
}

TEST(StateVector, ErasingKeepsExactlyTheThreshold) {
    // The second amplitude sits exactly on the threshold and the third is the next smaller double,
    // so the pair pins down a strict comparison.
    StateVector vector = build({{fs({1, 0}), 1}, {fs({0, 1}), 1e-6}, {fs({2, 0}), std::nextafter(1e-6, 0.0)}});
    vector._eraseNullAmplitudeComponents();
    EXPECT_TRUE(vector.hasComponent(fs({0, 1})));  // |a|^2 == 1e-12 exactly
    EXPECT_FALSE(vector.hasComponent(fs({2, 0})));

    // After normalising, 1e-7 relative to 1 has a weight of about 1e-14: gone.
    StateVector small = build({{fs({1, 0}), 1}, {fs({0, 1}), 1e-7}});
    small.normalize();
    EXPECT_EQ(small.size(), 1u);

    // Infinite parts never count as negligible.
    StateVector infinite = build({{fs({1, 0}), Amplitude(INFINITY, 0)}});
    infinite._eraseNullAmplitudeComponents();
    EXPECT_EQ(infinite.size(), 1u);
}

TEST(StateVector, NormalizeOfNullVectorLeavesItEmptyAndFlagged) {
    // The two cases are a vector that never had components and one whose components are all zero
    // and get erased. The loop variable is a copy because elements of an initializer list are
    // const.
    for (StateVector vector : {StateVector(), build({{fs({1, 0}), 0}, {fs({0, 1}), 0}})}) {
        vector.normalize();
        EXPECT_TRUE(vector.empty());
        // The flag is set even though the norm is not 1, so flagged does not imply that there is a
        // component.
        EXPECT_TRUE(vector.isNormalized());
    }
}

// Where the plain sum of |a|^2 overflows (above about 1.3e154) or turns subnormal (below about 1.5e-154), a vector
// normalises as it does at unit scale, and the threshold, relative to the norm, erases the same components.
TEST(StateVector, NormalizeAtScalesWhereTheSquaredNormOverflowsOrUnderflows) {
    // Of a norm of about 1, 2e-6 keeps a relative weight of 4e-12; 5e-7 has one of 2.5e-13, which normalising erases.
    const std::vector<std::pair<AnyFockState, Amplitude>> unit = {
        {fs({1, 0, 0}), {0.36, -0.48}}, {fs({0, 1, 0}), {0, 0.8}}, {fs({0, 0, 1}), 2e-6}, {fs({1, 1, 0}), 5e-7}};
    // The first two squared magnitudes are 0.36 and 0.64 and sum to 1. The vector at unit scale is
    // thus its own reference, with only the 5e-7 component lost.
    StateVector expected = build(unit);
    expected.normalize();
    ASSERT_EQ(expected.size(), 3u);
    for (double scale : {1e160, 1e200, 1e300, 1e-160, 1e-170, 1e-300}) {
        auto components = unit;
        for (auto& component : components) component.second *= scale;
        StateVector vector = build(components);
        vector.normalize();
        // An equal size shows that the threshold followed the scale. An absolute one would erase
        // everything at 1e-160 and nothing at 1e160.
        ASSERT_EQ(vector.size(), expected.size()) << scale;
        for (auto component = expected.begin_unnormalized(); component != expected.end(); ++component) {
            ASSERT_TRUE(vector.hasComponent(component->first)) << scale;
            EXPECT_NEAR(amplitude_of(vector, component->first).real(), component->second.real(), 1e-15) << scale;
            EXPECT_NEAR(amplitude_of(vector, component->first).imag(), component->second.imag(), 1e-15) << scale;
        }
    }

    // Subnormal amplitudes only: 3 and 4 times the least one, exactly 0.6 and 0.8 once normalised.
    const double least = std::numeric_limits<double>::denorm_min();
    // The squares of these amplitudes round to 0, so a plain sum of squares would make the vector
    // look null. The true norm is 5 times the least subnormal.
    StateVector subnormal = build({{fs({1, 0}), 3 * least}, {fs({0, 1}), Amplitude(0, 4 * least)}});
    subnormal.normalize();
    EXPECT_EQ(amplitude_of(subnormal, fs({1, 0})), Amplitude(0.6, 0));
    EXPECT_EQ(amplitude_of(subnormal, fs({0, 1})), Amplitude(0, 0.8));

    // An infinite part is no overflow that a scale mends: divided by the infinite norm, it is NaN and the rest 0.
    StateVector infinite = build({{fs({1, 0}), Amplitude(INFINITY, 0)}, {fs({0, 1}), 1e200}});
    infinite.normalize();
    // The 1e200 component divided by infinity is 0 and is erased; NaN is not treated as negligible
    // and stays.
    ASSERT_EQ(infinite.size(), 1u);
    EXPECT_TRUE(std::isnan(amplitude_of(infinite, fs({1, 0})).real()));
}

// Equality and the text form take each side's norm as `normalize` does, without overflow.
TEST(StateVector, EqualityAndTextWhereTheSquaredNormOverflows) {
    const StateVector plus = fs({1, 0}) + fs({0, 1});
    const StateVector minus = fs({1, 0}) - fs({0, 1});
    // Dividing by an infinite norm would turn both sides into zeros and hide the sign that tells
    // them apart.
    EXPECT_NE(plus * 1e160, minus * 1e160);
    EXPECT_EQ(text(plus * 1e300), text(plus));
    EXPECT_EQ(text(minus * 1e300), text(minus));
    // Powers of two keep the arithmetic exact: at 2^511 each |a|^2 is 2^1022 and their sum 2^1023 is finite, at
    // 2^512 the sum overflows. The three are one vector.
    EXPECT_EQ(plus * std::ldexp(1.0, 512), plus * std::ldexp(1.0, 511));
    EXPECT_EQ(plus, plus * std::ldexp(1.0, 512));
}

TEST(StateVector, SubscriptAndAt) {
    StateVector vector(fs({1, 0}));
    vector.normalize();
    // Reading through the subscript is enough to insert the state at 0 and clear the flag.
    EXPECT_EQ(vector[fs({0, 1})], Amplitude(0, 0));
    EXPECT_EQ(vector.size(), 2u);
    EXPECT_FALSE(vector.isNormalized());
    EXPECT_EQ(vector.modeCount(), 2);

    StateVector filled;
    filled[fs({1, 0, 0})] = 1;
    EXPECT_EQ(filled.modeCount(), 0);  // subscripting never sets the mode count

    // Sets the flag again and erases the zero |0,1> inserted above, leaving |1,0> alone with
    // amplitude 1.
    vector.normalize();
    EXPECT_EQ(failure_of([&] { vector.at(fs({2, 0})); }), "out_of_range: unordered_map::at: key not found");
    EXPECT_FALSE(vector.hasComponent(fs({2, 0})));
    EXPECT_FALSE(vector.isNormalized());  // the non-const `at` clears the flag even when it throws

    vector.normalize();
    // The const reference selects the overload of `at` that cannot modify the vector, so the flag
    // survives both the failed and the successful lookup.
    const StateVector& constant = vector;
    EXPECT_THROW(constant.at(fs({2, 0})), std::out_of_range);
    EXPECT_EQ(constant.at(fs({1, 0})), Amplitude(1, 0));
    EXPECT_TRUE(vector.isNormalized());
}

TEST(StateVector, ComponentAtFollowsStoredOrder) {
    StateVector vector = fs({1, 0}) + fs({0, 1});
    // Collected by iteration, because which of the two states comes first is up to the map.
    std::vector<AnyFockState> stored;
    for (auto c = vector.begin_unnormalized(); c != vector.end(); ++c) stored.push_back(c->first);
    EXPECT_EQ(vector.componentAt(0), stored[0]);
    EXPECT_EQ(vector.componentAt(1), stored[1]);
    EXPECT_EQ(failure_of([&] { vector.componentAt(2); }), "runtime_error: Out of bounds component (pos=2, size=2)");
}

TEST(StateVector, PhotonCounts) {
    StateVector vector = build({{fs({1, 0}), 1}, {fs({2, 0}), 0}, {fs({0, 1}), 2}});
    // The 2 comes from |2,0>, whose amplitude is 0: a stored component counts here whatever its
    // amplitude.
    EXPECT_EQ(vector.n(), (std::unordered_set<int>{1, 2}));
}

// --- equality and hash ---

TEST(StateVector, EqualityIgnoresScaleButNotRounding) {
    const StateVector one(fs({1, 0}));
    StateVector twice = one * Amplitude(2, 0);
    EXPECT_EQ(twice, one);
    StateVector normalized = one;
    normalized.normalize();
    // One side is flagged and the other is not, so the unflagged one must be compared as if
    // normalised. Both operand orders are checked.
    EXPECT_EQ(twice, normalized);
    EXPECT_EQ(normalized, twice);
    EXPECT_NE(one, StateVector(fs({1, 0, 0})));
    EXPECT_NE(one, StateVector(parse("|{0},0>")));  // same counts, other kind

    StateVector a = build({{fs({1, 0}), 0.6}, {fs({0, 1}), 0.8}});
    // The second amplitude differs from 0.8 by one unit in the last place, and that is enough to
    // make the normalised vectors unequal.
    StateVector b = build({{fs({1, 0}), 0.6}, {fs({0, 1}), std::nextafter(0.8, 1.0)}});
    a.normalize();
    b.normalize();
    EXPECT_NE(a, b);

    // Negligible components do not count when a side is not flagged.
    StateVector with_dust = build({{fs({1, 0}), 1}, {fs({0, 1}), 1e-7}});
    // The extra component has a relative weight of about 1e-14, below the 1e-12 threshold.
    EXPECT_EQ(with_dust, one);
    EXPECT_EQ(one, with_dust);

    EXPECT_NE(StateVector(fs({1, 0})), StateVector(fs({0, 1})));
    EXPECT_EQ(StateVector(), StateVector());
}

// Equal vectors hash alike whatever the insertion order, scale, flag or negligible extra components.
// Equality has no tolerance (and keeps the phase), so the amplitudes are chosen for exact arithmetic:
// their squared norm is 16 in any summation order, and the scales are positive powers of two.
TEST(StateVector, EqualVectorsHashAlike) {
    std::vector<std::pair<AnyFockState, Amplitude>> components = {
        {fs({1, 0, 0}), Amplitude(1, 1)},     {fs({0, 1, 0}), Amplitude(-1, 0)}, {parse("|{1},0,0>"), Amplitude(0, 2)},
        {parse("|{P:H},0,0>"), Amplitude(1, -1)}, {fs({0, 0, 2}), Amplitude(2, 0)},  {fs({1, 1, 0}), Amplitude(-1, -1)},
        {parse("|0,{2},0>"), Amplitude(0, 1)},
    };
    // Scaling by a power of two changes exponents only, so normalising gives bit-identical
    // amplitudes.
    const Amplitude scales[] = {{1, 0}, {2, 0}, {0.5, 0}, {4, 0}};
    std::mt19937 shuffler(7);
    const StateVector reference = build(components);
    // The remainders by 4, 3 and 5 mix scale, flag and negligible component in varying
    // combinations. Round 0 has the flag set and then dust added, round 3 is normalised only, and
    // round 5 has dust only.
    for (int round = 0; round < 48; ++round) {
        std::shuffle(components.begin(), components.end(), shuffler);
        StateVector shuffled = build(components) * scales[round % 4];
        if (round % 3 == 0) shuffled.normalize();
        // Must come after `normalize`, which would erase the component. The subscript also clears
        // the flag, so the comparison has to ignore the dust itself.
        if (round % 5 == 0) shuffled[fs({0, 2, 0})] = 1e-9;  // below the threshold
        ASSERT_EQ(shuffled, reference) << "round " << round;
        ASSERT_EQ(reference, shuffled) << "round " << round;
        EXPECT_EQ(shuffled.hash(), reference.hash());
        EXPECT_EQ(std::hash<StateVector>{}(shuffled), reference.hash());
    }
    // Three fixed pairs that differ in the occupied mode, in the kind of state and in the mode
    // count. Unequal hashes are expected for these pairs, not promised for all unequal vectors.
    EXPECT_NE(StateVector(fs({1, 0})).hash(), StateVector(fs({0, 1})).hash());
    EXPECT_NE(StateVector(fs({1, 0})).hash(), StateVector(parse("|{0},0>")).hash());
    EXPECT_NE(StateVector(fs({0, 0})).hash(), StateVector(fs({0, 0, 0})).hash());
}

TEST(StateVectorDistribution, KeysEqualVectorsTogether) {
    StateVectorDistribution distribution;
    distribution[fs({1, 0}) + fs({0, 1})] = 0.25;
    // The key has the other insertion order and twice the scale, yet it must find the entry made
    // above: 0.25 + 0.5 = 0.75.
    distribution[(fs({0, 1}) + fs({1, 0})) * Amplitude(2, 0)] += 0.5;
    EXPECT_EQ(distribution.size(), 1u);
    EXPECT_EQ(distribution.begin()->second, 0.75);

    const StateVectorDistribution single(parse("|{1},2>"));
    EXPECT_EQ(single.size(), 1u);
    // One tagged photon in the first mode and two untagged in the second.
    EXPECT_EQ(single.n_max, 3);
    EXPECT_EQ(single.begin()->first, StateVector(parse("|{1},2>")));
    EXPECT_EQ(single.begin()->second, 1.0);
}

// --- text form ---

struct TextCase {
    // Multiplies |1,0> before printing. The printed coefficient is the amplitude divided by the
    // norm, so the size of this factor mostly disappears and its phase remains.
    Amplitude amplitude;
    const char* expected;
};

class StateVectorSingleTerm : public testing::TestWithParam<TextCase> {};

TEST_P(StateVectorSingleTerm, Text) {
    StateVector vector = StateVector(fs({1, 0})) * GetParam().amplitude;
    EXPECT_EQ(text(vector), GetParam().expected);
}

// A factor of 2 gives the quotient 1, which is not printed; 2i gives I; 1+i has norm 1.414 and
// prints as 0.707 in both parts. The amplitude 1e-13 has a squared magnitude of 1e-26 and prints
// as the empty vector, like 0, rather than as |1,0>.
INSTANTIATE_TEST_SUITE_P(Coefficients, StateVectorSingleTerm,
                         testing::Values(TextCase{{2, 0}, "|1,0>"}, TextCase{{-1, 0}, "-1*|1,0>"},
                                         TextCase{{0, 2}, "I*|1,0>"}, TextCase{{0, -1}, "-1I*|1,0>"},
                                         TextCase{{1, 1}, "(0.707+0.707I)*|1,0>"},
                                         TextCase{{1, -1}, "(0.707-0.707I)*|1,0>"},
                                         TextCase{{1e-13, 0}, "|>"}, TextCase{{0, 0}, "|>"}));

TEST(StateVector, TextOfSeveralTerms) {
    const StateVector plus = fs({1, 0}) + fs({0, 1});
    EXPECT_EQ(text(plus), joined_in_stored_order(plus, {{"|1,0>", "0.707*|1,0>"}, {"|0,1>", "0.707*|0,1>"}}));
    const StateVector minus = fs({1, 0}) - fs({0, 1});
    EXPECT_EQ(text(minus), joined_in_stored_order(minus, {{"|1,0>", "0.707*|1,0>"}, {"|0,1>", "-0.707*|0,1>"}}));
    // The squared magnitudes 1, 1 and 2 sum to 4, so each amplitude is halved in the text.
    const StateVector mixed = build({{fs({1, 0}), Amplitude(0, -1)}, {parse("|{2},0>"), Amplitude(0, 1)},
                                     {parse("|{P:H},0>"), Amplitude(-1, 1)}});
    EXPECT_EQ(text(mixed), joined_in_stored_order(mixed, {{"|1,0>", "-0.5I*|1,0>"},
                                                          {"|{2},0>", "0.5I*|{2},0>"},
                                                          {"|{P:H},0>", "(-0.5+0.5I)*|{P:H},0>"}}));
    // A term that rounds to zero in both parts still prints.
    const StateVector dust = build({{fs({1, 0}), 1}, {fs({0, 1}), 1e-4}});
    // The amplitude 1e-4 has weight 1e-8, far above the erasing threshold, so it is kept although
    // it shows as 0 at three decimals. The other coefficient rounds to 1 and is left out.
    EXPECT_EQ(text(dust), joined_in_stored_order(dust, {{"|1,0>", "|1,0>"}, {"|0,1>", "(0+0I)*|0,1>"}}));
}

TEST(StateVector, TextRoundsHalfAwayFromZero) {
    // Amplitudes 1, -1, 15, 5, 2 have the norm 16 exactly: quotients 0.0625, 0.9375, 0.3125, 0.125 are ties.
    const StateVector vector = build({{fs({4, 0}), 1}, {fs({3, 1}), -1}, {fs({2, 2}), 15}, {fs({1, 3}), 5},
                                      {fs({0, 4}), 2}});
    // Rounding halves to even would give 0.062 and 0.312 in place of 0.063 and 0.313.
    EXPECT_EQ(text(vector), joined_in_stored_order(vector, {{"|4,0>", "0.063*|4,0>"},
                                                            {"|3,1>", "-0.063*|3,1>"},
                                                            {"|2,2>", "0.938*|2,2>"},
                                                            {"|1,3>", "0.313*|1,3>"},
                                                            {"|0,4>", "0.125*|0,4>"}}));
}

TEST(StateVector, TextChangesNothing) {
    // Formatting needs the norm, so the vector is given norm 3 and a negligible component.
    // Normalising it in place would change the amplitudes, the size and the flag checked below.
    StateVector vector = build({{fs({1, 0}), 3}, {fs({0, 1}), 1e-13}});
    const StateVector before = vector;
    text(vector);
    EXPECT_FALSE(vector.isNormalized());
    EXPECT_EQ(vector.size(), 2u);
    EXPECT_EQ(amplitude_of(vector, fs({1, 0})), amplitude_of(before, fs({1, 0})));
    // `fmt::runtime` moves the check of the format string to run time, so the unsupported
    // specifier shows up as an exception and not as a compile error.
    EXPECT_THROW(fmt::format(fmt::runtime("{:h}"), vector), fmt::format_error);
}

// --- arithmetic ---

TEST(StateVector, AdditionModeCountRule) {
    StateVector sum;
    // A vector without modes or components takes its mode count from the first operand added to
    // it.
    sum += StateVector(fs({1, 0}));
    EXPECT_EQ(sum.modeCount(), 2);
    EXPECT_EQ(sum.size(), 1u);

    // The default vector is refused on the right as well, because its mode count of 0 differs from
    // 2. The exception for an empty operand applies to the receiver only.
    for (const StateVector& other : {StateVector(fs({1, 0, 0})), StateVector()}) {
        StateVector receiver(fs({1, 0}));
        EXPECT_EQ(failure_of([&] { receiver += other; }),
                  "runtime_error: The mode count in both StateVectors is different");
        // The mode counts are compared before anything is added, so the receiver is left as it
        // was.
        EXPECT_EQ(receiver.size(), 1u);
        EXPECT_THROW(receiver -= other, std::runtime_error);
    }
    EXPECT_THROW(fs({1, 0}) + fs({1}), std::runtime_error);
}

TEST(StateVector, AdditionSkipsNegligibleAmplitudes) {
    StateVector receiver(fs({1, 0}));
    receiver += StateVector(fs({0, 1})) * Amplitude(1e-6, 0);  // |x|^2 == 1e-12: not added
    EXPECT_EQ(receiver.size(), 1u);
    // Addition needs a squared magnitude above 1e-12, here 2e-12, while erasing keeps a component
    // at exactly 1e-12. The two rules treat the boundary value differently.
    receiver += StateVector(fs({0, 1})) * Amplitude(std::sqrt(2e-12), 0);
    EXPECT_EQ(receiver.size(), 2u);
}

TEST(StateVector, AdditionAndSubtractionValues) {
    StateVector difference = fs({1, 0}) - fs({1, 0});
    // Cancelling does not remove the component; it stays with amplitude 0 until `normalize` erases
    // it.
    EXPECT_EQ(difference.size(), 1u);
    EXPECT_EQ(amplitude_of(difference, fs({1, 0})), Amplitude(0, 0));
    EXPECT_EQ(difference.modeCount(), 2);
    difference.normalize();
    EXPECT_TRUE(difference.empty());

    const StateVector doubled = fs({1, 0}) + fs({1, 0});
    EXPECT_EQ(amplitude_of(doubled, fs({1, 0})), Amplitude(2, 0));

    // Kinds are kept: a plain and a noisy state with the same counts stay two components.
    const StateVector kinds = fs({1, 0}) + parse("|{0},0>");
    EXPECT_EQ(kinds.size(), 2u);

    StateVector v = build({{fs({1, 0}), Amplitude(1, 2)}, {fs({0, 1}), 3}});
    // Normalising `v` alone shows that addition takes the stored amplitudes as they are: the
    // scaled amplitudes of `v` meet the raw ones of `w`.
    v.normalize();
    const StateVector w = build({{fs({0, 1}), Amplitude(0, 1)}, {fs({1, 1}), 2}});
    StateVector sum = v + w;
    EXPECT_FALSE(sum.isNormalized());
    EXPECT_EQ(amplitude_of(sum, fs({0, 1})), amplitude_of(v, fs({0, 1})) + Amplitude(0, 1));
    EXPECT_EQ(amplitude_of(sum, fs({1, 1})), Amplitude(2, 0));
    StateVector sub = v - w;
    EXPECT_EQ(amplitude_of(sub, fs({0, 1})), amplitude_of(v, fs({0, 1})) - Amplitude(0, 1));
    EXPECT_EQ(amplitude_of(sub, fs({1, 1})), Amplitude(-2, 0));

    StateVector self = w;
    // The operand is the map being changed, so each amplitude must be doubled exactly once: 2
    // becomes 4. The subtraction then has to give 0.
    self += self;
    EXPECT_EQ(amplitude_of(self, fs({1, 1})), Amplitude(4, 0));
    self -= self;
    EXPECT_EQ(amplitude_of(self, fs({1, 1})), Amplitude(0, 0));
}

TEST(StateVector, StateOperators) {
    const StateVector negated = -fs({1, 0});
    EXPECT_EQ(negated.modeCount(), 2);
    EXPECT_EQ(amplitude_of(negated, fs({1, 0})), Amplitude(-1, 0));
    const StateVector sum = fs({0, 1}) + negated;
    EXPECT_EQ(sum.size(), 2u);

    // The state minus the vector; the vector plus or minus a state.
    const StateVector v = build({{fs({1, 0}), 2}, {fs({0, 1}), Amplitude(0, 1)}});
    const StateVector state_minus = fs({1, 0}) - v;
    EXPECT_EQ(amplitude_of(state_minus, fs({1, 0})), Amplitude(-1, 0));
    // |0,1> is missing from the state on the left, so its amplitude is 0 - i.
    EXPECT_EQ(amplitude_of(state_minus, fs({0, 1})), Amplitude(0, -1));
    EXPECT_EQ(amplitude_of(v - fs({1, 0}), fs({1, 0})), Amplitude(1, 0));
    EXPECT_EQ(amplitude_of(fs({1, 0}) + v, fs({1, 0})), Amplitude(3, 0));

    const StateVector scaled = Amplitude(0, 2) * fs({1, 0});
    EXPECT_EQ(amplitude_of(scaled, fs({1, 0})), Amplitude(0, 2));
    EXPECT_EQ(amplitude_of(fs({1, 0}) * Amplitude(0.5, 0), fs({1, 0})), Amplitude(0.5, 0));
    EXPECT_EQ(amplitude_of(-v, fs({0, 1})), Amplitude(0, -1));
    // Plain `FockState` operands must lead to the same vector as wrapped ones.
    EXPECT_EQ(fock({1, 0}) - fock({0, 1}), fs({1, 0}) - fs({0, 1}));
    EXPECT_EQ(amplitude_of(fock({1, 0}) + fock({1, 0}), fs({1, 0})), Amplitude(2, 0));
}

TEST(StateVector, ScalarOfOneKeepsTheFlag) {
    StateVector vector = fs({1, 0}) + fs({0, 1});
    vector.normalize();
    EXPECT_TRUE((vector * Amplitude(1, 0)).isNormalized());
    EXPECT_TRUE((Amplitude(1, 0) * vector).isNormalized());
    // The comparison with 1 is exact, so even an imaginary part of 1e-300 clears the flag.
    // Negation clears it too, although it leaves the norm unchanged.
    EXPECT_FALSE((vector * Amplitude(1, 1e-300)).isNormalized());
    EXPECT_FALSE((vector * Amplitude(NAN, 0)).isNormalized());
    EXPECT_FALSE((-vector).isNormalized());
}

TEST(StateVector, TensorProduct) {
    const StateVector left(fs({1, 0}));
    const StateVector right(fs({0, 1, 1}));
    const StateVector product = left * right;
    EXPECT_EQ(product.modeCount(), 5);
    EXPECT_EQ(amplitude_of(product, fs({1, 0, 0, 1, 1})), Amplitude(1, 0));
    // The right operand's modes are appended after the left operand's, so swapping the operands
    // gives a different key.
    EXPECT_TRUE((right * left).hasComponent(fs({0, 1, 1, 1, 0})));
    EXPECT_TRUE((fs({1}) * right).hasComponent(fs({1, 0, 1, 1})));
    EXPECT_TRUE((right * fs({1})).hasComponent(fs({0, 1, 1, 1})));

    const StateVector a = build({{fs({1, 0}), 2}, {fs({0, 1}), Amplitude(0, 1)}});
    const StateVector b = build({{fs({1}), 3}, {parse("|{2}>"), Amplitude(1, 1)}});
    const StateVector ab = a * b;
    EXPECT_EQ(ab.size(), 4u);
    EXPECT_EQ(amplitude_of(ab, fs({1, 0, 1})), Amplitude(6, 0));
    // Joining a plain state with a tagged one makes the whole key tagged, and the untagged photon
    // of |0,1> gets tag 0. The amplitude is i * (1+i).
    EXPECT_EQ(amplitude_of(ab, parse("|0,{0},{2}>")), Amplitude(0, 1) * Amplitude(1, 1));

    StateVector flagged = b;
    flagged.normalize();
    StateVector empty;
    // A receiver without modes acts as the unit and takes over the other vector together with its
    // flag.
    empty *= flagged;
    EXPECT_EQ(empty.modeCount(), 1);
    EXPECT_TRUE(empty.isNormalized());
    EXPECT_EQ(empty, flagged);

    StateVector receiver = a;
    // The reverse does not hold: multiplying by an empty vector on the right leaves no components,
    // while the mode count is still 2 + 0.
    receiver *= StateVector();
    EXPECT_TRUE(receiver.empty());
    EXPECT_EQ(receiver.modeCount(), 2);

    StateVector squared = a;
    // Receiver and operand are one object, so the terms must be computed before the receiver
    // changes. |1,0>|0,1> gets 2 * i.
    squared *= squared;
    EXPECT_EQ(amplitude_of(squared, fs({1, 0, 0, 1})), Amplitude(0, 2));
}

TEST(StateVector, TensorProductAccumulatesCollidingKeys) {
    // Plain |1> and noisy |{0}> both promote to the noisy |{0},{0}> when tensored with the noisy |{0}>.
    StateVector left = build({{fs({1}), 1}, {parse("|{0}>"), Amplitude(0, 1)}});
    left.normalize();
    StateVector right(parse("|{0}>"));
    right.normalize();
    const StateVector product = left * right;
    EXPECT_EQ(product.size(), 1u);
    // The two terms 1/√2 and i/√2 land on one key and add up to (1+i)/√2.
    EXPECT_NEAR(std::abs(amplitude_of(product, parse("|{0},{0}>")) - Amplitude(1, 1) / std::sqrt(2.0)), 0, 1e-15);
    // Both operands are flagged, but the flag is not passed on here: joining terms can change the
    // norm.
    EXPECT_FALSE(product.isNormalized());
}

TEST(StateVector, TensorProductFailureLeavesReceiver) {
    const StateVector big = StateVector(FockState(1, 256)).pow(31);  // 7936 photons
    // With `big`, the vacuum component gives a permitted 7936 photons and the other gives 256 +
    // 7936 = 8192. One product can thus succeed before the other throws, and the receiver must
    // still be unchanged.
    StateVector receiver = build({{FockState(1, 256), 1}, {FockState(1, 0), 2}});
    const StateVector before = receiver;
    EXPECT_THROW(receiver *= big, std::runtime_error);  // 8192 photons
    EXPECT_EQ(receiver.modeCount(), 1);
    EXPECT_EQ(receiver.size(), 2u);
    EXPECT_EQ(receiver, before);
}

TEST(StateVector, Power) {
    const StateVector vector = build({{fs({1}), 1}, {fs({0}), 2}});
    EXPECT_EQ(vector.pow(1), vector);
    const StateVector cube = vector.pow(3);
    EXPECT_EQ(cube.size(), 8u);
    EXPECT_EQ(cube.modeCount(), 3);
    // Of the three factors two contribute |0> with amplitude 2 and one contributes |1> with
    // amplitude 1.
    EXPECT_EQ(amplitude_of(cube, fs({0, 1, 0})), Amplitude(4, 0));
    EXPECT_EQ(cube, vector * vector * vector);
    EXPECT_EQ(vector.pow(5).modeCount(), 5);

    EXPECT_EQ(failure_of([&] { vector.pow(0); }), "invalid_argument: Power must be at least 1");
    // Not wrapped around to 0 or 1.
    EXPECT_EQ(failure_of([&] { vector.pow(0x100000000UL); }),
              "overflow_error: Power 4294967296 is out of range for a state vector of 1 modes");
    // Cut to 32 bits, this power would be 1 and the call would return a plain copy.
    EXPECT_THROW(vector.pow(0x100000001UL), std::overflow_error);
    // Within the range, the rules of the state power: the mode count of |0,0> to the 2^30 exceeds the int range.
    EXPECT_EQ(failure_of([] { StateVector(fs({0, 0})).pow(1UL << 30); }),
              "runtime_error: FockState mode count overflow");
    // An empty vector stays empty under the largest accepted power, without an error.
    EXPECT_EQ(StateVector().pow(0xFFFFFFFFUL).size(), 0u);
}

TEST(StateVector, Merge) {
    // Merging adds photon counts mode by mode, so the mode count stays 2. Two of the four products
    // meet on |1,1>, giving 2. Amplitudes are plain products, with no extra factor for two photons
    // in one mode.
    StateVector vector = fs({1, 0}) + fs({0, 1});
    const StateVector merged = vector.merge(vector);
    EXPECT_EQ(merged.modeCount(), 2);
    EXPECT_EQ(merged.size(), 3u);
    EXPECT_EQ(amplitude_of(merged, fs({2, 0})), Amplitude(1, 0));
    EXPECT_EQ(amplitude_of(merged, fs({1, 1})), Amplitude(2, 0));
    EXPECT_EQ(amplitude_of(merged, fs({0, 2})), Amplitude(1, 0));
    EXPECT_FALSE(merged.isNormalized());

    // A plain state merged with a noisy one gives a noisy key.
    const StateVector noisy = StateVector(fs({1, 0})).merge(StateVector(parse("|0,{3}>")));
    // The untagged photon takes tag 0, as in the tensor product.
    EXPECT_TRUE(noisy.hasComponent(parse("|{0},{3}>")));

    EXPECT_EQ(failure_of([&] { vector.merge(StateVector(fs({1, 0, 0}))); }),
              "invalid_argument: State vectors with different numbers of modes can't be merged");
}

TEST(StateVector, WeightedMergeDropsSmallProducts) {
    const StateVector a = build({{fs({1, 0}), 1}, {fs({0, 1}), 0.5}});
    const StateVector b = build({{fs({1, 0}), 0.5}, {fs({0, 1}), Amplitude(0, 0.9)}});
    // The threshold applies to each product before equal keys are added. The products are 0.5 for
    // |2,0>, 0.9i and 0.25 for |1,1>, and 0.45i for |0,2>, so the last two are dropped.
    const StateVector merged = merge(a, b, 0.5);
    EXPECT_EQ(merged.modeCount(), 2);
    EXPECT_EQ(merged.size(), 2u);
    EXPECT_EQ(amplitude_of(merged, fs({2, 0})), Amplitude(0.5, 0));  // exactly the threshold: kept
    EXPECT_EQ(amplitude_of(merged, fs({1, 1})), Amplitude(0, 0.9));  // 0.25 from the other path dropped
    // Without a threshold |0,2> is back as the third key.
    EXPECT_EQ(merge(a, b, 0.0).size(), 3u);
}

// --- sampling and measurement ---

TEST(StateVector, SampleDrawsOneUniformDoubleFirst) {
    RNG::rng.seed(11);
    std::mt19937 expected = RNG::rng;
    StateVector single(fs({1, 0}));
    EXPECT_EQ(single.sample(), fs({1, 0}));
    // A double with 53 random bits takes two 32-bit outputs of the generator. They are used up
    // even though a single component leaves nothing to choose.
    expected.discard(2);
    EXPECT_EQ(RNG::rng, expected);
    EXPECT_TRUE(single.isNormalized());

    StateVector vector = build({{fs({1, 0}), 3}, {fs({0, 1}), 4}});
    for (unsigned seed = 0; seed < 40; ++seed) {
        RNG::rng.seed(seed);
        std::mt19937 copy = RNG::rng;
        // Repeats on a copy of the generator the draw that `sample` makes from the original.
        const double u = std::generate_canonical<double, 53>(copy);
        const AnyFockState& drawn = vector.sample();
        const AnyFockState& first = vector.componentAt(0);
        // The non-const `at` would clear the flag; `std::as_const` avoids that. The amplitude is
        // already normalised by the draw above, so its square is a probability, 0.36 or 0.64
        // depending on the stored order.
        const double first_weight = squared_magnitude(std::as_const(vector).at(first));
        // The choice runs through cumulative weights in stored order: a number below the first
        // weight picks the first component.
        EXPECT_EQ(drawn, u < first_weight ? first : vector.componentAt(1)) << "seed " << seed;
    }
    EXPECT_TRUE(vector.isNormalized());
}

TEST(StateVector, SamplingAnEmptyVectorThrows) {
    StateVector empty;
    // Asking for no samples is allowed on an empty vector, and it still normalises and sets the
    // flag.
    EXPECT_TRUE(empty.samples(0).empty());
    EXPECT_TRUE(empty.isNormalized());
    // The zero amplitude is erased by normalisation, so this vector counts as empty too.
    StateVector nulls = build({{fs({1, 0}), 0}});
    EXPECT_EQ(failure_of([&] { nulls.samples(3); }), "runtime_error: Unable to sample from an empty state vector");
    EXPECT_THROW(StateVector().sample(), std::runtime_error);
}

TEST(StateVector, SamplesFollowBornRule) {
    // The squared magnitudes are 1, 4, 2 and 9, which sum to 16. The expected counts are therefore
    // 12500, 50000, 25000 and 112500.
    StateVector vector = build({{fs({2, 0, 0}), 1},
                                {fs({1, 1, 0}), Amplitude(0, -2)},
                                {parse("|{1},0,{2}>"), Amplitude(1, 1)},
                                {fs({0, 0, 2}), 3}});
    RNG::rng.seed(2024);
    const std::size_t count = 200000;
    const std::vector<AnyFockState> drawn = vector.samples(count);
    ASSERT_EQ(drawn.size(), count);
    std::unordered_map<AnyFockState, std::size_t> histogram;
    for (const auto& state : drawn) ++histogram[state];
    double chi_square = 0;
    for (auto c = vector.begin_unnormalized(); c != vector.end(); ++c) {
        // `samples` has normalised the vector, so the squared amplitudes can be used directly as
        // probabilities.
        const double expected = squared_magnitude(c->second) * count;
        const double observed = static_cast<double>(histogram[c->first]);
        chi_square += (observed - expected) * (observed - expected) / expected;
    }
    EXPECT_LT(chi_square, 16.27);  // 3 degrees of freedom, p = 0.001

    // The same seed repeats the draws; one-by-one draws pick the same components.
    RNG::rng.seed(5);
    const std::vector<AnyFockState> again = vector.samples(50);
    RNG::rng.seed(5);
    EXPECT_EQ(vector.samples(50), again);
    RNG::rng.seed(5);
    for (const auto& state : again) EXPECT_EQ(vector.sample(), state);
}

TEST(StateVector, MeasureOneMode) {
    StateVector vector = fs({0, 1, 1}) + fs({1, 1, 0});
    const auto outcomes = vector.measure({0});
    EXPECT_TRUE(vector.isNormalized());
    ASSERT_EQ(outcomes.size(), 2u);
    const auto& [p0, rest0] = outcomes.at(fock({0}));
    // The square of 0.7071067811865475 falls just short of one half. The exact comparison pins the
    // probability to the sum of squares of the stored amplitudes, without a correction.
    EXPECT_EQ(p0, 0.4999999999999999);
    EXPECT_EQ(rest0.size(), 1u);
    // The remaining state keeps its amplitude from the whole vector; it is not rescaled to norm 1.
    EXPECT_EQ(amplitude_of(rest0, fs({1, 1})), Amplitude(0.7071067811865475, 0));
    const auto& [p1, rest1] = outcomes.at(fock({1}));
    EXPECT_EQ(p1, 0.4999999999999999);
    EXPECT_EQ(amplitude_of(rest1, fs({1, 0})), Amplitude(0.7071067811865475, 0));
}

TEST(StateVector, MeasureIgnoresOrderRepeatsAndOutsideModes) {
    StateVector vector = build({{fs({1, 0, 1}), 1}, {fs({0, 2, 0}), Amplitude(0, 1)}, {fs({1, 1, 0}), 2}});
    const auto reference = vector.measure({0, 2});
    // The second list repeats mode 2 and names modes 7 and -1, which a three-mode vector lacks.
    // Both lists must act as {0, 2}.
    for (const std::vector<int>& modes : {std::vector<int>{2, 0}, std::vector<int>{0, 2, 2, 7, -1}}) {
        const auto outcomes = vector.measure(modes);
        ASSERT_EQ(outcomes.size(), reference.size());
        for (const auto& [key, value] : reference) {
            EXPECT_EQ(outcomes.at(key).first, value.first);
            EXPECT_EQ(outcomes.at(key).second, value.second);
        }
    }
    // Measuring no mode gives one outcome, keyed by the state without modes, whose remainder is
    // the whole vector.
    const auto nothing = vector.measure({});
    ASSERT_EQ(nothing.size(), 1u);
    EXPECT_NEAR(nothing.at(FockState()).first, 1.0, 1e-15);
    EXPECT_EQ(nothing.at(FockState()).second, vector);
    EXPECT_TRUE(StateVector().measure({0}).empty());
}

TEST(StateVector, MeasureProbabilitiesAndRemainderNorms) {
    std::mt19937 generator(99);
    std::normal_distribution<double> gaussian;
    StateVector vector;
    // Visits each state of 3 photons in 4 modes. The constructor already gives the first one, so
    // the loop adds before it advances and stops when `increment` returns false.
    for (FockState state(4, 3);;) {
        vector += StateVector(state) * Amplitude(gaussian(generator), gaussian(generator));
        if (!state.increment()) break;
    }
    for (const std::vector<int>& modes : {std::vector<int>{1}, std::vector<int>{0, 3}, std::vector<int>{0, 1, 2}}) {
        const auto outcomes = vector.measure(modes);
        double total = 0;
        for (const auto& [key, value] : outcomes) {
            total += value.first;
            double squared_norm = 0;
            for (auto c = value.second.begin_unnormalized(); c != value.second.end(); ++c)
                squared_norm += squared_magnitude(c->second);
            // The remainder's squared norm equals the probability because no two components join
            // in these plain states.
            EXPECT_NEAR(squared_norm, value.first, 1e-14);
            EXPECT_EQ(key.m(), static_cast<int>(modes.size()));
            EXPECT_EQ(value.second.modeCount(), 4 - static_cast<int>(modes.size()));
        }
        EXPECT_NEAR(total, 1.0, 1e-14);
    }
}

TEST(StateVector, MeasureJoinsStatesThatDifferOnlyInTags) {
    StateVector vector = build({{parse("|{1},{2}>"), 1}, {parse("|{3},{2}>"), 2}});
    const auto outcomes = vector.measure({1});
    ASSERT_EQ(outcomes.size(), 1u);
    const auto& [probability, rest] = outcomes.at(fock({1}));
    // The probability adds the weights of the original components, 1/5 + 4/5 = 1, before the tags
    // are dropped.
    EXPECT_NEAR(probability, 1.0, 1e-15);
    ASSERT_EQ(rest.size(), 1u);
    // Without tags both remainders are |1>, so their amplitudes add up: 1/√5 + 2/√5. The squared
    // norm of this remainder is 9/5 and differs from the probability, so one must not be derived
    // from the other.
    EXPECT_NEAR(amplitude_of(rest, fs({1})).real(), 3 / std::sqrt(5.0), 1e-15);
}

TEST(StateVector, SplitByPhotonAndTagCount) {
    const StateVector vector = build({{fs({1, 0}), 1}, {fs({0, 1}), 1}, {fs({2, 0}), 2}, {parse("|{0},{0}>"), 1}});
    const StateVectorDistribution split = vector.split_by_photon_and_tag_count();
    ASSERT_EQ(split.size(), 2u);
    std::map<int, double> weights;
    for (const auto& [group, weight] : split) {
        EXPECT_TRUE(group.isNormalized());
        // Each group holds one photon count, which makes that count usable as the key below.
        ASSERT_EQ(group.n().size(), 1u);
        weights[*group.n().begin()] = weight;
    }
    // The weights are sums of unnormalised squares: 1 + 1 = 2 for one photon and 4 + 1 = 5 for
    // two. They are not divided by the total of 7.
    EXPECT_EQ(weights, (std::map<int, double>{{1, 2.0}, {2, 5.0}}));  // the noisy |{0},{0}> joins the plain pairs
    EXPECT_EQ(split.n_max, 2);
    // The split works on a const vector, and its flag and amplitudes stay as they were;
    // normalisation happens in the groups.
    EXPECT_FALSE(vector.isNormalized());

    const StateVector tags = build({{parse("|{0},{2}>"), 1}, {parse("|{2},{0}>"), 1}, {parse("|{1},0>"), 1}});
    // The key counts the photons per tag, whatever mode they are in, so the first two states share
    // a group. The third has one photon with tag 1 and one untagged, which counts as tag 0.
    EXPECT_EQ(tags.split_by_photon_and_tag_count().size(), 2u);  // keys (1,0,1) and (0,1)
    const StateVector vacua = build({{fs({0, 0}), 1}, {NoisyFockState(fock({0, 0})), 1}});
    // The plain and the tagged vacuum have no photons to compare, yet their keys differ in length
    // and keep them apart.
    EXPECT_EQ(vacua.split_by_photon_and_tag_count().size(), 2u);  // keys (0) and ()

    const StateVector annotated = build({{fs({1, 0}), 1}, {parse("|{P:H},0>"), 1}});
    // One annotated component is enough to refuse the whole vector.
    EXPECT_EQ(failure_of([&] { annotated.split_by_photon_and_tag_count(); }),
              "invalid_argument: Annotated FockState can't be split");
}

}  // namespace
