#include "simulators/sampling_simulator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

#include "backend/sampling_run.hpp"
#include "runtime/interrupt.hpp"
#include "runtime/logging.hpp"
#include "runtime/rng.hpp"
#include "simulators/detector_count.hpp"
#include "simulators/photon_minimum.hpp"
#include "simulators/svd_sampler.hpp"
#include "spaces/sampling_weights.hpp"

namespace simulators {

namespace {

// The longest pause between two progress reports that the clock arithmetic is given (about 12 days);
// a longer interval waits just as well for a run that ends on its own.
constexpr int64_t longest_pause_ms = int64_t{1} << 30;

// The shots of a noisy run, one share per worker, claimed from the run's countdowns.
class WorkerShares final : public Backend::SamplingShares {
public:
    using MakeWorkers = std::function<std::vector<SamplingWorker>()>;

    // The workers that `make_workers` makes, over `countdowns` as they are now.
    WorkerShares(MakeWorkers make_workers, Countdowns& countdowns)
        : make_workers_(std::move(make_workers)),
          workers_(std::make_unique<std::vector<SamplingWorker>>(make_workers_())),
          countdowns_(countdowns),
          samples_(countdowns.samples.load()),
          shots_(countdowns.shots.load()),
          sample_total_(static_cast<double>(samples_)),
          shot_total_(static_cast<double>(shots_)) {}

    const std::vector<SamplingWorker>& workers() const noexcept { return *workers_; }

