/*
 * Checks `parseExpression` from four sides: a table of texts with their expected readings, the
 * nesting limit, groups left unclosed, and random input. The table goes through `outcome`, which
 * folds a reading into one string; the random tests compare trees directly. Random texts are
 * judged against `LiteralParser`, which serves as the reference, and random trees are printed and
 * must read back equal. Both random tests start from fixed seeds, so a failure repeats on the same
 * standard library.
 */
#include "postselect/parser.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "postselect/post_select_test_support.hpp"

namespace {

using namespace post_selection::ast;
using post_selection::parseExpression;
using post_select_tests::LiteralParser;

/// "fail", or the tree's text followed by "~" and the text left over.
std::string outcome(const std::string& text) {
    const post_selection::ParseResult parsed = parseExpression(text);
    // A failure becomes one word, so the table says nothing about where a failed reading stopped.
    if (!parsed.success) return "fail";
    // `stop` may equal the size, for which `substr` gives an empty string; "[0]==1 OR" stops at 7
    // and gives "[0] == 1~OR".
    return parsed.node.toString() + "~" + text.substr(parsed.stop);
}

TEST(PostSelectParser, ReadsTheLanguage) {
    // Plain C strings suffice because no row holds a NUL; `outcome` would receive a row cut at its
    // first one.
    const std::pair<const char*, const char*> cases[] = {
        {"[0] == 1", "[0] == 1~"},
        {"[0,1]>=2", "[0, 1] >= 2~"},
        {"[007]==01", "[7] == 1~"},
        {"\t[0]==1\n", "[0] == 1~"},
        {" \v\f\r[ 0 , 1 ] == 2 ", "[0, 1] == 2~"},
        {"[0]!=1", "[0] != 1~"},
        {"[0]>1", "[0] > 1~"},
        {"[0]<1", "[0] < 1~"},
        {"[0]<=1", "[0] <= 1~"},
        {"[0]==1 AND [1]==0 and [2]==1 & [3]>0", "([0] == 1 & [1] == 0 & [2] == 1 & [3] > 0)~"},
        {"[0]==1 XOR [1]==1 ^ [2]==1", "([0] == 1 ^ [1] == 1 ^ [2] == 1)~"},
        {"[0]==1 | [1]==1 or [2]==1 OR [3]==1", "([0] == 1 | [1] == 1 | [2] == 1 | [3] == 1)~"},
        {"[0]==1AND[1]==0", "([0] == 1 & [1] == 0)~"},
        // One connective kind per chain: the other is left over.
        {"[0]==1 AND [1]==1 OR [2]==1", "([0] == 1 & [1] == 1)~OR [2]==1"},
        {"([0]==1 AND [1]==1) OR [2]==1", "(([0] == 1 & [1] == 1) | [2] == 1)~"},
        {"([0]==1) | [1]==1", "([0] == 1 | [1] == 1)~"},
        // A negation extends to the end of its group.
        {"NOT [0]==1 OR [1]==1", "! ([0] == 1 | [1] == 1)~"},
        {"NOT [0]==1 OR [1]==1 AND [2]==1", "! ([0] == 1 | [1] == 1)~AND [2]==1"},
        {"[0]==1 & ![1]==1 | [2]==1", "([0] == 1 & ! ([1] == 1 | [2] == 1))~"},
        {"(![0]==1) & [1]==1", "((! [0] == 1) & [1] == 1)~"},
        {"!![0]==1", "! ! [0] == 1~"},
        {"NOT([0]==1)", "! [0] == 1~"},
        {"(([0]==1))", "[0] == 1~"},
        {"[0, 1] >= 1 & !([2] == 0 | [3] == 0)", "([0, 1] >= 1 & ! ([2] == 0 | [3] == 0))~"},
        // 32-bit numbers, stored by their bit pattern.
        {"[0]==4294967295", "[0] == -1~"},
        {"[4294967295]==1", "[-1] == 1~"},
        {"[0]==00000000000000000004294967295", "[0] == -1~"},
        {"[0]==4294967296", "fail"},
        {"[0]==1 [1]==1", "[0] == 1~[1]==1"},
        {"[0]==1 OR", "[0] == 1~OR"},
        {"[0]==1 & [1]==4294967296", "[0] == 1~& [1]==4294967296"},
        // Not tokens of the language.
        {"not [0]==1", "fail"},
        {"Not [0]==1", "fail"},
        {"[0]==1 && [1]==1", "[0] == 1~&& [1]==1"},
        {"[0]==1 || [1]==1", "[0] == 1~|| [1]==1"},
        {"[0]==1 Or [1]==1", "[0] == 1~Or [1]==1"},
        {"[0] = = 1", "fail"},
        {"[0] > = 1", "fail"},
        {"[0] <> 1", "fail"},
        {"[]==1", "fail"},
        {"[0,]==1", "fail"},
        {"[0 1]==1", "fail"},
        {"[0]==-1", "fail"},
        {"[0]==+1", "fail"},
        {"[0]==", "fail"},
        {"([0]==1", "fail"},
        {"", "fail"},
        {"\xa0[0]==1", "fail"},
        {"[0]==1\xa0", "[0] == 1~\xa0"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

TEST(PostSelectParser, NestingIsLimitedTo256Levels) {
    // Repeats `open`, then writes one comparison, then repeats `close`: 2 levels of "!(" and ")"
    // give "!(!([0]==1))".
    const auto nested = [](int levels, const std::string& open, const std::string& close) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += open;
        text += "[0]==1";
        for (int i = 0; i < levels; ++i) text += close;
        return text;
    };
    // Parentheses add levels to the text but leave no node, so 256 of them print as the bare
    // comparison.
    EXPECT_EQ(outcome(nested(256, "(", ")")), "[0] == 1~");
    EXPECT_EQ(outcome(nested(257, "(", ")")), "fail");
    EXPECT_TRUE(parseExpression(nested(256, "!", "")).success);
    EXPECT_FALSE(parseExpression(nested(257, "NOT ", "")).success);
    // Each "!(" is two levels, a negation and a parenthesis: 128 pairs make 256 and fit, 129 make
    // 258.
    EXPECT_TRUE(parseExpression(nested(128, "!(", ")")).success);
    EXPECT_FALSE(parseExpression(nested(129, "!(", ")")).success);
    // A negation reads the chain after it without parentheses, which its printed text adds: k negations
    // nest k levels here and 2k printed. Beyond 128 the printed text would not read back, so the text is
    // refused too; within, it reads back to the same tree.
    const auto absorbing = [](int negations) {
        // For 2 negations the text is "![0]==1&![0]==1&[1]==1", printed as "! ([0] == 1 & ! ([0]
        // == 1 & [1] == 1))": two levels read, four printed.
        std::string text;
        for (int i = 0; i < negations; ++i) text += "![0]==1&";
        return text + "[1]==1";
    };
    const post_selection::ParseResult widest = parseExpression(absorbing(128));
    ASSERT_TRUE(widest.success);
    const post_selection::ParseResult again = parseExpression(widest.node.toString());
    ASSERT_TRUE(again.success);
    EXPECT_EQ(again.node, widest.node);
    // The text has 129 levels but its print 258, so it is the limit on the printed text that
    // refuses it.
    EXPECT_FALSE(parseExpression(absorbing(129)).success);
    // A negation before further operands prints in parentheses of its own: one level more.
    EXPECT_TRUE(parseExpression("[2]==1 & (" + nested(254, "!", "") + ") & [3]==1").success);
    // The text nests 1 + 255 = 256 levels and would fit; its print has parentheses round the whole
    // chain and round the negation, which makes 2 + 255 = 257.
    EXPECT_FALSE(parseExpression("[2]==1 & (" + nested(255, "!", "") + ") & [3]==1").success);
    // A group too deep after a connective is left over rather than read.
    EXPECT_EQ(outcome("[1]==1 & " + nested(256, "(", ")")), "([1] == 1 & [0] == 1)~");
    // With one level more the second operand cannot be read, so its connective is given back: the
    // reading still succeeds with the first comparison, and position 7 is the "&" after "[1]==1 ".
    const post_selection::ParseResult deep = parseExpression("[1]==1 & " + nested(257, "(", ")"));
    EXPECT_TRUE(deep.success);
    EXPECT_EQ(deep.stop, 7u);
    // Hostile texts fail at the limit, without deep recursion.
    EXPECT_FALSE(parseExpression(std::string(100000, '(')).success);
    std::string negations;
    for (int i = 0; i < 100000; ++i) negations += "NOT ";
    EXPECT_FALSE(parseExpression(negations).success);
    // The text above lacks an operand and would fail at its end anyway; this one is complete, so
    // its depth alone refuses it.
    EXPECT_FALSE(parseExpression(negations + "[0]==1").success);
}

TEST(PostSelectParser, UnclosedGroupsAreReadOnce) {
    // Read as an ordered choice with backtracking, each unclosed level is read four times over.
    std::string text(200, '(');
    // 200 groups are opened and 199 closed: the depth is within the limit, so the missing
    // parenthesis alone makes it fail. No time is measured; at four readings per level the work
    // would grow as 4^200 and the test would not end.
    text += "[0]==1 & [1]==1";
    text += std::string(199, ')');
    EXPECT_FALSE(parseExpression(text).success);
    text = "[0]==1 | ";
    // The operand after "|" never completes, so reading returns to the "|" at position 7 and the
    // first comparison stands.
    for (int i = 0; i < 200; ++i) text += "!(";
    EXPECT_EQ(parseExpression(text).stop, 7u);
}

/// Tokens of nearly valid expressions, then a few random edits with tokens of the language and look-alikes.
std::string random_text(std::mt19937& rng) {
    // Used by the edits, not by the grammar below; look-alikes such as "&&", "Or" and "4294967296"
    // can make a text that is refused or cut short.
    const std::vector<std::string> vocabulary{
        "[0]",  "[1, 2]", "[3,0]", "==",  "!=",    ">=",      ">",  "<",   "<=", "1",  "0",   "007", "&",   "AND",
        "and",  "|",      "OR",    "or",  "^",     "XOR",     "xor", "!",   "NOT", "(",  ")",   "[",   "]",   ",",
        "=",    "&&",     "||",    "Or",  "not",   "-1",      "4294967296", "[]", "<>", " ", "\t", "\n", "[0]==1"};
    // Returns a copy, since callers pass braced lists that die with the call. The list must not be
    // empty, or `size() - 1` would wrap round.
    const auto pick = [&](const std::vector<std::string>& options) {
        return options[std::uniform_int_distribution<std::size_t>(0, options.size() - 1)(rng)];
    };
    // A `std::function`, because the lambda calls itself by name. It appends tokens to `out`, and
    // `depth` bounds the recursion: at 0 the draw can give kind 0 alone, a comparison.
    std::function<void(std::vector<std::string>&, int)> expression = [&](std::vector<std::string>& out, int depth) {
        const int kind = std::uniform_int_distribution<int>(0, depth > 0 ? 4 : 0)(rng);
        if (kind == 0) {
            // "[0,0]" repeats a mode: the parser reads it, as refusing repeats is left to
            // `verify`.
            out.push_back(pick({"[0]", "[1, 2]", "[3,0]", "[0,0]"}));
            out.push_back(pick({"==", "!=", ">", ">=", "<", "<="}));
            out.push_back(pick({"0", "1", "2", "007"}));
        } else if (kind == 1) {
            out.push_back(pick({"!", "NOT"}));
            // The operand gets no parentheses, so a chain drawn here is taken in by the negation.
            expression(out, depth - 1);
        } else if (kind == 2) {
            out.push_back("(");
            expression(out, depth - 1);
            out.push_back(")");
        } else {
            // Kinds 3 and 4 both come here, so above depth 0 a chain has two chances in five. Its
            // operands get no parentheses either, so an operand that is a chain of another kind
            // can leave part of the text unread.
            const int operands = std::uniform_int_distribution<int>(2, 3)(rng);
            const std::vector<std::string> kinds[] = {{"&", "AND", "and"}, {"|", "OR", "or"}, {"^", "XOR", "xor"}};
            const auto& connective = kinds[std::uniform_int_distribution<int>(0, 2)(rng)];
            for (int i = 0; i < operands; ++i) {
                // The chain keeps one kind, but the spelling is drawn anew for each connective:
                // "&" and "AND" may meet in one chain.
                if (i > 0) out.push_back(pick(connective));
                expression(out, depth - 1);
            }
        }
    };
    std::vector<std::string> tokens;
    expression(tokens, 4);
    const int edits = std::uniform_int_distribution<int>(0, 2)(rng);
    for (int e = 0; e < edits && !tokens.empty(); ++e) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, tokens.size() - 1)(rng);
        switch (std::uniform_int_distribution<int>(0, 2)(rng)) {
            case 0:
                tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(at));
                break;
            case 1:
                tokens.insert(tokens.begin() + static_cast<std::ptrdiff_t>(at), pick(vocabulary));
                break;
            default:
                tokens[at] = pick(vocabulary);
        }
    }
    std::string text;
    // Two of the four separators are empty, so about half the tokens touch the one before: "1" and
    // "AND" become "1AND", and two numbers side by side merge into one.
    for (const std::string& token : tokens) text += pick({"", "", " ", "\t"}) + token;
    return text + pick({"", " ", "\n"});
}

