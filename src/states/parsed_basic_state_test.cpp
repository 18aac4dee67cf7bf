/*
 * Checks the parser through its public results, then the plain state's constructors that rest on
 * it. Two parameterized suites carry most of the grammar: one compares counts, tags and
 * annotations of accepted texts, the other the exact three-line error of refused ones. The single
 * tests after them cover the listing cap, errors from the annotation parser, text ending at a NUL,
 * the integer reader alone, and a round trip through printing.
 */
#include "states/parsed_basic_state.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "states/fock_state.hpp"
#include "states/state_test_helpers.hpp"

namespace {

// The annotations of each mode as their texts, to compare in one expression.
std::map<int, std::vector<std::string>> annotation_texts(const ParsedBasicState& parsed) {
    std::map<int, std::vector<std::string>> texts;
    for (const auto& [mode, annotations] : parsed.annotated_modes) {
        // Indexing creates the mode's entry even when its list is empty, so a group of
        // multiplicity 0 shows up as {0, {}} in the comparison.
        auto& list = texts[mode];
        for (const Annotation& annotation : annotations) list.push_back(annotation.to_str());
    }
    return texts;
}

// One accepted text with the full content expected from it. A mode without groups has no key in
// the maps, while a mode whose group has multiplicity 0 has a key with an empty list.
struct ReadCase {
    std::string text;
    std::vector<int> counts;
    std::map<int, std::vector<int>> tags;
    std::map<int, std::vector<std::string>> annotations;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of ReadCase.
void PrintTo(const ReadCase& param, std::ostream* os) { *os << state_tests::parameter_name(param.text); }

class ParsedBasicStateRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ParsedBasicStateRead, CountsTagsAndAnnotations) {
    const ReadCase& param = GetParam();
    const ParsedBasicState parsed(param.text.c_str());
    EXPECT_EQ(parsed.fs_vect, param.counts);
    EXPECT_EQ(parsed.noisy_modes, param.tags);
    EXPECT_EQ(annotation_texts(parsed), param.annotations);
    // Both flags follow from the presence of a key, not from the number of photons: "|0{1}>" lists
    // no tag and is still noisy.
    EXPECT_EQ(parsed.is_noisy(), !param.tags.empty());
    EXPECT_EQ(parsed.is_annotated(), !param.annotations.empty());
}

// The cases pin how numbers and groups combine. In "|2{4}3{2},1,{7}>" the 2 and the 3 each become
// the multiplicity of the group after them, so mode 0 counts 5 with tags 4, 4, 2, 2, 2, and mode 2
// gets one photon from its bare group. In "|{1}2>" the 2 follows the group and is added as
// untagged photons, giving 3. A comma inside braces belongs to the annotation and does not end the
// mode.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParsedBasicStateRead,
    testing::Values(ReadCase{"|>", {}, {}, {}}, ReadCase{" \t|  >\n ", {}, {}, {}},
                    ReadCase{"|1,0,2>", {1, 0, 2}, {}, {}}, ReadCase{"| 1 , 0 ,2 >", {1, 0, 2}, {}, {}},
                    ReadCase{"|0>", {0}, {}, {}}, ReadCase{"|007>", {7}, {}, {}}, ReadCase{"|1 2>", {2}, {}, {}},
                    ReadCase{"|2{1},0>", {2, 0}, {{0, {1, 1}}}, {}}, ReadCase{"|2 {1}>", {2}, {{0, {1, 1}}}, {}},
                    ReadCase{"|{1}2>", {3}, {{0, {1}}}, {}}, ReadCase{"|{ 3 }>", {1}, {{0, {3}}}, {}},
                    ReadCase{"|{+3}>", {1}, {{0, {3}}}, {}}, ReadCase{"|{255}{0}>", {2}, {{0, {255, 0}}}, {}},
                    ReadCase{"|0{1}>", {0}, {{0, {}}}, {}},
                    ReadCase{"|2{4}3{2},1,{7}>", {5, 1, 1}, {{0, {4, 4, 2, 2, 2}}, {2, {7}}}, {}},
                    ReadCase{"|{P:H}1,0>", {2, 0}, {}, {{0, {"P:H"}}}},
                    ReadCase{"|2{P:V,a:1}, { b:2j}>", {2, 1}, {}, {{0, {"P:V,a:1", "P:V,a:1"}}, {1, {"b:(0,2)"}}}},
                    ReadCase{"|0{P:H},1>", {0, 1}, {}, {{0, {}}}},
                    // A text may hold both kinds; only the constructors refuse the mixture.
                    ReadCase{"|{1}{P:H}>", {2}, {{0, {1}}}, {{0, {"P:H"}}}},
                    // A plain count stays a number: the state constructors apply their own limits.
                    ReadCase{"|2000000000>", {2000000000}, {}, {}}, ReadCase{"|2147483647>", {2147483647}, {}, {}}));

