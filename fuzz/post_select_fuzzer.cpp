// libFuzzer target for the post-selection expression language.
//
// Each input is read as an expression text by PostSelect. Refusals through the documented messages are
// fine; anything else is a finding: a crash, a sanitizer report, an undocumented exception, a parse that
// disagrees with the grammar read literally (short texts), a printed condition that does not read back
// into an equal one with the same text, or a rewrite that changes what the condition says: the negation
// pushed down, the partial-state test on a complete state, a shift and a permutation undone.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "postselect/parser.hpp"
#include "postselect/post_select.hpp"
#include "postselect/post_select_test_support.hpp"

namespace {

using post_selection::ast::GenericNode;

// The text with every byte outside printable ASCII written as \xNN, in quotes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("\\x{:02x}", c);
    }
    return out + "\"";
}

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "FINDING: %s\n", what.c_str());
    std::abort();
}

bool documented_refusal(std::string_view message) {
    const std::string_view prefixes[] = {"Couldn't parse post selection expression: ", "Expected photon number must",
                                         "Not node can have only one node."};
    const auto ends_with = [message](std::string_view tail) {
        return message.size() >= tail.size() && message.substr(message.size() - tail.size()) == tail;
    };
    const bool mode_list_refused =
        message.substr(0, 1) == "[" &&
        (ends_with("] should be a set.") || ends_with("] should contains only positive value."));
    const auto starts_with = [message](std::string_view prefix) { return message.substr(0, prefix.size()) == prefix; };
    return mode_list_refused || std::any_of(std::begin(prefixes), std::end(prefixes), starts_with);
}

/// On texts short and shallow enough for the literal grammar (its work multiplies with every group and
/// negation), the parser must agree with it.
void check_against_literal_grammar(const std::string& text) {
    const auto occurrences = [&text](char c) { return std::count(text.begin(), text.end(), c); };
    const auto nesting_tokens = occurrences('(') + occurrences('!') + occurrences('N');
    if (text.size() > 96 || nesting_tokens > 7) return;
    post_select_tests::LiteralParser literal(text);
    const std::optional<GenericNode> expected = literal.predicate();
    const post_selection::ParseResult parsed = post_selection::parseExpression(text);
    if (parsed.success != expected.has_value())
        finding(fmt::format("parser and grammar disagree on success: {}", quoted(text)));
    if (expected && (parsed.stop != literal.position() || !(parsed.node == *expected) ||
                     parsed.node.toString() != expected->toString()))
        finding(fmt::format("parser and grammar read different trees: {}", quoted(text)));
}

/// Count vectors over the condition's modes drawn from the input bytes, plus all-zero.
std::vector<std::vector<int>> count_vectors(const std::string& text, int modes) {
    std::vector<std::vector<int>> vectors{std::vector<int>(static_cast<std::size_t>(modes), 0)};
    for (std::size_t start = 0; start + static_cast<std::size_t>(modes) <= text.size() && vectors.size() < 4;
         start += static_cast<std::size_t>(modes)) {
        std::vector<int> counts;
        for (int i = 0; i < modes; ++i) counts.push_back(static_cast<unsigned char>(text[start + i]) % 4);
        vectors.push_back(std::move(counts));
    }
    return vectors;
}

void check_condition(const std::string& text, const PostSelect& condition) {
    const std::string printed = condition.toString();
    PostSelect reread;
    try {
        reread = PostSelect(printed);
    } catch (const std::exception& error) {
        finding(fmt::format("printed condition does not read back: {} -> {}: {}", quoted(text), quoted(printed),
                            error.what()));
    }
    if (!(reread == condition) || reread.toString() != printed)
        finding(fmt::format("print/read changed the condition: {} -> {}", quoted(text), quoted(printed)));
    if (!condition.hasCondition()) return;

    const std::set<int> modes = condition.getModes();
    if (modes.empty() || *modes.rbegin() >= 24) return;
    const int m = *modes.rbegin() + 1;
    const GenericNode negated = post_selection::ast::OperatorNodes::Not({condition.root}).propagateNot();
    for (const std::vector<int>& counts : count_vectors(text, m)) {
        const bool holds = condition(counts);
        if (reread(counts) != holds) finding(fmt::format("reread condition evaluates apart: {}", quoted(text)));
        if (negated.evaluate(counts) == holds)
            finding(fmt::format("pushed-down negation evaluates alike: {}", quoted(text)));
        const auto [unmet, need] = condition.root.filterState(counts, 0);
        if ((need <= 0 && !unmet) != holds)
            finding(fmt::format("partial-state test of a complete state differs: {}", quoted(text)));
    }
    PostSelect moved = condition;
    moved.shiftModes(3);
    moved.shiftModes(-3);
    std::vector<int> reversal(static_cast<std::size_t>(m));
    for (int i = 0; i < m; ++i) reversal[static_cast<std::size_t>(i)] = m - 1 - i;
    moved.applyPermutation(reversal, 0);
    moved.applyPermutation(reversal, 0);
    if (!(moved == condition)) finding(fmt::format("shift or permutation not undone: {}", quoted(text)));
    moved.merge(condition);
    (void)moved.isIndependentWith(condition);
    (void)moved.isAllSubsetOrIndependent({0, m - 1});
}

}  // namespace

// Each input builds and frees many small trees, and the parse stacks are deep: with AddressSanitizer's
// default quarantine (256 MB) and 30-frame allocation stacks the process outgrows the 2 GB limit of a
// ten-minute run. ASAN_OPTIONS in the environment still overrides these.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32:malloc_context_size=8"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_against_literal_grammar(text);
    PostSelect condition;
    try {
        condition = PostSelect(text);
    } catch (const std::runtime_error& error) {
        if (!documented_refusal(error.what()))
            finding(fmt::format("undocumented refusal of {}: {}", quoted(text), error.what()));
        return 0;
    }
    try {
        check_condition(text, condition);
    } catch (const std::exception& error) {
        finding(fmt::format("exception while checking {}: {}", quoted(text), error.what()));
    }
    return 0;
}
