/*
 * Wraps the PCRE2 C library: a pattern is compiled once in the constructor, and matching or
 * substitution then reads that compiled code. The constructor also copies out the group count and
 * the group names, so later lookups do not query the library. Each matching or replacing call
 * creates its own match data, which is what keeps a const Regex free of shared mutable state.
 * Library failures become exceptions, and the owning pointers release their memory on those paths
 * too.
 */
#include "states/pcre2_regex.hpp"

// Must come before pcre2.h, which uses it to map the unsuffixed names such as pcre2_compile to
// their 8-bit versions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <cstdint>
#include <stdexcept>

// The header declares the struct by its suffixed name without including PCRE2; this stops the
// build if the library's own type is a different one.
static_assert(std::is_same_v<pcre2_code, pcre2_real_code_8>, "the header's opaque type must be PCRE2's 8-bit code");

namespace Pcre2 {

namespace {

// A negative length means PCRE2 has no complete text for the code, so the bare number is reported
// instead.
std::string error_text(int error_code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(error_code, buffer, sizeof buffer);
    if (length < 0) return fmt::format("PCRE2 error {}", error_code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Sizing the block from the pattern gives it one offset pair per capture group plus one for the
// whole match, so match_all can read every pair it loops over.
MatchData make_match_data(const pcre2_code* code) {
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data) throw std::bad_alloc();
    return data;
}

// The view need not end in a zero byte, so callers must pass its length along with this pointer.
PCRE2_SPTR as_pcre2(std::string_view text) noexcept { return reinterpret_cast<PCRE2_SPTR>(text.data()); }

}  // namespace

// The check comes first because an unset start would make substr throw, and an exception in a
// noexcept function ends the program. The returned view points into the caller's subject and is
// valid only as long as that text.
std::string_view Match::group(std::size_t number) const noexcept {
    if (!matched(number)) return {};
    const auto& [start, end] = _groups[number];
    return _subject.substr(start, end - start);
}

bool Match::matched(std::size_t number) const noexcept {
    // The bounds test also covers a default-constructed Match, which has no groups at all.
    return number < _groups.size() && _groups[number].first != unset;
}

void Regex::CodeDeleter::operator()(pcre2_real_code_8* code) const noexcept { pcre2_code_free(code); }

Regex::Regex(std::string_view pattern, unsigned int options) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    _code.reset(pcre2_compile(as_pcre2(pattern), pattern.size(), options, &error_code, &error_offset, nullptr));
    // The offset is a position in the pattern, and error_text turns the code into PCRE2's wording.
    if (!_code) throw std::invalid_argument(fmt::format("{} at offset {}", error_text(error_code), error_offset));
    // JIT compilation only speeds matching up; a library or platform without it matches interpretively.
    pcre2_jit_compile(_code.get(), PCRE2_JIT_COMPLETE);

    uint32_t capture_count = 0;
    pcre2_pattern_info(_code.get(), PCRE2_INFO_CAPTURECOUNT, &capture_count);
    _group_count = capture_count;

    uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(_code.get(), PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(_code.get(), PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(_code.get(), PCRE2_INFO_NAMETABLE, &table);
    // Each entry: the group number in two bytes (most significant first), then the NUL-terminated name.
    for (uint32_t i = 0; i < name_count; ++i) {
        const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
        // Bytes 1 and 2 give (1 << 8) | 2 = 258. Entries have a fixed stride of entry_size,
        // whatever the length of the name.
        const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
        _names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
    }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// A linear search that returns the first entry with this name; callers that read many matches can
// look the number up once and reuse it.
std::size_t Regex::group_number(std::string_view name) const {
    for (const auto& [group_name, number] : _names)
        if (group_name == name) return number;
    throw std::out_of_range(fmt::format("no capture group named '{}'", name));
}

// Walks the subject with two modes of search. Normally it searches forward from offset; after an
// empty match it first tries a non-empty match anchored at the same place. Without that second
// mode, an empty match would be found at the same offset forever.
std::vector<Match> Regex::match_all(std::string_view subject) const {
    std::vector<Match> matches;
    MatchData data = make_match_data(_code.get());
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::size_t pairs = _group_count + 1;
    std::size_t offset = 0;
    uint32_t options = 0;
    // The end of the subject is included, since a pattern such as x* can still match the empty
    // string there.
    while (offset <= subject.size()) {
        // The whole subject is passed with an offset, not a shortened view, so lookbehinds and
        // word boundaries still see the text before it.
        const int rc =
            pcre2_match(_code.get(), as_pcre2(subject), subject.size(), offset, options, data.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) {
            // A plain search that fails has covered the rest of the subject, so the scan is over.
            if (options == 0) break;
            // No non-empty match at the place of an empty one: step one character on and go on.
            options = 0;
            ++offset;
            continue;
        }
        if (rc < 0) throw std::runtime_error(fmt::format("PCRE2 matching error: {}", error_text(rc)));
        Match match;
        match._subject = subject;
        match._groups.resize(pairs);
        // The offsets are copied because the next pcre2_match call overwrites the same array.
        for (std::size_t i = 0; i < pairs; ++i) {
            if (ovector[2 * i] == PCRE2_UNSET)
                match._groups[i] = {Match::unset, Match::unset};
            else
                match._groups[i] = {ovector[2 * i], ovector[2 * i + 1]};
        }
        const std::size_t start = ovector[0], end = ovector[1];
        matches.push_back(std::move(match));
        offset = end;
        // After an empty match, first look for a non-empty one at the same place.
        options = (start == end) ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    }
    return matches;
}

// Substitutes into a guessed buffer and, if it is too small, once more into one of the size PCRE2
// asked for. The overflow flag is what makes a failed first attempt report that size.
std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    MatchData data = make_match_data(_code.get());
    // For "aaa" with a replacement of 200 characters the guess is 3 + 200 + 16 = 219 bytes, while
    // 601 are needed, so the second attempt does the work.
    std::string output(subject.size() + replacement.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = output.size();
        const int rc = pcre2_substitute(_code.get(), as_pcre2(subject), subject.size(), 0,
                                        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, data.get(), nullptr,
                                        as_pcre2(replacement), replacement.size(),
                                        reinterpret_cast<PCRE2_UCHAR*>(output.data()), &length);
        if (rc >= 0) {
            // On success the length leaves out the terminating zero, so this trims the buffer to
            // the text alone.
            output.resize(length);
            return output;
        }
        if (rc != PCRE2_ERROR_NOMEMORY)
            throw std::runtime_error(fmt::format("PCRE2 substitution error: {}", error_text(rc)));
        output.resize(length);  // the length PCRE2 needs, terminating zero included
    }
    throw std::runtime_error("PCRE2 substitution error: output size changed between attempts");
}

}  // namespace Pcre2
