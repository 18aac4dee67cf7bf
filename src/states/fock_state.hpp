#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

/// Small-buffer byte array: the photon code of a state, one byte per photon.
/// Only the instance `CodeBuffer_t<unsigned char, true>` (bytes, small-buffer storage on) exists.
template <typename T, bool SmallBuffer>
class CodeBuffer_t;

class ParsedBasicState;

/// The photon-code buffer: up to 8 bytes inline, more in a heap array that the buffer owns, or a
/// borrowed view into bytes owned by another object (a Fock-space array). 12 bytes, 4-aligned.
/// The size word holds the count in bits 0-12 and the "owned array" flag in bit 13; the buffer is
/// inline exactly when the whole word is at most 8.
template <>
class CodeBuffer_t<unsigned char, true> {
public:
    /// Largest byte count a buffer holds; building a larger code throws std::runtime_error
    /// "CodeBuffer limited to 0x1FF".
    static constexpr std::size_t max_size = 0x1FFF;
    static constexpr std::size_t inline_capacity = 8;

    /// The empty inline buffer.
    CodeBuffer_t() noexcept = default;
    /// A buffer sized for `count` bytes, contents unset (inline up to 8, else an owned array).
    explicit CodeBuffer_t(std::size_t count) { allocate(count); }
    /// A view of `count` bytes owned elsewhere: an inline copy when `count` <= 8, else a borrowed
    /// pointer that stays valid only as long as the bytes it points to. `count` is at most `max_size`.
    static CodeBuffer_t view(const unsigned char* bytes, std::size_t count) noexcept;

    /// Copies always own their bytes (a borrowed view is detached).
    CodeBuffer_t(const CodeBuffer_t& other) {
        if (other.is_inline())
            _take_inline(other);
        else
            _copy_from(other._pointer(), other.size());
    }
    CodeBuffer_t& operator=(const CodeBuffer_t& other) {
        if (this == &other) return *this;
        if (other.is_inline() && !is_owned())
            _take_inline(other);
        else
            _copy_from(other.data(), other.size());
        return *this;
    }
    /// Moves take storage and size word over (a borrowed view stays borrowed); the source is left empty.
    CodeBuffer_t(CodeBuffer_t&& other) noexcept : size_word_(other.size_word_) {
        std::memcpy(storage_, other.storage_, sizeof storage_);
        other._clear();
    }
    CodeBuffer_t& operator=(CodeBuffer_t&& other) noexcept {
        if (this != &other) {
            if (is_owned()) _free();
            std::memcpy(storage_, other.storage_, sizeof storage_);
            size_word_ = other.size_word_;
            other._clear();
        }
        return *this;
    }
    ~CodeBuffer_t() {
        if (is_owned()) _free();
    }

    /// Throws std::runtime_error "CodeBuffer limited to 0x1FF" when `count` exceeds `max_size`.
    static void check_size(std::uint64_t count);
    /// The heap bytes that an owned code of `count` bytes takes: none inline (8 bytes or fewer), else the
    /// allocator's block for its array. For the checks that a result of many states can be held.
    static double heap_bytes(std::size_t count) noexcept;

    /// Re-sizes the buffer for `count` bytes, contents unset: frees an owned array, refuses a count
    /// above `max_size` (leaving the buffer unchanged), then goes inline or allocates a new owned array.
    void allocate(std::size_t count) {
        if (count <= inline_capacity && !is_owned()) {
            size_word_ = static_cast<std::uint32_t>(count);
            return;
        }
        _allocate_slow(count);
    }

    std::size_t size() const noexcept { return size_word_ & count_mask; }
    bool empty() const noexcept { return size() == 0; }
    bool is_inline() const noexcept { return size_word_ <= inline_capacity; }
    bool is_owned() const noexcept { return (size_word_ & owned_flag) != 0; }
    bool is_borrowed() const noexcept { return !is_inline() && !is_owned(); }
    std::uint32_t size_word() const noexcept { return size_word_; }

    const unsigned char* data() const noexcept { return is_inline() ? storage_ : _pointer(); }
    /// Writable bytes; a borrowed view is first copied into an owned array, so shared bytes are never written.
    unsigned char* data() {
        if (is_inline()) return storage_;
        if (!is_owned()) _detach();
        return _pointer();
    }
    const unsigned char* begin() const noexcept { return data(); }
    const unsigned char* end() const noexcept { return data() + size(); }
    unsigned char operator[](std::size_t i) const noexcept { return data()[i]; }

private:
    static constexpr std::uint32_t count_mask = 0x1FFF;
    static constexpr std::uint32_t owned_flag = 0x2000;

