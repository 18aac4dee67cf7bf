/*
 * Turns annotation texts such as "P:H,a:1+2j" into a table from tag name to complex value, and
 * writes, compares, combines and hashes that table. Parsing runs one regular expression over the
 * text, checks that the matches cover it completely, and then converts each value by its form:
 * number pair, complex number, single number or polarization letter. Writing goes the other way,
 * from to_str through str_value to a polarization letter or to format_float. The compiled
 * expressions are shared by all parses and built from strings set up at load time, so no parse may
 * run before those strings exist.
 */
#include "states/annotation.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "states/pcre2_regex.hpp"
#include "states/state_hash.hpp"

// ---------------------------------------------------------------------------------------------
// The annotation grammar. The pattern texts are assembled when the library loads; the pair pattern
// is compiled on the first non-empty parse and kept for the life of the process.
// ---------------------------------------------------------------------------------------------

namespace {

// A real number: at most two leading signs, then digits with an optional fraction, or a fraction
// alone, each with an optional exponent.
constexpr std::string_view float_pattern = R"([+-]?[+-]?(\d+([.]\d*)?([eE][+-]?\d+)?|[.]\d+([eE][+-]?\d+)?))";
// Pins the length of the number pattern: an edit that adds or drops a character stops the build
// until this count is changed as well.
static_assert(float_pattern.size() == 61);
constexpr std::string_view word_pattern = R"(\w+)";

std::string concat(std::initializer_list<std::string_view> pieces) {
    std::string text;
    for (std::string_view piece : pieces) text += piece;
    return text;
}

// These strings are built at load time in the order they stand in, so a pattern must come after
// the ones it is assembled from.
const std::string word_value_pattern = concat({"(?P<word_value>", word_pattern, ")"});
// The lookahead refuses a number that runs into a word character. In "12abc" neither "12" nor "1"
// is accepted, so the text falls to the word form and is then refused as a whole.
const std::string single_float_value_pattern = concat({"(?P<single_float_value>", float_pattern, R"((?!\w+))", ")"});
const std::string two_float_value_pattern = concat({"(?P<two_float_value>", R"(\((?P<two_floats_real>)", float_pattern,
                                                    "),(?P<two_floats_imaginary>", float_pattern, R"()\))", ")"});
// In "[i|j]" the bar belongs to the character class: "i", "j" and "|" all write the imaginary unit.
const std::string complex_value_pattern = concat({"(?P<complex_value>", "(?P<complex_real>", float_pattern,
                                                  ")?(?P<complex_imaginary>(", float_pattern, ")[i|j])", ")"});
// Digits alone also match as a name; parse refuses them later with a message of its own.
const std::string name_pattern = concat({"(?P<name>", word_pattern, ")"});
// The order of alternatives matters. With the single number first, "1+2j" would stop after "1" and
// leave "+2j" unmatched; with the word first, a plain "1" would be taken for a word.
const std::string value_pattern = concat({"(?P<value>", two_float_value_pattern, "|", complex_value_pattern, "|",
                                          single_float_value_pattern, "|", word_value_pattern, ")"});
// The separating comma belongs to the match, so the lengths of the matches add up to the text
// length when nothing is left over. A trailing comma is accepted for the same reason.
const std::string name_value_pair_pattern = concat({"(?P<name_value_pair>", name_pattern, ":", value_pattern, ",?)"});
// A doubled sign of mixed kind, rewritten to "-".
const std::string sign_pattern = R"(\+-|-\+)";

/// The compiled grammar with the numbers of its named groups, resolved once.
struct AnnotationGrammar {
    // Declared before the group numbers because the constructor body needs it compiled to look
    // them up.
    Pcre2::Regex pair;
    Pcre2::Regex sign;
    // Groups are found by name once, since the unnamed groups inside the number pattern shift the
    // numbering whenever that pattern changes.
    std::size_t name, value, two_float_value, two_floats_real, two_floats_imaginary, complex_value, complex_real,
        complex_imaginary, single_float_value, word_value;

