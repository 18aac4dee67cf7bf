#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "states/fock_state.hpp"

/// The map behind `FockSpaceDistribution` and `FockSpaceFunction`: one weight per plain state, hashed
/// by `FockState::hash`, maximum load factor 1.0, walked in its own iteration order.
using FsWeightMap = std::unordered_map<FockState, double>;

/// Helpers shared by the two Fock-space containers, so that their mode rule, equality and text form
/// are written once.
namespace FsWeights {

/// Mode count of the first entry in iteration order; empty for an empty map.
inline std::optional<int> mode_count(const FsWeightMap& map) noexcept {
    if (map.empty()) return std::nullopt;
    return map.begin()->first.m();
}

/// Throws std::invalid_argument "Number of modes is not consistent" when `map` is not empty and
/// `state` has another mode count than its first entry.
void check_state_modes(const FsWeightMap& map, const FockState& state);

/// Throws std::invalid_argument "Number of modes is not consistent" at the first entry whose mode
/// count differs from that of the first entry. O(size).
void check_consistent_modes(const FsWeightMap& map);

/// The weight of `state`, 0.0 when absent; inserts nothing.
inline double get(const FsWeightMap& map, const FockState& state) {
    const auto it = map.find(state);
    return it == map.end() ? 0.0 : it->second;
}

/// Exact equality that ignores weights equal to 0.0: every state with a nonzero weight in either map
/// holds exactly the same weight in the other (a missing state counts as 0.0; NaN never equals).
bool equal(const FsWeightMap& a, const FsWeightMap& b);

/// Text form "{\n\t|state>: weight ... \n}" with each weight in its shortest round-trip form.
template <typename OutputIt>
OutputIt format_to(OutputIt out, const FsWeightMap& map) {
    out = fmt::format_to(out, "{{");
    for (const auto& [state, weight] : map) out = fmt::format_to(out, "\n\t{}: {}", state, weight);
    return fmt::format_to(out, "\n}}");
}

}  // namespace FsWeights
