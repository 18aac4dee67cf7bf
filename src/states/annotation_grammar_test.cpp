/*
 * Checks `match_annotation_pairs` against a reference reading of the same text. Both results
 * become lists of offset strings that must be identical, so where a pair starts and how its value
 * is split count as much as its form. A fixed list supplies edge cases, then two seeded generators
 * supply random texts, one over a broad alphabet and one over runs of number characters. The last
 * test leaves the reference out and gives the reader alone texts of two million digits, where
 * quadratic work would not finish in reasonable time.
 */
#include "states/annotation_grammar.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "states/annotation_grammar_test_support.hpp"

namespace {

/// A pair as offsets into the text read and its form, so that two readings compare exactly.
std::string describe(std::string_view text, const AnnotationPair& pair) {
    // Writes a view as offset+size. An empty view becomes "-" wherever it points, so a null view
    // and an empty view inside the text compare equal; the early return also keeps null out of the
    // pointer subtraction.
    const auto span = [text](std::string_view part) {
        if (part.data() == nullptr || part.empty()) return std::string("-");
        return std::to_string(part.data() - text.data()) + "+" + std::to_string(part.size());
    };
    // For "a:1," this gives "0+4 name 0+1 value 2+1 form 2 real 2+1 imaginary -": `whole` takes in
    // the comma, `value` does not, and 2 is the enum position of `single_float`.
    return span(pair.whole) + " name " + span(pair.name) + " value " + span(pair.value) + " form " +
           std::to_string(static_cast<int>(pair.form)) + " real " + span(pair.real) + " imaginary " +
           span(pair.imaginary);
}

// `text` must be the very buffer the pairs were read from, since the offsets are differences from
// its start.
std::vector<std::string> describe_all(std::string_view text, const std::vector<AnnotationPair>& pairs) {
    std::vector<std::string> described;
    for (const AnnotationPair& pair : pairs) described.push_back(describe(text, pair));
    return described;
}

// Both readers get the same view, which makes their offsets comparable. A mismatch is not fatal,
// so callers with many texts have to stop by themselves.
void expect_reference_reading(std::string_view text) {
    EXPECT_EQ(describe_all(text, match_annotation_pairs(text)), describe_all(text, annotation_reference::pairs(text)))
        << "text: " << std::string(text);
}

// The grammar's edge cases: units, signs, exponents, the float split of complex values, stray characters.
constexpr const char* chosen_texts[] = {"",
                                        "P:H",
                                        "P:h",
                                        "x:H",
                                        "a:1+2j",
                                        "a:1+2i",
                                        "a:1+2|",
                                        "a:(1,2)",
                                        "a:2j",
                                        "a:1-+2j",
                                        "a:.5",
                                        "a:1.",
                                        "a:1,",
                                        "a:1,,b:2",
                                        "a:1, b:2",
                                        "a:xyz",
                                        "12:1",
                                        "a:1,a:2",
                                        "abc",
                                        "a:12j",
                                        "a:1.5e",
                                        "a:1.5ex",
                                        "a:1.5e+",
                                        "a:1.5e+3",
                                        "a:1.5e+3j",
                                        "a:1e5j",
                                        "a:e5",
                                        "a:+-1",
                                        "a:-+1",
                                        "a:++1",
                                        "a:+++1",
                                        "a:1e-50",
                                        "a:(1,2",
                                        "a:(1,2)j",
                                        "a:(+-1.5e3,-.5)",
                                        "a:(1 ,2)",
                                        "a:1.2.3",
                                        "a:1.2.3j",
                                        "a:1..2j",
                                        "a:.j",
                                        "a:1.j",
                                        "a:.5.5j",
                                        "a:1e1e1j",
                                        "a:5x",
                                        "a:_",
                                        "a:1_",
                                        "!a:1",
                                        "a::1",
                                        "a:b:1",
                                        "a:1:b:2",
                                        "a:1b:2",
                                        "a1_:1e+05,b:(0.1,0.2),c:-3j,P:V",
                                        ":1",
                                        "a:",
                                        "a:,",
                                        "a:1,b",
                                        "a:1,b:",
                                        "P:D,lambda:1550.5",
                                        "a:1+2jb",
                                        "a:1+2j,",
                                        "a:+j",
                                        "a:1+j",
                                        "a:1e+j",
                                        "a:11111ej",
                                        "a:1.5.5j",
                                        "a:-.5e-5-.5e-5j"};

}  // namespace

