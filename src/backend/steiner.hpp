#pragma once

#include <optional>
#include <vector>

#include "spaces/fs_mask.hpp"

namespace Backend {

/// The Steiner tables, entry n - 2 for n = 2 .. 14 photons: one row per internal occupancy pattern of the
/// walk, the n + 1 counts of the pattern (c[0] = n minus the occupied modes, c[k] = modes holding k photons)
/// followed by its one to four operation codes (t: the next photon goes into a mode holding t - 1 photons).
/// The rows form a tree over patterns rooted at the empty one whose leaves are the partitions of n. Built
/// once when the library is loaded; never modified.
extern const std::vector<std::vector<std::vector<int>>> data_steiner;

/// True exactly for 2 <= n <= 14, the photon counts that have a Steiner table.
constexpr bool isSteinerCompatible(int n) noexcept { return n >= 2 && n <= 14; }

/// 31 x 31 row-major table, entry [i][j] = MathUtils::partitions(i, j) for i, j = 0 .. 30.
std::vector<int> computePartialCardinals();

/// m rows of m + n entries, row-major: entry [i][j] = C(j, i) wherever `getIndexFromFockState` reads it
/// (n - 1 >= j - i >= 0), 0 elsewhere, so no entry overflows 64 bits while the state count fits.
std::vector<long long> prepareCombinations(int m, int n);

/// The natural-order index of the state of per-mode `counts` among the states of n photons over
/// counts.size() modes, from `prepareCombinations(counts.size(), n)`; 0 for no modes. O(modes).
long getIndexFromFockState(const std::vector<int>& counts, int n, const std::vector<long long>& combinations);

/// The SLAP walker guided by the Steiner tables: it visits, for every pattern of the table's tree, every
/// state with that pattern, each exactly once, so partial states of the patterns outside the tree are never
/// built (for m = n = 6, 773 nodes instead of the plain walk's 923). Modes of each photon count sit in a
/// doubly linked list that a move unlinks and relinks in O(1); pending moves sit on an explicit stack.
/// Leaves are reported with their natural-order index. For 2 <= n <= 14 photons (`isSteinerCompatible`).
class SLAPSteinerWalker {
public:
    /// Stands on the node with one photon in mode 0 (complete at once for m = 0); the mask is ignored.
    SLAPSteinerWalker(int m, int n, std::optional<FsMask> mask);

    /// No move pending: every node is visited.
    bool complete() const noexcept { return pending.empty(); }
    void computeNextNode();
    const std::vector<int>& getState() const noexcept { return state; }
    /// The mode that received the photon of the current node.
    int getMode() const noexcept { return mode; }
    int getDegree() const noexcept { return degree; }
    bool isOnLeaf() const noexcept { return degree == n; }
    /// The natural-order index of the current leaf; no side effect.
    long getResultIndex() const { return getIndexFromFockState(state, n, combinations); }
    /// C(m + n - 1, n), the number of output states.
    long getFinalSize() const;

    /// Fills the operation lists by pattern index from the table of n photons.
    void generateSteinerMap();
    /// Takes the top move off the stack and unlinks its mode from the list of its level.
    void onNode();
    /// Pushes the moves of the current node's children, as its pattern's operations give them.
    void addNextOperation();
    /// Second half of a placing move: `mode` joins level `level` + 1 as its newest member.
    void goDown();
    /// Second half of a take-back move: `mode` returns to level `level` - 1 where its links remember.
    void goUp();

private:
    struct Move {
        int mode;
        int level;
        int down;  // 1 places a photon, 0 takes it back
    };

    /// F(photons) + the rank of the pattern with counts[k] modes holding k photons (k = 1 .. n).
    int _patternIndex(const int* counts, int photons) const;
    std::size_t _at(int level, int mode_index) const noexcept {
        return static_cast<std::size_t>(level) * static_cast<std::size_t>(m) + static_cast<std::size_t>(mode_index);
    }

    int m;
    int n;
    std::vector<int> state;
    std::vector<std::vector<int>> steiner_map;  // operation codes by pattern index
    std::vector<Move> pending;                  // stack of moves still to make
    std::vector<int> partial_cardinals;
    std::vector<int> pattern_offsets;  // F(0) .. F(n)
    std::vector<int> level_counts;     // modes holding k photons
    std::vector<int> next_in_level;    // [k][j]: the mode after j in level k's list, -1 at the newest end
    std::vector<int> prev_in_level;    // [k][j]: the mode before j, -1 at the oldest end
    std::vector<int> level_heads;      // newest mode of each level, -1 when empty
    int degree = 0;
    std::vector<long long> combinations;
    int mode = 0;
    int level = 0;
    int down = 0;
};

}  // namespace Backend
