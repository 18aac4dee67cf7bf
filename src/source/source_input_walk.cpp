#include "source/source_input_walk.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include "source/source.hpp"
#include "states/fock_state_codes.hpp"

namespace {

/// The joint law of the common-tag and the distinguishable photons of one mode, dense: entry
/// c * (side) + d is the probability of c common-tag and d distinguishable photons.
struct JointLaw {
    int side;
    std::vector<double> values;
    double at(int common, int distinct) const { return values[static_cast<std::size_t>(common * side + distinct)]; }
};

/// The outcomes of one emitter, from the source's one list. An additional photon with a fresh tag counts as
/// distinguishable; without one it carries the common tag (a lone additional photon then counts with the
/// common-tag single photon).
using EmitterOutcomes = std::array<EmitterOutcome, 5>;

/// The joint law of `emitters` independent emitters: the one-emitter law multiplied `emitters` times.
/// O(k^3) for k emitters; every term is positive, so the rounding stays within k ulps.
JointLaw joint_law(const EmitterOutcomes& outcomes, int emitters) {
    const int side = 2 * emitters + 1;
    JointLaw law{side, std::vector<double>(static_cast<std::size_t>(side) * side, 0.0)};
    law.values[0] = 1.0;
    std::vector<double> next(law.values.size());
    for (int step = 0; step < emitters; ++step) {
        std::fill(next.begin(), next.end(), 0.0);
        const int reached = 2 * step;  // photons of either kind after `step` emitters stay within 2 step
        for (int c = 0; c <= reached; ++c)
            for (int d = 0; c + d <= reached; ++d) {
                const double p = law.at(c, d);
                if (p == 0) continue;
                for (const auto& outcome : outcomes)
                    next[static_cast<std::size_t>((c + outcome.common) * side + d + outcome.fresh())] +=
                        p * outcome.probability;
            }
        law.values.swap(next);
    }
    return law;
}

/// C(n, k) as a double (exact up to 2^53, then within a few ulps).
double binomial(int n, int k) {
    double value = 1.0;
    for (int i = 1; i <= k; ++i) value = value * (n - k + i) / i;
    return value;
}

/// The largest probability of one tagged one-mode state of t photons (t = 0 .. 2 x emitters), as the
/// source's distribution builds them: there a fresh tag names the emitter that gave it, so a state is the
/// joint outcome of its emitters up to which of them gave common-tag photons.
std::vector<double> largest_tagged_states(const Source& source, const EmitterLaw& outcomes, const JointLaw& law,
                                          int emitters) {
    std::vector<double> largest(static_cast<std::size_t>(2 * emitters + 1), 0.0);
    if (!source.additional_distinguishable()) {
        // A state is its common-tag count and the set of emitters whose signal photon carries a fresh tag:
        // the joint law counts each set of d such emitters C(k, d) times alike.
        for (int c = 0; c < law.side; ++c)
            for (int d = 0; c + d < law.side && d <= emitters; ++d) {
                const double p = law.at(c, d) / binomial(emitters, d);
                largest[static_cast<std::size_t>(c + d)] = std::max(largest[static_cast<std::size_t>(c + d)], p);
            }
        return largest;
    }
    // Fresh additional photons: each emitter of x gave one fresh-tagged photon, each of u a pair (of either
    // kind: the larger of the two probabilities), and the r others nothing or one common-tag photon, of
    // which t did (b(r, t) = C(r, t) pI^t P0^(r - t), the only outcomes the tags do not tell apart).
    const double P0 = outcomes.nothing, pI = outcomes.common_single, pD = outcomes.fresh_single;
    const double pair = std::max(outcomes.pair_common_signal, outcomes.pair_fresh_signal);
    const int k = emitters;
    std::vector<std::vector<double>> b(static_cast<std::size_t>(k) + 1);
    b[0] = {1.0};
    for (int r = 1; r <= k; ++r) {
        b[r].assign(static_cast<std::size_t>(r) + 1, 0.0);
        for (int t = 0; t <= r; ++t)
            b[r][t] = (t < r ? b[r - 1][t] * P0 : 0.0) + (t > 0 ? b[r - 1][t - 1] * pI : 0.0);
    }
    double singles = 1.0;
    for (int x = 0; x <= k; ++x, singles *= pD) {
        double pairs = singles;
        for (int u = 0; x + u <= k; ++u, pairs *= pair) {
            const int r = k - x - u;
            for (int t = 0; t <= r; ++t) {
                const double p = pairs * b[r][t];
                auto& slot = largest[static_cast<std::size_t>(x + 2 * u + t)];
                slot = std::max(slot, p);
            }
        }
    }
    return largest;
}

/// The max-plus step of the photon filter: for every t <= `need_max`, the largest product of a probability
/// of `per_count` (indexed by photons) and of `rest` for the photons still needed after it.
std::vector<double> largest_reaching(const std::vector<double>& per_count, const double* rest, int need_max) {
    std::vector<double> result(static_cast<std::size_t>(need_max) + 1, 0.0);
    for (int t = 0; t <= need_max; ++t)
        for (std::size_t photons = 0; photons < per_count.size(); ++photons) {
            const int left = std::max(0, t - static_cast<int>(photons));
            result[t] = std::max(result[t], per_count[photons] * rest[left]);
        }
    return result;
}

/// The rows of a walk's bounds: row j from the per-count largest probabilities of the modes j.. (`of(j)`).
template <typename PerCount>
std::vector<double> reach_table(std::size_t modes, int need_max, const PerCount& of) {
    const std::size_t row = static_cast<std::size_t>(need_max) + 1;
    std::vector<double> reach((modes + 1) * row, 0.0);
    reach[modes * row] = 1.0;  // past the last mode: nothing more is needed, or nothing can come
    for (std::size_t depth = modes; depth-- > 0;) {
        const std::vector<double> rows = largest_reaching(of(depth), reach.data() + (depth + 1) * row, need_max);
        std::copy(rows.begin(), rows.end(), reach.begin() + static_cast<std::ptrdiff_t>(depth * row));
    }
    return reach;
}

}  // namespace

