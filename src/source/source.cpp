#include "source/source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "spaces/pruned_products.hpp"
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
    const double P0 = vacuum_probability_, P1 = single_photon_probability_, P1b = additional_photon_probability_,
                 P2 = two_photon_probability_, D = distinguishability_;
    StateVectorDistribution d;
    insert_state(d, 0, P0, prob_threshold);
    if (!is_partially_distinguishable()) {
        insert_state(d, 1, P1 + P1b, prob_threshold);
        insert_state(d, 2, P2, prob_threshold);
        return d;
    }
    // A fresh tag for the signal photon, and one for the additional photon when it is distinguishable;
    // refusing to go past the last tag keeps distinguishable photons from sharing one.
    const int needed = g2_distinguishable_ ? 2 : 1;
    if (tag_counter > last_tag - needed) throw_out_of_tags();
    const unsigned char g = static_cast<unsigned char>(tag_counter + 1);
    tag_counter = static_cast<unsigned char>(tag_counter + needed);
    if (!g2_distinguishable_) {
        insert_state(d, Tags{g}, D * P1, prob_threshold);
        insert_state(d, Tags{0}, (1 - D) * P1 + P1b, prob_threshold);
        insert_state(d, Tags{0, 0}, (1 - D) * P2, prob_threshold);
        insert_state(d, Tags{0, g}, D * P2, prob_threshold);
    } else {
        const unsigned char h = tag_counter;
        insert_state(d, Tags{g}, D * P1 + P1b, prob_threshold);
        insert_state(d, Tags{0}, (1 - D) * P1, prob_threshold);
        insert_state(d, Tags{0, h}, (1 - D) * P2, prob_threshold);
        insert_state(d, Tags{g, h}, D * P2, prob_threshold);
    }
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
    unsigned char tag_counter = 0;
    std::vector<StateVectorDistribution> modes;
    modes.reserve(expected_input.m());
    for (const int photons : expected_input.to_vect())
        modes.push_back(probability_distribution(photons, prob_threshold, tag_counter));
    StateVectorDistribution result = tensor_product(modes, prob_threshold);
    result.normalize();
    return result;
}
