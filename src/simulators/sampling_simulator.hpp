#pragma once

// The sampling simulator: output samples of a linear-optical experiment drawn with the Clifford &
// Clifford 2017 sampler, with noisy inputs or a photon source, detectors, heralds, post-selection, a
// minimum detected-photon filter and a sample and shot budget.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/clifford2017.hpp"
#include "detector/detector.hpp"
#include "postselect/post_select.hpp"
#include "runtime/config.hpp"
#include "runtime/launch.hpp"
#include "runtime/rng.hpp"
#include "simulators/sampling_worker.hpp"
#include "source/source.hpp"
#include "spaces/state_vector_distribution.hpp"
#include "states/fock_state.hpp"

namespace simulators {

/// Draws output samples of an imperfect experiment: a sample is a sampled state that passes every
/// selection, a shot one input sent through the circuit. Noisy runs spread their shots over one task per
/// runner of the back-end. After each run, `physical_perf` is the share of the input (then of the shots)
/// that yields enough detected photons, `logical_perf` the share of those that also pass the heralds and
/// the post-selection. Used from one thread at a time; never copied.
class SamplingSimulator {
public:
    using ProgressFunction = std::function<bool(double, const std::string&)>;

    /// Takes over the back-end; everything else at its default.
    explicit SamplingSimulator(std::shared_ptr<Backend::Clifford2017> backend);
    SamplingSimulator(const SamplingSimulator&) = delete;
    SamplingSimulator& operator=(const SamplingSimulator&) = delete;

    /// `min_photons_filter` plus the sum of the expected herald counts, at most INT_MAX (`photon_minimum`).
    int get_min_photons_with_heralds() const;
    double get_physical_perf() const noexcept { return physical_perf; }
    double get_logical_perf() const noexcept { return logical_perf; }

    /// Replaces the detectors (one per mode, or none) and folds their behaviour codes into
    /// `detector_kind`: 0 all perfect or none, 1 all threshold, 3 any general detector, 2 any other mix.
    void set_detectors(std::vector<std::unique_ptr<Detector::ADetector>> new_detectors);

    /// Up to `max_samples` samples of the input distribution, spending at most `max_shots` shots (none:
    /// no bound). Checks the input first (`check_input_svd`); a count (the smaller bound) of 0 gives an
    /// empty result. A single plain state with nothing noisy configured goes to the back-end's own
    /// `samples` (both figures 1.0); anything else runs the threaded noisy path. std::invalid_argument for
    /// a negative bound; a stop request or Ctrl-C returns the samples gathered so far (a shot under way when
    /// it comes is dropped). Without a progress callback, samples that memory cannot hold are refused before
    /// any is drawn (Memory::TooLarge); with one, the callback bounds the run by stopping it.
    std::vector<FockState> samples(const StateVectorDistribution& svd, int max_samples, std::optional<int> max_shots);

    /// Up to `max_samples` samples of the experiment fed by `source` plugged on the expected `input`: the
    /// inputs are drawn by the source's sampler, which leaves out events with fewer photons than the
    /// filter plus the herald counts. Refuses a detector count other than the input's mode count first
    /// (std::invalid_argument "State length ({}) and detector count ({}) do not match"). A perfect source
    /// with nothing noisy configured samples `input` on the back-end; a perfect source whose input holds
    /// too few photons gives no sample (physical figure 0). Otherwise as the distribution form.
    std::vector<FockState> samples(const Source& source, const FockState& input, int max_samples,
                                   std::optional<int> max_shots);

    /// Throws std::invalid_argument when `svd` cannot be sampled: "State length ({}) and detector count ({})
    /// do not match" (detectors set, first entry's mode count; -1 for an empty `svd`, an ExplainedInvalidArgument
    /// whose reason says it is empty), "Noisy sampling does not support superposed states, got {}" (an entry not
    /// of exactly one component), "AnnotatedFockStates can't be simulated", "Probability of {} is not a number" /
    /// "... is negative" / "... is infinite" (`Probability::check`, as `StateVectorDistribution::sample`). One pass.
    void check_input_svd(const StateVectorDistribution& svd) const;

    /// No heralds, no post-selection condition and `detector_kind` 0.
    bool is_perfect() const;
    /// Samples must go through per-mode count vectors: `!is_perfect()`.
    bool need_vector_translation() const { return !is_perfect(); }

    /// Both figures become 1.0 and `count` samples of `input` (which becomes the back-end's input state) are
    /// drawn by the back-end, reporting to this simulator's progress callback at its interval for this run
    /// only: the back-end keeps neither.
    std::vector<FockState> perfect_sampling(const FockState& input, int count);