struct SourceInputWalk::Cursor {
    double floor;
    const Visit& visit;
    std::vector<int> common;    // per mode, of the branch walked
    std::vector<int> distinct;  // per mode, of the branch walked
    std::vector<FockState> groups;
};

SourceInputWalk::SourceInputWalk(const Source& source, const FockState& expected_input, int min_photons)
    : m_(expected_input.m()), min_photons_(std::max(min_photons, 0)) {
    const std::vector<int> emitters = expected_input.to_vect();
    std::map<int, std::size_t> law_of_count;  // modes fed alike share one law
    int deliverable = 0;
    for (int mode = 0; mode < m_; ++mode) {
        const int k = emitters[static_cast<std::size_t>(mode)];
        if (k == 0) continue;
        auto [entry, inserted] = law_of_count.try_emplace(k, laws_.size());
        if (inserted) laws_.push_back(_mode_law(source, k));
        const ModeLaw& law = laws_[entry->second];
        active_.push_back({mode, entry->second});
        deliverable += law.most_photons;
    }
    // A filter above what the emitters can deliver leaves no input and no mass, however large it is: the
    // tables below are sized by the filter, which is then at most the photons of every emitter.
    reachable_ = min_photons_ <= deliverable;
    if (!reachable_) return;

    const auto law_of = [this](std::size_t depth) -> const ModeLaw& { return laws_[active_[depth].law]; };
    reach_common_ = reach_table(active_.size(), min_photons_,
                                [&](std::size_t depth) { return law_of(depth).largest_outcome; });
    reach_lone_ =
        reach_table(active_.size(), min_photons_, [&](std::size_t depth) { return law_of(depth).largest_lone; });
    // The photon filter couples the modes: the largest input of the distribution is taken as the bounds are.
    largest_distribution_probability_ = reach_table(active_.size(), min_photons_, [&](std::size_t depth) {
        return law_of(depth).largest_tagged;
    })[static_cast<std::size_t>(min_photons_)];

    if (min_photons_ == 0) {
        physical_perf_ = 1.0;
        return;
    }
    std::vector<double> total{1.0};  // the law of the photons of the modes taken so far
    for (const Active& active : active_) {
        const std::vector<double>& law = laws_[active.law].photons;
        std::vector<double> convolved(total.size() + law.size() - 1, 0.0);
        for (std::size_t a = 0; a < total.size(); ++a)
            for (std::size_t b = 0; b < law.size(); ++b) convolved[a + b] += total[a] * law[b];
        total.swap(convolved);
    }
    for (std::size_t photons = static_cast<std::size_t>(min_photons_); photons < total.size(); ++photons)
        physical_perf_ += total[photons];
}

