// Detector models, heralds and post-selection applied to the strong simulator's output distribution, with
// the bookkeeping of both performance figures.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <vector>

#include "simulators/branch_merge.hpp"
#include "simulators/detector_count.hpp"
#include "simulators/photon_minimum.hpp"
#include "simulators/strong_simulator.hpp"

namespace {

constexpr const char* detecting_message = "Simulating detectors...";

/// The possible detections of one mode: states holding photons in that mode only, with their probabilities.
struct OutcomeList {
    std::vector<FockState> states;
    std::vector<double> probabilities;

    void add(int m, int mode, int count, double probability) {
        CodeBuffer code(static_cast<std::size_t>(count));
        std::fill(code.data(), code.data() + count, static_cast<unsigned char>(mode));
        states.emplace_back(m, std::move(code));
        probabilities.push_back(probability);
    }
};

/// One mode of an output state as the detection meets it.
struct ModeDetection {
    std::size_t mode;
    int photons;                 // the photons the mode's detector receives
    std::optional<int> certain;  // the count it detects, when certain
    std::optional<int> herald;   // the count a tested herald expects there
};

/// The detection's walk over the modes of one output state (`counts`, one detector per mode), in mode order:
/// `visit(step, detector)` for each mode whose outcomes the detection lists. It stops, returning false, at the first
/// herald that cannot be met: a certain count other than the expected one, or an expected count that the detector
/// cannot report for its photons (ADetector::may_report, answered before the mode's law is asked for). The
/// detection and the check of its largest laws both walk with it, so the check charges only the laws asked for.
template <typename Visit>
bool walk_detection(const std::vector<int>& counts, const StrongSimulator::Detectors& detectors,
                    const StrongSimulator::Heralds& tested_heralds, const Visit& visit) {
    for (std::size_t mode = 0; mode < counts.size(); ++mode) {
        const Detector::ADetector& detector = *detectors[mode];
        ModeDetection step{mode, counts[mode], std::nullopt, std::nullopt};
        if (const auto herald = tested_heralds.find(static_cast<unsigned char>(mode));
            mode < 256 && herald != tested_heralds.end())
            step.herald = herald->second;
        if (detector.is_deterministic(step.photons)) {
            step.certain = detector.sample(step.photons);
            if (step.herald && *step.certain != *step.herald) return false;
        } else if (step.herald && !detector.may_report(step.photons, *step.herald)) {
            return false;
        }
        visit(step, detector);
    }
    return true;
}

/// The outcome lists of the output state of `counts`, one per mode in mode order, or none when a tested herald
/// cannot be met.
std::vector<OutcomeList> outcome_lists(const std::vector<int>& counts, const StrongSimulator::Detectors& detectors,
                                       const StrongSimulator::Heralds& tested_heralds) {
    const int m = static_cast<int>(counts.size());
    std::vector<OutcomeList> lists(counts.size());
    const bool heralds_met = walk_detection(
        counts, detectors, tested_heralds, [&](const ModeDetection& step, const Detector::ADetector& detector) {
            OutcomeList& list = lists[step.mode];
            const int mode = static_cast<int>(step.mode);
            if (step.certain) {
                list.add(m, mode, *step.certain, 1.0);
                return;
            }
            const std::vector<double>& law = detector.detect(step.photons);
            if (step.herald) {
                // A herald said possible whose entry underflows to 0 is listed all the same: every product through
                // it is 0, below any cut, so the state yields nothing, as when the walk stops.
                list.add(m, mode, *step.herald, law[*step.herald]);
                return;
            }
            for (std::size_t count = 0; count < law.size(); ++count)
                if (law[count] > 0) list.add(m, mode, static_cast<int>(count), law[count]);
        });
    if (!heralds_met) return {};
    return lists;
}

/// Checks, before any detector law is computed, the largest law that the detection will ask of each detector
/// whose laws can be large over the states of `f` (one detector per mode), so that one whose computation cannot
/// be held is refused at once rather than after the smaller ones (ADetector::require_law_fits). No walk when no
/// detector's laws can be large.
void require_largest_laws_fit(const FockSpaceFunction& f, const StrongSimulator::Detectors& detectors,
                              const StrongSimulator::Heralds& tested_heralds, InterruptSignalHandler::Poll poll) {
    if (std::none_of(detectors.begin(), detectors.end(), [](const auto& detector) {
            return detector->laws_can_be_large();
        }))
        return;
    std::vector<int> largest(detectors.size(), -1);
    std::vector<int> counts;
    std::size_t visited = 0;
    for (const auto& [state, probability] : f) {
        poll.every(visited++);
        state.to_vect(counts);
        walk_detection(counts, detectors, tested_heralds, [&largest](const ModeDetection& step, const auto&) {
            if (!step.certain) largest[step.mode] = std::max(largest[step.mode], step.photons);
        });
    }
    for (std::size_t mode = 0; mode < detectors.size(); ++mode) detectors[mode]->require_law_fits(largest[mode]);
}

/// The pruned product of the outcome lists: one outcome per mode, merged, products below `cut` dropped.
FockSpaceFunction outcome_product(const std::vector<OutcomeList>& lists, double cut) {
    if (lists.empty()) return {};
    for (const auto& list : lists)
        if (list.states.empty()) return {};
    const auto for_each_value = [&lists](std::size_t index, const auto& visit) {
        const OutcomeList& list = lists[index];
        for (std::size_t position = 0; position < list.states.size(); ++position)
            visit(list.states[position], list.probabilities[position]);
    };
    return simulators::details::merge_branches(lists.size(), cut, for_each_value);
}

/// The count of `mode` in `counts`; std::out_of_range "invalid mode" beyond them.
int count_of(const std::vector<int>& counts, unsigned char mode) {
    if (mode >= counts.size()) throw std::out_of_range("invalid mode");
    return counts[mode];
}

}  // namespace

