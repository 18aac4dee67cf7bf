#pragma once

// A worker's prepared inputs of a noisy sampling run, stored flat.

#include <cstddef>
#include <vector>

#include "states/fock_state.hpp"

namespace simulators {

/// A worker's prepared inputs: the groups of mutually indistinguishable photons of every input one after
/// the other, and where each input starts. Reused from one draw to the next, so that a worker's inputs
/// cost no allocation once it has warmed up (states of up to 8 photons hold their photons inline).
struct InputChunk {
    std::vector<FockState> groups;
    std::vector<std::size_t> starts;  ///< input i is groups[starts[i]] to groups[starts[i + 1]] (exclusive)
    std::size_t next = 0;             ///< the next input to use

    std::size_t size() const noexcept { return starts.empty() ? 0 : starts.size() - 1; }
    bool exhausted() const noexcept { return next >= size(); }
    /// Empties the chunk for new inputs.
    void clear() noexcept {
        groups.clear();
        starts.assign(1, 0);
        next = 0;
    }
    /// Appends one input given as its groups (copied).
    template <class Groups>
    void append(const Groups& input) {
        groups.insert(groups.end(), input.begin(), input.end());
        starts.push_back(groups.size());
    }
};

}  // namespace simulators
