#include "source/source.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "source/distribution_footprint.hpp"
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
    law.fresh_additional = fresh_additional;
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
    const bool tagged = is_partially_distinguishable();
    unsigned char first = 0, second = 0;
    if (tagged) {
        // A fresh tag for the signal photon, and one for the additional photon when it is distinguishable;
        // refusing to go past the last tag keeps distinguishable photons from sharing one.
        const int needed = g2_distinguishable_ ? 2 : 1;
        if (tag_counter > last_tag - needed) throw_out_of_tags();
        first = static_cast<unsigned char>(tag_counter + 1);
        tag_counter = static_cast<unsigned char>(tag_counter + needed);
        second = tag_counter;
    }
    StateVectorDistribution d;
    for (const EmitterOutcome& outcome : law.outcomes()) {
        // The vacuum is a plain state in either form. Without tags an outcome is its photon count, and only the
        // outcomes of a signal photon with the common tag have a probability (D = 0).
        if (outcome.photons() == 0 || !tagged) {
            if (outcome.common_signal()) insert_state(d, outcome.photons(), outcome.probability, prob_threshold);
            continue;
        }
        Tags tags(static_cast<std::size_t>(outcome.common), 0);
        if (outcome.first_fresh) tags.push_back(first);
        if (outcome.second_fresh) tags.push_back(second);
        insert_state(d, std::move(tags), outcome.probability, prob_threshold);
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
    // A threshold at or above every outcome leaves the mode, and so the distribution, empty.
    if (emitters.front().empty()) return {};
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
    // A NaN threshold compares false with every probability: it would keep nothing by no rule at all.
    if (std::isnan(prob_threshold)) throw std::invalid_argument("prob_threshold must be a number, not NaN");
    if (expected_input.m() == 0) return StateVectorDistribution(AnyFockState(expected_input));
    if (is_partially_distinguishable() && expected_input.n() * (g2_distinguishable_ ? 2 : 1) > last_tag)
        throw_out_of_tags();
    std::optional<DistributionFootprint> footprint;
    if (!is_perfect()) footprint.emplace(*this, expected_input, prob_threshold);
    unsigned char tag_counter = 0;
    std::vector<StateVectorDistribution> modes;
    modes.reserve(expected_input.m());
    for (const int photons : expected_input.to_vect())
        modes.push_back(probability_distribution(photons, prob_threshold, tag_counter));
    if (footprint) footprint->check_product(modes);
    StateVectorDistribution result = tensor_product(modes, prob_threshold);
    result.normalize();
    return result;
}