// One refused text with the three parts of its error. The reference is the whole text for grammar
// errors, but starts at the number or tag when that is what failed, and the column counts from
// there.
struct ErrorCase {
    std::string text;
    std::string message;
    std::string reference;  // second line of the error
    std::size_t column;     // caret column within the second line
};

void PrintTo(const ErrorCase& param, std::ostream* os) { *os << state_tests::parameter_name(param.text); }

class ParsedBasicStateError : public testing::TestWithParam<ErrorCase> {};

// The whole message is compared, so the caret's position is tested along with the wording. FAIL()
// is reached only if the text was accepted.
TEST_P(ParsedBasicStateError, MessageTextAndCaret) {
    const ErrorCase& param = GetParam();
    try {
        ParsedBasicState parsed(param.text.c_str());
        FAIL() << "read " << param.text;
    } catch (const std::invalid_argument& error) {
        const std::string expected =
            param.message + "\n" + param.reference + "\n" + std::string(param.column, ' ') + "^";
        EXPECT_EQ(error.what(), expected) << param.text;
    }
}

// The wordings are written out again here because the parser's constants are local to its source
// file; a change there has to be repeated here.
constexpr const char* digit = "Invalid character. Should be a digit.";
constexpr const char* eos = "Wrong termination of BasicState. Reached EOS without catching '>'.";
constexpr const char* too_many = "Too many photons with noise tags or annotations (at most 256).";

