#include "source/source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "spaces/pruned_products.hpp"
#include "spaces/tensor_power.hpp"
#include "states/fock_state_codes.hpp"
#include "states/state_hash.hpp"

namespace {

using Tags = std::vector<unsigned char>;

/// Largest noise tag: the fresh tags of one input are 1..255.
constexpr int last_tag = 255;

[[noreturn]] void throw_out_of_tags() {
    throw std::runtime_error("Too many distinguishable photons: more than 255 noise tags needed");
}

}  // namespace

Source::Source(double emission_probability, double multiphoton_component, double indistinguishability, double losses,
               bool g2_distinguishable)
    : emission_probability_(emission_probability),
      multiphoton_component_(multiphoton_component),
      indistinguishability_(indistinguishability),
      losses_(losses),
      g2_distinguishable_(g2_distinguishable) {
    // Written as "not inside the range", so that a NaN fails the test of its parameter.
    const double e = emission_probability, g = multiphoton_component;
    if (!(e > 0 && e <= 1)) throw std::invalid_argument("emission_probability must be in (0;1]");
    if (!(g >= 0 && g <= 1)) throw std::invalid_argument("multiphoton_component must be in [0,1]");
    if (e * g > 0.5) throw std::invalid_argument("emission_probability * g2 higher than 0.5 can not be computed");
    if (!(indistinguishability >= 0 && indistinguishability <= 1))
        throw std::invalid_argument("indistinguishability must be in [0,1]");
    if (!(losses >= 0 && losses < 1)) throw std::invalid_argument("losses must be in [0,1)");

    const double transmission = 1 - losses;
    const double p2 = g > 0 ? ((-e * g) - std::sqrt(1 - 2 * e * g) + 1) / g : 0.0;
    two_photon_probability_ = p2 * (transmission * transmission);
    additional_photon_probability_ = p2 * ((1 - transmission) * transmission);
    single_photon_probability_ = (e - p2) * transmission + additional_photon_probability_;
    vacuum_probability_ = 1 - ((single_photon_probability_ + additional_photon_probability_) + two_photon_probability_);
    distinguishability_ = 1 - std::sqrt(indistinguishability);
}

bool Source::is_perfect() const noexcept {
    return emission_probability_ == 1 && multiphoton_component_ == 0 && indistinguishability_ == 1 && losses_ == 0;
}

bool Source::is_partially_distinguishable() const noexcept {
    return indistinguishability_ != 1 || (g2_distinguishable_ && multiphoton_component_ > 0);
}

EmitterLaw Source::emitter_law() const noexcept {
    const double D = distinguishability();
    const double P1 = single_photon_probability(), P1b = additional_photon_probability();
    const double P2 = two_photon_probability();
    // A lone additional photon counts with the signal photon whose tag it shares: the common one, or a
    // fresh one when the additional photons are distinguishable.
    const bool fresh_additional = g2_distinguishable();
    EmitterLaw law;
    law.nothing = vacuum_probability();
    law.signal = P1;
    law.additional = P1b;
    law.pair = P2;
    law.common_single = (1 - D) * P1 + (fresh_additional ? 0.0 : P1b);
    law.fresh_single = D * P1 + (fresh_additional ? P1b : 0.0);
    law.pair_common_signal = (1 - D) * P2;
    law.pair_fresh_signal = D * P2;
    return law;
}

void Source::insert_state(StateVectorDistribution& d, int n, double p, double prob_threshold) {
    if (!(p > prob_threshold)) return;
    d[AnyFockState(fock_state_from_counts({n}))] = p;
    d.n_max = std::max(d.n_max, n);
}

void Source::insert_state(StateVectorDistribution& d, std::vector<unsigned char> tags, double p,
                          double prob_threshold) {
    if (!(p > prob_threshold)) return;
    const int photons = static_cast<int>(tags.size());
    d[AnyFockState(NoisyFockState(fock_state_from_counts({photons}), tags, true))] = p;
    d.n_max = std::max(d.n_max, photons);
}