bool StrongSimulator::heralds_compatible_threshold(const FockState& state) const {
    for (const auto& [mode, expected] : heralds) {
        const int photons = state[mode];
        if (photons == 0 ? expected != 0 : expected == 0) return false;
    }
    return true;
}

FockSpaceFunction StrongSimulator::simulate_detectors(const FockSpaceFunction& f) {
    if (f.size() == 0) return f;
    const int minimum = simulators::photon_minimum(min_photons_filter, herald_photons);
    const double entry_count = static_cast<double>(f.size());
    FockSpaceFunction result;
    double kept = 0;
    std::size_t visited = 0;
    std::size_t walked = 0;  // entries walked, the skipped ones included, for the polls between reports
    if (detector_kind == 1) {
        for (const auto& [state, probability] : f) {
            poll.every(walked++);
            if (!differentiate_perf && !heralds_compatible_threshold(state)) continue;
            FockState detected = state.threshold_detection();
            if (detected.n() >= minimum) {
                result[std::move(detected)] += probability;
                kept += probability;
            }
            _report(static_cast<double>(++visited) / entry_count, detecting_message);
        }
    } else {
        if (static_cast<std::size_t>(*f.get_m()) != detectors.size())
            throw simulators::detector_count_error(*f.get_m(), detectors.size());
        const Heralds no_heralds;
        const Heralds& tested_heralds = differentiate_perf ? no_heralds : heralds;
        require_largest_laws_fit(f, detectors, tested_heralds, poll);
        std::vector<int> counts;
        for (const auto& [state, probability] : f) {
            _report(static_cast<double>(visited) / entry_count, detecting_message);
            state.to_vect(counts);
            const std::vector<OutcomeList> lists = outcome_lists(counts, detectors, tested_heralds);
            if (lists.empty()) continue;
            const double cut = probability > 0 ? 0.1 * threshold / probability : threshold;
            for (const auto& [detected, detection_probability] : outcome_product(lists, cut)) {
                if (detected.n() < minimum) continue;
                const double weight = probability * detection_probability;
                kept += weight;
                if (weight > 1e-16) result[detected] += weight;
            }
            ++visited;
        }
    }
    result.normalize(poll);
    physical_perf *= kept;
    return result;
}

bool StrongSimulator::accept_state(const std::vector<int>& counts) const {
    for (const auto& [mode, expected] : heralds)
        if (count_of(counts, mode) != expected) return false;
    return !postselect.hasCondition() || postselect(counts);
}

void StrongSimulator::remove_heralds(const std::vector<int>& counts, std::vector<int>& out) const {
    std::size_t written = 0;
    for (std::size_t mode = 0; mode < counts.size(); ++mode) {
        if (mode < 256 && heralds.contains(static_cast<unsigned char>(mode))) continue;
        if (written == out.size()) throw std::out_of_range("remove_heralds: output vector too short");
        out[written++] = counts[mode];
    }
}

FockSpaceFunction StrongSimulator::postselect_distribution(const FockSpaceFunction& f) {
    if (f.size() == 0) return f;
    const bool strip = !keep_heralds && !heralds.empty();
    const int m = *f.get_m();
    std::vector<int> counts;
    std::vector<int> reduced(strip ? std::max<std::size_t>(m, heralds.size()) - heralds.size() : 0);
    FockSpaceFunction result;
    double kept = 1.0;
    std::size_t visited = 0;
    for (const auto& [state, probability] : f) {
        poll.every(visited++);
        state.to_vect(counts);
        if (!accept_state(counts)) {
            kept -= probability;
            continue;
        }
        if (strip) {
            remove_heralds(counts, reduced);
            result[FockState(reduced)] = probability;
        } else {
            result[state] = probability;
        }
    }
    result.normalize(poll);
    logical_perf *= kept;
    return result;
}
