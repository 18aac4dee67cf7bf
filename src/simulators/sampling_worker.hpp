#pragma once

// The machinery of the threaded noisy sampling: the two shared countdowns, the input sampler shared by
// every worker, the read-only settings and the per-thread worker that turns one input into one sample.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/clifford_runner.hpp"
#include "backend/matrix.hpp"
#include "detector/detector.hpp"
#include "postselect/post_select.hpp"
#include "runtime/interrupt.hpp"
#include "simulators/input_chunk.hpp"
#include "simulators/svd_sampler.hpp"
#include "states/fock_state.hpp"

namespace simulators {

/// The size of a cache line: data written by different threads is kept this far apart.
inline constexpr std::size_t cache_line = 64;

/// What the sampling tasks share to bound the work: samples still wanted, then shots still allowed.
/// Both only go down; a failed take leaves them at 0 or below. Each on a cache line of its own.
struct Countdowns {
    alignas(cache_line) std::atomic<long> samples{0};
    alignas(cache_line) std::atomic<long> shots{0};
};

/// Takes one credit from `counter` (atomic fetch-and-subtract of 1): true when it held one (was above 0).
inline bool take(std::atomic<long>& counter) noexcept { return counter.fetch_sub(1) > 0; }

/// The input sampler of one run, shared by every worker: it is only read, and each worker draws its
/// own inputs with its own thread's `RNG::rng`, so input draws run in parallel like the samples.
class InputSource {
public:
    virtual ~InputSource() = default;

    /// Replaces `chunk` with `count` fresh inputs, each split into its groups of mutually
    /// indistinguishable photons, drawn with the calling thread's generator. The sampler's exceptions
    /// (nothing to draw) pass through.
    virtual void draw_inputs(InputChunk& chunk, std::size_t count) const = 0;

    /// The mode count of every input drawn.
    int mode_count() const noexcept { return mode_count_; }

protected:
    explicit InputSource(int mode_count) : mode_count_(mode_count) {}

private:
    int mode_count_;
};

/// The shared input source over an input sampler S: `SVDSampler` (reduced input distribution) or
/// `SourceSampler` (photon source), moved in. Both draw safely from several threads at once.
template <class S>
class SharedSampler final : public InputSource {
public:
    SharedSampler(S sampler, int mode_count) : InputSource(mode_count), sampler(std::move(sampler)) {}

    void draw_inputs(InputChunk& chunk, std::size_t count) const override {
        if constexpr (std::is_same_v<S, SVDSampler>) {
            sampler.sample_separated(chunk, count);
        } else {
            auto inputs = sampler.generate_separated_samples(static_cast<int>(count));
            chunk.clear();
            for (auto& input : inputs) chunk.append(input);
        }
    }

    const S sampler;
};

/// Read-only settings shared by every worker of one run. The run takes its own copies of the unitary,
/// the heralds and the post-selection when it starts: the caller may change the simulator and its
/// back-end meanwhile (a progress callback runs while the workers sample), which affects the next run only.
struct SamplingSettings {
    /// Copies the heralds, the post-selection and the unitary, and fills the herald tables derived from
    /// the heralds (ascending mode order).
    SamplingSettings(int min_total, bool need_counts, bool differentiate_perf, bool keep_heralds,
                     const std::map<unsigned char, unsigned char>& heralds, const PostSelect& postselect,
                     int detector_kind, const Matrix& unitary, int mode_count);

    int min_total;            ///< detected photons needed: minimum filter plus the expected herald counts
    bool need_counts;         ///< heralds, post-selection or detectors: shots go through count vectors
    bool differentiate_perf;  ///< when false, detectors reject herald mismatches physically
    bool keep_heralds;        ///< when false, the herald modes are removed from the samples
    std::map<unsigned char, unsigned char> heralds;
    PostSelect postselect;
    int detector_kind;  ///< 0 perfect, 1 all threshold, 2 mixed or capped, 3 any general detector
    Matrix unitary;

    /// The heralds as (mode, expected count), ascending mode.
    std::vector<std::pair<int, int>> herald_list;
    /// The modes a sample keeps, ascending: every mode, or those that are not heralds.
    std::vector<int> kept_modes;
    /// Whether the herald modes leave the samples.
    bool remove_heralds;
    /// The run's poll: the workers stop at their next shot once its run is stopped.
    InterruptSignalHandler::Poll poll;
};

/// One sampling thread's engine: its runner, its own detector clones (detectors cache their
/// distributions and must not be shared), its counters and buffers. Used by one thread at a time; aligned
/// to a cache line, so that neighbouring workers do not write to one line.
class alignas(cache_line) SamplingWorker {
public:
    SamplingWorker(std::unique_ptr<Backend::ICliffordRunner> runner, const InputSource* inputs,
                   std::vector<std::unique_ptr<Detector::ADetector>> detectors, const SamplingSettings* settings);

    /// Takes a sample credit, then spends shot credits until a shot gives a sample, appends it to `out`,
    /// and repeats. Stops when the samples are all claimed, when the shots run out (at once, even with a
    /// sample credit in hand) or when the run of the settings' poll is stopped before a shot.
    void run(Countdowns* countdowns, std::vector<FockState>& out) { run_until(countdowns, out, nullptr); }

    /// As `run`, but before each shot after the first it asks `pause` (when given) and, when that returns
    /// true, returns false at once: a later `run` or `run_until` goes on from there, with the sample credit
    /// in hand. True when the worker stopped as `run` stops.
    bool run_until(Countdowns* countdowns, std::vector<FockState>& out, const std::function<bool()>* pause);

    /// One shot: takes the next input (from the worker's chunk, drawn `inputs_per_draw` at a time),
    /// samples each group with photons through the runner, adds the outputs mode by mode, then applies the
    /// detectors, heralds and post-selection. Empty when the shot is rejected (logical rejections counted).
    /// Throws KeyboardInterruptException when the run's stop reaches a draw; that shot is not counted.
    std::optional<FockState> sample_one();

    /// Applies the detectors to `counts` in place and returns the detected total, or -1 when, with
    /// `differentiate_perf` false, a herald mode's detected count misses its expected count.
    int apply_detectors(std::vector<int>& counts);

    long shots = 0;            ///< shots drawn by this worker
    long logical_rejects = 0;  ///< shots refused by the herald check or the post-selection

    /// Inputs a worker draws at a time: enough to amortise the call, few enough that a run that ends soon
    /// draws little more than it uses.
    static constexpr std::size_t inputs_per_draw = 16;

private:
    std::unique_ptr<Backend::ICliffordRunner> runner_;
    const InputSource* inputs_;
    InputChunk chunk_;
    std::vector<std::unique_ptr<Detector::ADetector>> detectors_;
    const SamplingSettings* settings_;
    std::vector<int> counts_;
    std::vector<int> reduced_counts_;
    bool holding_credit_ = false;  // a sample credit taken and not yet turned into a sample
};

}  // namespace simulators
