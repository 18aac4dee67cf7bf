/*
 * Draws output samples from a linear-optics simulation, one shot at a time, until the countdowns
 * run out, the run is stopped or the caller pauses it. Each shot takes a prepared input, samples
 * each group of photons through the unitary separately and merges the results. Detectors, heralds
 * and postselection then either reject the shot or let it through as a sample. The settings are
 * computed once and only read here, while the countdowns are passed in by the caller on each run.
 */
#include "simulators/sampling_worker.hpp"

#include <algorithm>

#include "runtime/interrupt.hpp"

namespace simulators {

SamplingSettings::SamplingSettings(int min_total, bool need_counts, bool differentiate_perf, bool keep_heralds,
                                   const std::map<unsigned char, unsigned char>& heralds,
                                   const PostSelect& postselect, int detector_kind, const Matrix& unitary,
                                   int mode_count)
    : min_total(min_total),
      need_counts(need_counts),
      differentiate_perf(differentiate_perf),
      keep_heralds(keep_heralds),
      heralds(heralds),
      postselect(postselect),
      detector_kind(detector_kind),
      unitary(unitary),
      remove_heralds(!keep_heralds && !heralds.empty()) {
    // Map iteration yields heralds in ascending mode order, which the single herald cursor in
    // apply_detectors relies on.
    for (const auto& [mode, expected] : heralds) herald_list.emplace_back(mode, expected);
    // With 4 modes, a herald on mode 1 and keep_heralds false, this gives 0, 2, 3; when heralds
    // stay, every mode is listed.
    for (int mode = 0; mode < mode_count; ++mode)
        if (!remove_heralds || !heralds.count(static_cast<unsigned char>(mode))) kept_modes.push_back(mode);
}

// Takes ownership of the runner and detectors, but keeps inputs and settings as plain pointers, so
// both must outlive the worker.
SamplingWorker::SamplingWorker(std::unique_ptr<Backend::ICliffordRunner> runner, const InputSource* inputs,
                               std::vector<std::unique_ptr<Detector::ADetector>> detectors,
                               const SamplingSettings* settings)
    : runner_(std::move(runner)), inputs_(inputs), detectors_(std::move(detectors)), settings_(settings) {
    counts_.reserve(static_cast<std::size_t>(std::max(inputs->mode_count(), 0)));
    // Sized once: the modes a sample keeps (none when no input is left to draw, whose first draw then fails).
    if (settings->remove_heralds) reduced_counts_.resize(settings->kept_modes.size());
}

// Returns true when a countdown is used up or the run is stopped, and false only on a pause, after
// which it can be called again. Samples are appended to out.
bool SamplingWorker::run_until(Countdowns* countdowns, std::vector<FockState>& out,
                               const std::function<bool()>* pause) {
    // A detector law enumerated during a shot stops with the run, on a task's thread too.
    const Detector::PollScope detector_poll(settings_->poll);
    for (bool first = true;; first = false) {
        // The credit is a member, so it survives a pause: the next call resumes with it instead of
        // taking a second one for the same sample.
        if (!holding_credit_) {
            if (!take(countdowns->samples)) return true;
            holding_credit_ = true;
        }
        // The sample credit in hand waits for a shot that yields a sample.
        if (pause != nullptr && !first && (*pause)()) return false;
        if (!take(countdowns->shots)) return true;
        if (settings_->poll.stopped()) return true;
        if (auto sample = sample_one()) {
            out.push_back(std::move(*sample));
            holding_credit_ = false;
        }
    }
}

std::optional<FockState> SamplingWorker::sample_one() {
    if (chunk_.exhausted()) inputs_->draw_inputs(chunk_, inputs_per_draw);
    const std::size_t input = chunk_.next++;
    FockState out(inputs_->mode_count());
    // The groups of input i lie in starts[i] up to, not including, starts[i + 1]: with starts {0,
    // 2, 3}, input 0 owns groups 0 and 1.
    for (std::size_t index = chunk_.starts[input]; index < chunk_.starts[input + 1]; ++index) {
        const FockState& group = chunk_.groups[index];
        if (group.n() == 0) continue;
        runner_->setUnitaryMatrix(settings_->unitary, group);
        out = out.merge(runner_->sample(settings_->poll));
    }
    ++shots;  // counted once drawn: a shot that the run's stop cuts short is no shot
    // Without counts, the merged state is returned before any detector, herald or postselection is
    // applied.
    if (!settings_->need_counts) return out;

    out.to_vect(counts_);
    // Without detectors the input reduction already guarantees the photon count.
    if (settings_->detector_kind != 0 && apply_detectors(counts_) < settings_->min_total) return std::nullopt;
    // Heralds are compared with detected counts, since apply_detectors has rewritten counts_ in
    // place.
    for (const auto& [mode, expected] : settings_->herald_list) {
        if (counts_[static_cast<std::size_t>(mode)] != expected) {
            ++logical_rejects;
            return std::nullopt;
        }
    }
    if (settings_->postselect.hasCondition() && !settings_->postselect(counts_)) {
        ++logical_rejects;
        return std::nullopt;
    }
    if (!settings_->remove_heralds) return FockState(counts_);
    for (std::size_t i = 0; i < reduced_counts_.size(); ++i)
        reduced_counts_[i] = counts_[static_cast<std::size_t>(settings_->kept_modes[i])];
    return FockState(reduced_counts_);
}

// Returns the detected total, or -1 for an early herald mismatch, which falls below any
// non-negative min_total and so is not added to logical_rejects.
int SamplingWorker::apply_detectors(std::vector<int>& counts) {
    const SamplingSettings& settings = *settings_;
    if (settings.detector_kind == 1) {
        // All threshold detectors: a count is detected as 1 when positive, no detector object is asked.
        if (!settings.differentiate_perf) {
            for (const auto& [mode, expected] : settings.herald_list) {
                const int raw = counts[static_cast<std::size_t>(mode)];
                if ((raw > 0 && expected == 0) || (raw == 0 && expected != 0)) return -1;
            }
        }
        int total = 0;
        // Counts {2, 0, 1} become {1, 0, 1}, total 2.
        for (int& count : counts) {
            count = count > 0 ? 1 : 0;
            total += count;
        }
        return total;
    }

    auto herald = settings.herald_list.begin();
    const auto heralds_end = settings.herald_list.end();
    int total = 0;
    for (std::size_t mode = 0; mode < counts.size(); ++mode) {
        const int detected = detectors_[mode]->sample(counts[mode]);
        // With differentiate_perf set, mismatches pass through here so that sample_one can count
        // them as logical rejects.
        if (!settings.differentiate_perf && herald != heralds_end && herald->first == static_cast<int>(mode)) {
            if (detected != herald->second) return -1;
            ++herald;
        }
        counts[mode] = detected;
        total += detected;
    }
    return total;
}

}  // namespace simulators