// Small differences in the text pick different errors. "|1" ends right after a step, so the loop
// reports the missing ">" with the caret at column 0, while in "|1 " the mode step skips the
// blank, meets the NUL and reports a missing digit at column 3. Inside a group the NUL has its own
// case, so "|{1 \t" reports the missing ">" again. The cap is tested at the closing brace: in
// "|200{1},57{2}>" only 56 places are left, and the caret stands under the second "}" at column
// 12.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParsedBasicStateError,
    testing::Values(ErrorCase{"", eos, "", 0}, ErrorCase{"|1", eos, "|1", 0}, ErrorCase{"|{1", eos, "|{1", 0},
                    ErrorCase{"|{1 \t", eos, "|{1 \t", 0}, ErrorCase{"|1 ", digit, "|1 ", 3},
                    ErrorCase{"|1,,2>", digit, "|1,,2>", 3}, ErrorCase{"|1,>", digit, "|1,>", 3},
                    ErrorCase{"|,>", digit, "|,>", 1}, ErrorCase{"|a>", digit, "|a>", 1},
                    ErrorCase{"|-1>", digit, "|-1>", 1}, ErrorCase{"|{}>", digit, "|{}>", 2},
                    ErrorCase{"|{  }>", digit, "|{  }>", 4},
                    ErrorCase{"  x", "BasicState should start with the character '|'.", "  x", 2},
                    ErrorCase{"   ", "BasicState should start with the character '|'.", "   ", 3},
                    ErrorCase{"|1:>", "Invalid character.", "|1:>", 2},
                    ErrorCase{"|1|>", "Invalid character.", "|1|>", 2},
                    ErrorCase{"|1}>", "Invalid character.", "|1}>", 2},
                    ErrorCase{"|1> x", "BasicState is already closed by '>'.", "|1> x", 4},
                    ErrorCase{"|1>>", "BasicState is already closed by '>'.", "|1>>", 3},
                    ErrorCase{"|{:1}>", "Invalid annotation label.", "|{:1}>", 2},
                    ErrorCase{"|{ :1}>", "Invalid annotation label.", "|{ :1}>", 3},
                    ErrorCase{"|{P:H>", "Unauthorised character in annotation.", "|{P:H>", 5},
                    ErrorCase{"|{P{H}>", "Unauthorised character in annotation.", "|{P{H}>", 3},
                    ErrorCase{"|{P|H}>", "Unauthorised character in annotation.", "|{P|H}>", 3},
                    // Number errors use the number as their reference.
                    ErrorCase{"|{3 4}>", "Error while parsing digit:3 4", "3 4}>", 3},
                    ErrorCase{"|{x}>", "Error while parsing digit:x", "x}>", 1},
                    ErrorCase{"|{-}>", "Error while parsing digit:-", "-}>", 1},
                    // Obvious faults mended: counts and tags that would wrap, tags outside a byte, huge multiplicities.
                    ErrorCase{"|2147483648>", "Integer out of range:2147483648", "2147483648>", 0},
                    ErrorCase{"|99999999999999999999999{1}>", "Integer out of range:99999999999999999999999",
                              "99999999999999999999999{1}>", 0},
                    ErrorCase{"|{4294967297}>", "Integer out of range:4294967297", "4294967297}>", 0},
                    ErrorCase{"|{-1}>", "Noise tag out of range 0..255:-1", "-1}>", 0},
                    ErrorCase{"|{256}>", "Noise tag out of range 0..255:256", "256}>", 0},
                    ErrorCase{"|{1}2147483647>", "Photon count of the mode out of range.", "|{1}2147483647>", 14},
                    ErrorCase{"|2000000000{P:H}>", too_many, "|2000000000{P:H}>", 15},
                    ErrorCase{"|2000000000{1}>", too_many, "|2000000000{1}>", 13},
                    ErrorCase{"|200{1},57{2}>", too_many, "|200{1},57{2}>", 12},
                    ErrorCase{"|200{a:1},50{2},7{b:1}>", too_many, "|200{a:1},50{2},7{b:1}>", 21}));

// The sum of 200 and 56 meets the cap exactly and has to pass. The last group asks for 0 photons
// with no places left, which is accepted too and leaves an empty entry for mode 2.
TEST(ParsedBasicState, ListsUpTo256TaggedPhotons) {
    const ParsedBasicState parsed("|200{1},56{P:H},0{2}>");
    EXPECT_EQ(parsed.fs_vect, (std::vector<int>{200, 56, 0}));
    EXPECT_EQ(parsed.noisy_modes.at(0).size(), 200u);
    EXPECT_EQ(parsed.annotated_modes.at(1).size(), 56u);
    EXPECT_TRUE(parsed.noisy_modes.at(2).empty());
}

TEST(ParsedBasicState, AnnotationErrorsPassThrough) {
    try {
        ParsedBasicState parsed("|{P:h}>");
        FAIL();
    } catch (const std::invalid_argument& error) {
        // The message is the annotation parser's own, without the text and caret lines that the
        // state parser adds to its errors.
        EXPECT_STREQ(error.what(), "invalid annotation (unknown polarization value: h)");
    }
    // Blanks before the "}" belong to the annotation text.
    EXPECT_THROW(ParsedBasicState("|{P:H }>"), std::invalid_argument);
    // A group of multiplicity 0 is not read as an annotation.
    EXPECT_EQ(ParsedBasicState("|0{P:h}>").annotated_modes.at(0).size(), 0u);
}

