#include "states/partition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <stdexcept>
#include <unordered_set>

#include "runtime/memory_budget.hpp"
#include "states/state_hash.hpp"

namespace Utils {

namespace {

// Depth-first enumeration of photon groups; each complete selection becomes a list of states that
// is kept when no equal list was kept before.
class PartitionEnumerator {
public:
    PartitionEnumerator(const FockState& state, const std::vector<int>& sizes)
        : state_(state), sizes_(sizes), groups_(sizes.size()), seen_(16, ListHash{&lists_}, ListEqual{&lists_}) {}

    std::vector<std::vector<FockState>> run() {
        if (!_fill_every_group()) return {};
        std::vector<int> photons(static_cast<std::size_t>(state_.n()));
        std::iota(photons.begin(), photons.end(), 0);
        _choose(0, photons);
        return std::move(lists_);
    }

private:
    struct ListHash {
        const std::vector<std::vector<FockState>>* lists;
        std::size_t operator()(std::size_t index) const noexcept {
            std::uint64_t h = 0;
            for (const FockState& state : (*lists)[index]) h = hash_combine(h, state.hash());
            return h;
        }
    };
    struct ListEqual {
        const std::vector<std::vector<FockState>>* lists;
        bool operator()(std::size_t a, std::size_t b) const noexcept { return (*lists)[a] == (*lists)[b]; }
    };

    // Whether the groups can all be filled, each level leaving the photons that the groups before it did not take:
    // a level without a combination (a size of 0, or more than the photons left) ends every selection there, so
    // nothing is listed, and a negative size reached that way fails as the enumeration would on reaching it. Known
    // from the sizes alone, before the levels above the first empty one run through their combinations for nothing.
    bool _fill_every_group() const {
        int left = state_.n();
        for (const int size : sizes_) {
            if (size < 0) throw std::length_error("cannot create std::vector larger than max_size()");
            if (size == 0 || size > left) return false;
            left -= size;
        }
        return true;
    }

    // Runs through every combination of sizes[level] of the photons still free, in lexicographic order (every
    // group can be filled: `_fill_every_group`).
    void _choose(std::size_t level, const std::vector<int>& free_photons) {
        if (level == sizes_.size()) {
            _emit();
            return;
        }
        const std::size_t chosen = static_cast<std::size_t>(sizes_[level]);
        const std::size_t available = free_photons.size();

        std::vector<std::size_t> positions(chosen);
        std::iota(positions.begin(), positions.end(), std::size_t{0});
        std::vector<int>& group = groups_[level];
        std::vector<int> rest;
        while (true) {
            group.clear();
            rest.clear();
            for (std::size_t i = 0, next = 0; i < available; ++i) {
                if (next < chosen && positions[next] == i) {
                    group.push_back(free_photons[i]);
                    ++next;
                } else {
                    rest.push_back(free_photons[i]);
                }
            }
            _choose(level + 1, rest);

            std::size_t i = chosen;
            while (i > 0 && positions[i - 1] == available - chosen + (i - 1)) --i;
            if (i == 0) return;
            ++positions[i - 1];
            for (std::size_t j = i; j < chosen; ++j) positions[j] = positions[j - 1] + 1;
        }
    }

    // A group's photons are ascending, so their modes already form a sorted photon code.
    FockState _group_state(const std::vector<int>& group) const {
        if (state_.m() > FockState::max_modes || group.size() > static_cast<std::size_t>(FockState::max_photons)) {
            std::vector<int> counts(static_cast<std::size_t>(state_.m()), 0);
            for (int photon : group) ++counts[static_cast<std::size_t>(state_.photon2mode(photon))];
            return FockState(counts);  // reports the constructor's limits
        }
        CodeBuffer code(group.size());
        unsigned char* out = code.data();
        for (int photon : group) *out++ = state_.code()[static_cast<std::size_t>(photon)];
        return FockState(state_.m(), std::move(code));
    }

    void _emit() {
        std::vector<FockState> list;
        list.reserve(groups_.size());
        for (const std::vector<int>& group : groups_) list.push_back(_group_state(group));
        lists_.push_back(std::move(list));
        if (!seen_.insert(lists_.size() - 1).second) lists_.pop_back();
    }

