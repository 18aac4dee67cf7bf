#pragma once

// The reference reading of annotation texts, for the tests and the fuzzer only: the annotation grammar
// written as one PCRE2 pattern and read by its backtracking engine (quadratic in the length of a number
// for some texts). `match_annotation_pairs` must give exactly the same pairs.

#include <string>
#include <string_view>
#include <vector>

#include "states/annotation_grammar.hpp"
#include "states/pcre2_regex.hpp"

namespace annotation_reference {

// A real number: at most two leading signs, then digits with an optional fraction, or a fraction
// alone, each with an optional exponent.
inline constexpr std::string_view float_pattern = R"([+-]?[+-]?(\d+([.]\d*)?([eE][+-]?\d+)?|[.]\d+([eE][+-]?\d+)?))";
static_assert(float_pattern.size() == 61);

/// The pair pattern with its named groups; in "[i|j]" the bar belongs to the character class.
inline std::string pair_pattern() {
    const std::string word = R"(\w+)", number(float_pattern);
    const std::string two_floats =
        R"((?P<two_float_value>\((?P<two_floats_real>)" + number + "),(?P<two_floats_imaginary>" + number + R"()\)))";
    const std::string complex =
        "(?P<complex_value>(?P<complex_real>" + number + ")?(?P<complex_imaginary>(" + number + ")[i|j]))";
    const std::string single = "(?P<single_float_value>" + number + R"((?!\w+)))";
    const std::string value =
        "(?P<value>" + two_floats + "|" + complex + "|" + single + "|(?P<word_value>" + word + "))";
    return "(?P<name_value_pair>(?P<name>" + word + "):" + value + ",?)";
}

/// The pairs of `text` as the PCRE2 pattern reads them.
inline std::vector<AnnotationPair> pairs(std::string_view text) {
    static const Pcre2::Regex regex(pair_pattern());
    const auto group = [](const char* name) { return regex.group_number(name); };
    static const std::size_t name = group("name"), value = group("value"), two = group("two_float_value"),
                             two_real = group("two_floats_real"), two_imaginary = group("two_floats_imaginary"),
                             complex = group("complex_value"), complex_real = group("complex_real"),
                             complex_imaginary = group("complex_imaginary"), single = group("single_float_value"),
                             word = group("word_value");
    std::vector<AnnotationPair> found;
    for (const Pcre2::Match& match : regex.match_all(text)) {
        AnnotationPair pair;
        pair.whole = match.group(0);
        pair.name = match.group(name);
        pair.value = match.group(value);
        if (match.matched(two)) {
            pair.form = AnnotationPair::Form::two_floats;
            pair.real = match.group(two_real);
            pair.imaginary = match.group(two_imaginary);
        } else if (match.matched(complex)) {
            pair.form = AnnotationPair::Form::complex;
            pair.real = match.group(complex_real);
            pair.imaginary = match.group(complex_imaginary);
        } else if (match.matched(single)) {
            pair.form = AnnotationPair::Form::single_float;
            pair.real = match.group(single);
        } else {
            pair.form = AnnotationPair::Form::word;
            pair.real = match.group(word);
        }
        found.push_back(pair);
    }
    return found;
}

}  // namespace annotation_reference
