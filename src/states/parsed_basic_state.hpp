#pragma once

#include <map>
#include <string>
#include <vector>

#include "states/annotation.hpp"

/// The text form of a basic state read into per-mode data: "|" then the modes separated by ",", then
/// ">". A mode is a photon count and brace groups: "{3}" is a noise tag, "{P:H}" an annotation; a
/// number just before "{" is the number of photons carrying that group ("|2{1},0>", "|{P:H}1,0>").
/// The three state kinds are built from it. One pass over the text, no look-ahead beyond a number.
class ParsedBasicState {
public:
    /// Most noise tags and annotations one text may list: no state holds more photons, so a larger
    /// multiplicity is refused before anything is allocated for it.
    static constexpr int max_listed_photons = 256;

    /// Reads `text` up to its first NUL. Throws std::invalid_argument on a syntax error, with the
    /// message, the text and a caret "^" under the offending character on three lines; the errors of
    /// the annotation parser pass through.
    explicit ParsedBasicState(const char* text);

    /// Photon count of every mode, in mode order (empty for "|>").
    std::vector<int> fs_vect;
    /// Mode index to the noise tags (0..255) read there, in reading order. A group of multiplicity 0
    /// still creates its mode's entry.
    std::map<int, std::vector<int>> noisy_modes;
    /// Mode index to the annotations read there, in reading order.
    std::map<int, std::vector<Annotation>> annotated_modes;

    /// True when the text held a noise group.
    bool is_noisy() const noexcept { return !noisy_modes.empty(); }
    /// True when the text held an annotation group.
    bool is_annotated() const noexcept { return !annotated_modes.empty(); }

    /// Throws std::invalid_argument "{message}\n{text from reference}\n{caret under position}".
    [[noreturn]] static void throw_error_on_char(const std::string& message, const char* reference,
                                                 const char* position);
    /// The decimal integer written in [first, last) (an optional sign, then digits, nothing else),
    /// else "Error while parsing digit:" with the characters; a value outside the int range is refused.
    static int extract_integer(const char* first, const char* last);

private:
    // The machine's states.
    enum : int { starting = 0, in_mode = 1, closed = 2, in_group = 3 };

    void start_state();
    const char* skip_blank_spaces();
    void parse_integer();
    void insert_photons_in_new_mode(bool closing);
    void start_annotation();
    void start_current_annotation();
    void check_annotation_label();
    void close_annotation();
    void check_closed_state();
    void mode_step();
    void group_step();

    int state_ = starting;
    const char* token_ = nullptr;        // first non-blank character of the current number or group text
    const char* input_ = nullptr;        // start of the text: the reference of error columns
    const char* cursor_ = nullptr;       // the character being read
    const char* blank_start_ = nullptr;  // in a group: first blank of the run just before the cursor
    int multiplicity_ = 1;               // photons carrying the open group
    bool has_label_ = false;             // a ":" was met in the open group
    int group_count_ = -1;               // photons of the groups closed in the current mode; -1 while none
    int pending_ = -1;                   // last number of the current mode not used as a multiplicity; -1 while none
    int listed_photons_ = 0;             // noise tags and annotations listed so far
};
