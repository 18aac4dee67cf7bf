#include "backend/steiner.hpp"

#include <algorithm>

#include "states/math_utils.hpp"

namespace Backend {

namespace {

constexpr int cardinal_side = 31;  // partial cardinals cover photon counts 0 .. 30

}  // namespace

std::vector<int> computePartialCardinals() {
    // p(i, j) = p(i, j - 1) + p(i - j, j): the partitions without a part j, then those with one; p(0, j) = 1
    // for j >= 1 and p(i, 0) = 0, as MathUtils::partitions counts them.
    std::vector<int> table(cardinal_side * cardinal_side, 0);
    for (int j = 1; j < cardinal_side; ++j) {
        table[j] = 1;
        for (int i = 1; i < cardinal_side; ++i)
            table[i * cardinal_side + j] =
                table[i * cardinal_side + j - 1] + (i >= j ? table[(i - j) * cardinal_side + j] : 0);
    }
    return table;
}

std::vector<long long> prepareCombinations(int m, int n) {
    if (m <= 0) return {};
    const std::size_t width = static_cast<std::size_t>(m) + static_cast<std::size_t>(std::max(n, 0));
    std::vector<long long> table(static_cast<std::size_t>(m) * width, 0);
    // The index reads row i at columns i .. i + n - 1 only; the other entries may not fit 64 bits.
    for (int i = 0; i < m; ++i)
        for (int j = i; j < i + n && static_cast<std::size_t>(j) < width; ++j)
            table[static_cast<std::size_t>(i) * width + static_cast<std::size_t>(j)] =
                static_cast<long long>(MathUtils::comb(static_cast<unsigned>(j), static_cast<unsigned>(i)));
    return table;
}

long getIndexFromFockState(const std::vector<int>& counts, int n, const std::vector<long long>& combinations) {
    const long modes = static_cast<long>(counts.size());
    if (modes <= 0) return 0;
    const long width = modes + n;
    long index = 0;
    int rest = n;
    // States with the same counts before mode i and fewer photons in mode i come first.
    for (long i = 0; i < modes && counts[static_cast<std::size_t>(i)] < rest; ++i) {
        rest -= counts[static_cast<std::size_t>(i)];
        index +=
            static_cast<long>(combinations[static_cast<std::size_t>((modes - 1 - i) * width + rest + modes - 2 - i)]);
    }
    return index;
}

SLAPSteinerWalker::SLAPSteinerWalker(int m, int n, std::optional<FsMask>)
    : m(m),
      n(n),
      partial_cardinals(computePartialCardinals()),
      pattern_offsets(static_cast<std::size_t>(n) + 1, 0),
      level_counts(static_cast<std::size_t>(n) + 1, 0) {
    for (int d = 1; d <= n; ++d) pattern_offsets[d] = pattern_offsets[d - 1] + partial_cardinals[d * cardinal_side + d];
    level_counts[0] = m;
    pending.reserve(static_cast<std::size_t>(2 * m) * static_cast<std::size_t>(n + 1));
    for (int j = m - 1; j >= 0; --j) {
        pending.push_back({j, 1, 0});
        pending.push_back({j, 0, 1});
    }
    next_in_level.assign(static_cast<std::size_t>(n + 1) * static_cast<std::size_t>(m), 0);
    prev_in_level.assign(next_in_level.size(), 0);
    for (int j = 0; j < m; ++j) {
        next_in_level[_at(0, j)] = j + 1 < m ? j + 1 : -1;
        prev_in_level[_at(0, j)] = j - 1;
    }
    generateSteinerMap();
    level_heads.assign(static_cast<std::size_t>(n) + 1, -1);
    level_heads[0] = m - 1;
    state.assign(static_cast<std::size_t>(m), 0);
    combinations = prepareCombinations(m, n);
    computeNextNode();
}

long SLAPSteinerWalker::getFinalSize() const {
    if (m + n - 1 < n) return 0;
    return static_cast<long>(MathUtils::comb(static_cast<unsigned>(m + n - 1), static_cast<unsigned>(n)));
}

void SLAPSteinerWalker::generateSteinerMap() {
    steiner_map.assign(static_cast<std::size_t>(pattern_offsets[n]), {});
    for (const std::vector<int>& row : data_steiner.at(static_cast<std::size_t>(n - 2))) {
        int photons = 0;
        for (int k = 1; k <= n; ++k) photons += k * row[k];
        steiner_map[static_cast<std::size_t>(_patternIndex(row.data(), photons))].assign(row.begin() + n + 1,
                                                                                         row.end());
    }
}

int SLAPSteinerWalker::_patternIndex(const int* counts, int photons) const {
    // The rank orders the partitions of `photons` by their descending part lists: each part k, largest first,
    // passes over the partitions of the photons left whose parts stay below k.
    int rank = 0;
    int rest = photons;
    for (int k = n; k >= 1; --k)
        for (int copies = 0; copies < counts[k]; ++copies) {
            rank += partial_cardinals[rest * cardinal_side + k - 1];
            rest -= k;
        }
    return pattern_offsets[photons] + rank;
}

void SLAPSteinerWalker::onNode() {
    const Move move = pending.back();
    pending.pop_back();
    mode = move.mode;
    level = move.level;
    down = move.down;
    // Unlink from the list of `level`; the mode keeps its own links for the take-back.
    const int before = prev_in_level[_at(level, mode)];
    const int after = next_in_level[_at(level, mode)];
    if (before >= 0) next_in_level[_at(level, before)] = after;
    if (after >= 0)
        prev_in_level[_at(level, after)] = before;
    else
        level_heads[level] = before;
    --level_counts[level];
}

void SLAPSteinerWalker::goDown() {
    const int up = level + 1;
    const int newest = level_heads[up];
    prev_in_level[_at(up, mode)] = newest;
    next_in_level[_at(up, mode)] = -1;
    if (newest >= 0) next_in_level[_at(up, newest)] = mode;
    level_heads[up] = mode;
    ++state[mode];
    ++level_counts[up];
    ++degree;
}

void SLAPSteinerWalker::goUp() {
    const int back = level - 1;
    const int before = prev_in_level[_at(back, mode)];
    const int after = next_in_level[_at(back, mode)];
    if (before >= 0) next_in_level[_at(back, before)] = mode;
    if (after >= 0)
        prev_in_level[_at(back, after)] = mode;
    else
        level_heads[back] = mode;
    --state[mode];
    ++level_counts[back];
    --degree;
}

void SLAPSteinerWalker::computeNextNode() {
    while (!pending.empty()) {
        onNode();
        if (down == 1) {
            goDown();
            if (degree != n) addNextOperation();
            return;
        }
        goUp();
    }
}

void SLAPSteinerWalker::addNextOperation() {
    for (const int operation : steiner_map[static_cast<std::size_t>(_patternIndex(level_counts.data(), degree))]) {
        const int from = operation - 1;
        if (level_counts[from] <= 0) continue;
        // Modes enter a level in ascending order: only modes above the newest of the target level qualify.
        int candidate = level_heads[from];
        for (int taken = 0; candidate >= 0 && candidate > level_heads[operation] && taken < level_counts[from];
             ++taken) {
            pending.push_back({candidate, operation, 0});
            pending.push_back({candidate, from, 1});
            candidate = prev_in_level[_at(from, candidate)];
        }
    }
}

}  // namespace Backend