    unsigned char* _pointer() const noexcept {
        unsigned char* pointer;
        std::memcpy(&pointer, storage_, sizeof pointer);
        return pointer;
    }
    void _set_pointer(unsigned char* pointer) noexcept { std::memcpy(storage_, &pointer, sizeof pointer); }
    void _take_inline(const CodeBuffer_t& other) noexcept {
        std::memcpy(storage_, other.storage_, sizeof storage_);
        size_word_ = other.size_word_;
    }
    void _clear() noexcept {
        size_word_ = 0;
        std::memset(storage_, 0, sizeof storage_);
    }
    void _free() noexcept;  // releases the owned array; the caller resets the size word
    void _detach();
    void _allocate_slow(std::size_t count);
    void _copy_from(const unsigned char* bytes, std::size_t count);

    alignas(4) unsigned char storage_[8] = {};
    std::uint32_t size_word_ = 0;
};

using CodeBuffer = CodeBuffer_t<unsigned char, true>;

/// A basic photonic state: `m` modes holding `n` indistinguishable photons, stored as its photon
/// code (each photon's mode index, non-decreasing) plus the mode count. 16 bytes; no heap memory
/// for up to 8 photons. Two states are equal exactly when their mode counts and codes are equal.
class FockState {
public:
    /// Limit of the constructors on modes and on photons.
    static constexpr int max_modes = 256;
    static constexpr int max_photons = 256;

    /// The empty state: 0 modes, no photons.
    FockState() noexcept = default;
    /// The vacuum over `m` modes; m outside 0..256 throws std::runtime_error
    /// "Fock state size is capped from 0 to 256 modes".
    explicit FockState(int m);
    /// `n` photons, all in mode 0. Refuses m outside 0..256 (size message), then n outside 0..256
    /// ("Fock state number of photons is capped to 256"), then n > 0 without a mode (std::invalid_argument).
    FockState(int m, int n);
    /// Takes over a ready photon code unchanged (a borrowed view stays borrowed); the caller keeps the
    /// invariants: bytes non-decreasing and below `m`.
    FockState(int m, CodeBuffer&& code) noexcept : code_(std::move(code)), m_(m) {}
    /// `counts[i]` photons in mode i. Refuses, in this order: more than 256 modes; the first count
    /// outside 0..256 ("invalid photon count '{}' for mode {}"); a total above 256 photons.
    explicit FockState(const std::vector<int>& counts);
    /// From a read text: the per-mode counts, with the limits above; then a text that held noise tags
    /// or annotations throws std::runtime_error "Cannot initialise simple FockState from noisy or
    /// annotated Fock state.".
    explicit FockState(const ParsedBasicState& parsed);
    /// Reads the text form ("|1,0,2>") with ParsedBasicState, then as above.
    explicit FockState(const std::string& text);

    int m() const noexcept { return m_; }
    int n() const noexcept { return static_cast<int>(code_.size()); }
    /// The photon code: byte i is the mode of photon i.
    const CodeBuffer& code() const noexcept { return code_; }

    /// The `m` per-mode photon counts.
    std::vector<int> to_vect() const;
    /// Writes the per-mode counts into `out`, resized to `m` entries.
    void to_vect(std::vector<int>& out) const;
    /// Photon count of mode k; k outside 0..m-1 throws std::out_of_range "invalid mode".
    int operator[](int k) const;
    /// Mode of photon i (photons numbered in code order); throws std::out_of_range "photon index out of range".
    int photon2mode(int i) const;
    /// Number of the first photon in mode k, or -1 when the mode is empty; throws std::out_of_range
    /// "mode index out of range".
    int mode2photon(int k) const;
    /// Product over modes of (photon count)!; an infinite or NaN result throws std::overflow_error
    /// "overflow error in FockState::prodnfact()".
    double prodnfact() const;
    /// 64-bit hash, stable across builds: combination of m, n and the byte-range hash of the code.
    std::uint64_t hash() const noexcept;

    bool operator==(const FockState& other) const noexcept {
        return m_ == other.m_ && code_.size() == other.code_.size() &&
               std::memcmp(code_.data(), other.code_.data(), code_.size()) == 0;
    }
    bool operator!=(const FockState& other) const noexcept { return !(*this == other); }
    /// Orders by mode count, then photon count (-1 or 1), then the code bytes (memcmp sign, not normalised).
    int spaceship(const FockState& other) const noexcept;
    bool operator<(const FockState& other) const noexcept { return spaceship(other) < 0; }
    bool operator<=(const FockState& other) const noexcept { return spaceship(other) <= 0; }
    bool operator>(const FockState& other) const noexcept { return spaceship(other) > 0; }
    bool operator>=(const FockState& other) const noexcept { return spaceship(other) >= 0; }

    /// Steps to the successor in natural order (ascending codes among states of equal m and n).
    /// Returns false, restoring the first state (all photons in mode 0), after the last state, and
    /// false without change for a state without photons. In place; a borrowed view is copied first.
    bool increment();

    // Operations building new states. Every result of 8192 photons or more is refused with
    // std::runtime_error "CodeBuffer limited to 0x1FF" before any operand changes; tensor products
    // and slice replacements that would put a photon beyond mode index 255, or overflow the mode
    // count, are refused with std::runtime_error (empty modes beyond 255 are fine). O(n) each.

