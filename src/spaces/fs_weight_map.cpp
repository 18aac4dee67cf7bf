/*
 * Checks mode counts, sums and divides weights, and compares maps for the Fock-space containers.
 * Both mode checks measure against the first entry in iteration order, so an empty map passes.
 * `divide` takes the scaled sum that `weight_sum` returns.
 */
#include "spaces/fs_weight_map.hpp"

#include <stdexcept>

namespace FsWeights {

namespace {
[[noreturn]] void throw_inconsistent_modes() { throw std::invalid_argument("Number of modes is not consistent"); }

// One direction only: {} is covered by {s: 0.5}, but not the reverse, so `equal` asks both ways.
bool covered_by(const FsWeightMap& a, const FsWeightMap& b) {
    for (const auto& [state, weight] : a)
        if (weight != 0.0 && weight != get(b, state)) return false;
    return true;
}
}  // namespace

void check_state_modes(const FsWeightMap& map, const FockState& state) {
    // Constant time: speaks for the whole map only if its entries already agree.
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

WeightSum::Scaled weight_sum(const FsWeightMap& map, double plain_sum, InterruptSignalHandler::Poll poll) {
    return WeightSum::mended(map, [](const auto& entry) { return entry.second; }, plain_sum, poll);
}

void divide(FsWeightMap& map, const WeightSum::Scaled& sum, InterruptSignalHandler::Poll poll) {
    if (sum.is_one()) return;
    std::size_t visited = 0;
    for (auto& entry : map) {
        poll.every(visited++);
        entry.second = sum.share(entry.second);
    }
}

bool equal(const FsWeightMap& a, const FsWeightMap& b) { return covered_by(a, b) && covered_by(b, a); }

}  // namespace FsWeights
