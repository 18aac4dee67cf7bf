#include "source/distribution_footprint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>

#include "runtime/memory_budget.hpp"
#include "source/source.hpp"
#include "spaces/pruned_products.hpp"

namespace {

// ---- Bytes of the pieces, as glibc's malloc and libstdc++'s hash maps lay them out -----------------------

/// What the allocator's free lists and the process's other growth add to a build's own peak, as a factor: the
/// measured peaks of the builds stay within 3 percent below the estimates without it.
constexpr double allocator_slack = 1.05;

/// Buckets of a hash map after `reserve(count)`: the next prime of libstdc++'s table, within a few percent.
double reserved_buckets(double count) noexcept { return 1.1 * count + 16; }

/// The heap arrays of a basic state of at most `photons` photons: its photon code beyond 8 photons, and the
/// noise tags of a tagged state.
double state_arrays(int photons, bool tagged) noexcept {
    return CodeBuffer::heap_bytes(static_cast<std::size_t>(std::max(photons, 0))) +
           (tagged ? Memory::heap_block(std::max(photons, 1)) : 0.0);
}

/// One state vector of one component as a distribution's key: the distribution's node, the component's node
/// and the component map's buckets (13 when the vector is made from a state, 2 when made by a product).
double vector_entry_bytes(int photons, bool tagged, bool made_by_product) noexcept {
    using Entry = StateVectorDistribution::Entries::value_type;
    using Component = StateVector::Components::value_type;
    return Memory::heap_block(sizeof(void*) + sizeof(Entry)) + Memory::heap_block(sizeof(void*) + sizeof(Component)) +
           Memory::heap_block((made_by_product ? 2 : 13) * sizeof(void*)) + state_arrays(photons, tagged);
}

/// Buckets of a hash map of `count` entries grown by insertion, at the peak of its last rehash: the old
/// array and the new one, twice as long.
double grown_bucket_bytes(double count) noexcept { return sizeof(void*) * std::max(13.0, 3.1 * count); }

/// Buckets of a hash map of `count` entries once grown by insertion (or copied from one).
double kept_bucket_bytes(double count) noexcept { return sizeof(void*) * std::max(13.0, 2.1 * count); }

/// One distribution of a mode, as `Source::probability_distribution` leaves it.
double mode_bytes(double states, int photons, bool tagged) noexcept {
    return states * vector_entry_bytes(photons, tagged, false) + kept_bucket_bytes(states);
}

/// One branch of the per-mode walk: the node of (state, probability) -> multiplicity, and the state's arrays.
double branch_bytes(int photons, bool tagged) noexcept {
    return Memory::heap_block(sizeof(void*) + sizeof(AnyFockState) + 2 * sizeof(double)) +
           state_arrays(photons, tagged);
}

// ---- The per-mode walk, counted over compact keys ------------------------------------------------------

/// One kept outcome of an emitter as the count sees it: the fresh tags it shows (bit 0 the first, bit 1 the
/// second), the photons it adds to the common count (all its photons without tags), its probability.
struct CountedOutcome {
    unsigned fresh;
    int common;
    double probability;
};

/// The outcomes of one emitter that `Source::_generate_one_photon_distribution` keeps, in the same form.
std::vector<CountedOutcome> kept_outcomes(const Source& source, double prob_threshold) {
    std::vector<CountedOutcome> kept;
    const bool tagged = source.is_partially_distinguishable();
    for (const EmitterOutcome& outcome : source.emitter_law().outcomes()) {
        if (!(outcome.probability > prob_threshold)) continue;
        if (!tagged) {
            if (outcome.common_signal()) kept.push_back({0, outcome.photons(), outcome.probability});
            continue;
        }
        const unsigned fresh = (outcome.first_fresh ? 1u : 0u) | (outcome.second_fresh ? 2u : 0u);
        kept.push_back({fresh, outcome.common, outcome.probability});
    }
    return kept;
}

/// The figures of one mode's walk: the branches after each emitter and the states of the mode.
struct WalkCount {
    std::vector<double> branches;
    double states = 0;
    bool complete = true;  // false when the count stopped because its stage cannot fit
    double peak = 0;       // the peak bytes of the walk, up to where the count went
};

/// A branch of the walk: the fresh tags shown (a bit per tag, emitter by emitter), the common-tag photons
/// (all photons without tags) and the probability; two branches are one when all three agree, as in the walk.
template <std::size_t Words>
struct CompactBranch {
    std::array<std::uint64_t, Words> fresh{};
    int common = 0;
    double probability = 1.0;

