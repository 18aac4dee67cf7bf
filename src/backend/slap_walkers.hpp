#pragma once

#include <optional>
#include <vector>

#include "spaces/fs_mask.hpp"

namespace Backend {

// The walkers of the SLAP loop visit the tree of partial output states: the root holds no photon, a node adds
// one photon in an output mode to its parent, the leaves are the states of n photons over m modes. They share
// one contract and no base class (the loops that drive them are templates over the walker type):
//   - constructor (m, n, optional mask): stands on the first node of the visit, or is complete at once;
//   - complete(), computeNextNode(), getState() (photons per mode), getMode() (mode of the photon placed
//     last), getDegree() (photons placed, 1 to n), isOnLeaf(), getResultIndex() (once per leaf),
//     getFinalSize() (size of the output vector once complete);
//   - every accepted leaf is visited once, and when a node of degree d >= 2 is visited, the node visited
//     last among those of degree d - 1 is its parent, so the parent's coefficient level is still in place.

/// Depth-first pre-order visit of every non-decreasing mode sequence of length 1 to n: the leaves come in
/// natural order, so the leaf counter is the natural-order index. Visits sum_{d=1..n} C(m + d - 1, d) nodes;
/// a move changes a few integers and allocates nothing.
class SLAPWalkerNaive {
public:
    /// Stands on the node with one photon in mode 0; the mask is ignored. std::length_error for a negative m
    /// or n, std::invalid_argument for m = 0 or n = 0 (no tree to walk).
    SLAPWalkerNaive(int m, int n, std::optional<FsMask> mask);

    bool complete() const noexcept { return degree == 0; }
    /// The next node of the visit, or the end of the walk.
    void computeNextNode() noexcept {
        while (true) {
            if (mode < m && degree != n) {
                goDown();
                return;
            }
            if (degree == 0) return;
            goUp();
        }
    }
    const std::vector<int>& getState() const noexcept { return state; }
    int getMode() const noexcept { return mode; }
    int getDegree() const noexcept { return degree; }
    bool isOnLeaf() const noexcept { return degree == n; }
    /// The index of the current leaf, then counts it (a second call gives the next index).
    int getResultIndex() noexcept { return final_size++; }
    int getFinalSize() const noexcept { return final_size; }
    /// At a node of degree n - 1: hands out the indices of its leaf children (modes `mode` to m - 1, in that
    /// order) at once and returns the first; the next `computeNextNode` moves past them. Lets the compute loop
    /// fill a run of sibling leaves in one pass.
    int skipLeaves() noexcept {
        const int first = final_size;
        final_size += m - mode;
        mode = m;
        return first;
    }

    /// Places a photon in `mode`.
    void goDown() noexcept {
        path[static_cast<std::size_t>(degree)] = mode;
        ++degree;
        ++state[static_cast<std::size_t>(mode)];
    }
    /// Removes the last photon; `mode` becomes its mode plus one.
    void goUp() noexcept {
        --degree;
        const int removed = path[static_cast<std::size_t>(degree)];
        mode = removed + 1;
        --state[static_cast<std::size_t>(removed)];
    }

protected:
    int m;
    int n;
    std::vector<int> path;   // mode of each placed photon, in placement order
    int mode = 0;            // mode of the last photon; between moves, the next mode to try
    int degree = 0;          // photons placed; 0 once the walk is over
    std::vector<int> state;  // photons per mode
    int final_size = 0;      // leaves handed out so far
};

/// The naive visit restricted to the nodes whose partial state the mask can still complete into an
/// accepted output (`FsMask::inner_match_incomplete_state`): a rejected node's subtree is skipped whole.
/// The leaves are exactly the states of `FsArray(m, n, mask)`, in its order.
class SLAPWalkerFiltered : public SLAPWalkerNaive {
public:
    /// Takes the mask over (it must hold one: std::bad_optional_access otherwise) and stands on the first
    /// accepted node, or is complete. A mask of another mode count throws the mask's size error.
    SLAPWalkerFiltered(int m, int n, std::optional<FsMask> mask);

    void computeNextNode();

private:
    FsMask mask;
};

}  // namespace Backend
