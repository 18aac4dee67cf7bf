#pragma once

// Oracles shared by the source tests (test code only): the canonical grouping of an input (which photons
// are mutually indistinguishable, whatever their tag numbers), an independent enumeration of a source's
// input distribution, and the grouped form of the distributions the source builds.

#include <algorithm>
#include <cmath>
#include <map>
#include <variant>
#include <vector>

#include "source/source.hpp"
#include "spaces/state_vector_distribution.hpp"
#include "states/any_fock_state.hpp"

namespace source_test {

/// A canonical input: the per-mode counts of each group of mutually indistinguishable photons, sorted,
/// written as one flat list with -1 after each group (so that it can key the chi-square helper).
using Grouping = std::vector<int>;

inline Grouping flatten(std::vector<std::vector<int>> groups) {
    std::sort(groups.begin(), groups.end());
    Grouping flat;
    for (const auto& group : groups) {
        flat.insert(flat.end(), group.begin(), group.end());
        flat.push_back(-1);
    }
    return flat;
}

/// The groups of a plain or noisy state: one per noise tag (a plain state is one group); none for the vacuum.
inline Grouping grouping(const AnyFockState& state) {
    std::vector<std::vector<int>> groups;
    if (const auto* plain = std::get_if<FockState>(&state)) {
        if (plain->n() > 0) groups.push_back(plain->to_vect());
    } else {
        for (const auto& [tag, part] : std::get<NoisyFockState>(state).split_state()) groups.push_back(part.to_vect());
    }
    return flatten(groups);
}

/// The groups of a separated input (one plain state per group); photon-less states are left out.
inline Grouping grouping(const std::vector<FockState>& separated) {
    std::vector<std::vector<int>> groups;
    for (const FockState& group : separated)
        if (group.n() > 0) groups.push_back(group.to_vect());
    return flatten(groups);
}

inline int photons_of(const Grouping& grouping) {
    int photons = 0;
    for (const int count : grouping) photons += count > 0 ? count : 0;
    return photons;
}

/// A distribution of state vectors with one component each, grouped; only inputs of at least `min_photons`.
inline std::map<Grouping, double> grouped(const StateVectorDistribution& distribution, int min_photons = 0) {
    std::map<Grouping, double> result;
    for (const auto& [vector, probability] : distribution) {
        const Grouping key = grouping(vector.begin_unnormalized()->first);
        if (photons_of(key) >= min_photons) result[key] += probability;
    }
    return result;
}

/// Independent enumeration of the source model: every emitter (a photon of `expected`) delivers nothing
/// (P0), its signal photon only (P1), the additional photon only (P1b) or both (P2); a signal photon is
/// distinguishable with probability D, an additional photon when g2_distinguishable is set (and then
/// never shares its group with anyone). Distinguishable photons form groups of their own.
inline std::map<Grouping, double> enumerate(const Source& source, const FockState& expected) {
    struct Outcome {
        double probability;
        int common;  // photons joining the common group
        int alone;   // photons in groups of their own
    };
    const double D = source.distinguishability();
    const bool g2 = source.g2_distinguishable();
    const double P0 = source.vacuum_probability(), P1 = source.single_photon_probability(),
                 P1b = source.additional_photon_probability(), P2 = source.two_photon_probability();
    const std::vector<Outcome> outcomes = {
        {P0, 0, 0},
        {P1 * (1 - D), 1, 0},
        {P1 * D, 0, 1},
        {P1b, g2 ? 0 : 1, g2 ? 1 : 0},
        {P2 * (1 - D), g2 ? 1 : 2, g2 ? 1 : 0},
        {P2 * D, g2 ? 0 : 1, g2 ? 2 : 1},
    };
    const int m = expected.m(), n = expected.n();
    std::map<Grouping, double> result;
    std::vector<int> choice(n, 0);
    while (true) {
        double probability = 1;
        std::vector<int> common(m, 0);
        std::vector<std::vector<int>> groups;
        for (int emitter = 0; emitter < n; ++emitter) {
            const Outcome& outcome = outcomes[choice[emitter]];
            const int mode = expected.code()[emitter];
            probability *= outcome.probability;
            common[mode] += outcome.common;
            for (int photon = 0; photon < outcome.alone; ++photon) {
                groups.emplace_back(m, 0);
                groups.back()[mode] = 1;
            }
        }
        if (std::any_of(common.begin(), common.end(), [](int count) { return count > 0; })) groups.push_back(common);
        if (probability > 0) result[flatten(groups)] += probability;
        int emitter = 0;
        while (emitter < n && ++choice[emitter] == static_cast<int>(outcomes.size())) choice[emitter++] = 0;
        if (emitter == n) break;
    }
    return result;
}

/// The largest difference between two grouped distributions (a missing key counts as 0).
inline double largest_difference(const std::map<Grouping, double>& a, const std::map<Grouping, double>& b) {
    double largest = 0;
    for (const auto& [key, p] : a) largest = std::max(largest, std::abs(p - (b.count(key) ? b.at(key) : 0.0)));
    for (const auto& [key, p] : b) largest = std::max(largest, std::abs(p - (a.count(key) ? a.at(key) : 0.0)));
    return largest;
}

/// The entries of a grouped distribution with at least `min_photons` photons, renormalised.
inline std::map<Grouping, double> conditioned(const std::map<Grouping, double>& distribution, int min_photons) {
    std::map<Grouping, double> result;
    double total = 0;
    for (const auto& [key, p] : distribution)
        if (photons_of(key) >= min_photons) {
            result[key] = p;
            total += p;
        }
    for (auto& entry : result) entry.second /= total;
    return result;
}

}  // namespace source_test