    bool same_state(const CompactBranch& other) const noexcept {
        return fresh == other.fresh && common == other.common;
    }
    bool operator==(const CompactBranch& other) const noexcept {
        return same_state(other) && probability == other.probability;
    }
    bool operator<(const CompactBranch& other) const noexcept {
        if (fresh != other.fresh) return fresh < other.fresh;
        if (common != other.common) return common < other.common;
        return probability < other.probability;
    }
};

/// Counts the walk of `emitters` emitters over the `kept` outcomes with the walk's pruning bounds, level by
/// level; `fits(peak)` says whether a peak of the walk can be held, and the count stops at the first that
/// cannot. Each level is kept sorted: an outcome adds the same tag bits beyond every bit set so far, the same
/// photons and the same factor to every branch, so each outcome's children come in order, and the level is
/// the merge of those runs with equal branches taken once. O(branches x outcomes) time, O(branches) memory.
template <std::size_t Words, typename Fits>
WalkCount count_walk(const std::vector<CountedOutcome>& kept, int emitters, unsigned tag_bits,
                     const std::vector<double>& bounds, bool tagged, const Fits& fits) {
    using Branch = CompactBranch<Words>;
    WalkCount count;
    std::vector<Branch> level{Branch{}};
    const double outcome_count = static_cast<double>(kept.size());
    double level_buckets = 13;  // buckets of the walk's map of the level before
    for (int depth = 0; depth < emitters; ++depth) {
        const double bound = bounds[static_cast<std::size_t>(emitters - 1 - depth)];
        const unsigned shift = static_cast<unsigned>(depth) * tag_bits;
        const auto parents = static_cast<double>(level.size());
        const double next_buckets = reserved_buckets(parents * outcome_count);
        const int photons = 2 * (depth + 1);
        // The walk holds the level before (nodes and buckets) and the new one (its reserved buckets, its nodes).
        const auto peak_with = [&](double children) {
            return parents * branch_bytes(photons - 2, tagged) + sizeof(void*) * level_buckets +
                   sizeof(void*) * next_buckets + children * branch_bytes(photons, tagged);
        };
        const auto child_of = [&](const Branch& parent, const CountedOutcome& outcome) {
            Branch child = parent;
            child.probability = outcome.probability * parent.probability;
            if (outcome.fresh != 0) {
                const unsigned bit = shift;
                child.fresh[bit / 64] |= static_cast<std::uint64_t>(outcome.fresh) << (bit % 64);
            }
            child.common += outcome.common;
            return child;
        };
        // One cursor per outcome into the parents; each yields its children in order.
        std::vector<std::size_t> cursor(kept.size(), 0);
        const auto advance = [&](std::size_t o) {
            while (cursor[o] < level.size() && !(kept[o].probability * level[cursor[o]].probability >= bound))
                ++cursor[o];
        };
        for (std::size_t o = 0; o < kept.size(); ++o) advance(o);
        std::vector<Branch> next;
        while (true) {
            std::size_t best = kept.size();
            Branch smallest;
            for (std::size_t o = 0; o < kept.size(); ++o) {
                if (cursor[o] == level.size()) continue;
                const Branch child = child_of(level[cursor[o]], kept[o]);
                if (best == kept.size() || child < smallest) {
                    best = o;
                    smallest = child;
                }
            }
            if (best == kept.size()) break;
            ++cursor[best];
            advance(best);
            if (next.empty() || !(next.back() == smallest)) {
                next.push_back(smallest);
                if ((next.size() & 0xFFFF) == 0 && !fits(peak_with(static_cast<double>(next.size())))) {
                    count.peak = peak_with(static_cast<double>(next.size()));
                    count.complete = false;
                    return count;
                }
            }
        }
        const double children = static_cast<double>(next.size());
        count.peak = std::max(count.peak, peak_with(children));
        count.branches.push_back(children);
        if (!fits(count.peak)) {
            count.complete = false;
            return count;
        }
        level = std::move(next);
        level_buckets = next_buckets;
    }
    double states = 0;
    for (std::size_t index = 0; index < level.size(); ++index)
        if (index == 0 || !level[index].same_state(level[index - 1])) ++states;
    count.states = states;
    // At the end the walk holds its last level while the mode's distribution fills.
    const auto parents = static_cast<double>(level.size());
    const double last = parents * branch_bytes(2 * emitters, tagged) + sizeof(void*) * level_buckets +
                        states * vector_entry_bytes(2 * emitters, tagged, false) + grown_bucket_bytes(states);
    count.peak = std::max(count.peak, last);
    if (!fits(count.peak)) count.complete = false;
    return count;
}

/// The walk of one mode of `emitters` emitters (2 or more), counted.
template <typename Fits>
WalkCount count_mode_walk(const Source& source, int emitters, double prob_threshold, const Fits& fits) {
    const std::vector<CountedOutcome> kept = kept_outcomes(source, prob_threshold);
    if (kept.empty()) return {};  // no outcome, no walk: the mode is empty
    std::vector<std::vector<std::pair<int, double>>> factors(
        static_cast<std::size_t>(emitters), std::vector<std::pair<int, double>>{});
    for (auto& factor : factors)
        for (const CountedOutcome& outcome : kept) factor.emplace_back(0, outcome.probability);
    const std::vector<double> bounds = compute_pruning_bounds(factors, prob_threshold);
    const bool tagged = source.is_partially_distinguishable();
    const unsigned tag_bits = !tagged ? 0u : source.g2_distinguishable() ? 2u : 1u;
    const unsigned bits = tag_bits * static_cast<unsigned>(emitters);
    if (bits <= 64) return count_walk<1>(kept, emitters, tag_bits, bounds, tagged, fits);
    if (bits <= 128) return count_walk<2>(kept, emitters, tag_bits, bounds, tagged, fits);
    return count_walk<4>(kept, emitters, tag_bits, bounds, tagged, fits);  // at most 255 fresh tags in all
}

/// The distinct one-mode states that `emitters` emitters deliver together from the outcomes above the
/// threshold, whatever the pruning: a state is the fresh tags shown by each emitter and the total of the
/// others' photons. Exact when the common-tag counts that each choice of fresh tags allows leave no gap, an
/// upper bound otherwise. O(k) for a source without tags, O(k^2) with them.
double one_mode_states(const Source& source, int emitters, double prob_threshold) {
    // Per choice of fresh tags, the range of common-tag photons it allows (none: high < low).
    std::array<int, 4> low{3, 3, 3, 3}, high{-1, -1, -1, -1};
    for (const CountedOutcome& outcome : kept_outcomes(source, prob_threshold)) {
        low[outcome.fresh] = std::min(low[outcome.fresh], outcome.common);
        high[outcome.fresh] = std::max(high[outcome.fresh], outcome.common);
    }
    std::vector<int> widths;
    for (std::size_t choice = 0; choice < low.size(); ++choice)
        if (high[choice] >= low[choice]) widths.push_back(high[choice] - low[choice]);
    if (widths.empty()) return 0;
    if (widths.size() == 1) return static_cast<double>(emitters) * widths.front() + 1;
    // ways[w]: the choices of fresh tags over the emitters whose ranges add up to a width w; each leaves
    // w + 1 common-tag totals.
    std::vector<double> ways{1.0};
    for (int emitter = 0; emitter < emitters; ++emitter) {
        std::vector<double> next(ways.size() + 2, 0.0);
        for (std::size_t width = 0; width < ways.size(); ++width)
            for (const int added : widths) next[width + static_cast<std::size_t>(added)] += ways[width];
        ways.swap(next);
    }
    double states = 0;
    for (std::size_t width = 0; width < ways.size(); ++width) states += ways[width] * static_cast<double>(width + 1);
    return states;
}

/// The states that the pruned tensor product of `modes` keeps, counted as `Pruning::Walk` keeps them: a
/// branch goes on while its probability reaches the bound of its depth. Each mode's probabilities are sorted,
/// largest first, so a level stops at its first entry below the bound and the last level is one binary search
/// per branch. Stops once the count passes `limit`.
double count_product(const std::vector<StateVectorDistribution>& modes, double threshold, double limit) {
    const std::vector<double> bounds = compute_pruning_bounds(modes, threshold);
    std::vector<std::vector<double>> sorted;
    sorted.reserve(modes.size());
    for (const StateVectorDistribution& mode : modes) {
        std::vector<double>& probabilities = sorted.emplace_back();
        probabilities.reserve(mode.size());
        for (const auto& entry : mode) probabilities.push_back(entry.second);
        std::sort(probabilities.begin(), probabilities.end(), std::greater<>());
    }
    const std::size_t last = modes.size() - 1;
    double count = 0;
    const auto walk = [&](const auto& self, std::size_t depth, double weight) -> void {
        const double bound = bounds[last - depth];
        const std::vector<double>& probabilities = sorted[depth];
        if (depth == last) {
            const auto end = std::partition_point(probabilities.begin(), probabilities.end(),
                                                  [&](double p) { return std::abs(p * weight) >= bound; });
            count += static_cast<double>(end - probabilities.begin());
            return;
        }
        for (const double p : probabilities) {
            const double product = p * weight;
            if (!(std::abs(product) >= bound)) break;
            self(self, depth + 1, product);
            if (count > limit) return;
        }
    };
    walk(walk, 0, 1.0);
    return count;
}

}  // namespace

