/*
 * Reads a state's text with a small state machine, then builds the plain state from the result.
 * The constructor's loop picks a step by state_, and a step leaves cursor_ on the last character
 * it used, because the loop itself moves one further. A number waits in pending_ until a later
 * character gives it a role: before "{" it becomes the multiplicity, before "," or ">" it joins
 * the mode's count. Groups are listed under the index of the mode still open, which enters fs_vect
 * only at its "," or ">". Errors leave by exception, so no half-read object remains.
 */
#include "states/parsed_basic_state.hpp"

#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "states/fock_state.hpp"

// The header writes this limit as its own number; the check stops the build if only one of the two
// is changed.
static_assert(ParsedBasicState::max_listed_photons == FockState::max_photons);

namespace {

constexpr const char* not_a_digit = "Invalid character. Should be a digit.";
constexpr const char* unterminated = "Wrong termination of BasicState. Reached EOS without catching '>'.";

// std::isspace is undefined for negative values other than EOF, which a plain char may hold, hence
// the cast.
bool is_blank(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

void ParsedBasicState::throw_error_on_char(const std::string& message, const char* reference, const char* position) {
    // The caret is right-aligned in a field one wider than the offset: offset 0 gives width 1, so
    // it stands in the first column.
    throw std::invalid_argument(
        fmt::format("{}\n{}\n{: >{}}", message, reference, "^", static_cast<std::size_t>(position - reference) + 1));
}

int ParsedBasicState::extract_integer(const char* first, const char* last) {
    const char* cursor = first;
    const bool negative = cursor != last && *cursor == '-';
    if (cursor != last && (*cursor == '-' || *cursor == '+')) ++cursor;
    const char* const digits = cursor;
    std::int64_t value = 0;
    for (; cursor != last && is_digit(*cursor); ++cursor) {
        // The test below leaves value at 2^31 at most before the next digit, so this product fits
        // in 64 bits however long the number is. Adding `negative` there raises the limit by one,
        // which lets -2147483648 through.
        value = value * 10 + (*cursor - '0');
        // Refused rather than wrapped: a wrapped count or tag would silently mean something else.
        if (value > std::int64_t{INT_MAX} + negative)
            throw_error_on_char(fmt::format("Integer out of range:{}", std::string_view(first, last - first)), first,
                                first);
    }
    // The first half catches a text without digits, such as "" or "-"; the second catches
    // leftovers, such as the " 4" of "3 4".
    if (cursor == digits || cursor != last)
        throw_error_on_char(fmt::format("Error while parsing digit:{}", std::string_view(first, last - first)), first,
                            last);
    return static_cast<int>(negative ? -value : value);
}

ParsedBasicState::ParsedBasicState(const char* text) : input_(text), cursor_(text) {
    // The loop tests for the NUL only after a step and an advance, so an empty text has to be
    // caught here.
    if (*cursor_ == '\0') throw_error_on_char(unterminated, input_, input_);
    while (true) {
        switch (state_) {
            case starting:
                start_state();
                break;
            case in_mode:
                mode_step();
                break;
            case in_group:
                group_step();
                break;
            default:
                check_closed_state();
                break;
        }
        // A step that skips blanks may itself arrive at the NUL. It has to throw there, or this
        // increment would carry the cursor past the end of the text.
        ++cursor_;
        if (*cursor_ == '\0') break;
    }
    if (state_ != closed) throw_error_on_char(unterminated, input_, input_);
}

const char* ParsedBasicState::skip_blank_spaces() {
    const char* first_blank = nullptr;
    while (is_blank(*cursor_)) {
        if (!first_blank) first_blank = cursor_;
        ++cursor_;
    }
    return first_blank;
}

void ParsedBasicState::start_state() {
    skip_blank_spaces();
    if (*cursor_ != '|') throw_error_on_char("BasicState should start with the character '|'.", input_, cursor_);
    state_ = in_mode;
}

void ParsedBasicState::mode_step() {
    skip_blank_spaces();
    switch (*cursor_) {
        case ',':
            insert_photons_in_new_mode(false);
            break;
        case '>':
            insert_photons_in_new_mode(true);
            state_ = closed;
            break;
        case '{':
            start_annotation();
            break;
        case ':':
        case '|':
        case '}':
            throw_error_on_char("Invalid character.", input_, cursor_);
        default:
            parse_integer();
    }
}

void ParsedBasicState::parse_integer() {
    if (!is_digit(*cursor_)) throw_error_on_char(not_a_digit, input_, cursor_);
    token_ = cursor_;
    while (is_digit(cursor_[1])) ++cursor_;
    // A second number in the same mode replaces the first: "|1 2>" gives a count of 2.
    pending_ = extract_integer(token_, cursor_ + 1);
    token_ = nullptr;
}

void ParsedBasicState::insert_photons_in_new_mode(bool closing) {
    if (pending_ < 0 && group_count_ < 0) {
        if (closing && fs_vect.empty()) return;  // "|>": no mode at all
        throw_error_on_char(not_a_digit, input_, cursor_);
    }
    // Summed in 64 bits because the int sum could overflow: "|{1}2147483647>" needs 2147483648.
    const std::int64_t count = std::int64_t{group_count_ < 0 ? 0 : group_count_} + (pending_ < 0 ? 0 : pending_);
    if (count > INT_MAX) throw_error_on_char("Photon count of the mode out of range.", input_, cursor_);
    fs_vect.push_back(static_cast<int>(count));
    pending_ = -1;
    group_count_ = -1;
}

void ParsedBasicState::start_annotation() {
    // With no number before the "{", multiplicity_ keeps the 1 it started with or that
    // close_annotation() put back.
    if (pending_ >= 0) {
        multiplicity_ = pending_;
        pending_ = -1;
    }
    token_ = nullptr;
    state_ = in_group;
}

void ParsedBasicState::group_step() {
    // Set afresh at each step, so at "}" it marks only the blanks just before the brace, or is
    // null if there are none.
    blank_start_ = skip_blank_spaces();
    switch (*cursor_) {
        case ':':
            check_annotation_label();
            break;
        case '>':
        case '{':
        case '|':
            throw_error_on_char("Unauthorised character in annotation.", input_, cursor_);
        case '}':
            close_annotation();
            state_ = in_mode;
            break;
        case '\0':
            throw_error_on_char(unterminated, input_, input_);
        default:
            start_current_annotation();
    }
}

void ParsedBasicState::start_current_annotation() {
    // Only the first character sets the token. In "{3 4}" it stays on the 3, so the whole "3 4"
    // reaches extract_integer() and is refused.
    if (!token_) token_ = cursor_;
    blank_start_ = nullptr;
}

void ParsedBasicState::check_annotation_label() {
    if (!token_) throw_error_on_char("Invalid annotation label.", input_, cursor_);
    has_label_ = true;  // a label only marks the group as an annotation: copying it at every ":" was quadratic
}

void ParsedBasicState::close_annotation() {
    if (!token_) throw_error_on_char(not_a_digit, input_, cursor_);
    const int mode = static_cast<int>(fs_vect.size());
    // Check the group's text first, then the multiplicity, before anything is listed for it.
    const auto check_multiplicity = [&] {
        // Written as a subtraction so that a multiplicity near INT_MAX cannot overflow. With 200
        // already listed, 56 more pass and 57 do not.
        if (multiplicity_ > max_listed_photons - listed_photons_)
            throw_error_on_char(
                fmt::format("Too many photons with noise tags or annotations (at most {}).", max_listed_photons),
                input_, cursor_);
        listed_photons_ += multiplicity_;
    };
    if (has_label_) {
        // The entry is made even for multiplicity 0, so "|0{P:H}>" still counts as annotated.
        std::vector<Annotation>& annotations = annotated_modes[mode];
        if (multiplicity_ > 0) {
            const Annotation annotation(std::string_view(token_, static_cast<std::size_t>(cursor_ - token_)));
            check_multiplicity();
            annotations.insert(annotations.end(), static_cast<std::size_t>(multiplicity_), annotation);
        }
    } else {
        const char* const last = blank_start_ ? blank_start_ : cursor_;
        const int tag = extract_integer(token_, last);
        if (tag < 0 || tag > 255)
            throw_error_on_char(
                fmt::format("Noise tag out of range 0..255:{}", std::string_view(token_, last - token_)), token_,
                token_);
        std::vector<int>& tags = noisy_modes[mode];
        check_multiplicity();
        tags.insert(tags.end(), static_cast<std::size_t>(multiplicity_), tag);
    }
    // This cannot overflow: the same photons were added to listed_photons_, which is capped.
    group_count_ = (group_count_ < 0 ? 0 : group_count_) + multiplicity_;
    multiplicity_ = 1;
    token_ = nullptr;
    has_label_ = false;
}

void ParsedBasicState::check_closed_state() {
    if (!is_blank(*cursor_)) throw_error_on_char("BasicState is already closed by '>'.", input_, cursor_);
}

// ---------------------------------------------------------------------------------------------
// The plain state's constructors from text
// ---------------------------------------------------------------------------------------------

FockState::FockState(const ParsedBasicState& parsed) : FockState(parsed.fs_vect) {
    // The delegated constructor has already run, so its limits on the counts are reported before
    // this refusal.
    if (parsed.is_noisy() || parsed.is_annotated())
        throw std::runtime_error("Cannot initialise simple FockState from noisy or annotated Fock state.");
}

FockState::FockState(const std::string& text) : FockState(ParsedBasicState(text.c_str())) {}
