/*
 * Exercises the regex wrapper through its public interface: group lookup, scanning, substitution,
 * compile errors and moving. The scanning cases concentrate on what a simple loop gets wrong,
 * namely empty matches, groups that took no part and zero bytes in the subject.
 */
#include "states/pcre2_regex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Copies each view into a string, so the results do not depend on the subject staying alive.
std::vector<std::string> whole_matches(const Pcre2::Regex& regex, std::string_view subject) {
    std::vector<std::string> texts;
    for (const Pcre2::Match& match : regex.match_all(subject)) texts.emplace_back(match.group(0));
    return texts;
}

TEST(Pcre2Regex, NamedGroupsOfEveryMatchInOrder) {
    const Pcre2::Regex regex(R"((?P<key>\w+)=(?P<number>\d+)?;?)");
    const std::size_t key = regex.group_number("key"), number = regex.group_number("number");
    EXPECT_EQ(regex.group_count(), 2u);
    // The word "junk" has no equals sign after it, so the scan passes over it and finds four
    // matches, not five.
    const auto matches = regex.match_all("a=1;bb=;c=23 junk d=4");
    ASSERT_EQ(matches.size(), 4u);
    EXPECT_EQ(matches[0].group(key), "a");
    EXPECT_EQ(matches[0].group(number), "1");
    EXPECT_EQ(matches[1].group(key), "bb");
    EXPECT_FALSE(matches[1].matched(number));  // unset group: empty, not matched
    EXPECT_EQ(matches[1].group(number), "");
    EXPECT_EQ(matches[2].group(0), "c=23");
    EXPECT_EQ(matches[2].start(), 8u);
    EXPECT_EQ(matches[3].group(key), "d");
    // The last match starts at 18 and is 3 long, ending exactly at the subject's length of 21.
    EXPECT_EQ(matches[3].start() + matches[3].length(), 21u);
    EXPECT_THROW(regex.group_number("absent"), std::out_of_range);
}

TEST(Pcre2Regex, EmptyMatchesAdvanceOneCharacter) {
    // "x*" matches the empty string between the other characters: the scan must move on, and a
    // non-empty match at the place of an empty one is still found.
    const Pcre2::Regex regex("x*");
    // Empty at 0, "xx" from 1 to 3, empty before the b at 3, and empty at the end, 4.
    EXPECT_EQ(whole_matches(regex, "axxb"), (std::vector<std::string>{"", "xx", "", ""}));
    EXPECT_EQ(whole_matches(regex, ""), (std::vector<std::string>{""}));
    EXPECT_TRUE(whole_matches(Pcre2::Regex("z"), "abc").empty());
}

TEST(Pcre2Regex, SubjectMayHoldNulBytes) {
    const Pcre2::Regex regex("b");
    // The explicit length keeps the zero byte and the b, where construction from the literal alone
    // would stop after the a.
    const std::string subject("a\0b", 3);
    const auto matches = regex.match_all(subject);
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].start(), 2u);
}

TEST(Pcre2Regex, ReplaceAllSubstitutesEveryMatch) {
    const Pcre2::Regex sign(R"(\+-|-\+)");
    EXPECT_EQ(sign.replace_all("+-1", "-"), "-1");
    // Replaced text is not scanned again: the three sign pairs each become one minus, and the
    // resulting "--" stays.
    EXPECT_EQ(sign.replace_all("-+1e+-+-", "-"), "-1e--");
    EXPECT_EQ(sign.replace_all("nothing", "-"), "nothing");
    // Output longer than the first buffer guess: the second attempt uses the size PCRE2 reports.
    const std::string long_replacement(200, 'y');
    EXPECT_EQ(Pcre2::Regex("a").replace_all("aaa", long_replacement),
              long_replacement + long_replacement + long_replacement);
    EXPECT_EQ(Pcre2::Regex(R"((?P<w>\w+))").replace_all("ab cd", "<$w>"), "<ab> <cd>");
}

TEST(Pcre2Regex, CompileErrorCarriesPcre2TextAndOffset) {
    try {
        // The pattern is 9 characters long, so offset 9 is its end, where the closing parenthesis
        // was still expected.
        Pcre2::Regex regex("(unclosed");
        FAIL() << "compiled a bad pattern";
    } catch (const std::invalid_argument& error) {
        EXPECT_NE(std::string(error.what()).find("missing closing parenthesis"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("at offset 9"), std::string::npos) << error.what();
    }
}

TEST(Pcre2Regex, MovedRegexStillMatches) {
    Pcre2::Regex first("a+");
    Pcre2::Regex second(std::move(first));
    // Both objects are destroyed at the end of the test, but only the second still owns the
    // compiled code, so it is freed once.
    EXPECT_EQ(whole_matches(second, "baab"), (std::vector<std::string>{"aa"}));
}

}  // namespace
