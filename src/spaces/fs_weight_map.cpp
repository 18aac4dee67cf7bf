#include "spaces/fs_weight_map.hpp"

#include <stdexcept>

namespace FsWeights {

namespace {
[[noreturn]] void throw_inconsistent_modes() { throw std::invalid_argument("Number of modes is not consistent"); }

bool covered_by(const FsWeightMap& a, const FsWeightMap& b) {
    for (const auto& [state, weight] : a)
        if (weight != 0.0 && weight != get(b, state)) return false;
    return true;
}
}  // namespace

void check_state_modes(const FsWeightMap& map, const FockState& state) {
    if (!map.empty() && map.begin()->first.m() != state.m()) throw_inconsistent_modes();
}

void check_consistent_modes(const FsWeightMap& map, InterruptSignalHandler::Poll poll) {
    if (map.empty()) return;
    const int m = map.begin()->first.m();
    std::size_t visited = 0;
    for (const auto& entry : map) {
        poll.every(visited++);
        if (entry.first.m() != m) throw_inconsistent_modes();
    }
}

bool equal(const FsWeightMap& a, const FsWeightMap& b) { return covered_by(a, b) && covered_by(b, a); }

}  // namespace FsWeights