StateVectorDistribution Source::_generate_one_photon_distribution(double prob_threshold,
                                                                  unsigned char& tag_counter) const {
    const EmitterLaw law = emitter_law();
    StateVectorDistribution d;
    insert_state(d, 0, law.nothing, prob_threshold);
    if (!is_partially_distinguishable()) {
        insert_state(d, 1, law.signal + law.additional, prob_threshold);
        insert_state(d, 2, law.pair, prob_threshold);
        return d;
    }
    // A fresh tag for the signal photon, and one for the additional photon when it is distinguishable;
    // refusing to go past the last tag keeps distinguishable photons from sharing one.
    const int needed = g2_distinguishable_ ? 2 : 1;
    if (tag_counter > last_tag - needed) throw_out_of_tags();
    const unsigned char g = static_cast<unsigned char>(tag_counter + 1);
    tag_counter = static_cast<unsigned char>(tag_counter + needed);
    // The additional photon of a pair carries the common tag, or its own fresh tag h.
    const unsigned char additional_tag = g2_distinguishable_ ? tag_counter : 0;
    insert_state(d, Tags{g}, law.fresh_single, prob_threshold);
    insert_state(d, Tags{0}, law.common_single, prob_threshold);
    insert_state(d, Tags{0, additional_tag}, law.pair_common_signal, prob_threshold);
    insert_state(d, g2_distinguishable_ ? Tags{g, additional_tag} : Tags{0, g}, law.pair_fresh_signal, prob_threshold);
    return d;
}

