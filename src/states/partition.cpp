#include "states/partition.hpp"

#include <numeric>
#include <stdexcept>
#include <unordered_set>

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

    // Runs through every combination of sizes[level] of the photons still free, in lexicographic order.
    void _choose(std::size_t level, const std::vector<int>& free_photons) {
        if (level == sizes_.size()) {
            _emit();
            return;
        }
        const int size = sizes_[level];
        if (size < 0) throw std::length_error("cannot create std::vector larger than max_size()");
        const std::size_t chosen = static_cast<std::size_t>(size);
        const std::size_t available = free_photons.size();
        if (chosen == 0 || chosen > available) return;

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

std::vector<std::vector<FockState>> partition(const FockState& state, const std::vector<int>& sizes) {
    return PartitionEnumerator(state, sizes).run();
}

}  // namespace Utils