    /// Refreshes `config_copy` from the global `config`, a thread count of 0 becoming the hardware's.
    void getConfig();

    /// The threaded general path over an input sampler S (`SVDSampler` or `SourceSampler`): refuses heralds
    /// at or beyond the mode count of the input given, also when every entry of it has too few photons
    /// (std::out_of_range "invalid mode"; not checked for an empty input) and, when some input holds
    /// photons, a unitary of another size (std::runtime_error "Matrix/input state sizes mismatch"), before
    /// anything changes; then runs one worker per runner, each on a task of its own (worker 0 on the calling
    /// thread when no progress is reported), until the samples are all accepted, the shots are spent or the run
    /// is stopped (`Backend::SamplingRun`), joins every task and sets both figures from the shots drawn. The
    /// first failing worker's exception, in worker order, is rethrown once every task has stopped. A worker
    /// whose thread cannot start takes its shots on the calling thread. The run works on its own copies of the
    /// heralds, the post-selection and the unitary, and computes its figures from its own counts, so a progress
    /// callback that changes them or samples again on this simulator leaves the run as it was.
    /// The calling thread takes shots itself, with worker 0 from worker 0's seed, for at most `inline_time`
    /// (at least one shot when positive; none when 0 or less; all for nanoseconds::max()) before the workers'
    /// tasks take the rest, worker 0 going on with its draws; the caller's generator is left as the tasks leave
    /// it. Without `inline_time`, shots estimated to cost less than starting the tasks are taken
    /// on the calling thread, and the tasks take the rest should they take longer (`sampler_inline_time`).
    /// A child that the progress callback forks once the shots have begun takes every shot over, with fresh
    /// workers and the countdowns back at their start (`Backend::SamplingRun::run`); its workers are made as the
    /// run's first ones were, from the configuration, detectors, unitary and selections that the run started
    /// with, so that what the child sets meanwhile serves its later runs, not this one.
    /// Without a progress callback, the samples that the smaller bound allows must fit in memory: a run whose
    /// samples cannot be held is refused before any shot (`Backend::SampleHolding::require`: Memory::TooLarge,
    /// MemoryError in Python). With one, the callback bounds the run by stopping it, and the result grows as the
    /// samples come, each growth checked alike (a growth that cannot be held ends the run, `SamplingRun::run`).
    template <class S>
    std::vector<FockState> noisy_sampling(S&& sampler, unsigned max_samples, std::optional<unsigned> max_shots,
                                          std::optional<std::chrono::nanoseconds> inline_time = std::nullopt);

    int min_photons_filter = 0;
    bool differentiate_perf = false;
    bool keep_heralds = true;
    std::map<unsigned char, unsigned char> heralds;
    PostSelect postselect;
    ProgressFunction progress_callback;
    int64_t callback_interval = 1000;  ///< milliseconds between two progress reports; 0 or less: no pause
    std::shared_ptr<Backend::Clifford2017> backend;
    std::vector<std::unique_ptr<Detector::ADetector>> detectors;
    int detector_kind = 0;
    double physical_perf = 1.0;
    double logical_perf = 1.0;
    Config config_copy{};

private:
    /// The number of samples to draw: the smaller of the two bounds; std::invalid_argument for a negative one.
    static int _sample_count(int max_samples, std::optional<int> max_shots);
    /// The checks of a noisy run over an input of `mode_count` modes, -1 when empty (see `noisy_sampling`).
    void _check_noisy_run(int mode_count, bool has_photons) const;
    /// Sets both figures from the shots of a run and the share of the input that has enough photons
    /// (`input_share`, the physical figure when no shot was taken).
    void _update_performance(double input_share, long shots, long logical_rejects, std::size_t accepted);
    /// The pause between two progress reports: `callback_interval` milliseconds, none when 0 or less.
    std::chrono::milliseconds _report_interval() const;
    /// One worker per runner that `runner_source` makes for `runner_config` (which alone decides them), each
    /// with its own clones of `detector_models`.
    static std::vector<SamplingWorker> _make_workers(
        const Backend::Clifford2017& runner_source, const Config& runner_config,
        const std::vector<std::unique_ptr<Detector::ADetector>>& detector_models, const InputSource& inputs,
        const SamplingSettings& settings);
    /// A clone of each of `models`, in order.
    static std::vector<std::unique_ptr<Detector::ADetector>> _clone_detectors(
        const std::vector<std::unique_ptr<Detector::ADetector>>& models);
};

}  // namespace simulators
