#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Opaque PCRE2 types (8-bit code units); the C header stays inside pcre2_regex.cpp.
struct pcre2_real_code_8;

namespace Pcre2 {

/// One match of a pattern: the byte ranges of the whole match (group 0) and of every capture group,
/// as views into the subject. A group that took no part in the match is an empty view with
/// `matched(i)` false.
class Match {
public:
    /// Text of capture group `number` (0 = the whole match); empty when it did not take part.
    std::string_view group(std::size_t number) const noexcept;
    /// True when capture group `number` took part in the match.
    bool matched(std::size_t number) const noexcept;
    /// Offset of the whole match in the subject.
    std::size_t start() const noexcept { return _groups.empty() ? 0 : _groups[0].first; }
    /// Length of the whole match.
    std::size_t length() const noexcept { return group(0).size(); }

private:
    friend class Regex;
    static constexpr std::size_t unset = static_cast<std::size_t>(-1);
    std::string_view _subject;
    std::vector<std::pair<std::size_t, std::size_t>> _groups;  // [start, end) per group, `unset` when absent
};

/// A PCRE2 pattern compiled once (8-bit code units, JIT-compiled where the library supports it) and
/// then only read: matching and substitution may run on several threads at once, each call using
/// its own match data.
class Regex {
public:
    /// Compiles `pattern` with the given PCRE2 compile options; throws std::invalid_argument with
    /// PCRE2's error text and the offset at which compilation failed.
    explicit Regex(std::string_view pattern, unsigned int options = 0);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    /// The number of the capture group called `name`; throws std::out_of_range when there is none.
    std::size_t group_number(std::string_view name) const;

    /// Number of capture groups of the pattern (group 0 not counted).
    std::size_t group_count() const noexcept { return _group_count; }

    /// Every successive non-overlapping match in `subject`, scanning from its start (not anchored).
    /// An empty match moves the scan one character on. Throws std::runtime_error on a matching
    /// error other than "no match" (for instance the match limit). O(subject length) matches.
    std::vector<Match> match_all(std::string_view subject) const;

    /// `subject` with every match replaced by `replacement` (PCRE2 replacement syntax: "$name" and
    /// "${n}" refer to groups). Throws std::runtime_error on a substitution error.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

private:
    struct CodeDeleter {
        void operator()(pcre2_real_code_8* code) const noexcept;
    };
    std::unique_ptr<pcre2_real_code_8, CodeDeleter> _code;
    std::size_t _group_count = 0;
    std::vector<std::pair<std::string, std::size_t>> _names;  // named groups, from the pattern's name table
};

}  // namespace Pcre2
