/*
 * Checks that a state of any kind is read into the right variant alternative, and that merge and
 * tensor product convert to the richer kind. The kinds are handled by variant index, 0 to 2, and
 * `sample` supplies one two-mode state for each index, so the promotion table can cover all nine
 * pairs. Results are compared as printed text as well as by index, since a wrong conversion shows
 * in the tags.
 */
#include "states/any_fock_state.hpp"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>

#include "states/state_test_helpers.hpp"

namespace {

std::string text(const AnyFockState& state) { return fmt::format("{}", state); }

// `kind` is the variant index expected after reading, and `printed` the normal form of the text,
// which may differ from the input.
struct ParseCase {
    const char* text;
    std::size_t kind;
    const char* printed;
};

void PrintTo(const ParseCase& param, std::ostream* os) { *os << state_tests::parameter_name(param.text); }

class AnyFSUtilsParse : public testing::TestWithParam<ParseCase> {};

// Reading back the printed form checks the index too, because variants are equal only when they
// hold the same alternative.
TEST_P(AnyFSUtilsParse, PicksTheKindFromTheText) {
    const AnyFockState state = AnyFSUtils::parse(GetParam().text);
    EXPECT_EQ(state.index(), GetParam().kind) << GetParam().text;
    EXPECT_EQ(text(state), GetParam().printed);
    // Printed then read back: the same state of the same kind.
    EXPECT_EQ(AnyFSUtils::parse(text(state)), state);
}

// "|0{1},2>" shows two rules: a group of zero photons vanishes but still makes the state noisy,
// and the untagged photons of a noisy state get tag 0, giving "|0,2{0}>". Blanks in the input are
// dropped.
INSTANTIATE_TEST_SUITE_P(Texts, AnyFSUtilsParse,
                         testing::Values(ParseCase{"|1,0,2>", 0, "|1,0,2>"}, ParseCase{"|>", 0, "|>"},
                                         ParseCase{"|{1},0>", 1, "|{1},0>"}, ParseCase{"|0{1},2>", 1, "|0,2{0}>"},
                                         ParseCase{"|{P:H},0>", 2, "|{P:H},0>"},
                                         ParseCase{"|{P:V}2, 1 >", 2, "|{P:V}2,1>"}));

TEST(AnyFSUtils, ParseErrorsPassThrough) {
    EXPECT_THROW(AnyFSUtils::parse("|1,"), std::invalid_argument);
    try {
        (void)AnyFSUtils::parse("|{1}{P:H}>");  // noise tags are tested first: the noisy refusal
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot initialise noisy FockState from simple or annotated Fock state.");
    }
    EXPECT_THROW(AnyFSUtils::parse("|257>"), std::runtime_error);
}

// One state of each kind over 2 modes, indexed like the variant.
AnyFockState sample(std::size_t kind) {
    // Index 2 is handled by the default branch. That state has one annotated and one plain photon,
    // so conversions to the annotated kind meet both.
    switch (kind) {
        case 0:
            return AnyFSUtils::parse("|1,0>");
        case 1:
            return AnyFSUtils::parse("|{2},{1}>");
        default:
            return AnyFSUtils::parse("|{a:1},1>");
    }
}

// `left` and `right` are indices for `sample`, `kind` is the index expected for both results, and
// the two texts are the printed merge and product.
struct PromotionCase {
    std::size_t left, right;
    std::size_t kind;
    const char* merged;
    const char* product;
};

void PrintTo(const PromotionCase& param, std::ostream* os) { *os << param.left << "x" << param.right; }

class AnyFockStatePromotion : public testing::TestWithParam<PromotionCase> {};

TEST_P(AnyFockStatePromotion, MergeAndTensorProductTakeTheRicherKind) {
    const PromotionCase& param = GetParam();
    const AnyFockState left = sample(param.left), right = sample(param.right);
    const AnyFockState merged = merge(left, right);
    EXPECT_EQ(merged.index(), param.kind);
    EXPECT_EQ(text(merged), param.merged);
    // The merge policy's specialisation must give the same state as the free function it forwards
    // to.
    EXPECT_EQ(MathUtils::details::Merge::apply<AnyFockState>(left, right), merged);
    const AnyFockState product = left * right;
    EXPECT_EQ(product.index(), param.kind);
    EXPECT_EQ(text(product), param.product);
    // The operands are unchanged.
    EXPECT_EQ(left, sample(param.left));
    EXPECT_EQ(right, sample(param.right));
}

// Expected values worked out by hand: a plain photon gets tag 0 or no annotation, tag t becomes "_:t";
// merged groups go before the first group of greater text ("_" sorts before "a").
INSTANTIATE_TEST_SUITE_P(Kinds, AnyFockStatePromotion,
                         testing::Values(PromotionCase{0, 0, 0, "|2,0>", "|1,0,1,0>"},
                                         PromotionCase{0, 1, 1, "|{0}{2},{1}>", "|{0},0,{2},{1}>"},
                                         PromotionCase{0, 2, 2, "|{a:1}1,1>", "|1,0,{a:1},1>"},
                                         PromotionCase{1, 0, 1, "|{0}{2},{1}>", "|{2},{1},{0},0>"},
                                         PromotionCase{1, 1, 1, "|2{2},2{1}>", "|{2},{1},{2},{1}>"},
                                         PromotionCase{1, 2, 2, "|{_:2}{a:1},{_:1}1>", "|{_:2},{_:1},{a:1},1>"},
                                         PromotionCase{2, 0, 2, "|{a:1}1,1>", "|{a:1},1,1,0>"},
                                         PromotionCase{2, 1, 2, "|{_:2}{a:1},{_:1}1>", "|{a:1},1,{_:2},{_:1}>"},
                                         PromotionCase{2, 2, 2, "|2{a:1},2>", "|{a:1},1,{a:1},1>"}));

// All nine pairs of a two-mode and a three-mode state must fail with the same message, whichever
// kind the operands are converted to.
TEST(AnyFockState, FailuresOfTheChosenKindPassThrough) {
    for (std::size_t left = 0; left < 3; ++left)
        for (const char* other : {"|1,0,0>", "|{1},0,0>", "|{a:1},0,0>"}) {
            try {
                (void)merge(sample(left), AnyFSUtils::parse(other));
                FAIL() << left << " " << other;
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Cannot merge fock states of different length");
            }
        }
    // The failed `emplace` has already destroyed the old state and could not build the new one,
    // which is how the variant ends up holding nothing.
    AnyFockState valueless = FockState(1);
    try {
        valueless.emplace<AnnotatedFockState>(std::string("|1>"));  // refused: leaves the variant valueless
    } catch (const std::runtime_error&) {
    }
    // The two checks below prove something only if the variant really is valueless here.
    ASSERT_TRUE(valueless.valueless_by_exception());
    EXPECT_THROW((void)merge(valueless, sample(0)), std::bad_variant_access);
    EXPECT_THROW((void)(sample(0) * valueless), std::bad_variant_access);
}

TEST(AnyFockState, TextOutput) {
    const AnyFockState noisy = AnyFSUtils::parse("|2{0},0>");
    EXPECT_EQ(fmt::format("{:h}", noisy), "|2,0>");
    EXPECT_EQ(fmt::format("{:h}", sample(2)), "|1,1>");
    EXPECT_EQ(fmt::format("{:h}", sample(0)), "|1,0>");
    // `fmt::runtime` is needed because a literal format string may be checked at compile time,
    // where a bad specifier would stop the build.
    const auto spec_error = [&](std::string_view format) {
        return state_tests::failure_of([&] { (void)fmt::format(fmt::runtime(format), noisy); });
    };
    EXPECT_EQ(spec_error("{:hh}"), "runtime_error: invalid format for FockState hh}");
    // The message quotes everything from the specifier to the end of the format string, so the "!"
    // after the closing brace appears too.
    EXPECT_EQ(spec_error("{:q}!"), "runtime_error: invalid format for FockState q}!");
    std::ostringstream stream;
    stream << std::setw(12) << std::setfill('.') << noisy << "|" << sample(2);
    // The noisy state's text has 8 characters, so the width of 12 adds four dots in front. The
    // stream resets the width after one output, hence the second state is not padded.
    EXPECT_EQ(stream.str(), "....|2{0},0>||{a:1},1>");
}

}  // namespace