    AnnotationGrammar() : pair(compile(name_value_pair_pattern)), sign(compile(sign_pattern)) {
        name = pair.group_number("name");
        value = pair.group_number("value");
        two_float_value = pair.group_number("two_float_value");
        two_floats_real = pair.group_number("two_floats_real");
        two_floats_imaginary = pair.group_number("two_floats_imaginary");
        complex_value = pair.group_number("complex_value");
        complex_real = pair.group_number("complex_real");
        complex_imaginary = pair.group_number("complex_imaginary");
        single_float_value = pair.group_number("single_float_value");
        word_value = pair.group_number("word_value");
    }

    // Passes on the library's error with a note that the annotation grammar caused it; the
    // exception type stays the same.
    static Pcre2::Regex compile(const std::string& pattern) {
        try {
            return Pcre2::Regex(pattern);
        } catch (const std::invalid_argument& error) {
            throw std::invalid_argument(fmt::format("Fail to compile regex for annotation: {}", error.what()));
        }
    }
};

const AnnotationGrammar& grammar() {
    // A local static is built on the first call, and the language makes concurrent first calls
    // wait for it. If building throws, the next call tries again.
    static const AnnotationGrammar compiled;
    return compiled;
}

// Callers pass the whole value text, so for "(1,++2)" the message shows the pair and not just the
// bad half.
[[noreturn]] void throw_invalid_value(std::string_view value_text) {
    throw std::invalid_argument(fmt::format("invalid annotation (the value is invalid: {})", value_text));
}

/// One number text of the grammar as a float. A leading "+-" or "-+" reads as "-"; a doubled sign of
/// one kind ("++1", "--1") and a value beyond the float range are refused as invalid values.
float to_float(std::string_view number, std::string_view value_text, const AnnotationGrammar& rules) {
    // Holds the rewritten text for as long as the view in number points into it.
    std::string rewritten;
    // The grammar admits a doubled sign only at the start of a number.
    if (number.size() >= 2 && (number[0] == '+' || number[0] == '-') && (number[1] == '+' || number[1] == '-')) {
        // Turns "+-1" into "-1". A doubled sign of one kind does not match and stays, so that the
        // conversion below refuses it.
        rewritten = rules.sign.replace_all(number, "-");
        number = rewritten;
    }
    // from_chars takes a minus but no plus. Removing a single plus reads "+1" as 1, while "++1"
    // still starts with a plus and fails.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    float result = 0.0f;
    const char* const last = number.data() + number.size();
    const auto [stop, error] = std::from_chars(number.data(), last, result, std::chars_format::general);
    // Both tests are needed: the error code reports values out of range or with no number at all,
    // and the end position catches text left behind the number.
    if (error != std::errc() || stop != last) throw_invalid_value(value_text);
    return result;
}

// Bit pattern of a value part for the hash, with the values that print alike made alike: -0.0 as
// 0.0 (they compare equal), every NaN as the quiet NaN of its sign.
std::uint64_t float_bits(float value) noexcept {
    if (value == 0.0f) return 0;
    if (std::isnan(value)) return std::signbit(value) ? 0xFFC00000u : 0x7FC00000u;
    return std::bit_cast<std::uint32_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Polarization letters and float text
// ---------------------------------------------------------------------------------------------

std::optional<std::complex<float>> polarization_value(char letter) noexcept {
    for (const Polarization& entry : polarization_table)
        if (entry.letter == letter) return std::complex<float>(entry.theta, entry.phi);
    return std::nullopt;
}

std::optional<char> polarization_letter(std::complex<float> value) noexcept {
    // The comparison is exact, so a value that is merely close to a table entry gets no letter and
    // is printed as numbers.
    for (const Polarization& entry : polarization_table)
        if (entry.theta == value.real() && entry.phi == value.imag()) return entry.letter;
    return std::nullopt;
}

std::string format_float(float value) {
    // The sign of a NaN has to be read from its sign bit, as every ordered comparison with a NaN
    // is false.
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest round-trip digits in exponent form, "d[.ddd]e±XX", then laid out as fmt's default
    // for floating point does: fixed notation for decimal exponents -4 to 15.
    char buffer[32];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
    std::string text;
    // The sign goes out first, so the layout below deals with magnitudes alone. Negative zero
    // keeps its sign and becomes "-0".
    if (scientific.front() == '-') {
        text.push_back('-');
        scientific.remove_prefix(1);
    }
    const std::size_t exponent_at = scientific.find('e');
    int exponent = 0;
    const char* exponent_text = scientific.data() + exponent_at + 1;
    // from_chars does not accept the plus sign that to_chars writes in front of a positive
    // exponent.
    if (*exponent_text == '+') ++exponent_text;
    std::from_chars(exponent_text, scientific.data() + scientific.size(), exponent);
    if (exponent < -4 || exponent >= 16) return text.append(scientific);

    std::string digits;
    for (char c : scientific.substr(0, exponent_at))
        if (c != '.') digits.push_back(c);
    const int digit_count = static_cast<int>(digits.size());
    if (exponent < 0) {
        // For 0.05 the digits are "5" and the exponent is -2, so one zero follows the point.
        text.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
    } else if (exponent >= digit_count - 1) {
        // For 1500 the digits are "15" and the exponent is 3, so 3 - 2 + 1 = 2 zeros are added.
        // Zero itself has digit "0" and exponent 0 and gets none.
        text.append(digits).append(static_cast<std::size_t>(exponent - digit_count + 1), '0');
    } else {
        // For 12.5 the digits are "125" and the exponent is 1, so the point goes after the first
        // two digits.
        text.append(digits, 0, static_cast<std::size_t>(exponent + 1))
            .append(".")
            .append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// Annotation
// ---------------------------------------------------------------------------------------------

void Annotation::parse(std::string_view text) {
    // An empty text adds no tags and returns before the grammar is compiled.
    if (text.empty()) return;
    if (text.size() > max_text_length)
        throw std::invalid_argument(fmt::format("invalid annotation (the text holds {} characters, more than {})",
                                                text.size(), max_text_length));
    const AnnotationGrammar& rules = grammar();
    // The search skips over stretches that do not match instead of stopping there, which is why
    // the coverage check below is needed.
    const std::vector<Pcre2::Match> matches = rules.pair.match_all(text);
    if (matches.empty()) throw std::invalid_argument("invalid annotation (cannot parse value)");

    std::size_t covered = 0;
    // Matches do not overlap, so equal totals mean that they fill the text without gaps. In
    // "a:1;b:2" they cover 6 of 7 characters, and the text is refused.
    for (const Pcre2::Match& match : matches) covered += match.length();
    if (covered != text.size()) {
        std::string pairs;
        for (const Pcre2::Match& match : matches) {
            if (!pairs.empty()) pairs.push_back(',');
            pairs.append(match.group(0));
        }
        throw std::invalid_argument(
            fmt::format("invalid annotation (a part of the string is not detected as [name:value]. {})", pairs));
    }

    // Pairs are stored one at a time, so an exception at a later pair leaves the earlier ones in
    // values_.
    for (const Pcre2::Match& match : matches) {
        const std::string_view name = match.group(rules.name);
        // Finding no character other than a digit means the name is digits alone; "a1" and "_"
        // pass.
        if (name.find_first_not_of("0123456789") == std::string_view::npos)
            throw std::invalid_argument(fmt::format("invalid annotation (digit only name is forbidden: {})", name));

        const std::string_view value_text = match.group(rules.value);
        std::complex<float> value;
        // The value forms exclude one another and none can match an empty text, so a non-empty
        // group tells which form was found.
        if (!match.group(rules.two_float_value).empty()) {
            value = {to_float(match.group(rules.two_floats_real), value_text, rules),
                     to_float(match.group(rules.two_floats_imaginary), value_text, rules)};
        } else if (!match.group(rules.complex_value).empty()) {
            // For "1+2j" the real part is "1" and the imaginary part "+2j", giving (1, 2) once the
            // unit is cut off. A missing real part counts as 0.
            const std::string_view real = match.group(rules.complex_real);
            std::string_view imaginary = match.group(rules.complex_imaginary);
            imaginary.remove_suffix(1);  // the unit letter
            value = {real.empty() ? 0.0f : to_float(real, value_text, rules), to_float(imaginary, value_text, rules)};
        } else if (!match.group(rules.single_float_value).empty()) {
            value = {to_float(match.group(rules.single_float_value), value_text, rules), 0.0f};
        } else {
            const std::string_view word = match.group(rules.word_value);
            // A word value must be a single letter. The tag name is not looked at, so "a:H" stores
            // the same pair of numbers as "P:H".
            if (word.size() != 1) throw_invalid_value(word);
            const std::optional<std::complex<float>> polarization = polarization_value(word[0]);
            if (!polarization)
                throw std::invalid_argument(fmt::format("invalid annotation (unknown polarization value: {})", word));
            value = *polarization;
        }
        // emplace does not overwrite, so a repeated name as in "a:1,a:2" shows up as a failed
        // insertion. The name is copied because the match gives just a view.
        if (!values_.emplace(std::string(name), value).second)
            throw std::invalid_argument("invalid annotation (duplicate tag)");
    }
}

std::string Annotation::str_value(const std::string& tag) const {
    const auto found = values_.find(tag);
    // The standard map's lookup message, kept so callers see one text on every platform.
    if (found == values_.end()) throw std::out_of_range("map::at:  key not found");
    const std::complex<float> value = found->second;
    // Letters are written for the tag "P" alone; another tag with the same value, or a "P" without
    // a matching letter, falls through to the number forms.
    if (tag == "P")
        if (const std::optional<char> letter = polarization_letter(value)) return std::string(1, *letter);
    // An imaginary part of -0 equals 0 and is dropped, so (2,-0) is written as "2".
    if (!(value.imag() == 0.0f)) return fmt::format("({},{})", format_float(value.real()), format_float(value.imag()));
    return format_float(value.real());
}

std::string Annotation::to_str() const {
    std::string text;
    for (const auto& [name, value] : values_) {
        // Names are at least one character long when parsed, so a non-empty text means that an
        // earlier pair was written and a comma is due.
        if (!text.empty()) text.push_back(',');
        text.append(name).push_back(':');
        text.append(str_value(name));
    }
    return text;
}

std::complex<float> Annotation::get(const std::string& tag, std::complex<float> default_value) const {
    // A missing tag gives the default here, whereas str_value throws for it.
    const auto found = values_.find(tag);
    return found == values_.end() ? default_value : found->second;
}

std::uint64_t Annotation::hash() const noexcept {
    std::uint64_t h = 0;
    for (const auto& [name, value] : values_) {
        const std::uint64_t name_hash =
            Utils::hash_bytes(reinterpret_cast<const unsigned char*>(name.data()), name.size());
        // The imaginary bits are mixed before the sum, so the two parts do not enter symmetrically
        // and (1,2) is not simply summed like (2,1).
        const std::uint64_t value_hash = float_bits(value.real()) + Utils::hash_mix(float_bits(value.imag()));
        h = Utils::hash_combine(h, Utils::hash_combine(Utils::hash_combine(0, name_hash), value_hash));
    }
    return h;
}

// Combines two annotations unless they disagree on a shared tag. {a:1} with {b:2} gives {a:1,b:2}
// and true; {a:1} with {a:2} gives false. After false, result may already hold some of the other's
// tags and should not be used.
bool Annotation::compatible_annotation(const Annotation& other, Annotation& result) const {
    // The caller may pass this object as result, to be extended in place; the copy is then
    // skipped.
    if (&result != this) result = *this;
    for (const auto& [name, value] : other.values_) {
        // Polarization is neither compared nor taken over: different "P" values do not conflict,
        // and result keeps the "P" of this object, if it has one.
        if (name == "P") continue;
        const auto found = values_.find(name);
        if (found == values_.end())
            result.values_.emplace(name, value);
        else if (!(found->second == value))
            return false;
    }
    return true;
}

bool Annotation::operator==(const Annotation& other) const noexcept {
    // Names are unique within a table, so with equal sizes it is enough to find each pair of this
    // side on the other.
    if (values_.size() != other.values_.size()) return false;
    for (const auto& [name, value] : values_) {
        const auto found = other.values_.find(name);
        // Values compare as floats: 0 equals -0, although their texts differ, and a NaN makes an
        // annotation unequal even to itself.
        if (found == other.values_.end() || !(found->second == value)) return false;
    }
    return true;
}
