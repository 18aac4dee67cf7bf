#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "states/annotation.hpp"
#include "states/basic_state_format.hpp"
#include "states/fock_state.hpp"

class NoisyFockState;
class ParsedBasicState;

/// A basic state whose photons may each carry an `Annotation` (such as a polarization "P:H"). A plain
/// state plus, per mode, a list of groups (count, annotation): the first `count` photons of the mode
/// carry the first group's annotation, the next ones the second's, and so on; photons beyond the
/// groups, and all photons of a mode without an entry, carry none. Every operation that combines or
/// cuts states carries the annotations along with their photons.
class AnnotatedFockState {
public:
    using Group = std::pair<int, Annotation>;
    using GroupList = std::list<Group>;
    using AnnotationMap = std::unordered_map<long long, GroupList>;

    /// No modes, no photons, no annotations.
    AnnotatedFockState();
    /// The vacuum over m modes, n photons in mode 0 of m modes, or per-mode counts: the `FockState`
    /// constructors' rules and errors; no annotations.
    explicit AnnotatedFockState(int m);
    AnnotatedFockState(int m, int n);
    explicit AnnotatedFockState(const std::vector<int>& counts);
    /// Per-mode counts, then the annotation texts of each listed mode (see `_set_annotations`).
    AnnotatedFockState(const std::vector<int>& counts, const std::map<int, std::list<std::string>>& annotations);
    /// The plain state, without annotations.
    explicit AnnotatedFockState(const FockState& state);
    explicit AnnotatedFockState(FockState&& state);
    /// Each noise tag t becomes the annotation "_" of value (t, 0), one group per distinct tag of a
    /// mode, in ascending tag order.
    explicit AnnotatedFockState(const NoisyFockState& state);
    explicit AnnotatedFockState(NoisyFockState&& state);
    /// From a read text with annotation groups ("|{P:H}1,0>"). The plain limits apply first; then a
    /// text with photons and a noise group, or without annotation group, throws std::runtime_error
    /// "Cannot initialise annotated FockState from simple or noisy Fock state.".
    explicit AnnotatedFockState(const ParsedBasicState& parsed);
    /// Reads the text form with ParsedBasicState, then as above.
    explicit AnnotatedFockState(const std::string& text);

    /// Copies own a deep copy of the annotation map; a moved-from state may only be destroyed or assigned.
    AnnotatedFockState(const AnnotatedFockState& other);
    AnnotatedFockState(AnnotatedFockState&& other) noexcept = default;
    AnnotatedFockState& operator=(const AnnotatedFockState& other);
    AnnotatedFockState& operator=(AnnotatedFockState&& other) noexcept;

    /// The plain state.
    const FockState& fs() const noexcept { return fs_; }
    /// Mode index to that mode's groups.
    const AnnotationMap& annotations() const noexcept { return *annotations_; }
    int m() const noexcept { return fs_.m(); }
    int n() const noexcept { return fs_.n(); }

    /// Replaces the groups of `mode` by one group per distinct annotation text among `annotations`
    /// (one per annotated photon, any order), ordered by text. A mode outside 0..m-1 throws
    /// std::invalid_argument "invalid mode index" (nothing changes); more annotations than photons
    /// throws std::invalid_argument "invalid mode annotations", leaving the entry empty.
    void set_mode_annotations(int mode, const std::list<Annotation>& annotations);
    /// Reads each text (up to its first NUL) as an `Annotation` and sets the modes in ascending order.
    void _set_annotations(const std::map<int, std::list<std::string>>& annotations);
    /// Adds, for each mode with photons and no entry yet, one group ("_": (t, 0)) per distinct tag t
    /// of its photons, ascending. `tags` holds one tag per photon in photon-code order.
    void _annotations_from_noise(const unsigned char* tags);

    /// One annotation per photon of `mode`, empty annotations for the unannotated ones; a mode
    /// outside 0..m-1 throws std::out_of_range "invalid mode".
    std::list<Annotation> get_mode_annotations(int mode) const;
    /// The annotation of photon i (code order), empty when it has none; throws std::out_of_range
    /// "photon index out of range".
    Annotation get_photon_annotation(int i) const;
    /// Gives every photon the same annotation (one group per occupied mode), dropping all others.
    void inject_annotation(const Annotation& annotation);
    /// True when some group's annotation holds the tag "P".
    bool has_polarization() const noexcept;
    /// The plain state without annotations.
    FockState clear_annotations() const { return fs_; }