TEST(PostSelectParser, AcceptsTheTextsOfTheOrderedChoiceAndBuildsItsTrees) {
    std::mt19937 rng(2024);
    int read = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string text = random_text(rng);
        LiteralParser literal(text);
        // `predicate` must run before `position` is asked, which then tells where the reference
        // stopped.
        const std::optional<GenericNode> expected = literal.predicate();
        const post_selection::ParseResult parsed = parseExpression(text);
        ASSERT_EQ(parsed.success, expected.has_value()) << text;
        // For a refused text the two need to agree on the refusal alone; `stop` is not compared.
        if (!expected) continue;
        ++read;
        ASSERT_EQ(parsed.stop, literal.position()) << text;
        // Trees can be equal with their operands in another order, so the printed texts are
        // compared as well.
        ASSERT_EQ(parsed.node.toString(), expected->toString()) << text;
        ASSERT_TRUE(parsed.node == *expected) << text;
    }
    // Keeps the test from passing on refusals alone: more than half of the 3000 texts must have
    // been read.
    EXPECT_GT(read, 1500);
}

TEST(PostSelectParser, PrintedTreesReadBackEqual) {
    std::mt19937 rng(7);
    const auto states = post_select_tests::counts_up_to(4, 3);
    for (int round = 0; round < 3000; ++round) {
        const GenericNode original = post_select_tests::random_tree(rng, 4, 5);
        const std::string text = original.toString();
        const post_selection::ParseResult parsed = parseExpression(text);
        ASSERT_TRUE(parsed.success) << text;
        // Nothing may be left over; otherwise a tree cut short would show up below as a mere
        // inequality.
        ASSERT_EQ(parsed.stop, text.size()) << text;
        ASSERT_TRUE(parsed.node == original) << text << " read as " << parsed.node.toString();
        ASSERT_EQ(parsed.node.toString(), text);
        // One state per tree, taken in turn and starting over at the end of the list.
        const std::vector<int>& counts = states[static_cast<std::size_t>(round) % states.size()];
        ASSERT_EQ(parsed.node.evaluate(counts), original.evaluate(counts)) << text;
    }
}

}  // namespace