namespace {

/// One emitter's outcomes as (basic state, probability) pairs, in the distribution's order.
using Outcomes = std::vector<std::pair<AnyFockState, double>>;

Outcomes outcomes_of(const StateVectorDistribution& d) {
    Outcomes outcomes;
    outcomes.reserve(d.size());
    for (const auto& [vector, probability] : d) outcomes.emplace_back(vector.begin_unnormalized()->first, probability);
    return outcomes;
}

/// A partial branch of the per-mode combination: the merged state so far and the branch probability.
/// Branches that agree on both continue identically, so they are walked once with their multiplicity.
struct Branch {
    AnyFockState state;
    double probability;
    bool operator==(const Branch&) const = default;
};

struct BranchHash {
    std::size_t operator()(const Branch& branch) const noexcept {
        return Utils::hash_combine(std::hash<AnyFockState>()(branch.state), std::hash<double>()(branch.probability));
    }
};

/// Heap bytes that one allocation of `size` bytes takes, as glibc's malloc lays it out: an 8-byte header,
/// rounded up to 16 bytes, 32 at least.
double heap_bytes(std::size_t size) noexcept {
    return static_cast<double>(std::max<std::size_t>(32, (size + 8 + 15) / 16 * 16));
}

/// Bytes of one state of an input distribution (a vector of one component), as libstdc++'s hash maps hold
/// it: the distribution's node (link, entry, cached hash) and bucket, the vector's node and its array of two
/// buckets, and the tag array of a tagged state.
double state_bytes(bool tagged) noexcept {
    using Entry = StateVectorDistribution::Entries::value_type;
    using Component = StateVector::Components::value_type;
    return heap_bytes(sizeof(void*) + sizeof(Entry) + sizeof(std::size_t)) + sizeof(void*) +
           heap_bytes(sizeof(void*) + sizeof(Component) + sizeof(std::size_t)) + heap_bytes(2 * sizeof(void*)) +
           (tagged ? heap_bytes(1) : 0.0);
}

/// Bytes of one branch of the per-mode combination: its node (link, branch, count, cached hash) and bucket.
double branch_bytes() noexcept {
    return heap_bytes(sizeof(void*) + sizeof(Branch) + sizeof(double) + sizeof(std::size_t)) + sizeof(void*);
}

/// The distinct one-mode states that `emitters` emitters of `source` deliver together from outcomes above
/// `prob_threshold`, counted without building them. A fresh tag names the emitter that gave it, so a state
/// is the fresh tags shown by each emitter and the total of common-tag photons. Exact when the common-tag
/// counts that each choice of fresh tags allows leave no gap, an upper bound otherwise. O(k) for a source
/// without tags, O(k^2) with them.
double one_mode_states(const Source& source, int emitters, double prob_threshold) {
    const EmitterLaw law = source.emitter_law();
    struct Outcome {
        int fresh_tags;  // which fresh tags it shows: 0 none, 1 the signal's, 2 the additional's, 3 both
        int common;      // its common-tag (or, without tags, all) photons
        double probability;
    };
    std::vector<Outcome> outcomes;
    if (!source.is_partially_distinguishable())
        outcomes = {{0, 0, law.nothing}, {0, 1, law.signal + law.additional}, {0, 2, law.pair}};
    else if (!source.g2_distinguishable())
        outcomes = {{0, 0, law.nothing},
                    {1, 0, law.fresh_single},
                    {0, 1, law.common_single},
                    {0, 2, law.pair_common_signal},
                    {1, 1, law.pair_fresh_signal}};
    else
        outcomes = {{0, 0, law.nothing},
                    {1, 0, law.fresh_single},
                    {0, 1, law.common_single},
                    {2, 1, law.pair_common_signal},
                    {3, 0, law.pair_fresh_signal}};
    // Per choice of fresh tags, the range of common-tag photons it allows (none: high < low).
    std::array<int, 4> low{3, 3, 3, 3}, high{-1, -1, -1, -1};
    for (const Outcome& outcome : outcomes)
        if (outcome.probability > prob_threshold) {
            low[outcome.fresh_tags] = std::min(low[outcome.fresh_tags], outcome.common);
            high[outcome.fresh_tags] = std::max(high[outcome.fresh_tags], outcome.common);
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

/// Refuses, before anything is built, the distribution of `expected_input` when the fresh tags run out, or
/// when its states, those of its modes and the branches of its largest mode cannot fit in what this process
/// can still take: a Memory::TooLarge, MemoryError in Python. Each kept state is above a positive threshold and they sum to at most 1, which bounds their
/// number too. O(modes) without tags, O(modes k^2) with them.
void check_distribution_fits(const Source& source, const FockState& expected_input, double prob_threshold) {
    if (source.is_perfect()) return;  // the expected input alone
    if (one_mode_states(source, 1, prob_threshold) == 0) return;  // empty at once, or refused at its first mode
    const bool tagged = source.is_partially_distinguishable();
    if (tagged && expected_input.n() * (source.g2_distinguishable() ? 2 : 1) > last_tag) throw_out_of_tags();
    const double most_kept = prob_threshold > 0 ? 1 / prob_threshold : HUGE_VAL;
    double mode_states = 0, largest_mode = 0, states = 1;
    for (const int emitters : expected_input.to_vect()) {
        const double one_mode =
            emitters == 0 ? 1 : std::min(one_mode_states(source, emitters, prob_threshold), most_kept);
        mode_states += one_mode;
        if (emitters >= 2) largest_mode = std::max(largest_mode, one_mode);
        states *= one_mode;
    }
    states = std::min(states, most_kept);
    const double bytes = (mode_states + states) * state_bytes(tagged) + largest_mode * branch_bytes();
    Memory::require(bytes, [&](double room) {
        return fmt::format(
            "Source distribution of {} holds up to {:.3g} states, about {:.3g} bytes, more than the {:.3g} bytes of "
            "memory can hold",
            expected_input.to_str(), states, bytes, room);
    });
}

}  // namespace

StateVectorDistribution Source::probability_distribution(int n, double prob_threshold,
                                                         unsigned char& tag_counter) const {
    if (n == 0 || is_perfect()) return StateVectorDistribution(AnyFockState(fock_state_from_counts({n})));
    if (n == 1) return _generate_one_photon_distribution(prob_threshold, tag_counter);

    std::vector<StateVectorDistribution> emitters;
    emitters.reserve(n);
    int n_max = 0;
    for (int emitter = 0; emitter < n; ++emitter) {
        emitters.push_back(_generate_one_photon_distribution(prob_threshold, tag_counter));
        n_max += emitters.back().n_max;
    }
    if (emitters.front().empty())
        throw std::runtime_error("Source distribution is empty: every emission outcome is at or below prob_threshold");
    const std::vector<double> bounds = compute_pruning_bounds(emitters, prob_threshold);

    // Depth first over the emitters, a branch going on while its probability reaches the bound of its
    // depth; run level by level with equal branches (same merged state, same probability) walked once.
    using Level = std::unordered_map<Branch, double, BranchHash>;  // branch -> number of branches
    Level level;
    level.emplace(Branch{AnyFockState(FockState(1)), 1.0}, 1.0);
    for (int depth = 0; depth < n; ++depth) {
        const double bound = bounds[n - 1 - depth];
        const Outcomes outcomes = outcomes_of(emitters[depth]);
        Level next;
        next.reserve(level.size() * outcomes.size());
        for (const auto& [branch, multiplicity] : level)
            for (const auto& [state, probability] : outcomes) {
                const double product = probability * branch.probability;
                if (!(product >= bound)) continue;
                next[Branch{merge(branch.state, state), product}] += multiplicity;
            }
        level = std::move(next);
    }

    StateVectorDistribution result;
    result.n_max = n_max;
    for (const auto& [branch, multiplicity] : level) result[branch.state] += multiplicity * branch.probability;
    return result;
}

StateVectorDistribution Source::generate_distribution(const FockState& expected_input, double prob_threshold) const {
    if (expected_input.m() == 0) return StateVectorDistribution(AnyFockState(expected_input));
    check_distribution_fits(*this, expected_input, prob_threshold);
    unsigned char tag_counter = 0;
    std::vector<StateVectorDistribution> modes;
    modes.reserve(expected_input.m());
    for (const int photons : expected_input.to_vect())
        modes.push_back(probability_distribution(photons, prob_threshold, tag_counter));
    StateVectorDistribution result = tensor_product(modes, prob_threshold);
    result.normalize();
    return result;
}
