#pragma once

#include <fmt/format.h>

#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "postselect/predicate.hpp"
#include "states/annotated_fock_state.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

/// A post-selection condition on output states, such as "[0, 1] == 1 & [2] > 0": parsed and validated once,
/// then tested on the per-mode photon counts of any state. Without a condition (the default, an empty or
/// blank text, `clear`) it accepts every state. A value: copies own their whole tree. It serves wherever a
/// `std::function<bool(const FockState&)>` predicate is expected.
class PostSelect {
public:
    /// A count per state.
    using StateCounts = std::unordered_map<FockState, unsigned long>;

    /// No condition.
    PostSelect() = default;
    /// Reads an expression. An empty text or one of blanks (byte 32) only gives no condition. Otherwise
    /// std::runtime_error "Couldn't parse post selection expression: {}" (the whole text, a NUL shown as
    /// \x00) when no expression can be read or text other than white space follows it, then the messages of
    /// `verify` for a repeated or negative mode or a negative count.
    explicit PostSelect(const std::string& expression);

    /// Whether the counts (counts[i] for mode i) pass. std::invalid_argument when the condition names a
    /// mode beyond the counts. No allocation.
    bool operator()(const std::vector<int>& counts) const;
    /// Whether the state's photon counts pass (noise tags and annotations do not matter); same error for a
    /// state with too few modes. No allocation for up to 256 modes.
    bool operator()(const FockState& state) const;
    bool operator()(const NoisyFockState& state) const;
    bool operator()(const AnnotatedFockState& state) const;
    /// Whether the state, still to be completed to `total_photon_count` photons, can pass: the partial-state
    /// test (`filterState`) with the photons still missing.
    bool operator()(const FockState& state, int total_photon_count) const;
    bool operator()(const NoisyFockState& state, int total_photon_count) const;
    bool operator()(const AnnotatedFockState& state, int total_photon_count) const;

    /// Whether a condition is held.
    bool hasCondition() const noexcept { return !always_true; }
    /// Same flag and structurally equal conditions.
    bool operator==(const PostSelect& other) const;
    bool operator!=(const PostSelect& other) const { return !(*this == other); }

    /// Every mode the condition names, ascending; empty without condition.
    std::set<int> getModes() const;
    /// Whether every comparison covers the whole of `modes` or none of it; true without condition.
    bool isAllSubsetOrIndependent(const std::vector<int>& modes) const;
    /// Whether the two conditions name no common mode; true when either has none.
    bool isIndependentWith(const PostSelect& other) const;
    /// The entries whose state passes, counts unchanged.
    StateCounts filter(const StateCounts& counts) const;
    /// The states that pass, in the given order, repeats kept.
    std::vector<FockState> filter(const std::vector<FockState>& states) const;
    /// The condition's text, which reads back into an equal condition; "" without condition.
    std::string toString() const;

    /// Adds `offset` to every mode. Nothing without condition or for 0. std::runtime_error, condition
    /// unchanged: "Cannot shift modes: min is {}, offset is {} (would result in a negative value)", and
    /// "Cannot shift modes: min is {}, offset is {} (would exceed the largest mode index)".
    void shiftModes(int offset);
    /// Renumbers the modes first_mode to first_mode + n - 1 through a permutation of 0 to n - 1 and keeps
    /// the others; nothing without condition or for an empty permutation. std::runtime_error, condition
    /// unchanged: "In applyPermutation: first mode can't be negative (here is {})", "In applyPermutation:
    /// [{}] is not a permutation", "In applyPermutation: first mode {} plus the permutation's length {}
    /// exceeds the largest mode index" (when first_mode + n - 1 is beyond INT_MAX).
    void applyPermutation(const std::vector<int>& permutation, int first_mode);
    /// Becomes the logical and of this condition and `other`'s (a copy of it when this has none).
    void merge(const PostSelect& other);
    /// Removes the condition.
    void clear();

    /// The condition; without one, an "==" comparison without modes expecting 0, never evaluated.
    post_selection::ast::Predicate root;
    /// Set when no condition is held.
    bool always_true = true;

private:
    bool _passes_counts(const FockState& state) const;
    bool _can_pass(const FockState& state, int total_photon_count) const;
};

/// Writes the text of the root node, whether or not a condition is held.
template <>
struct fmt::formatter<PostSelect> : fmt::formatter<post_selection::ast::GenericNode> {
    template <typename FormatContext>
    auto format(const PostSelect& post_select, FormatContext& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<post_selection::ast::GenericNode>::format(post_select.root, ctx);
    }
};