DistributionFootprint::DistributionFootprint(const Source& source, const FockState& expected_input,
                                             double prob_threshold)
    : expected_input_(expected_input),
      prob_threshold_(prob_threshold),
      tagged_(source.is_partially_distinguishable()) {
    const std::vector<int> emitters = expected_input.to_vect();
    const double outcomes = static_cast<double>(kept_outcomes(source, prob_threshold).size());
    // The bound of the message: the states that the emitters' outcomes allow per mode, multiplied.
    most_states_ = 1;
    for (const int k : emitters) most_states_ *= k == 0 ? 1.0 : one_mode_states(source, k, prob_threshold);
    if (prob_threshold > 0) most_states_ = std::min(most_states_, 1 / prob_threshold);

    // Small requests skip the counts: a walk holds at most outcomes^k branches a level, and the product at
    // most the product of the modes' states.
    double walks = 0, held = 0, product = 1;
    for (const int k : emitters) {
        const double branches = std::pow(outcomes, k);
        const double states = k == 0 ? 1 : std::min(branches, one_mode_states(source, k, prob_threshold));
        walks = std::max(walks, held + 2 * branches * (branch_bytes(2 * k, tagged_) + 8 * outcomes) +
                                    mode_bytes(states, 2 * k, tagged_));
        held += mode_bytes(states, 2 * k, tagged_);
        product *= states;
    }
    const int photons = 2 * expected_input.n();
    const double most = std::max(walks, held + product * (vector_entry_bytes(photons, tagged_, false) + 8 * 3.1) +
                                            8 * reserved_buckets(product));
    small_ = !(most > Memory::kUncheckedBytes);
    if (small_) return;

    // The walks of the modes fed alike are alike: each number of emitters is counted once. A count stops where
    // its walk would not fit (as `Memory::require` judges it, so that a walk it stops is refused there); when
    // memory was freed meanwhile, it counts again with the room there is now. The room is read before the count
    // takes any memory, as the check reads it once the count has given its memory back.
    std::map<int, WalkCount> counted;
    for (const int k : emitters) {
        if (k < 2 || counted.count(k)) continue;
        while (true) {
            const double room = Memory::available();
            WalkCount walk = count_mode_walk(source, k, prob_threshold,
                                             [room](double peak) { return Memory::fits(allocator_slack * peak, room); });
            if (walk.complete) {
                counted.emplace(k, std::move(walk));
                break;
            }
            // The walk stopped as soon as its peak passed the room: the bytes are a lower bound.
            const double bytes = allocator_slack * walk.peak;
            Memory::require(bytes, [&](double now) {
                return _message(most_states_, bytes, now, Memory::Figure::LowerBound);
            });
        }
    }
    // Mode by mode, the walk of a mode runs beside the distributions of the modes before it.
    double peak = 0;
    held = 0;
    for (const int k : emitters) {
        double states = k == 0 ? 1 : outcomes;
        if (k >= 2) {
            const WalkCount& walk = counted.at(k);
            states = walk.states;
            peak = std::max(peak, held + walk.peak);
        }
        mode_states_.push_back(states);
        held += mode_bytes(states, 2 * k, tagged_);
    }
    peak = allocator_slack * std::max(peak, held);
    Memory::require(peak, [&](double now) { return _message(most_states_, peak, now); });
    if (prob_threshold > 0) return;
    // Nothing is pruned: the product keeps every combination of the modes' states.
    double states = 1, reservation = 1;
    for (const double mode : mode_states_) {
        states *= mode;
        reservation = std::min(reservation * mode, static_cast<double>(Pruning::reservation_cap));
    }
    const double bytes = allocator_slack * (held + _product_bytes(states, reservation));
    Memory::require(bytes, [&](double now) { return _message(states, bytes, now); });
}