    const FockState& state_;
    const std::vector<int>& sizes_;
    std::vector<std::vector<int>> groups_;
    std::vector<std::vector<FockState>> lists_;  // distinct lists, in order of first occurrence
    std::unordered_set<std::size_t, ListHash, ListEqual> seen_;
};

}  // namespace

namespace {

/// The ways to give `photons` photons of one mode to the groups (the rest left over), each group taking at
/// most what it still lacks, from each filling `fill` (group i holding fill[i] of sizes[i]) to the next
/// one: next[fill + taken] += ways[fill]. Fillings are numbered in mixed radix (sizes[i] + 1 per group).
void spread_mode(const std::vector<int>& sizes, const std::vector<std::size_t>& radix, int photons,
                 const std::vector<double>& ways, std::vector<double>& next, std::vector<int>& fill,
                 std::vector<int>& taken) {
    const std::size_t groups = sizes.size();
    std::fill(fill.begin(), fill.end(), 0);
    for (std::size_t index = 0; index < ways.size(); ++index) {
        if (index > 0) {  // the filling of `index`: one more in the first group that is not full
            std::size_t i = 0;
            while (fill[i] == sizes[i]) fill[i++] = 0;
            ++fill[i];
        }
        if (ways[index] == 0) continue;
        // Every `taken` with taken[i] <= sizes[i] - fill[i] and a sum of at most `photons`.
        std::fill(taken.begin(), taken.end(), 0);
        int used = 0;
        std::size_t target = index;
        while (true) {
            next[target] += ways[index];
            std::size_t i = 0;
            while (i < groups && (used == photons || taken[i] == sizes[i] - fill[i])) {
                used -= taken[i];
                target -= static_cast<std::size_t>(taken[i]) * radix[i];
                taken[i++] = 0;
            }
            if (i == groups) break;
            ++taken[i];
            ++used;
            target += radix[i];
        }
    }
}

}  // namespace

double partition_count(const FockState& state, const std::vector<int>& sizes, double exact_above) {
    const int n = state.n();
    double total = 0, ways = 1;  // photons taken by the groups, and the fillings of the groups
    for (const int size : sizes) {
        if (size <= 0) return 0;  // nothing, or an error before anything is held
        total += size;
        ways *= size + 1.0;
    }
    if (total > n) return 0;
    // The photon selections: n! / (prod sizes! (n - total)!).
    double logarithm = std::lgamma(n + 1.0) - std::lgamma(n - total + 1);
    for (const int size : sizes) logarithm -= std::lgamma(size + 1.0);
    double count = std::exp(logarithm) * (1 + 1e-9);
    // Per mode, the splits of its photons into the groups and the rest: C(c + k, k).
    const std::vector<int> counts = state.to_vect();
    const double groups = static_cast<double>(sizes.size());
    double splits = 0, steps = 0;
    for (const int photons : counts) {
        const double mode_splits =
            std::lgamma(photons + groups + 1) - std::lgamma(photons + 1.0) - std::lgamma(groups + 1);
        splits += mode_splits;
        if (photons > 0) steps += ways * std::min(ways, std::exp(mode_splits));
    }
    count = std::min(count, std::exp(splits) * (1 + 1e-9));
    if (count <= exact_above || ways > 65536 || steps > (1 << 25)) return count;
    // Exactly: the distinct lists are the ways to split each mode's photons over the groups so that every
    // group ends full, counted mode after mode over the fillings of the groups.
    std::vector<std::size_t> radix(sizes.size(), 1);
    for (std::size_t i = 1; i < sizes.size(); ++i) radix[i] = radix[i - 1] * static_cast<std::size_t>(sizes[i - 1] + 1);
    std::vector<double> fillings(static_cast<std::size_t>(ways), 0.0), next(fillings.size());
    fillings[0] = 1;
    std::vector<int> fill(sizes.size()), taken(sizes.size());
    for (const int photons : counts) {
        if (photons == 0) continue;
        std::fill(next.begin(), next.end(), 0.0);
        spread_mode(sizes, radix, photons, fillings, next, fill, taken);
        fillings.swap(next);
    }
    return std::min(count, fillings.back());
}

std::vector<std::vector<FockState>> partition(const FockState& state, const std::vector<int>& sizes,
                                              double caller_bytes_per_list) {
    // Per list: its array of states and their codes; while enumerating, its place in the growing result
    // (up to three while the result moves) and in the set of lists seen; once returned, its place in the
    // result (two at most) beside what the caller adds.
    double states = Memory::heap_block(static_cast<double>(sizes.size() * sizeof(FockState)));
    for (const int size : sizes) states += CodeBuffer::heap_bytes(static_cast<std::size_t>(size));
    const double enumerating = 3 * sizeof(std::vector<FockState>) + Memory::heap_block(2 * sizeof(std::size_t)) +
                               3 * sizeof(void*);
    const double returned = 2 * sizeof(std::vector<FockState>) + caller_bytes_per_list;
    const double list_bytes = states + std::max(enumerating, returned);
    const double lists = partition_count(state, sizes, Memory::kUncheckedBytes / list_bytes);
    const double bytes = lists * list_bytes;
    Memory::require(bytes, [&](double room) {
        std::string groups;
        for (const int size : sizes) groups += (groups.empty() ? "" : ", ") + std::to_string(size);
        return Memory::too_large(fmt::format("Partition of {} into groups of {}", state.to_str(), groups), lists,
                                 "lists", bytes, room);
    });
    return PartitionEnumerator(state, sizes).run();
}

}  // namespace Utils
