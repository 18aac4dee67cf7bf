#include "states/annotation_grammar.hpp"

#include <cstddef>
#include <optional>

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_word(char c) noexcept { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_sign(char c) noexcept { return c == '+' || c == '-'; }
bool is_exponent_mark(char c) noexcept { return c == 'e' || c == 'E'; }
/// The characters a float can hold.
bool is_number_char(char c) noexcept { return is_digit(c) || is_sign(c) || is_exponent_mark(c) || c == '.'; }
bool is_unit(char c) noexcept { return c == 'i' || c == 'j' || c == '|'; }

/// A value read at some position: its end, its form and its parts.
struct Value {
    std::size_t end;
    AnnotationPair::Form form;
    std::string_view real, imaginary;
};

/// The digit-run ends over one run of number characters [first, last), so that whether a suffix of the
/// run is a whole float is answered in O(1).
class NumberRun {
public:
    NumberRun(std::string_view text, std::size_t first, std::size_t last)
        : text_(text), first_(first), last_(last), digits_end_(last - first + 1) {
        digits_end_[last - first] = last;
        for (std::size_t p = last; p-- > first;)
            digits_end_[p - first] = is_digit(text[p]) ? digits_end_[p + 1 - first] : p;
    }

    /// True when the characters [p, last) form one float F.
    bool is_float_from(std::size_t p) const {
        for (int sign = 0; sign < 2 && p < last_ && is_sign(text_[p]); ++sign) ++p;
        if (p >= last_) return false;
        if (is_digit(text_[p])) {
            p = digits_end(p);
            if (p < last_ && text_[p] == '.') p = digits_end(p + 1);
        } else if (text_[p] == '.' && p + 1 < last_ && is_digit(text_[p + 1])) {
            p = digits_end(p + 1);
        } else {
            return false;
        }
        if (p == last_) return true;
        if (!is_exponent_mark(text_[p])) return false;
        ++p;
        if (p < last_ && is_sign(text_[p])) ++p;
        return p < last_ && is_digit(text_[p]) && digits_end(p) == last_;
    }

private:
    std::size_t digits_end(std::size_t p) const { return digits_end_[p - first_]; }

    std::string_view text_;
    std::size_t first_, last_;
    std::vector<std::size_t> digits_end_;
};

class PairReader {
public:
    explicit PairReader(std::string_view text) : text_(text), size_(text.size()) {}

    /// The first pair that starts at `from` or later.
    std::optional<AnnotationPair> next_pair(std::size_t from) const {
        for (std::size_t start = from; start < size_;) {
            if (!is_word(text_[start])) {
                ++start;
                continue;
            }
            // Every start inside this word reaches the same ":" and the same value: one try serves them all.
            const std::size_t colon = word_end(start);
            if (colon < size_ && text_[colon] == ':')
                if (const std::optional<Value> value = _value(colon + 1)) return _pair(start, colon, *value);
            start = colon;
        }
        return std::nullopt;
    }

private:
    AnnotationPair _pair(std::size_t start, std::size_t colon, const Value& value) const {
        const std::size_t end = value.end < size_ && text_[value.end] == ',' ? value.end + 1 : value.end;
        return {_view(start, end), _view(start, colon), _view(colon + 1, value.end),
                value.form,        value.real,          value.imaginary};
    }

    std::optional<Value> _value(std::size_t at) const {
        if (auto value = _two_floats(at)) return value;
        if (auto value = _complex(at)) return value;
        if (auto value = _single_float(at)) return value;
        if (at < size_ && is_word(text_[at]))
            return Value{word_end(at), AnnotationPair::Form::word, _view(at, word_end(at)), {}};
        return std::nullopt;
    }

    // "(" F "," F ")": each float must fill the whole run of number characters before its delimiter.
    std::optional<Value> _two_floats(std::size_t at) const {
        if (at >= size_ || text_[at] != '(') return std::nullopt;
        const std::size_t comma = number_end(at + 1);
        if (comma >= size_ || text_[comma] != ',' || !NumberRun(text_, at + 1, comma).is_float_from(at + 1))
            return std::nullopt;
        const std::size_t close = number_end(comma + 1);
        if (close >= size_ || text_[close] != ')' || !NumberRun(text_, comma + 1, close).is_float_from(comma + 1))
            return std::nullopt;
        return Value{close + 1, AnnotationPair::Form::two_floats, _view(at + 1, comma), _view(comma + 1, close)};
    }

    // [F] F unit: the imaginary float ends where the run of number characters does, right before the unit.
    // With a real part, the first of its ends (in the order of `_first_float_end`) that leaves a whole float
    // before the unit wins; without one, the whole run must be the imaginary float.
    std::optional<Value> _complex(std::size_t at) const {
        const std::size_t unit = number_end(at);
        if (unit == at || unit >= size_ || !is_unit(text_[unit])) return std::nullopt;
        const NumberRun run(text_, at, unit);
        const auto real_end =
            _first_float_end(at, [&](std::size_t end) { return end < unit && run.is_float_from(end); });
        const std::size_t imaginary = real_end ? *real_end : at;
        if (!real_end && !run.is_float_from(at)) return std::nullopt;
        return Value{unit + 1, AnnotationPair::Form::complex, _view(at, imaginary), _view(imaginary, unit + 1)};
    }

    // F not followed by a word character: the first end of F, in the order of `_first_float_end`, that is.
    std::optional<Value> _single_float(std::size_t at) const {
        const auto end = _first_float_end(at, [this](std::size_t p) { return p >= size_ || !is_word(text_[p]); });
        if (!end) return std::nullopt;
        return Value{*end, AnnotationPair::Form::single_float, _view(at, *end), {}};
    }

    /// The ends of the floats F that start at `at`, in the order a backtracking engine tries them
    /// (longest digit runs first, an optional part taken before it is left out); the first end that
    /// `accept` takes, or none. Only the body after every leading sign (at most two) can match, so the
    /// sign choices add no other end. O(length of the run of number characters).
    template <class Accept>
    std::optional<std::size_t> _first_float_end(std::size_t at, Accept accept) const {
        std::size_t body = at;
        for (int sign = 0; sign < 2 && body < size_ && is_sign(text_[body]); ++sign) ++body;
        if (body >= size_) return std::nullopt;
        if (is_digit(text_[body])) {  // \d+ ([.]\d*)? exponent?
            const std::size_t digits = digits_end(body);
            for (std::size_t end = digits; end > body; --end) {
                if (end == digits && end < size_ && text_[end] == '.') {
                    const std::size_t fraction = digits_end(end + 1);
                    for (std::size_t with_fraction = fraction; with_fraction > end; --with_fraction)
                        if (auto found = _with_exponent(with_fraction, accept)) return found;
                }
                if (auto found = _with_exponent(end, accept)) return found;
            }
        } else if (text_[body] == '.' && body + 1 < size_ && is_digit(text_[body + 1])) {  // [.]\d+ exponent?
            const std::size_t digits = digits_end(body + 1);
            for (std::size_t end = digits; end > body + 1; --end)
                if (auto found = _with_exponent(end, accept)) return found;
        }
        return std::nullopt;
    }

    /// The ends after a mantissa ending at `end`: with an exponent (longest first) when one follows (only
    /// possible after a whole digit run), then `end` itself.
    template <class Accept>
    std::optional<std::size_t> _with_exponent(std::size_t end, Accept& accept) const {
        if (end < size_ && is_exponent_mark(text_[end])) {
            std::size_t digits_start = end + 1;
            if (digits_start < size_ && is_sign(text_[digits_start])) ++digits_start;
            for (std::size_t exponent = digits_end(digits_start); exponent > digits_start; --exponent)
                if (accept(exponent)) return exponent;
        }
        if (accept(end)) return end;
        return std::nullopt;
    }

    std::size_t digits_end(std::size_t p) const {
        while (p < size_ && is_digit(text_[p])) ++p;
        return p;
    }
    std::size_t word_end(std::size_t p) const {
        while (p < size_ && is_word(text_[p])) ++p;
        return p;
    }
    std::size_t number_end(std::size_t p) const {
        while (p < size_ && is_number_char(text_[p])) ++p;
        return p;
    }
    std::string_view _view(std::size_t first, std::size_t last) const { return text_.substr(first, last - first); }

    std::string_view text_;
    std::size_t size_;
};

}  // namespace

std::vector<AnnotationPair> match_annotation_pairs(std::string_view text) {
    std::vector<AnnotationPair> pairs;
    const PairReader reader(text);
    std::size_t from = 0;
    while (const std::optional<AnnotationPair> pair = reader.next_pair(from)) {
        pairs.push_back(*pair);
        from = static_cast<std::size_t>(pair->whole.data() + pair->whole.size() - text.data());
    }
    return pairs;
}