double DistributionFootprint::_product_bytes(double states, double reservation) const {
    const int photons = 2 * expected_input_.n();
    if (mode_states_.size() == 1) return mode_bytes(states, photons, tagged_);  // the product of one mode is a copy
    const double buckets = reserved_buckets(reservation);
    const double bucket_bytes = states <= buckets ? sizeof(void*) * buckets : grown_bucket_bytes(states);
    return states * vector_entry_bytes(photons, tagged_, true) + bucket_bytes;
}

void DistributionFootprint::check_product(const std::vector<StateVectorDistribution>& modes) const {
    // Small requests, and products without pruning, were checked with the modes.
    if (small_ || !(prob_threshold_ > 0)) return;
    if (std::any_of(modes.begin(), modes.end(), [](const auto& mode) { return mode.empty(); })) return;
    const auto reservation = static_cast<double>(Pruning::reservation_for(modes));
    if (modes.size() == 1) {
        const double states = static_cast<double>(modes.front().size());
        const double bytes = allocator_slack * _product_bytes(states, reservation);
        Memory::require(bytes, [&](double now) { return _message(states, bytes, now); });
        return;
    }
    // The states that fit where `room` bytes are left, as the memory check judges it: the bytes grow with the
    // states. Counted first up to what the check lets pass unasked, which most products stay within, so that the
    // room is read only for a larger one, counted again up to what the room holds.
    const auto states_within = [&](double room) {
        double limit = 0;
        for (double step = std::ldexp(1.0, 62); step >= 1; step /= 2)
            if (Memory::fits(allocator_slack * _product_bytes(limit + step, reservation), room)) limit += step;
        return limit;
    };
    double limit = states_within(0);
    double states = count_product(modes, prob_threshold_, limit);
    if (states > limit) {
        const double room_limit = states_within(Memory::available());
        if (room_limit > limit) {
            limit = room_limit;
            states = count_product(modes, prob_threshold_, limit);
        }
    }
    if (states <= limit) {
        const double bytes = allocator_slack * _product_bytes(states, reservation);
        Memory::require(bytes, [&](double now) { return _message(states, bytes, now); });
        return;
    }
    // The count stopped early: the product holds at most the product of the modes' sizes, and each state it
    // keeps is at least the threshold out of the modes' mass.
    double most = 1, mass = 1;
    for (const StateVectorDistribution& mode : modes) {
        most *= static_cast<double>(mode.size());
        double sum = 0;
        for (const auto& entry : mode) sum += entry.second;
        mass *= sum;
    }
    most = std::max(std::min(most, std::ceil(mass / prob_threshold_)), states);
    const double bytes = allocator_slack * _product_bytes(most, reservation);
    Memory::require(bytes, [&](double now) { return _message(most, bytes, now); });
}

double DistributionFootprint::mode_states(const Source& source, int emitters, double prob_threshold) {
    if (emitters == 0 || source.is_perfect()) return 1;
    if (emitters == 1) return static_cast<double>(kept_outcomes(source, prob_threshold).size());
    return count_mode_walk(source, emitters, prob_threshold, [](double) { return true; }).states;
}

double DistributionFootprint::product_states(const std::vector<StateVectorDistribution>& modes,
                                             double prob_threshold) {
    if (modes.empty() || std::any_of(modes.begin(), modes.end(), [](const auto& mode) { return mode.empty(); }))
        return 0;
    if (modes.size() == 1) return static_cast<double>(modes.front().size());
    return count_product(modes, prob_threshold, HUGE_VAL);
}

std::string DistributionFootprint::_message(double states, double bytes, double room, Memory::Figure figure) const {
    return Memory::too_large(fmt::format("Source distribution of {}", expected_input_.to_str()), states, "states",
                             bytes, room, figure);
}