    std::size_t share_count() const noexcept override { return workers_->size(); }
    bool draw(std::size_t index, std::vector<FockState>& out, const std::function<bool()>* pause) override {
        return (*workers_)[index].run_until(&countdowns_, out, pause);
    }
    // The larger of the parts of the samples and of the shots claimed.
    double done() const noexcept override {
        return std::max((sample_total_ - static_cast<double>(countdowns_.samples.load())) / sample_total_,
                        (shot_total_ - static_cast<double>(countdowns_.shots.load())) / shot_total_);
    }
    bool work_left() const noexcept override {
        return countdowns_.samples.load() > 0 && countdowns_.shots.load() > 0;
    }
    void drain() noexcept override {
        countdowns_.samples.store(0);
        countdowns_.shots.store(0);
    }
    // Every shot again, taken by fresh workers (runners, detector clones, input chunks and counters): the
    // parent's threads may have stopped in the middle of changing theirs, which are left as they are.
    void start_over() override {
        drain();  // nothing to take, should the workers not be had
        static_cast<void>(workers_.release());
        workers_ = std::make_unique<std::vector<SamplingWorker>>(make_workers_());
        countdowns_.samples.store(samples_);
        countdowns_.shots.store(shots_);
    }

private:
    MakeWorkers make_workers_;
    std::unique_ptr<std::vector<SamplingWorker>> workers_;  // never null but while `start_over` fails
    Countdowns& countdowns_;
    long samples_;  // the countdowns at the start
    long shots_;
    double sample_total_;
    double shot_total_;
};

// The mode count of the inputs drawn: that of the reduced input distribution (-1 when nothing is left).
int drawn_mode_count(const SVDSampler& sampler) { return sampler.mode_count(); }
int drawn_mode_count(const SourceSampler& sampler) { return sampler.expected_input.m(); }
// The mode count of the input the caller gave, also when every entry was dropped (-1 for an empty one).
int input_mode_count(const SVDSampler& sampler) { return sampler.input_mode_count(); }
int input_mode_count(const SourceSampler& sampler) { return sampler.expected_input.m(); }
bool inputs_have_photons(const SVDSampler& sampler) { return sampler.has_photons(); }
bool inputs_have_photons(const SourceSampler& sampler) { return sampler.expected_input.n() > 0; }

// Whether a shot can yield anything. A perfect source always delivers its expected input, so one with
// fewer photons than the filter asks can give no sample (its physical figure is 0); an input
// distribution reduced to nothing fails at its first draw instead.
bool can_draw(const SVDSampler&) { return true; }
bool can_draw(const SourceSampler& sampler) {
    return !sampler.perfect || sampler.expected_input.n() >= sampler.min_photons_filter;
}

// The most photons an input drawn can hold.
int most_photons(const SVDSampler& sampler) {
    int most = 0;
    for (const auto& [vector, probability] : sampler.distribution) most = std::max(most, photon_count(vector));
    return most;
}
int most_photons(const SourceSampler& sampler) {
    int most = sampler.expected_input.n();
    for (const auto& event : sampler.events) most = std::max(most, event.photons());
    return most;
}

// The estimated wall time of one shot, in nanoseconds: a sample of the largest input (its groups of
// indistinguishable photons cost no more than one group of all its photons) and a pass over its modes for
// the detectors and the selections.
double shot_cost(int photons, int modes) { return Backend::cliffordSampleCost(photons, modes) + 50.0 * modes; }

}  // namespace

SamplingSimulator::SamplingSimulator(std::shared_ptr<Backend::Clifford2017> backend) : backend(std::move(backend)) {}

int SamplingSimulator::get_min_photons_with_heralds() const {
    int herald_photons = 0;
    for (const auto& [mode, expected] : heralds) herald_photons += expected;
    return photon_minimum(min_photons_filter, herald_photons);
}

void SamplingSimulator::set_detectors(std::vector<std::unique_ptr<Detector::ADetector>> new_detectors) {
    detectors = std::move(new_detectors);
    detector_kind = 0;
    if (detectors.empty()) return;
    int kind = detectors.front()->behaviour();
    for (const auto& detector : detectors) {
        const int code = detector->behaviour();
        if (kind == 0 && code == 0) {
            kind = 0;
        } else if (kind == 1 && code == 1) {
            kind = 1;
        } else if (kind > 2 || code > 2) {
            kind = 3;
            break;
        } else {
            kind = 2;
        }
    }
    detector_kind = kind;
}

void SamplingSimulator::check_input_svd(const StateVectorDistribution& svd) const {
    if (!detectors.empty()) {
        // An empty input has no mode count (-1) to match the detectors'; without them it fails at its first draw.
        if (svd.empty()) throw empty_input_detector_count_error(detectors.size());
        const int m = svd.begin()->first.modeCount();
        if (m != static_cast<int>(detectors.size())) throw detector_count_error(m, detectors.size());
    }
    for (const auto& [vector, probability] : svd) {
        if (vector.size() != 1)
            throw std::invalid_argument(
                fmt::format("Noisy sampling does not support superposed states, got {}", vector));
        if (std::holds_alternative<AnnotatedFockState>(vector.begin_unnormalized()->first))
            throw std::invalid_argument("AnnotatedFockStates can't be simulated");
        // Refused as the distribution's own `sample` refuses it: no road draws with it.
        Probability::check(vector, probability);
    }
}

bool SamplingSimulator::is_perfect() const {
    return heralds.empty() && !postselect.hasCondition() && detector_kind == 0;
}

std::vector<FockState> SamplingSimulator::perfect_sampling(const FockState& input, int count) {
    physical_perf = 1.0;
    logical_perf = 1.0;
    backend->setInputState(input);
    // This run's reports, left nowhere on the shared back-end. The back-end turns an interval below 1 ms into
    // 1000 ms; a longer one than the clock can add is cut.
    const Backend::Clifford2017::Progress progress{
        progress_callback, std::chrono::milliseconds(std::min(callback_interval, longest_pause_ms))};
    return backend->samples(static_cast<unsigned>(count), progress);
}

void SamplingSimulator::getConfig() {
    config_copy = config;
    if (config_copy.compute_max_thread_count == 0) config_copy.compute_max_thread_count = hardware_thread_count();
}

int SamplingSimulator::_sample_count(int max_samples, std::optional<int> max_shots) {
    if (max_samples < 0)
        throw std::invalid_argument(fmt::format("max_samples must be at least 0 (got {})", max_samples));
    if (max_shots && *max_shots < 0)
        throw std::invalid_argument(fmt::format("max_shots must be at least 0 (got {})", *max_shots));
    return max_shots && *max_shots < max_samples ? *max_shots : max_samples;
}

std::vector<FockState> SamplingSimulator::samples(const StateVectorDistribution& svd, int max_samples,
                                                  std::optional<int> max_shots) {
    check_input_svd(svd);
    const int count = _sample_count(max_samples, max_shots);
    if (count == 0) return {};
    if (is_perfect() && svd.size() == 1) {
        const AnyFockState& input = svd.begin()->first.begin_unnormalized()->first;
        if (const auto* plain = std::get_if<FockState>(&input)) {
            log_on_channel(Logging::Channel::General, spdlog::level::debug, "Perfect sampling");
            return perfect_sampling(*plain, count);
        }
    }
    const int herald_total = get_min_photons_with_heralds() - min_photons_filter;
    SVDSampler sampler(svd, min_photons_filter, herald_total, count, max_shots);
    return noisy_sampling(std::move(sampler), static_cast<unsigned>(max_samples),
                          max_shots ? std::optional<unsigned>(static_cast<unsigned>(*max_shots)) : std::nullopt);
}

std::vector<FockState> SamplingSimulator::samples(const Source& source, const FockState& input, int max_samples,
                                                  std::optional<int> max_shots) {
    if (!detectors.empty() && static_cast<int>(detectors.size()) != input.m())
        throw detector_count_error(input.m(), detectors.size());
    const int count = _sample_count(max_samples, max_shots);
    if (count == 0) return {};
    if (is_perfect() && source.is_perfect()) {
        log_on_channel(Logging::Channel::General, spdlog::level::debug, "Perfect sampling");
        return perfect_sampling(input, count);
    }
    SourceSampler sampler = source.create_sampler(input, get_min_photons_with_heralds());
    // Only the filter itself decides here, the herald counts do not.
    if (max_shots && min_photons_filter >= 2)
        max_shots = rescaled_shots(*max_shots, sampler.physical_perf, sampler.zpp);
    return noisy_sampling(std::move(sampler), static_cast<unsigned>(max_samples),
                          max_shots ? std::optional<unsigned>(static_cast<unsigned>(*max_shots)) : std::nullopt);
}

void SamplingSimulator::_check_noisy_run(int mode_count, bool has_photons) const {
    // An empty input has no mode count to check the heralds against; its first draw fails instead.
    if (mode_count >= 0)
        for (const auto& [mode, expected] : heralds)
            if (static_cast<int>(mode) >= mode_count) throw std::out_of_range("invalid mode");
    // The runners read the unitary's first m rows and columns: it must be the input's size.
    if (has_photons && backend->get_unitary().rows() != mode_count)
        throw std::runtime_error("Matrix/input state sizes mismatch");
}

std::vector<SamplingWorker> SamplingSimulator::_make_workers(
    const Backend::Clifford2017& runner_source, const Config& runner_config,
    const std::vector<std::unique_ptr<Detector::ADetector>>& detector_models, const InputSource& inputs,
    const SamplingSettings& settings) {
    auto runners = runner_source.createRunners(runner_config, true);
    if (runners.empty()) throw std::runtime_error("No sampling runner available");
    std::vector<SamplingWorker> workers;
    workers.reserve(runners.size());
    for (auto& runner : runners)
        workers.emplace_back(std::move(runner), &inputs, _clone_detectors(detector_models), &settings);
    return workers;
}

std::vector<std::unique_ptr<Detector::ADetector>> SamplingSimulator::_clone_detectors(
    const std::vector<std::unique_ptr<Detector::ADetector>>& models) {
    std::vector<std::unique_ptr<Detector::ADetector>> clones;
    clones.reserve(models.size());
    for (const auto& detector : models) clones.push_back(detector->clone());
    return clones;
}

std::chrono::milliseconds SamplingSimulator::_report_interval() const {
    return std::chrono::milliseconds(std::clamp<int64_t>(callback_interval, 0, longest_pause_ms));
}

template <class S>
std::vector<FockState> SamplingSimulator::noisy_sampling(S&& sampler, unsigned max_samples,
                                                         std::optional<unsigned> max_shots,
                                                         std::optional<std::chrono::nanoseconds> inline_time) {
    _check_noisy_run(input_mode_count(sampler), inputs_have_photons(sampler));
    const int m = drawn_mode_count(sampler);
    if (!can_draw(sampler)) {
        physical_perf = sampler.physical_perf;
        logical_perf = 1.0;
        return {};
    }

    Countdowns countdowns;
    countdowns.samples.store(max_samples);
    countdowns.shots.store(max_shots ? *max_shots : 4294967295u);
    // Kept here as well: a progress callback that samples again on this simulator overwrites the member.
    const double input_share = sampler.physical_perf;
    const int photons = most_photons(sampler);
    const double cost = shot_cost(photons, m);
    physical_perf = input_share;
    // The run reports through its own copy of the callable: the callable may clear or replace the member
    // (which then serves the next run) without being destroyed while it executes. The run's own stop: its
    // progress callback stops this run's workers and nothing else.
    Backend::SamplingRun run(progress_callback, _report_interval());

    const SharedSampler<std::decay_t<S>> shared(std::move(sampler), m);
    // The settings hold the run's own copies of the heralds, the post-selection and the unitary.
    SamplingSettings settings(get_min_photons_with_heralds(), need_vector_translation(), differentiate_perf,
                              keep_heralds, heralds, postselect, detector_kind, backend->get_unitary(), m);
    settings.poll = run.poll();
    // What the workers are made from, fixed for the run as the settings are: a child forked from the progress
    // callback makes its fresh workers from these (`WorkerShares::start_over`), whatever it sets on the simulator,
    // its back-end or the global configuration meanwhile, which serves its later runs. The runners come from the
    // run's configuration alone: the back-end's `createRunners` reads nothing of the back-end itself (neither its
    // unitary nor its input nor its own configuration copy), and the run's unitary is the settings' copy. The
    // pointer only keeps the back-end object alive, should the child replace the simulator's.
    getConfig();
    const Config run_config = config_copy;
    const std::shared_ptr<const Backend::Clifford2017> runner_source = backend;
    const std::vector<std::unique_ptr<Detector::ADetector>> run_detectors = _clone_detectors(detectors);
    WorkerShares shares([&] { return _make_workers(*runner_source, run_config, run_detectors, shared, settings); },
                        countdowns);

    // Every sample that the smaller bound allows must fit before any shot is taken, unless the run reports: its
    // callback may stop it long before, and its result grows as the samples come, each growth checked alike.
    const std::size_t expected = std::min<unsigned long>(max_samples, countdowns.shots.load());
    const Backend::SampleHolding holding(photons, shares.share_count(),
                                         fmt::format("up to {} photons over {} modes", photons, m));
    // One shot per sample wanted, at the least.
    const double work = static_cast<double>(std::min<long>(countdowns.samples.load(), countdowns.shots.load())) * cost;
    std::vector<FockState> result =
        run.run(shares, inline_time.value_or(sampler_inline_time(work, shares.share_count(), run.reporting())),
                expected, &holding);

    long shots = 0;
    long logical_rejects = 0;
    for (const auto& worker : shares.workers()) {
        shots += worker.shots;
        logical_rejects += worker.logical_rejects;
    }
    run.report_end();
    _update_performance(input_share, shots, logical_rejects, result.size());
    return result;
}

void SamplingSimulator::_update_performance(double input_share, long shots, long logical_rejects,
                                            std::size_t accepted) {
    // Without any shot the figures are those known before sampling: the input's share with enough
    // photons, and no logical rejection.
    if (shots == 0) {
        physical_perf = input_share;
        logical_perf = 1.0;
        return;
    }
    const double detected = static_cast<double>(accepted) + static_cast<double>(logical_rejects);
    physical_perf = input_share * (detected / static_cast<double>(shots));
    logical_perf = detected == 0.0 ? 1.0 : static_cast<double>(accepted) / detected;
}

template std::vector<FockState> SamplingSimulator::noisy_sampling<SVDSampler>(SVDSampler&&, unsigned,
                                                                              std::optional<unsigned>,
                                                                              std::optional<std::chrono::nanoseconds>);
template std::vector<FockState> SamplingSimulator::noisy_sampling<SourceSampler>(
    SourceSampler&&, unsigned, std::optional<unsigned>, std::optional<std::chrono::nanoseconds>);

}  // namespace simulators
