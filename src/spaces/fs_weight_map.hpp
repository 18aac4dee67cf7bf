#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/disposal.hpp"
#include "runtime/interrupt.hpp"
#include "spaces/fs_array.hpp"
#include "spaces/weight_sum.hpp"
#include "states/fock_state.hpp"

/// The map behind `FockSpaceDistribution` and `FockSpaceFunction`: one weight per plain state, hashed
/// by `FockState::hash`, maximum load factor 1.0, walked in its own iteration order. A large one that an
/// interruption drops is freed in the background.
using FsWeightMap = Disposal::FreedAsideOnInterruption<std::unordered_map<FockState, double>>;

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
/// count differs from that of the first entry. O(size); polls `poll` as it goes.
void check_consistent_modes(const FsWeightMap& map, InterruptSignalHandler::Poll poll = {});

/// The weight of `state`, 0.0 when absent; inserts nothing.
inline double get(const FsWeightMap& map, const FockState& state) {
    const auto it = map.find(state);
    return it == map.end() ? 0.0 : it->second;
}

/// The sum of the weights of `map`, given `plain_sum`, their plain sum in iteration order: mended where it
/// overflowed (`WeightSum::mended`).
WeightSum::Scaled weight_sum(const FsWeightMap& map, double plain_sum, InterruptSignalHandler::Poll poll = {});

/// Divides every weight by `sum` (`WeightSum::Scaled::share`), unless that changes nothing; polls `poll` as it
/// goes.
void divide(FsWeightMap& map, const WeightSum::Scaled& sum, InterruptSignalHandler::Poll poll = {});

/// Exact equality that ignores weights equal to 0.0: every state with a nonzero weight in either map
/// holds exactly the same weight in the other (a missing state counts as 0.0; NaN never equals).
bool equal(const FsWeightMap& a, const FsWeightMap& b);

/// Pairs the states of `fsa`, in natural order, with `values` by position and stores the pairs that
/// `keep(state, value)` accepts (the states copied, so that none borrows the array's buffer). Throws
/// std::invalid_argument "Number of states is not consistent with number of probabilities" when the
/// lengths differ. The map is reserved for every state first.
template <typename Keep>
FsWeightMap pair_with_array(const FsArray& fsa, const std::vector<double>& values, Keep keep) {
    if (fsa.count() != values.size())
        throw std::invalid_argument("Number of states is not consistent with number of probabilities");
    FsWeightMap map;
    map.reserve(fsa.count());
    auto value = values.begin();
    for (auto it = fsa.begin(), end = fsa.end(); it != end; ++it, ++value) {
        const FockState state = *it;
        if (keep(state, *value)) map.emplace(std::as_const(state), *value);
    }
    return map;
}

/// Text form "{\n\t|state>: weight ... \n}" with each weight in its shortest round-trip form.
template <typename OutputIt>
OutputIt format_to(OutputIt out, const FsWeightMap& map) {
    out = fmt::format_to(out, "{{");
    for (const auto& [state, weight] : map) out = fmt::format_to(out, "\n\t{}: {}", state, weight);
    return fmt::format_to(out, "\n}}");
}

}  // namespace FsWeights