SourceInputWalk::ModeLaw SourceInputWalk::_mode_law(const Source& source, int emitters) {
    const EmitterLaw emitter = source.emitter_law();
    const JointLaw law = joint_law(emitter.outcomes(), emitters);
    const auto per_count = static_cast<std::size_t>(law.side);
    ModeLaw mode_law;
    mode_law.photons.assign(per_count, 0.0);
    mode_law.largest_outcome.assign(per_count, 0.0);
    mode_law.largest_lone.assign(per_count, 0.0);
    for (int c = 0; c < law.side; ++c)
        for (int d = 0; c + d < law.side; ++d) {
            const double p = law.at(c, d);
            if (p <= 0) continue;
            const auto t = static_cast<std::size_t>(c + d);
            mode_law.outcomes.push_back({c, d, p});
            mode_law.photons[t] += p;
            mode_law.largest_outcome[t] = std::max(mode_law.largest_outcome[t], p);
        }
    std::sort(mode_law.outcomes.begin(), mode_law.outcomes.end(),
              [](const Outcome& a, const Outcome& b) { return a.probability > b.probability; });
    for (int t = 0; t < law.side; ++t) {
        const Lone lone{t, law.at(0, t), t >= 1 ? law.at(1, t - 1) : 0.0};
        if (lone.none + lone.one <= 0) continue;
        mode_law.lone.push_back(lone);
        mode_law.largest_lone[static_cast<std::size_t>(t)] = lone.none + lone.one;
    }
    for (int t = 0; t < law.side; ++t)
        if (mode_law.photons[static_cast<std::size_t>(t)] > 0) mode_law.most_photons = t;
    std::sort(mode_law.lone.begin(), mode_law.lone.end(),
              [](const Lone& a, const Lone& b) { return a.none + a.one > b.none + b.one; });
    mode_law.largest_tagged = largest_tagged_states(source, emitter, law, emitters);
    return mode_law;
}

void SourceInputWalk::for_each_above(double floor, const Visit& visit) const {
    if (!reachable_) return;
    Cursor cursor{floor, visit, std::vector<int>(static_cast<std::size_t>(m_), 0),
                  std::vector<int>(static_cast<std::size_t>(m_), 0), {}};
    _walk_common(cursor, 0, 0, 0, 1.0);
    std::fill(cursor.common.begin(), cursor.common.end(), 0);
    _walk_distinguishable(cursor, 0, 0, 1.0, 0.0);
}

void SourceInputWalk::_walk_common(Cursor& cursor, std::size_t depth, int photons, int common,
                                   double probability) const {
    if (depth == active_.size()) {
        // Inputs of at most one common-tag photon are the distinguishable walk's. The bounds below already
        // keep a branch short of the filter or at the floor from getting here; the leaf holds to both anyway.
        if (common >= 2 && photons >= min_photons_ && probability > cursor.floor) _emit(cursor, photons, probability);
        return;
    }
    const std::size_t row = static_cast<std::size_t>(min_photons_) + 1;
    const double* reach = reach_common_.data() + (depth + 1) * row;
    const auto mode = static_cast<std::size_t>(active_[depth].mode);
    for (const Outcome& outcome : laws_[active_[depth].law].outcomes) {
        const double branch = probability * outcome.probability;
        // The outcomes come most probable first: once the best continuation of one is at the floor, it is so
        // for every later one.
        if (branch * reach[0] <= cursor.floor) break;
        const int reached = photons + outcome.common + outcome.distinct;
        if (branch * reach[std::max(0, min_photons_ - reached)] <= cursor.floor) continue;
        cursor.common[mode] = outcome.common;
        cursor.distinct[mode] = outcome.distinct;
        _walk_common(cursor, depth + 1, reached, common + outcome.common, branch);
    }
}

void SourceInputWalk::_walk_distinguishable(Cursor& cursor, std::size_t depth, int photons, double none,
                                            double one) const {
    if (depth == active_.size()) {
        // As in the common-tag walk: the filter and the floor, tested at the leaf too (an input without
        // emitters gets here without a bound test).
        if (photons >= min_photons_ && none + one > cursor.floor) _emit(cursor, photons, none + one);
        return;
    }
    const std::size_t row = static_cast<std::size_t>(min_photons_) + 1;
    const double* reach = reach_lone_.data() + (depth + 1) * row;
    const auto mode = static_cast<std::size_t>(active_[depth].mode);
    for (const Lone& lone : laws_[active_[depth].law].lone) {
        // Without a common-tag photon so far: this mode may bring none or one; with one: this mode none.
        const double next_none = none * lone.none, next_one = one * lone.none + none * lone.one;
        // (none + one) x (lone.none + lone.one) bounds the next sum; the counts come most probable first.
        if ((none + one) * (lone.none + lone.one) * reach[0] <= cursor.floor) break;
        const int reached = photons + lone.photons;
        if ((next_none + next_one) * reach[std::max(0, min_photons_ - reached)] <= cursor.floor) continue;
        cursor.distinct[mode] = lone.photons;
        _walk_distinguishable(cursor, depth + 1, reached, next_none, next_one);
    }
}

void SourceInputWalk::_emit(Cursor& cursor, int photons, double probability) const {
    auto& groups = cursor.groups;
    groups.clear();
    for (const Active& active : active_)
        for (int photon = 0; photon < cursor.distinct[static_cast<std::size_t>(active.mode)]; ++photon)
            groups.push_back(single_photon_state(m_, active.mode));
    groups.push_back(fock_state_from_counts(cursor.common));
    cursor.visit(groups, photons, probability);
}
