/*
 * Exercises FockSpaceFunction through its public interface, from storage and normalisation to
 * conversion, arithmetic, equality and construction from a state array. The usual path is to build
 * a function from a brace-listed map, apply one operation and compare the entries left behind with
 * a literal map. Refusals are compared as text holding the exception kind and its message, so
 * rewording a message breaks these tests. The shared states a, b and c have two modes each, so a
 * mode mismatch arises only where a test brings in a state of another length.
 */
#include "spaces/fs_function.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "spaces/fs_array.hpp"
#include "spaces/fs_test_support.hpp"
#include "spaces/weight_scale_test_support.hpp"

using fs_test::expect_same_weights;
using fs_test::failure_of;
using fs_test::fock;

namespace {
const FockState a = fock({1, 0});
const FockState b = fock({0, 1});
// Two photons where a and b hold one: a function may mix photon counts, since only mode counts are
// compared.
const FockState c = fock({2, 0});
const double not_a_number = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(FockSpaceFunction, ConstructorsStoreWhatTheyAreGiven) {
    const FockSpaceFunction zero(a, 0.0);
    EXPECT_EQ(zero.size(), 1u);
    EXPECT_TRUE(zero.contains(a));

    const FockSpaceFunction signed_weights({{a, 0.0}, {b, -1.0}, {c, not_a_number}}, false);
    EXPECT_EQ(signed_weights.size(), 3u);
    EXPECT_TRUE(std::isnan(signed_weights.get(c)));
    EXPECT_EQ(failure_of([] { FockSpaceFunction({{a, 1.0}, {fock({1}), 1.0}}, false); }),
              "invalid_argument: Number of modes is not consistent");
    // The map refused just above is accepted once skip_check is true, and both entries are kept.
    EXPECT_EQ(FockSpaceFunction({{a, 1.0}, {fock({1}), 1.0}}, true).size(), 2u);
}

TEST(FockSpaceFunction, SetGetEraseAndSubscript) {
    FockSpaceFunction f;
    f.set(a, 0.0);
    EXPECT_EQ(f.size(), 0u);  // a zero weight stores nothing
    f.set(a, 0.5);
    f.set(b, not_a_number);
    EXPECT_EQ(f.size(), 2u);
    f.set(a, 0.0);  // and erases an existing entry instead of keeping the old weight
    EXPECT_FALSE(f.contains(a));
    EXPECT_EQ(f.get(a), 0.0);
    EXPECT_EQ(f.size(), 1u);

    // Must come before the subscript below, to show that reading an absent state inserts nothing.
    EXPECT_EQ(f.get(c), 0.0);
    EXPECT_FALSE(f.contains(c));
    // The subscript inserts c with 0.0 before the addition, hence exactly 0.25.
    f[c] += 0.25;
    EXPECT_EQ(f.get(c), 0.25);
    EXPECT_EQ(f[FockState(fock({1, 1}))], 0.0);  // rvalue key inserted with 0.0
    EXPECT_TRUE(f.contains(fock({1, 1})));

    EXPECT_EQ(f.erase(c), 1u);
    EXPECT_EQ(f.erase(c), 0u);
    // Needs a non-empty function: b and |1,1> are still stored, so a one-mode state is refused.
    // After clear() there would be no mode count to compare with.
    EXPECT_EQ(failure_of([&] { f.check_m(fock({1})); }), "invalid_argument: Number of modes is not consistent");
    f.clear();
    EXPECT_EQ(f.size(), 0u);
    EXPECT_FALSE(f.get_m().has_value());
}

TEST(FockSpaceFunction, NormalizeAndTrim) {
    // Division happens only for a signed sum strictly above 1e-16. The first case sums to 4.0 and
    // gives 0.5 each; sums of 0.0, -1.0 and exactly 1e-16 leave the map as it was.
    const struct {
        const char* name;
        FsWeightMap before;
        FsWeightMap after;
    } normalize_cases[] = {
        {"positive sum", {{a, 2.0}, {b, 2.0}}, {{a, 0.5}, {b, 0.5}}},
        {"zero sum unchanged", {{a, 1.0}, {b, -1.0}}, {{a, 1.0}, {b, -1.0}}},
        {"negative sum unchanged", {{a, -1.0}}, {{a, -1.0}}},
        {"tiny sum unchanged", {{a, 1e-16}}, {{a, 1e-16}}},
    };
    for (const auto& test : normalize_cases) {
        SCOPED_TRACE(test.name);
        FockSpaceFunction f(test.before, false);
        f.normalize();
        expect_same_weights(f.map(), test.after, 0.0);
    }
    FockSpaceFunction f({{a, 0.1}, {b, -0.2}, {c, 0.05}}, false);
    // Trimming compares magnitudes and includes the threshold itself: 0.1 and 0.05 go, while -0.2
    // stays and nothing is rescaled.
    f.trim(0.1);
    expect_same_weights(f.map(), {{b, -0.2}}, 0.0);
    FockSpaceFunction zeros({{a, 0.0}, {b, -0.0}, {c, 1.0}}, false);
    // No magnitude is <= -1.0, so even zeros survive; the threshold 0.0 below removes both 0.0 and
    // -0.0.
    zeros.trim(-1.0);
    EXPECT_EQ(zeros.size(), 3u);
    zeros.trim(0.0);
    expect_same_weights(zeros.map(), {{c, 1.0}}, 0.0);
    EXPECT_EQ(FockSpaceFunction({{a, 0.5}, {b, -0.25}}, false).weight(), 0.25);
}

TEST(FockSpaceFunction, ToDistribution) {
    const FockSpaceFunction f({{a, 0.5}, {b, -0.5}, {c, 1.5}}, false);
    // The -0.5 is dropped first, then the rest is divided by 0.5 + 1.5 = 2.0, giving 0.25 and
    // 0.75.
    expect_same_weights(f.toFSD(0.0).map(), {{a, 0.25}, {c, 0.75}});
    EXPECT_EQ(f.size(), 3u);

    FockSpaceFunction moved = f;
    const FockSpaceDistribution d = std::move(moved).toFSD(0.0);
    expect_same_weights(d.map(), {{a, 0.25}, {c, 0.75}});
    // Reading the moved-from object is deliberate: the rvalue overload promises to leave it empty
    // after a successful conversion.
    EXPECT_EQ(moved.size(), 0u);
}

TEST(FockSpaceFunction, FailingConversionLeavesTheSourceIntact) {
    const struct {
        const char* name;
        FsWeightMap map;
        std::string expected;
    } cases[] = {
        {"nothing positive", {{a, -1.0}}, "runtime_error: Unable to normalize an empty distribution"},
        {"empty", {}, "runtime_error: Unable to normalize an empty distribution"},
        {"mixed modes", {{a, 1.0}, {fock({1}), 1.0}}, "invalid_argument: Number of modes is not consistent"},
        {"NaN weight", {{a, 1.0}, {b, not_a_number}}, "invalid_argument: Probability of |0,1> is not a number"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The check is skipped so that the mixed-mode map can be built at all, leaving the refusal
        // to toFSD.
        FockSpaceFunction f(test.map, true);
        EXPECT_EQ(failure_of([&] { (void)f.toFSD(0.0); }), test.expected);
        // The same f goes through the consuming overload; since its checks run before anything
        // moves, the entries must still be there afterwards.
        EXPECT_EQ(failure_of([&] { (void)std::move(f).toFSD(0.0); }), test.expected);
        EXPECT_EQ(f.size(), test.map.size());
        for (const auto& [state, weight] : test.map)
            EXPECT_TRUE(f.contains(state) && (f.get(state) == weight || std::isnan(weight)));
    }
}

TEST(FockSpaceFunction, Arithmetic) {
    const FockSpaceFunction f({{a, 1.0}, {b, -2.0}}, false);
    const FockSpaceFunction g({{b, 0.5}, {c, 3.0}}, false);
    expect_same_weights((f + g).map(), {{a, 1.0}, {b, -1.5}, {c, 3.0}}, 0.0);
    // The state c is missing from f, so it starts from 0.0 and ends at -3.0.
    expect_same_weights((f - g).map(), {{a, 1.0}, {b, -2.5}, {c, -3.0}}, 0.0);
    expect_same_weights((f * 2.0).map(), {{a, 2.0}, {b, -4.0}}, 0.0);
    expect_same_weights((2.0 * f).map(), {{a, 2.0}, {b, -4.0}}, 0.0);
    expect_same_weights((f / 4.0).map(), {{a, 0.25}, {b, -0.5}}, 0.0);
    expect_same_weights((-f).map(), {{a, -1.0}, {b, 2.0}}, 0.0);

    FockSpaceFunction self = f;
    // The right operand is the very map being modified, which must double each weight once.
    self += self;
    expect_same_weights(self.map(), {{a, 2.0}, {b, -4.0}}, 0.0);
    self -= self;
    // Subtraction keeps entries that reach 0.0, unlike set(); the comparison with an empty
    // function then holds because equality skips zeros.
    expect_same_weights(self.map(), {{a, 0.0}, {b, 0.0}}, 0.0);
    EXPECT_TRUE(self == FockSpaceFunction());

    FockSpaceFunction other_modes = f;
    other_modes += FockSpaceFunction(fock({1, 1, 1}), 1.0);  // no mode check in the arithmetic
    EXPECT_EQ(other_modes.size(), 3u);

    // Division follows IEEE rules: 1.0 / 0.0 is infinite, 0.0 / 0.0 is NaN, and both entries
    // remain.
    const FockSpaceFunction divided = FockSpaceFunction({{a, 1.0}, {b, 0.0}}, false) / 0.0;
    EXPECT_TRUE(std::isinf(divided.get(a)));
    EXPECT_TRUE(std::isnan(divided.get(b)));

    const FockSpaceFunction negated_zero = -FockSpaceFunction(a, 0.0);
    // The sign bit is tested because -0.0 == 0.0 would hide a missing negation.
    EXPECT_TRUE(std::signbit(negated_zero.get(a)));
    EXPECT_TRUE(negated_zero == FockSpaceFunction(a, 0.0));
}

TEST(FockSpaceFunction, EqualityIgnoresZeroWeights) {
    const FockSpaceFunction one(a, 1.0);
    const FockSpaceFunction with_zero({{a, 1.0}, {b, 0.0}}, false);
    const FockSpaceFunction with_two({{a, 1.0}, {b, 2.0}}, false);
    // Compared in both orders, since the extra entry may sit on either side.
    EXPECT_TRUE(one == with_zero);
    EXPECT_TRUE(with_zero == one);
    EXPECT_TRUE(one != with_two);
    EXPECT_TRUE(with_two != one);
    // NaN differs from itself, so two functions built alike are still unequal.
    EXPECT_FALSE(FockSpaceFunction(a, not_a_number) == FockSpaceFunction(a, not_a_number));
    EXPECT_EQ(fmt::format("{}", FockSpaceFunction(a, -0.5)), "{\n\t|1,0>: -0.5\n}");
}

TEST(FockSpaceFunction, FromStateArray) {
    const FsArray layer(2, 2);  // |2,0>, |1,1>, |0,2>
    const FockState s20 = fock({2, 0}), s11 = fock({1, 1}), s02 = fock({0, 2});
    // Values pair with states by position and are stored when their magnitude exceeds the
    // threshold: at 0.1, both 0.1 and -0.1 go and -0.11 stays. At -1.0 a 0.0 is stored, but NaN
    // fails the comparison.
    const struct {
        const char* name;
        std::vector<double> values;
        double threshold;
        FsWeightMap expected;
    } cases[] = {
        {"threshold 0 keeps negatives and drops zeros", {0.0, 2.0, -3.0}, 0.0, {{s11, 2.0}, {s02, -3.0}}},
        {"threshold 0.1 drops 0.1 and -0.1", {0.1, -0.1, -0.11}, 0.1, {{s02, -0.11}}},
        {"threshold -1 stores zeros", {0.0, 2.0, -3.0}, -1.0, {{s20, 0.0}, {s11, 2.0}, {s02, -3.0}}},
        {"NaN left out", {not_a_number, 2.0, 0.0}, -1.0, {{s11, 2.0}, {s02, 0.0}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        expect_same_weights(FockSpaceFunction(layer, test.values, test.threshold).map(), test.expected, 0.0);
    }
    EXPECT_EQ(failure_of([&] { FockSpaceFunction(layer, {1.0}, -1.0); }),
              "invalid_argument: Number of states is not consistent with number of probabilities");
}

TEST(FockSpaceFunction, NormalizeTakesFiniteWeightsOfAnyScale) {
    // Sums that overflowed used to divide every weight into 0 (or NaN); tiny sums stay unchanged by rule.
    const FsArray states(4, 2);  // ten states
    const auto over_states = [&states](const std::vector<double>& weights) {
        FsWeightMap map;
        for (std::size_t index = 0; index < weights.size(); ++index) map.emplace(states[index], weights[index]);
        return FockSpaceFunction(std::move(map), false);
    };
    auto pairs = weight_scale_test::scaled_pairs(states.count());
    // Signed weights whose positive ones alone overflow their sum; the total, 0.9e308, does not.
    std::vector<double> signed_weights(states.count(), 0.0);
    for (std::size_t index = 0; index < 3; ++index) {
        signed_weights[index] = 1.5e308;
        signed_weights[index + 3] = -1.2e308;
    }
    // The reference holds the same weights times 2^-1000, about 1.4e7 and -1.1e7, whose sum cannot
    // overflow.
    pairs.push_back({"signed", signed_weights, weight_scale_test::times_power_of_two(signed_weights, -1000)});
    for (const auto& pair : pairs) {
        // A sum too small to pass 1e-16 is left undivided, so such a pair would not match its
        // reference.
        if (pair.tiny) continue;
        SCOPED_TRACE(pair.name);
        FockSpaceFunction scaled = over_states(pair.scaled), reference = over_states(pair.reference);
        scaled.normalize();
        reference.normalize();
        ASSERT_EQ(scaled.size(), reference.size());
        // Equality is exact because a power-of-two scale changes only exponents, so both quotients
        // should round alike.
        for (const auto& [state, weight] : reference) EXPECT_EQ(scaled.get(state), weight) << state.to_str();
        EXPECT_NEAR(reference.weight(), 1.0, 1e-12);
    }
    // No scale mends a sum made infinite or NaN by the weights themselves: left as the plain division leaves it.
    const double inf = std::numeric_limits<double>::infinity();
    FockSpaceFunction infinite({{a, inf}, {b, 1.0}}, false);
    // The sum is infinite, so inf / inf gives NaN and 1.0 / inf gives 0.0.
    infinite.normalize();
    EXPECT_TRUE(std::isnan(infinite.get(a)));
    EXPECT_EQ(infinite.get(b), 0.0);
    FockSpaceFunction with_nan({{a, not_a_number}, {b, 1.0}}, false);
    with_nan.normalize();  // NaN > 1e-16 is false: unchanged
    EXPECT_EQ(with_nan.get(b), 1.0);
}
