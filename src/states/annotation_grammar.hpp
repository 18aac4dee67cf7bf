#pragma once

#include <string_view>
#include <vector>

// The grammar of annotation texts, read in one linear pass. A text is a list of pairs
//
//   pair  = name ":" value [","]                 name = W (word characters: ASCII letters, digits, "_")
//   value = "(" F "," F ")" | [F] F unit | F not-followed-by-a-word-character | W     (tried in this order)
//
// with F = [+-]?[+-]?(\d+([.]\d*)?([eE][+-]?\d+)?|[.]\d+([eE][+-]?\d+)?) and unit one of "i", "j", "|".
// Where a value can be read in several ways, the reading is the one a backtracking regular-expression
// engine finds first for the pattern of these alternatives (greedy quantifiers, alternatives in order):
// "12j" is 1 + 2j, "1.5e" followed by a letter reads the float "1". Pairs are searched from the start of
// the text, each from the end of the previous one, starting at the first position from which a pair can
// be read. A backtracking engine takes time quadratic in the length of a number for some texts (the two
// floats of a complex value can be split in many ways); this reader is linear in the text.

/// One pair of an annotation text: views into the text read.
struct AnnotationPair {
    /// The form of the value, which tells which of `real` and `imaginary` hold text.
    enum class Form { two_floats, complex, single_float, word };

    std::string_view whole;  ///< the pair, with its trailing "," when it has one
    std::string_view name;   ///< the tag name
    std::string_view value;  ///< the value text
    Form form = Form::word;  ///< which alternative the value is
    /// Two floats: the first; complex: the real float, or empty; single float: the float; word: the word.
    std::string_view real;
    /// Two floats: the second; complex: the imaginary float with its unit letter; otherwise empty.
    std::string_view imaginary;
};

/// Every pair of `text`, in text order (see the grammar above); pairs need not cover the whole text.
/// O(size of the text).
std::vector<AnnotationPair> match_annotation_pairs(std::string_view text);
