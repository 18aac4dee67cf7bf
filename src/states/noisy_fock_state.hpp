#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "states/basic_state_format.hpp"
#include "states/fock_state.hpp"

class ParsedBasicState;

/// A basic state whose photons each carry a noise tag (0..255): photons with equal tags are
/// indistinguishable, photons with different tags are distinguishable, tag 0 is a plain photon's.
/// A plain state plus one tag byte per photon, parallel to the photon code; within one mode the tags
/// are ascending, so equal states are stored identically. Every operation carries each photon's tag
/// along; results keep the plain state's limits (256 modes and photons from constructors, fewer than
/// 8192 photons from combining operations).
class NoisyFockState {
public:
    /// The empty state: 0 modes, no photons.
    NoisyFockState() noexcept = default;
    /// Every photon gets tag 0.
    explicit NoisyFockState(const FockState& state);
    explicit NoisyFockState(FockState&& state);
    /// Takes over `noise` as the tag array unchanged: the caller guarantees n bytes, ascending within modes.
    NoisyFockState(const FockState& state, std::unique_ptr<unsigned char[]>&& noise);
    NoisyFockState(FockState&& state, std::unique_ptr<unsigned char[]>&& noise) noexcept;
    /// One tag per photon in code order; a list whose length is not n throws std::invalid_argument
    /// "Wrong noise size (expected {n})". Tags are sorted within modes unless `sorted` says they are.
    NoisyFockState(const FockState& state, const std::vector<unsigned char>& noise, bool sorted);
    NoisyFockState(FockState&& state, const std::vector<unsigned char>& noise, bool sorted);
    /// From a read text with noise groups ("|2{1},0>"): untagged photons of a mode get tag 0 and come
    /// first. The plain limits apply first; then a text with photons but no noise group, or with an
    /// annotation group, throws std::runtime_error "Cannot initialise noisy FockState from simple or
    /// annotated Fock state.". A text without photons gives the tag-less state of its modes.
    explicit NoisyFockState(const ParsedBasicState& parsed);
    /// Reads the text form with ParsedBasicState, then as above.
    explicit NoisyFockState(const std::string& text);

    NoisyFockState(const NoisyFockState& other);
    NoisyFockState& operator=(const NoisyFockState& other);
    NoisyFockState(NoisyFockState&& other) noexcept = default;
    NoisyFockState& operator=(NoisyFockState&& other) noexcept = default;

    /// The plain state (photon code and mode count).
    const FockState& state() const noexcept { return state_; }
    /// The n tags in photon-code order; null when there are no photons.
    const unsigned char* noise() const noexcept { return noise_.get(); }
    int m() const noexcept { return state_.m(); }
    int n() const noexcept { return state_.n(); }

    /// Sorts the tags ascending within each mode, in place.
    void sort_noise() const;
    /// 64-bit hash: the byte-range hash of the tags seeded with the plain state's hash.
    std::uint64_t hash() const noexcept;
    bool operator==(const NoisyFockState& other) const noexcept;
    bool operator!=(const NoisyFockState& other) const noexcept { return !(*this == other); }

    /// Tensor product in place (other's modes follow); `a *= a` is a ⊗ a. The plain product's refusals
    /// leave this state unchanged.
    NoisyFockState& operator*=(const NoisyFockState& other);
    /// k-fold tensor power; each photon copy keeps its tag. k = 0 gives the empty state.
    NoisyFockState pow(unsigned int k) const;
    /// Mode-wise union of two states of equal m, each photon with its tag; different m throws
    /// std::runtime_error "Cannot merge fock states of different length". O(n).
    NoisyFockState merge(const NoisyFockState& other) const;

    /// Photon count of a mode, mode of a photon, first photon of a mode: the plain state's rules.
    int operator[](int mode) const { return state_[mode]; }
    int photon2mode(int i) const { return state_.photon2mode(i); }
    int mode2photon(int k) const { return state_.mode2photon(k); }

    /// Tags of the photons in `mode`, ascending; empty for an empty mode or one at or beyond m.
    std::vector<unsigned char> get_mode_annotations(unsigned char mode) const;
    /// Tag of photon i (code order); i at or beyond n throws std::invalid_argument
    /// "Photon mode index out of range".
    unsigned char get_photon_annotation(unsigned char i) const;
    /// One plain state per distinct tag, in ascending tag order (one photon-less state when n = 0).
    std::vector<FockState> separate_state() const;
    /// Tag to the plain state of its photons (empty when n = 0).
    std::map<unsigned char, FockState> split_state() const;

    /// Normalises a mode range in place: negative ends count from the end, start raised to 0, end
    /// clamped to 0..m.
    void check_slice(int& start, int& end) const;
    /// The modes start, start+step, ... below end with their photons and tags; a step below 1 throws
    /// std::invalid_argument; an empty range gives the empty state.
    NoisyFockState slice(int start, int end, int step) const;
    /// A copy whose modes start..end-1 are replaced by `other`; end - start (after normalisation, a
    /// start beyond the end included) other than other's m throws std::invalid_argument
    /// "invalid NoisyFockState to replace in slice".
    NoisyFockState set_slice(const NoisyFockState& other, int start, int end) const;
    /// A copy without the listed modes (taken as a set); a listed mode >= m throws std::runtime_error
    /// "Mode index to remove out of bound".
    NoisyFockState remove_modes(std::vector<unsigned char> modes) const;

    /// The text form: with tags ("|2{0},0,{2}>") when `detailed`, else the per-mode counts ("|2,0,1>").
    std::string to_str(bool detailed = true) const;

private:
    FockState state_;
    std::unique_ptr<unsigned char[]> noise_;
};

/// Tensor product: `left` (taken by value) ⊗ `right`.
NoisyFockState operator*(NoisyFockState left, const NoisyFockState& right);

/// Writes the detailed text form.
std::ostream& operator<<(std::ostream& os, const NoisyFockState& state);

template <>
struct std::hash<NoisyFockState> {
    std::size_t operator()(const NoisyFockState& state) const noexcept { return state.hash(); }
};

/// Text form of a noisy state: per mode "0" when empty, else its runs of equal tags, each written as
/// its length when above 1 and the tag in braces ("|2{1}{3},0>"). The format specifier "h" writes the counts only.
template <>
struct fmt::formatter<NoisyFockState> {
    bool plain_counts = false;

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        return parse_basic_state_spec(ctx, plain_counts);
    }

    template <typename FormatContext>
    auto format(const NoisyFockState& state, FormatContext& ctx) const -> decltype(ctx.out()) {
        auto out = ctx.out();
        if (plain_counts) return format_mode_counts(out, state.state());
        const unsigned char* code = state.state().code().data();
        const unsigned char* noise = state.noise();
        const int photons = state.n();
        int photon = 0;
        *out++ = '|';
        for (int mode = 0; mode < state.m(); ++mode) {
            if (mode) *out++ = ',';
            if (photon == photons || code[photon] != mode) {
                *out++ = '0';
                continue;
            }
            while (photon < photons && code[photon] == mode) {
                int run = 1;
                while (photon + run < photons && code[photon + run] == mode && noise[photon + run] == noise[photon])
                    ++run;
                if (run > 1) out = fmt::format_to(out, "{}", run);
                out = fmt::format_to(out, "{{{}}}", noise[photon]);
                photon += run;
            }
        }
        *out++ = '>';
        return out;
    }
};
