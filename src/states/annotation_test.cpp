/*
 * Pins down how annotation text is read, printed, compared, hashed and joined, using tables of
 * inputs with exact expected values and messages. Text goes through the constructor or `parse`
 * into tags that hold complex floats, and the tests look at these through `get`, `str_value`,
 * `to_str` and `hash`. The reading and printing halves check each other, since printed text is
 * read again and must give an equal annotation. Floats are compared by bit pattern where the sign
 * of zero matters. Messages are compared in full, so a change of wording in the reader has to be
 * repeated in the tables here.
 */
#include "states/annotation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "states/state_test_helpers.hpp"

// Failure output shows the annotation text.
static void PrintTo(const Annotation& annotation, std::ostream* os) { *os << '"' << annotation.to_str() << '"'; }

namespace {

using C = std::complex<float>;

// The angles are given as bit patterns so that the expected values do not depend on how a decimal
// text or a float product is rounded. The golden float table further down prints this one as
// 3.1415927.
constexpr float pi = std::bit_cast<float>(0x40490FDBu);
constexpr float half_pi = std::bit_cast<float>(0x3FC90FDBu);
constexpr float three_half_pi = std::bit_cast<float>(0x4096CBE4u);

// Gives the failure as exception type and message in one string, such as "invalid_argument:
// invalid annotation (duplicate tag)", so one comparison covers both.
std::string failure_text(std::string_view text) {
    return state_tests::failure_of([&] { Annotation annotation(text); });
}

// Walks the letter table both ways, letter to value and value to letter, and then through the
// reader and the printer.
TEST(Polarization, TableHoldsTheNearestFloats) {
    // The right-hand sides are computed in double and rounded to float once, which is what makes
    // the constants the nearest floats.
    static_assert(pi == static_cast<float>(M_PI) && half_pi == static_cast<float>(M_PI / 2) &&
                  three_half_pi == static_cast<float>(3 * M_PI / 2));
    // D, A, R and L share the real part half_pi and differ in the imaginary part alone, so a
    // lookup that compared only real parts would fail here.
    const std::vector<std::pair<char, C>> expected = {{'H', {0, 0}},
                                                      {'V', {pi, 0}},
                                                      {'D', {half_pi, 0}},
                                                      {'A', {half_pi, pi}},
                                                      {'R', {half_pi, three_half_pi}},
                                                      {'L', {half_pi, half_pi}}};
    for (const auto& [letter, value] : expected) {
        // The assertion stops the test before the next line dereferences an empty optional.
        ASSERT_TRUE(polarization_value(letter).has_value()) << letter;
        // The two floats are compared as one 64-bit word, which tells -0 from 0; `==` on complex
        // values would not.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*polarization_value(letter)), std::bit_cast<std::uint64_t>(value))
            << letter;
        EXPECT_EQ(polarization_letter(value), letter);
        // Every letter reads for every tag and prints back as a letter for "P" only.
        const Annotation annotation(std::string("P:") + letter + ",x:" + letter);
        EXPECT_EQ(annotation.str_value("P"), std::string(1, letter));
        EXPECT_EQ(annotation.get("x", {}), value);
    }
    // Letters are case-sensitive.
    EXPECT_FALSE(polarization_value('h'));
    // The reverse lookup has no tolerance: an imaginary part of 1e-7 is enough to lose the letter
    // V.
    EXPECT_FALSE(polarization_letter({pi, 1e-7f}));
    EXPECT_EQ(polarization_letter({-0.0f, 0.0f}), 'H');  // float comparison
}

// One text with the complete set of tags it must give; a tag that is not listed makes the size
// check fail.
struct ParseCase {
    const char* text;
    std::vector<std::pair<std::string, C>> tags;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter.
void PrintTo(const ParseCase& param, std::ostream* os) { *os << state_tests::parameter_name(param.text); }

class AnnotationParse : public testing::TestWithParam<ParseCase> {};

// Equal size plus the presence of each listed name proves that the two sets of tags are the same,
// because the names in a case are distinct.
TEST_P(AnnotationParse, ReadsTags) {
    const ParseCase& param = GetParam();
    const Annotation annotation(param.text);
    ASSERT_EQ(annotation.size(), param.tags.size()) << param.text;
    for (const auto& [name, value] : param.tags) {
        // Presence is checked before the value because `get` returns its default for an absent
        // tag. With the default {} a missing "P" would otherwise pass as the expected (0,0) of
        // "P:H".
        ASSERT_TRUE(annotation.contains(name)) << param.text << " " << name;
        EXPECT_EQ(annotation.get(name, {}), value) << param.text << " " << name;
    }
}

// The cases cover the value forms and their edges. Two signs are read together when they differ:
// "+-1" is -1, "-+1.5e1" is -15, and in "1-+2j" the imaginary part is "-+2", so -2. A comma may
// follow the last pair, a fraction may lack digits on one side of the point, and the subnormal
// 1e-40 is accepted although 1e-50 is refused below.
INSTANTIATE_TEST_SUITE_P(
    Texts, AnnotationParse,
    testing::Values(ParseCase{"", {}}, ParseCase{"P:H", {{"P", {0, 0}}}}, ParseCase{"x:H", {{"x", {0, 0}}}},
                    ParseCase{"P:L", {{"P", {half_pi, half_pi}}}}, ParseCase{"a:1+2j", {{"a", {1, 2}}}},
                    ParseCase{"a:1+2i", {{"a", {1, 2}}}}, ParseCase{"a:1+2|", {{"a", {1, 2}}}},
                    ParseCase{"a:(1,2)", {{"a", {1, 2}}}}, ParseCase{"a:2j", {{"a", {0, 2}}}},
                    ParseCase{"a:-2j", {{"a", {0, -2}}}}, ParseCase{"a:1-+2j", {{"a", {1, -2}}}},
                    ParseCase{"a:+-1", {{"a", {-1, 0}}}}, ParseCase{"a:-+1.5e1", {{"a", {-15, 0}}}},
                    ParseCase{"a:+3", {{"a", {3, 0}}}}, ParseCase{"a:.5", {{"a", {0.5f, 0}}}},
                    ParseCase{"a:1.", {{"a", {1, 0}}}}, ParseCase{"a:1e-3", {{"a", {1e-3f, 0}}}},
                    ParseCase{"a:(-1.5e2,+.25)", {{"a", {-150, 0.25f}}}}, ParseCase{"a:1,", {{"a", {1, 0}}}},
                    ParseCase{"a:0.1", {{"a", {0.1f, 0}}}}, ParseCase{"a:1e-40", {{"a", {1e-40f, 0}}}},
                    ParseCase{"b:2,a:1", {{"a", {1, 0}}, {"b", {2, 0}}}},
                    ParseCase{"a1_:3,_:7,P:V", {{"a1_", {3, 0}}, {"_", {7, 0}}, {"P", {pi, 0}}}},
                    ParseCase{"a:0,b:1+2j", {{"a", {0, 0}}, {"b", {1, 2}}}}));

// A text with the message it must cause, written without the "invalid_argument: " prefix that the
// test puts in front.
struct ErrorCase {
    const char* text;
    const char* message;
};

void PrintTo(const ErrorCase& param, std::ostream* os) { *os << state_tests::parameter_name(param.text); }

class AnnotationErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(AnnotationErrors, RefusesWithMessage) {
    EXPECT_EQ(failure_text(GetParam().text), std::string("invalid_argument: ") + GetParam().message) << GetParam().text;
}

// The quoted part of a "not detected" message is made of the pairs that were read, not of the
// input: "a:1.5.3" reports "a:1.5". "1e" is refused as a word, since a number may not be followed
// directly by a word character. 1e39 lies above the largest float, about 3.4e38, and 1e-50 below
// the smallest subnormal, about 1.4e-45. In the "(1,1e39)" case one part out of range refuses the
// whole value.
INSTANTIATE_TEST_SUITE_P(
    Texts, AnnotationErrors,
    testing::Values(
        ErrorCase{"P:h", "invalid annotation (unknown polarization value: h)"},
        ErrorCase{"a:xyz", "invalid annotation (the value is invalid: xyz)"},
        ErrorCase{"a:1e", "invalid annotation (the value is invalid: 1e)"},
        ErrorCase{"12:1", "invalid annotation (digit only name is forbidden: 12)"},
        ErrorCase{"a:1,a:2", "invalid annotation (duplicate tag)"},
        ErrorCase{"abc", "invalid annotation (cannot parse value)"},
        ErrorCase{":1", "invalid annotation (cannot parse value)"},
        ErrorCase{"a:1,,b:2", "invalid annotation (a part of the string is not detected as [name:value]. a:1,,b:2)"},
        ErrorCase{"a:1, b:2", "invalid annotation (a part of the string is not detected as [name:value]. a:1,,b:2)"},
        ErrorCase{"a:1 ", "invalid annotation (a part of the string is not detected as [name:value]. a:1)"},
        ErrorCase{"a:1.5.3", "invalid annotation (a part of the string is not detected as [name:value]. a:1.5)"},
        // Values the float conversion refuses are invalid values, not conversion errors.
        ErrorCase{"a:++1", "invalid annotation (the value is invalid: ++1)"},
        ErrorCase{"a:--1", "invalid annotation (the value is invalid: --1)"},
        ErrorCase{"a:1e39", "invalid annotation (the value is invalid: 1e39)"},
        ErrorCase{"a:-1e39", "invalid annotation (the value is invalid: -1e39)"},
        ErrorCase{"a:1e-50", "invalid annotation (the value is invalid: 1e-50)"},
        ErrorCase{"a:(1,1e39)", "invalid annotation (the value is invalid: (1,1e39))"},
        ErrorCase{"a:1++2j", "invalid annotation (the value is invalid: 1++2j)"},
        ErrorCase{"a:99999999999999999999999999999999999999999",
                  "invalid annotation (the value is invalid: "
                  "99999999999999999999999999999999999999999)"}));

// Shows that `parse` adds to the tags already held and does not roll back when it fails.
TEST(Annotation, FailedConstructionLeavesNothingButParseKeepsEarlierTags) {
    Annotation annotation("z:1");
    EXPECT_THROW(annotation.parse("a:2,b:bad"), std::invalid_argument);
    // "a:2" was stored before "b:bad" was refused, and "z:1" is still there from the constructor.
    // A caller that needs all or nothing has to parse into a fresh annotation.
    EXPECT_EQ(annotation.to_str(), "a:2,z:1");
    EXPECT_THROW(annotation.parse("z:3"), std::invalid_argument);  // duplicate of an existing tag
}

// Texts up to the bound are read as before, longer ones are refused before the pattern runs: the
// pattern's cost grows with the square of the length (every split of a number into a complex value's
// two parts is tried), so without the bound 256,000 digits held the reader for seconds.
TEST(Annotation, TextsBeyondTheLengthBoundAreRefusedAtOnce) {
    // The accepted texts below are built from the constant, so they stay exactly at the limit if
    // it changes.
    const std::size_t bound = Annotation::max_text_length;
    // With ":1" appended the text has exactly `bound` characters: 1022 + 2 = 1024.
    const std::string longest_name(bound - 2, 'a');
    EXPECT_EQ(Annotation(longest_name + ":1").get(longest_name, {}), std::complex<float>(1.0f, 0.0f));
    // Again exactly `bound` characters: 2 for "a:", 1020 zeros and 2 for "1j". The padding is
    // zeros so that the value is (0,1) wherever the digits are split between real and imaginary
    // part.
    const std::string longest_number = "a:" + std::string(bound - 4, '0') + "1j";
    EXPECT_EQ(Annotation(longest_number).get("a", {}), std::complex<float>(0.0f, 1.0f));

    // The first text is one character over the limit, 1022 + 3 = 1025. The second has no colon at
    // all, so getting the length message for it shows that the length is checked before the pairs
    // are looked for.
    for (const std::string& text : {longest_name + ":12", std::string(256000, '1'), "a:" + std::string(256000, '1')}) {
        try {
            Annotation annotation(text);
            // Only the size is reported, because the text itself can run to 256,002 characters.
            ADD_FAILURE() << "read a text of " << text.size() << " characters";
        } catch (const std::invalid_argument& error) {
            // The limit is written out as 1024 here, so changing `max_text_length` also means
            // changing this message.
            EXPECT_EQ(std::string(error.what()),
                      fmt::format("invalid annotation (the text holds {} characters, more than 1024)", text.size()));
        }
    }
}

// Generated by tests/golden/annotation_golden.py (numpy's shortest digits, independent of std::to_chars).
const std::pair<float, const char*> golden_float_texts[] = {
    {std::bit_cast<float>(0x00000000u), "0"},
    {std::bit_cast<float>(0x80000000u), "-0"},
    {std::bit_cast<float>(0x3f800000u), "1"},
    {std::bit_cast<float>(0xbf800000u), "-1"},
    {std::bit_cast<float>(0x3f000000u), "0.5"},
    {std::bit_cast<float>(0x3dcccccdu), "0.1"},
    {std::bit_cast<float>(0x3727c5acu), "1e-05"},
    {std::bit_cast<float>(0x38d1b717u), "0.0001"},
    {std::bit_cast<float>(0x3901725bu), "0.00012345"},
    {std::bit_cast<float>(0x38d1b716u), "9.999999e-05"},
    {std::bit_cast<float>(0x42c80000u), "100"},
    {std::bit_cast<float>(0x47f12065u), "123456.79"},
    {std::bit_cast<float>(0x4b189680u), "10000000"},
    {std::bit_cast<float>(0x4b3c614eu), "12345678"},
    {std::bit_cast<float>(0x4b800000u), "16777216"},
    {std::bit_cast<float>(0x58635fa9u), "1000000000000000"},
    {std::bit_cast<float>(0x5a0e1bcau), "1e+16"},
    {std::bit_cast<float>(0x5a0e1bc9u), "9999999000000000"},
    {std::bit_cast<float>(0x7f7fffffu), "3.4028235e+38"},
    {std::bit_cast<float>(0x00800000u), "1.1754944e-38"},
    {std::bit_cast<float>(0x00000001u), "1e-45"},
    {std::bit_cast<float>(0x000116c2u), "1e-40"},
    {std::bit_cast<float>(0x40200000u), "2.5"},
    {std::bit_cast<float>(0xc0200000u), "-2.5"},
    {std::bit_cast<float>(0x3eaaaaabu), "0.33333334"},
    {std::bit_cast<float>(0x501502f9u), "10000000000"},
    {std::bit_cast<float>(0x61021ab1u), "1.5e+20"},
    {std::bit_cast<float>(0x40490fdbu), "3.1415927"},
    {std::bit_cast<float>(0x3fc90fdbu), "1.5707964"},
    {std::bit_cast<float>(0x4096cbe4u), "4.712389"},
};

// The table also fixes where the notation changes: 0.0001 and 9999999000000000 are written in
// full, while 9.999999e-05 and 1e+16 take an exponent of at least two digits.
TEST(FormatFloat, ShortestRoundTripGolden) {
    for (const auto& [value, text] : golden_float_texts) {
        EXPECT_EQ(format_float(value), text) << std::bit_cast<std::uint32_t>(value);
        // The text reads back to the same float through the annotation grammar.
        const Annotation annotation(std::string("a:") + text);
        // Bits are compared because "-0" must read back with its sign, which `==` on floats would
        // not notice.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(annotation.get("a", {}).real()), std::bit_cast<std::uint32_t>(value))
            << text;
    }
    // Infinity and NaN are printed but not read back, since the number grammar accepts digits
    // only.
    EXPECT_EQ(format_float(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(format_float(-std::numeric_limits<float>::infinity()), "-inf");
    EXPECT_EQ(format_float(std::numeric_limits<float>::quiet_NaN()), "nan");
}

// Covers the choice between letter, single number and pair in the printed form.
TEST(Annotation, TextOutput) {
    EXPECT_EQ(Annotation().to_str(), "");
    // The letter is chosen from the stored value, not from how the input was written: 1.5707964 is
    // exactly half_pi, so the pair comes back as D.
    EXPECT_EQ(Annotation("P:(1.5707964,0)").to_str(), "P:D");
    // A non-zero imaginary part always prints as a pair, even when the input used the "j" form.
    EXPECT_EQ(Annotation("a:1+2j").to_str(), "a:(1,2)");
    // Tags are printed in name order, whatever order they were given in.
    EXPECT_EQ(Annotation("b:1+2j,a:0").to_str(), "a:0,b:(1,2)");
    EXPECT_EQ(Annotation("a:0.1-1e-5j").to_str(), "a:(0.1,-1e-05)");
    EXPECT_EQ(Annotation("a:(3,-0)").to_str(), "a:3");  // -0 imaginary counts as zero
    // Unlike the imaginary part, a real part of -0 is printed with its sign.
    EXPECT_EQ(Annotation("a:-0").to_str(), "a:-0");

    const Annotation annotation("P:L,x:H,q:(0.5,0)");
    EXPECT_EQ(annotation.str_value("P"), "L");
    EXPECT_EQ(annotation.str_value("x"), "0");  // letters only for "P"
    EXPECT_EQ(annotation.str_value("q"), "0.5");
    // A "P" value that matches no letter falls back to the number form.
    EXPECT_EQ(Annotation("P:0.5").str_value("P"), "0.5");
    try {
        (void)annotation.str_value("z");
        FAIL();
    } catch (const std::out_of_range& error) {
        // The text is compared exactly, including the two blanks after the colon.
        EXPECT_STREQ(error.what(), "map::at:  key not found");
    }
    // A NaN imaginary part counts as non-zero.
    const Annotation nan_value(Annotation::Map{{"a", {1.0f, std::numeric_limits<float>::quiet_NaN()}}});
    // The annotation is built from a map because the number grammar has no way to write a NaN.
    EXPECT_EQ(nan_value.to_str(), "a:(1,nan)");
}

// Takes each text through print and read once and requires equality, the same text and the same
// hash.
TEST(Annotation, PrintThenParseRoundTrip) {
    for (const char* text : {"P:H", "P:V,a:1", "a:(0.33333334,-2.5e-07)", "z:1e+20,y:-7", "P:(0.5,0.25)", "_:3"}) {
        const Annotation annotation(text);
        const Annotation reread(annotation.to_str());
        EXPECT_EQ(reread, annotation) << text;
        // The text is compared as well because equality treats -0 and 0 as the same value.
        EXPECT_EQ(reread.to_str(), annotation.to_str()) << text;
        EXPECT_EQ(reread.hash(), annotation.hash()) << text;
    }
}

// The defaults are picked to tell the two paths apart: {9, 9} must not appear for the stored tag,
// and {1, 0} must come back for the missing one.
TEST(Annotation, GetReturnsDefaultForAbsentTag) {
    const Annotation annotation("a:1");
    EXPECT_EQ(annotation.get("a", {9, 9}), C(1, 0));
    EXPECT_EQ(annotation.get("z", {1, 0}), C(1, 0));
}

// Generated by tests/golden/annotation_golden.py, an independent implementation of the hash.
const std::pair<const char*, std::uint64_t> golden_hashes[] = {
    {"", 0x0000000000000000ull},
    {"P:H", 0x1573bbf3696c040aull},
    {"a:1", 0x424fcda9baccc4e1ull},
    {"a:-0", 0x3385815cb5c052f0ull},
    {"a:1+2j", 0x800a307760c3a4a0ull},
    {"b:(0.5,-0.25),a:3", 0x5fdbadb60c8035a9ull},
    {"wavelength:1550,P:D", 0xda3c58d90e57d469ull},
    {"_:7", 0xf8629b1bddf7de9dull},
    {"long_tag_name_over_8:0.1", 0xe8ab911a04ff8bf3ull},
};

// Fixes the hash bit for bit, so changing how names or values are mixed in fails here even if
// equal annotations still hash equally. The annotation without tags hashes to 0.
TEST(Annotation, HashGolden) {
    for (const auto& [text, hash] : golden_hashes) EXPECT_EQ(Annotation(text).hash(), hash) << text;
}

// Equality and hash are tested together because equal annotations must have equal hashes to work
// as keys of a hash table.
TEST(Annotation, EqualityAndHash) {
    const Annotation ab("a:1,b:2"), ba("b:2,a:1");
    EXPECT_EQ(ab, ba);
    EXPECT_EQ(ab.hash(), ba.hash());  // tag order in the text does not matter
    // Both directions are tested: a comparison that only looked up the left side's tags in the
    // right side would miss the extra tag in one of them.
    EXPECT_NE(ab, Annotation("a:1"));
    EXPECT_NE(Annotation("a:1"), ab);
    // Same number of tags but a different name; the next line keeps the names and changes only the
    // value, from (2,0) to (0,2).
    EXPECT_NE(ab, Annotation("a:1,c:2"));
    EXPECT_NE(ab, Annotation("a:1,b:2j"));
    // -0.0 and 0.0 compare equal, so they hash equally too; the text keeps the sign as given.
    const Annotation negative_zero("a:-0,b:(1,-0)"), zero("a:0,b:1");
    EXPECT_EQ(negative_zero, zero);
    EXPECT_EQ(negative_zero.hash(), zero.hash());
    // The sign is kept for the real part only; the imaginary -0 of "b" counts as zero and is not
    // printed.
    EXPECT_EQ(negative_zero.to_str(), "a:-0,b:1");
    // A NaN part never compares equal, not even to itself.
    const Annotation nan_value(Annotation::Map{{"a", {std::numeric_limits<float>::quiet_NaN(), 0.0f}}});
    EXPECT_NE(nan_value, nan_value);
}

// Joins the tags of two annotations into `result` and reports whether their shared tags agree.
TEST(Annotation, CompatibleAnnotation) {
    const Annotation left("P:H,a:1"), right("P:V,b:2");
    Annotation result;
    EXPECT_TRUE(left.compatible_annotation(right, result));
    // The two "P" values differ, yet this is no conflict: "P" is left out of the comparison and
    // the left side's value is kept.
    EXPECT_EQ(result, Annotation("P:H,a:1,b:2"));
    EXPECT_TRUE(left.compatible_annotation(Annotation("a:1,c:3"), result));
    EXPECT_EQ(result, Annotation("P:H,a:1,c:3"));  // result starts again from this annotation

    // A conflict returns at once; tags added before it stay in the result.
    EXPECT_FALSE(left.compatible_annotation(Annotation("a:3"), result));
    // Tags are taken in name order, so "a:1" is added before "c" is found to conflict, 5 against
    // 4. The caller must therefore not use the result as a joined annotation after false.
    EXPECT_FALSE(Annotation("c:5").compatible_annotation(Annotation("a:1,c:4"), result));
    EXPECT_EQ(result, Annotation("a:1,c:5"));

    // The result may be this annotation itself: it then grows in place.
    Annotation self("a:1");
    EXPECT_TRUE(self.compatible_annotation(Annotation("P:D,b:2"), self));
    // The other side's "P" is not copied even though this annotation has none.
    EXPECT_EQ(self, Annotation("a:1,b:2"));
}

// Eight threads each read 200 texts, with overlapping numbers, such as "P:D,w:12+1j" for the value
// (12,1).
TEST(Annotation, ParsesConcurrently) {
    // The compiled pattern is shared: parsing from several threads at once must give the same tags.
    std::vector<std::thread> threads;
    // Each thread counts in its own element, so no lock is needed, and the expectations run on the
    // main thread afterwards.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 200; ++i)
                if (Annotation("P:D,w:" + std::to_string(i + t) + "+1j").get("w", {}) != C(float(i + t), 1))
                    ++failures[t];
        });
    // Joining comes before the counts are read, which would otherwise be a data race; destroying a
    // thread that is still joinable would also end the program.
    for (auto& thread : threads) thread.join();
    for (int failure_count : failures) EXPECT_EQ(failure_count, 0);
}

}  // namespace
