#pragma once

#include <array>
#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// One entry of the polarization table: a letter and the (theta, phi) pair it stands for.
struct Polarization {
    char letter;
    float theta;
    float phi;
};

/// The six polarization letters and their (theta, phi) in radians: H (0, 0), V (pi, 0), D (pi/2, 0),
/// A (pi/2, pi), R (pi/2, 3pi/2), L (pi/2, pi/2), with pi, pi/2 and 3pi/2 the nearest floats.
/// Constant-initialised, so it exists before any code of the library runs.
inline constexpr std::array<Polarization, 6> polarization_table = {{
    {'H', 0.0f, 0.0f},
    {'V', std::bit_cast<float>(0x40490FDBu), 0.0f},
    {'D', std::bit_cast<float>(0x3FC90FDBu), 0.0f},
    {'A', std::bit_cast<float>(0x3FC90FDBu), std::bit_cast<float>(0x40490FDBu)},
    {'R', std::bit_cast<float>(0x3FC90FDBu), std::bit_cast<float>(0x4096CBE4u)},
    {'L', std::bit_cast<float>(0x3FC90FDBu), std::bit_cast<float>(0x3FC90FDBu)},
}};

/// (theta, phi) of a polarization letter (case matters), or nothing for any other character.
std::optional<std::complex<float>> polarization_value(char letter) noexcept;
/// The letter whose (theta, phi) equals `value` exactly (float comparison), or nothing.
std::optional<char> polarization_letter(std::complex<float> value) noexcept;

/// The shortest text that reads back to the same float: fixed notation for decimal exponents -4 to
/// 15 ("1", "0.5", "0.0001", "123456.79"), else exponent notation with at least two exponent digits
/// ("1e-05", "1e+16"); "-0", "inf", "-inf", "nan". The same text whatever the fmt version.
std::string format_float(float value);

/// The named complex values carried by one photon of an annotated state, such as the polarization
/// "P" as (theta, phi). An ordered map from tag name to value, written "name:value" pairs joined by ",".
class Annotation {
public:
    using Map = std::map<std::string, std::complex<float>>;

    /// The empty annotation (no tags).
    Annotation() = default;
    /// The annotation of the given tags.
    explicit Annotation(Map values) : values_(std::move(values)) {}
    /// Reads an annotation text; throws std::invalid_argument "invalid annotation (...)" on bad text.
    explicit Annotation(std::string_view text) { parse(text); }

    /// Adds the tags of `text` ("name:value" pairs joined by ","; a value is a complex "1+2j",
    /// a pair "(1,2)", a real "0.5" or a polarization letter). Throws std::invalid_argument on bad
    /// text, and at once for a text longer than `max_text_length`; tags added before the error stay.
    void parse(std::string_view text);

    /// The longest annotation text read, far above any real annotation. The pattern of a complex value
    /// may try every split of a number into two, so one read costs up to the square of the text's
    /// length: the bound keeps it under a millisecond.
    static constexpr std::size_t max_text_length = 1024;

    /// Text of one value: the polarization letter for a "P" value of the table, "(re,im)" when the
    /// imaginary part is not zero, else the real part. An absent tag throws std::out_of_range.
    std::string str_value(const std::string& tag) const;
    /// The whole annotation as text, "name:value" pairs in tag order joined by ","; "" when empty.
    std::string to_str() const;
    /// The value of `tag`, or `default_value` when the tag is absent.
    std::complex<float> get(const std::string& tag, std::complex<float> default_value) const;

    /// 64-bit hash over the tags in order; 0.0 and -0.0 hash alike, so equal annotations hash alike.
    std::uint64_t hash() const noexcept;

    /// True when every tag other than "P" that both hold has equal values; `result` (unless it is
    /// this object) becomes this annotation plus the other's tags that this one lacks, "P" excepted.
    /// On a conflict it returns false at once, `result` keeping what was added so far.
    bool compatible_annotation(const Annotation& other, Annotation& result) const;

    /// Same tags with equal values (parts compared as floats: a NaN part never equals, -0 equals 0).
    bool operator==(const Annotation& other) const noexcept;
    bool operator!=(const Annotation& other) const noexcept { return !(*this == other); }

    const Map& values() const noexcept { return values_; }
    std::size_t size() const noexcept { return values_.size(); }
    bool empty() const noexcept { return values_.empty(); }
    bool contains(const std::string& tag) const { return values_.find(tag) != values_.end(); }
    Map::const_iterator begin() const noexcept { return values_.begin(); }
    Map::const_iterator end() const noexcept { return values_.end(); }

private:
    Map values_;
};
