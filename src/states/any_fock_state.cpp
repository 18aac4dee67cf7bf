/*
 * Applies merging, the tensor product, reading and printing to states whose kind is known only at
 * run time. Binary operations visit both variants at once, convert the operands to the richer of
 * the two kinds and call that kind's own operation, so the result's index is the larger of the
 * operands' indices.
 */
#include "states/any_fock_state.hpp"

#include <ostream>
#include <type_traits>

#include "states/parsed_basic_state.hpp"

using AnyFSUtils::as_kind;
using AnyFSUtils::Richer;

namespace AnyFSUtils {

AnyFockState parse(const std::string& text) {
    const ParsedBasicState parsed(text.c_str());
    if (parsed.is_noisy()) return NoisyFockState(parsed);
    if (parsed.is_annotated()) return AnnotatedFockState(parsed);
    return FockState(parsed);
}

}  // namespace AnyFSUtils

AnyFockState merge(const AnyFockState& a, const AnyFockState& b) {
    return std::visit(
        [](const auto& left, const auto& right) -> AnyFockState {
            using Kind = Richer<std::decay_t<decltype(left)>, std::decay_t<decltype(right)>>;
            return as_kind<Kind>(left).merge(as_kind<Kind>(right));
        },
        a, b);
}

AnyFockState operator*(const AnyFockState& a, const AnyFockState& b) {
    return std::visit(
        [](const auto& left, const auto& right) -> AnyFockState {
            using Kind = Richer<std::decay_t<decltype(left)>, std::decay_t<decltype(right)>>;
            // Constructs a new `Kind` for the left factor, because `as_kind` returns a reference
            // to the operand itself when no conversion is needed.
            return Kind(as_kind<Kind>(left)) * as_kind<Kind>(right);
        },
        a, b);
}

namespace MathUtils::details {

template <>
AnyFockState Merge::apply<AnyFockState>(const AnyFockState& a, const AnyFockState& b) {
    return merge(a, b);
}

}  // namespace MathUtils::details

std::ostream& operator<<(std::ostream& os, const AnyFockState& state) { return os << fmt::format("{}", state); }