    /// The check of every tensor product: throws std::runtime_error "Photon mode index would exceed 255"
    /// when the highest photon of the product would land beyond mode index 255 (`highest_mode` -1: no
    /// photon), and "FockState mode count overflow" when its mode count exceeds the int range. O(1).
    static void check_product_modes(std::int64_t highest_mode, std::int64_t modes) {
        if (highest_mode > 255) _throw_photon_beyond_mode_255();
        if (modes > std::numeric_limits<int>::max()) _throw_mode_count_overflow();
    }
    /// `check_product_modes` for `state` placed after `offset` modes.
    static void check_tensor_offset(std::int64_t offset, const FockState& state) {
        const std::size_t photons = state.code_.size();
        check_product_modes(photons ? offset + state.code_.data()[photons - 1] : -1, offset + state.m_);
    }
    /// The checks of a k-fold tensor power of states that hold at most `photons` photons and `modes`
    /// modes, the highest photon of any of them in mode `highest_mode` (-1: none holds one): throws what
    /// `pow` throws, in its order (photon count, photon beyond mode 255, mode count), for any k. O(1).
    static void check_power(std::uint64_t photons, std::int64_t modes, std::int64_t highest_mode, std::uint64_t k);
    /// Tensor product in place: this ⊗ other (other's modes follow this state's modes).
    FockState& operator*=(const FockState& other);
    /// k-fold tensor power: m·k modes, n·k photons; k = 0 gives the empty state. Refused by
    /// `check_power` before anything is allocated.
    FockState pow(unsigned int k) const;
    /// Mode-wise sum of two states of equal m; different m throws std::runtime_error
    /// "Cannot merge fock states of different length".
    FockState merge(const FockState& other) const;
    /// As above; when this state has no photons the result is `other` itself, moved in, and `other`
    /// is left empty (different m is refused first).
    FockState merge(FockState&& other) const;
    /// Every occupied mode keeps exactly one photon.
    FockState threshold_detection() const;
    /// Every mode keeps at most k photons; k <= 0 throws std::invalid_argument "detections must be positive".
    FockState threshold_detection(int k) const;
    /// Normalises a mode range like a Python slice (negative indices count from the end, end clamped
    /// to 0..m, start only raised to 0) and reports the selected mode and photon counts. A step below
    /// 1 throws std::invalid_argument.
    void _check_slice(int& start, int& end, int step, int& modes, int& photons) const;
    /// The sub-state over modes start, start+step, ... below end (a step below 1 throws std::invalid_argument).
    FockState slice(int start, int end, int step) const;
    /// A copy whose modes start..end-1 are replaced by the modes of `fs`, with Python slice-assignment
    /// bounds (start clamped to 0..m, end raised to start); a range width other than fs.m() throws
    /// std::invalid_argument "invalid FockState to replace in slice". m is unchanged.
    FockState set_slice(const FockState& fs, int start, int end) const;
    /// A copy without the listed modes (duplicates count once); later modes move down. A listed index
    /// >= m throws std::runtime_error "Mode index to remove out of bound"; the result passes the limits
    /// of the constructor from per-mode counts.
    FockState remove_modes(std::vector<unsigned char> modes) const;

    /// The text form "|c0,c1,...>".
    std::string to_str() const;

private:
    [[noreturn]] static void _throw_photon_beyond_mode_255();
    [[noreturn]] static void _throw_mode_count_overflow();

    CodeBuffer code_;
    int m_ = 0;
};

/// Tensor product: `left` (taken by value) ⊗ `right`.
FockState operator*(FockState left, const FockState& right);

/// Writes the text form of the state with the per-mode counts, "|c0,c1,...>", to `out`.
template <typename OutputIt>
OutputIt format_mode_counts(OutputIt out, const FockState& state) {
    *out++ = '|';
    const unsigned char* cursor = state.code().begin();
    const unsigned char* const code_end = state.code().end();
    for (int mode = 0; mode < state.m(); ++mode) {
        int count = 0;
        while (cursor != code_end && *cursor == mode) {
            ++cursor;
            ++count;
        }
        if (mode) *out++ = ',';
        out = fmt::format_to(out, "{}", count);
    }
    *out++ = '>';
    return out;
}

/// Writes the text form, as one character sequence (the stream's width and fill apply to it whole).
std::ostream& operator<<(std::ostream& os, const FockState& state);

template <>
struct std::hash<FockState> {
    std::size_t operator()(const FockState& state) const noexcept { return state.hash(); }
};

/// Text form of a plain state. The format specifier "h" (plain counts) is accepted and prints the same as the
/// default; any other specifier is refused by fmt with "unknown format specifier".
template <>
struct fmt::formatter<FockState> {
    bool plain_counts = false;

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == 'h') {
            plain_counts = true;
            ++it;
        }
        return it;
    }

    template <typename FormatContext>
    auto format(const FockState& state, FormatContext& ctx) const -> decltype(ctx.out()) {
        return format_mode_counts(ctx.out(), state);
    }
};
