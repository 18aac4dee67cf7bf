/*
 * Puts both walkers on their first node and advances the filtered one by a pruned depth-first
 * search. The filtered constructor takes back the photon its base placed, which no mask had
 * checked, and restarts from the root.
 */
#include "backend/slap_walkers.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

namespace Backend {

namespace {

// Runs in the initializer list, before a negative size could be cast to a huge vector length.
int checked_size(int value, const char* what) {
    if (value < 0) throw std::length_error(fmt::format("SLAP walker: negative {} ({})", what, value));
    if (value == 0) throw std::invalid_argument(fmt::format("SLAP walker: no {}", what));
    return value;
}

}  // namespace

SLAPWalkerNaive::SLAPWalkerNaive(int m, int n, std::optional<FsMask>)
    : m(checked_size(m, "modes")),
      n(checked_size(n, "photons")),
      path(static_cast<std::size_t>(n), 0),
      state(static_cast<std::size_t>(m), 0) {
    goDown();  // one photon in mode 0
}

SLAPWalkerFiltered::SLAPWalkerFiltered(int m, int n, std::optional<FsMask> filter)
    : SLAPWalkerNaive(m, n, std::nullopt), mask(std::move(filter.value())) {
    // Back to the root, then the first accepted node.
    degree = 0;
    state[0] = 0;
    mode = 0;
    computeNextNode();
}

void SLAPWalkerFiltered::computeNextNode() {
    while (true) {
        if (mode < m && degree != n) {
            goDown();
            if (mask.inner_match_incomplete_state(state, degree)) return;
            goUp();  // prunes the rejected node's subtree
            continue;
        }
        // Root with no mode left: the walk is over, and further calls end here too.
        if (degree == 0) return;
        goUp();
    }
}

}  // namespace Backend