TEST(AnnotationGrammar, ReadsLikeTheReferencePatternOnChosenTexts) {
    for (const char* text : chosen_texts) expect_reference_reading(text);
}

// The NUL is appended as a char because a literal would end there. The closing "1:1,:" repeats
// characters to make them likelier: ":" fills 3 of the 35 places.
TEST(AnnotationGrammar, ReadsLikeTheReferencePatternOnRandomTexts) {
    // Short texts over the characters that matter to the grammar, some bytes outside ASCII and NUL.
    const std::string alphabet = std::string("ab_eEPij|0123456789.+-(),: x\xe9") + '\0' + "1:1,:";
    std::mt19937 generator(2024);
    std::uniform_int_distribution<std::size_t> length(0, 18), letter(0, alphabet.size() - 1);
    for (int round = 0; round < 100000; ++round) {
        std::string text(length(generator), ' ');
        for (char& c : text) c = alphabet[letter(generator)];
        // Half the texts get a ready name and colon so that they reach the value rules often; the
        // others also exercise the search for a name.
        if (round % 2 == 0) text.insert(0, "a:");
        expect_reference_reading(text);
        // Ends at the first mismatch instead of reporting up to 100000 of them.
        if (HasFailure()) return;
    }
}

TEST(AnnotationGrammar, ReadsLikeTheReferencePatternOnNumberLikeTexts) {
    // Long runs of number characters, where the split between the two floats of a complex value matters.
    const std::string numbers = "0123456789.+-eE";
    const std::string after = "ij|x,:)";
    std::mt19937 generator(7);
    std::uniform_int_distribution<std::size_t> length(1, 30), number(0, numbers.size() - 1), end(0, after.size() - 1);
    for (int round = 0; round < 50000; ++round) {
        // `numbers` has no comma, so a text opened with "a:(" never completes a pair of floats,
        // and both readings must agree on the refusal.
        std::string text = round % 3 == 0 ? "a:(" : "a:";
        for (std::size_t i = length(generator); i > 0; --i) text.push_back(numbers[number(generator)]);
        // The last character decides which rule applies: after "1.5.5", a "j" gives the complex
        // value "1.5" and ".5j", while a "," leaves the single float "1.5".
        text.push_back(after[end(generator)]);
        expect_reference_reading(text);
        if (HasFailure()) return;
    }
}

TEST(AnnotationGrammar, LongNumbersAreReadInOnePass) {
    // A backtracking engine needs minutes for these texts; the reader needs one pass.
    const std::string digits(2'000'000, '1');
    // The text ending in "e!" yields no pair: each shorter float is followed by a word character,
    // and the leading "+" rules out a word. Hence the check for an empty result below.
    for (const std::string& text : {"a:" + digits, "a:" + digits + "ej", "a:+" + digits + "e!", "a:." + digits,
                                    "a:" + digits + ".5.j", "a:1e" + digits + "j"}) {
        const std::vector<AnnotationPair> pairs = match_annotation_pairs(text);
        ASSERT_LE(pairs.size(), 1u);
        if (!pairs.empty()) {
            EXPECT_EQ(pairs[0].name, "a");
        }
    }
    // The argument is a temporary that ends with this statement, so afterwards only the form and
    // the view's size may be read, not its characters.
    const std::vector<AnnotationPair> one = match_annotation_pairs("a:" + digits);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].form, AnnotationPair::Form::single_float);
    EXPECT_EQ(one[0].real.size(), digits.size());
}
