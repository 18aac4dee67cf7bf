#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <string>
#include <type_traits>
#include <variant>

#include "states/annotated_fock_state.hpp"
#include "states/basic_state_format.hpp"
#include "states/fock_state.hpp"
#include "states/noisy_fock_state.hpp"

/// A basic state of any kind, in the order of richness: plain (index 0), noisy (1), annotated (2).
/// Operations on two states of different kinds first convert the poorer one to the richer kind: a
/// plain photon gets noise tag 0 or no annotation, a noise tag t becomes the annotation "_" = (t, 0).
using AnyFockState = std::variant<FockState, NoisyFockState, AnnotatedFockState>;

namespace AnyFSUtils {

/// Reads a state of any kind from its text form: noisy when the text holds a noise group (its
/// constructor refuses annotation groups as well), else annotated when it holds an annotation group,
/// else plain. The reader's and the constructors' errors pass through.
AnyFockState parse(const std::string& text);

/// Rank of a state kind in the promotion order: plain 0, noisy 1, annotated 2.
template <typename State>
inline constexpr int richness = std::is_same_v<State, FockState>        ? 0
                                : std::is_same_v<State, NoisyFockState> ? 1
                                                                        : 2;

/// The kind that holds the information of both A and B.
template <typename A, typename B>
using Richer = std::conditional_t<(richness<A> >= richness<B>), A, B>;

/// `state` as the kind `Target`: the state itself when it already is one, else its conversion.
template <typename Target, typename State>
decltype(auto) as_kind(const State& state) {
    if constexpr (std::is_same_v<Target, State>)
        return (state);
    else
        return Target(state);
}

}  // namespace AnyFSUtils

/// Mode-wise sum of two states of any kinds, of the richer kind; the kind's merge errors pass through
/// ("Cannot merge fock states of different length"). A valueless variant throws std::bad_variant_access.
AnyFockState merge(const AnyFockState& a, const AnyFockState& b);

/// Tensor product a ⊗ b of two states of any kinds, of the richer kind (a's modes first).
AnyFockState operator*(const AnyFockState& a, const AnyFockState& b);

namespace MathUtils::details {

/// The merge policy of the merge products of superpositions and distributions.
struct Merge {
    template <typename T>
    static T apply(const T& a, const T& b);
};

/// `merge` of two states of any kinds.
template <>
AnyFockState Merge::apply<AnyFockState>(const AnyFockState& a, const AnyFockState& b);

}  // namespace MathUtils::details

/// Writes the held state's detailed text form as one character sequence (the stream's width applies).
std::ostream& operator<<(std::ostream& os, const AnyFockState& state);

/// Text form of the held state: "" detailed (noise tags and annotations shown), "h" the per-mode
/// counts only; any other specifier throws fmt::format_error "invalid format for FockState ...".
template <>
struct fmt::formatter<AnyFockState> {
    bool plain_counts = false;

    constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
        return parse_basic_state_spec(ctx, plain_counts);
    }

    template <typename FormatContext>
    auto format(const AnyFockState& state, FormatContext& ctx) const -> decltype(ctx.out()) {
        return std::visit(
            [&](const auto& held) {
                return plain_counts ? fmt::format_to(ctx.out(), "{:h}", held) : fmt::format_to(ctx.out(), "{}", held);
            },
            state);
    }
};