    FockState threshold_detection() const { return fs_.threshold_detection(); }
    FockState threshold_detection(int k) const { return fs_.threshold_detection(k); }
    std::vector<int> to_vect() const { return fs_.to_vect(); }
    void to_vect(std::vector<int>& out) const { fs_.to_vect(out); }
    int operator[](int mode) const { return fs_[mode]; }
    double prodnfact() const { return fs_.prodnfact(); }
    /// Replaces the plain part by the state of the given counts; the groups are left as they are.
    void _set_fs_vect(const std::vector<int>& counts) { fs_ = FockState(counts); }

    /// Tensor product in place: other's entries move up by this state's mode count; `x *= x` works.
    /// The plain product's refusals leave this state unchanged.
    AnnotatedFockState& operator*=(const AnnotatedFockState& other);
    /// k-fold tensor power; k = 0 gives the empty state.
    AnnotatedFockState pow(unsigned int k) const;
    /// Mode-wise union: a group of `other` adds its count to every group with an equal annotation,
    /// else is inserted before the first group whose text is greater. Different m throws
    /// std::runtime_error "Cannot merge fock states of different length".
    AnnotatedFockState merge(const AnnotatedFockState& other) const;
    /// Normalises start and end (as `FockState::_check_slice`) and counts the selected modes and
    /// photons; a step below 1 throws std::invalid_argument.
    void _check_slice(int& start, int& end, int step, int& modes, int& photons) const;
    /// The selected modes with their photons and groups; the vacuum over them, without entries, when
    /// they hold no photon. A step below 1 throws std::invalid_argument.
    AnnotatedFockState slice(int start, int end, int step) const;
    /// A copy whose modes start..end-1 are replaced by `other`, with Python slice-assignment bounds (as
    /// `FockState::set_slice`); a width other than other's m throws std::invalid_argument
    /// "invalid FockState to replace in slice".
    AnnotatedFockState set_slice(const AnnotatedFockState& other, int start, int end) const;
    /// A copy without the listed modes; entries of later modes move down with their photons.
    AnnotatedFockState remove_modes(std::vector<unsigned char> modes) const;

    /// Equal plain states, the same entries (empty lists included), and for each mode the same groups
    /// (count and annotation text) in any order.
    bool operator==(const AnnotatedFockState& other) const;
    bool operator!=(const AnnotatedFockState& other) const { return !(*this == other); }
    /// 64-bit hash; independent of the order of entries and of groups, so equal states hash equally.
    std::uint64_t hash() const noexcept;

    /// The text form: with annotations ("|2{P:H}1,0>") when `detailed`, else the per-mode counts.
    std::string to_str(bool detailed = true) const;

private:
    int mode2photon(int mode) const { return fs_.mode2photon(mode); }

    FockState fs_;
    std::unique_ptr<AnnotationMap> annotations_;
};

/// Tensor product: `left` (taken by value) ⊗ `right`.
AnnotatedFockState operator*(AnnotatedFockState left, const AnnotatedFockState& right);

/// Writes the detailed text form.
std::ostream& operator<<(std::ostream& os, const AnnotatedFockState& state);

template <>
struct std::hash<AnnotatedFockState> {
    std::size_t operator()(const AnnotatedFockState& state) const noexcept { return state.hash(); }
};

/// Text form of an annotated state: per mode, its count when it has no groups; else each group as its
/// count when above 1 and the annotation text in braces, then the number of unannotated photons
/// when there are any ("|2{P:H}1,0>"). The format specifier "h" writes the counts only.
template <>
struct fmt::formatter<AnnotatedFockState> {
    bool plain_counts = false;

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        return parse_basic_state_spec(ctx, plain_counts);
    }

    template <typename FormatContext>
    auto format(const AnnotatedFockState& state, FormatContext& ctx) const -> decltype(ctx.out()) {
        auto out = ctx.out();
        if (plain_counts) return format_mode_counts(out, state.fs());
        const std::vector<int> counts = state.to_vect();
        const auto& annotations = state.annotations();
        *out++ = '|';
        for (int mode = 0; mode < state.m(); ++mode) {
            if (mode) *out++ = ',';
            const auto entry = annotations.find(mode);
            if (entry == annotations.end() || entry->second.empty()) {
                out = fmt::format_to(out, "{}", counts[mode]);
                continue;
            }
            int annotated = 0;
            for (const auto& [count, annotation] : entry->second) {
                if (count > 1) out = fmt::format_to(out, "{}", count);
                out = fmt::format_to(out, "{{{}}}", annotation.to_str());
                annotated += count;
            }
            if (counts[mode] > annotated) out = fmt::format_to(out, "{}", counts[mode] - annotated);
        }
        *out++ = '>';
        return out;
    }
};