TEST(ParsedBasicState, TextEndsAtFirstNul) {
    // The explicit length keeps the characters after the NUL in the string. Built from the literal
    // alone, it would already end at the NUL and the test would show nothing.
    const std::string text("|1>\0garbage", 11);
    EXPECT_EQ(ParsedBasicState(text.c_str()).fs_vect, std::vector<int>{1});
}

TEST(ParsedBasicState, HugeMultiplicityIsRefusedBeforeListing) {
    // Listing two billion annotations would exhaust memory long before any state check.
    EXPECT_THROW(ParsedBasicState("|2000000000{P:H},2000000000{3}>"), std::invalid_argument);
    // The largest int is the edge for the cap test, which compares it with the places left instead
    // of adding it to the photons already listed.
    EXPECT_THROW(ParsedBasicState("|2147483647{P:H}>"), std::invalid_argument);
}

TEST(ExtractInteger, SignsAndRanges) {
    // The range is given by two pointers, so the reader has to stop at the end it is given and not
    // at a NUL.
    const auto extract = [](std::string_view text) {
        return ParsedBasicState::extract_integer(text.data(), text.data() + text.size());
    };
    EXPECT_EQ(extract("0"), 0);
    EXPECT_EQ(extract("+12"), 12);
    EXPECT_EQ(extract("-12"), -12);
    EXPECT_EQ(extract("2147483647"), 2147483647);
    // The expected value is a long long because 2147483648 does not fit in an int before the minus
    // sign is applied.
    EXPECT_EQ(extract("-2147483648"), -2147483648LL);
    EXPECT_THROW(extract("2147483648"), std::invalid_argument);
    EXPECT_THROW(extract(""), std::invalid_argument);
    // Only one sign is taken, so the "-" stands where the first digit should be.
    EXPECT_THROW(extract("+-1"), std::invalid_argument);
    EXPECT_THROW(extract("1x"), std::invalid_argument);
}

TEST(FockStateText, ConstructorsFromText) {
    EXPECT_EQ(FockState(std::string("|1,0,2>")), FockState(std::vector<int>{1, 0, 2}));
    EXPECT_EQ(FockState(std::string(" |> ")), FockState());
    EXPECT_EQ(FockState(ParsedBasicState("|3>")), FockState(1, 3));
    const auto failure = [](const std::string& text) {
        return state_tests::failure_of([&] { FockState state(text); });
    };
    const std::string refusal = "runtime_error: Cannot initialise simple FockState from noisy or annotated Fock state.";
    // The group leaves an empty entry in noisy_modes, which is enough for the refusal.
    EXPECT_EQ(failure("|0{1}>"), refusal);  // refused although the text holds no photon
    EXPECT_EQ(failure("|{P:H}>"), refusal);
    // The limits of the constructor from counts come first.
    EXPECT_EQ(failure("|2000000000>"), "runtime_error: invalid photon count '2000000000' for mode 0");
    EXPECT_EQ(failure("|200,100>"), "runtime_error: Fock state number of photons is capped to 256");
    // The parser accepts this text, since exactly 256 photons are tagged. The untagged one brings
    // the total to 257, so the cap is reported before the noise tags are looked at.
    EXPECT_EQ(failure("|200{1},56{1},1>"), "runtime_error: Fock state number of photons is capped to 256");
    EXPECT_THROW(FockState(std::string("|1,")), std::invalid_argument);
}

TEST(FockStateText, PrintThenParse) {
    // The first element names its type so that the list's element type can be deduced; the bare
    // braces after it could not provide it. The values include a state without modes and one mode
    // holding the full 256 photons.
    for (const std::vector<int>& counts : {std::vector<int>{}, {0}, {1, 0, 2}, {0, 0, 0, 256}, {3, 1, 4, 1, 5, 9}}) {
        const FockState state(counts);
        EXPECT_EQ(FockState(state.to_str()), state) << state.to_str();
    }
}

}  // namespace
