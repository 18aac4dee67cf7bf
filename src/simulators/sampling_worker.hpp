#pragma once

// The machinery of the threaded noisy sampling: the two shared countdowns, the shared batch of prepared
// inputs, the read-only settings and the per-thread worker that turns one input into one sample.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/clifford_runner.hpp"
#include "backend/matrix.hpp"
#include "detector/detector.hpp"
#include "postselect/post_select.hpp"
#include "simulators/svd_sampler.hpp"
#include "states/fock_state.hpp"

namespace simulators {

/// What the sampling tasks share to bound the work: samples still wanted, then shots still allowed.
/// Both only go down; a failed take leaves them at 0 or below.
struct Countdowns {
    std::atomic<long> samples{0};
    std::atomic<long> shots{0};
};

/// Takes one credit from `counter` (atomic fetch-and-subtract of 1): true when it held one (was above 0).
inline bool take(std::atomic<long>& counter) noexcept { return counter.fetch_sub(1) > 0; }

/// The batch of prepared inputs shared by every worker of one run, each input already split into its
/// groups of mutually indistinguishable photons. Items are taken under one mutex; when the batch is used
/// up, the taking worker refills it with draws from its own thread's `RNG::rng`.
class InputBatch {
public:
    virtual ~InputBatch() = default;

    /// Moves the next input out of the batch, refilling it first when every input has been read. The
    /// refill's exceptions (nothing to draw) pass through and leave the batch as it was.
    std::vector<FockState> take_input();

    /// The mode count of every input drawn.
    int mode_count() const noexcept { return mode_count_; }

    /// 1 until the workers are built, then their number.
    int worker_count = 1;

    /// Most inputs drawn by one refill: a large request is served in slices, so that a refill neither
    /// holds the lock for long nor keeps millions of inputs in memory at once.
    static constexpr std::size_t max_batch = std::size_t{1} << 16;

protected:
    InputBatch(int mode_count, const Countdowns* countdowns) : mode_count_(mode_count), countdowns_(countdowns) {}

    /// The number of inputs the next refill draws: the worker count plus the smaller of the samples and
    /// shots still to go, or the worker count alone when that number does not exceed it (at most `max_batch`).
    std::size_t next_batch_size() const;
    /// `count` fresh inputs from the thread's generator; called with the mutex held.
    virtual std::vector<std::vector<FockState>> draw(std::size_t count) = 0;

private:
    int mode_count_;
    const Countdowns* countdowns_;
    std::size_t read_index_ = 0;
    std::mutex mutex_;
    std::vector<std::vector<FockState>> batch_;
};

/// The shared batch over an input sampler S: `SVDSampler` (reduced input distribution) or `SourceSampler`
/// (photon source), moved in.
template <class S>
class SharedSampler final : public InputBatch {
public:
    SharedSampler(S sampler, int mode_count, const Countdowns* countdowns)
        : InputBatch(mode_count, countdowns), sampler(std::move(sampler)) {}

    S sampler;

private:
    std::vector<std::vector<FockState>> draw(std::size_t count) override {
        if constexpr (std::is_same_v<S, SVDSampler>)
            return sampler.sample_separated(count);
        else
            return sampler.generate_separated_samples(static_cast<int>(count));
    }
};

/// Read-only settings shared by every worker of one run; the pointers refer to the simulator and its
/// back-end, which outlive the run.
struct SamplingSettings {
    /// Fills the settings and the herald tables derived from `heralds` (ascending mode order).
    SamplingSettings(int min_total, bool need_counts, bool differentiate_perf, bool keep_heralds,
                     const std::map<unsigned char, unsigned char>* heralds, const PostSelect* postselect,
                     int detector_kind, const Matrix* unitary, int mode_count);

    int min_total;            ///< detected photons needed: minimum filter plus the expected herald counts
    bool need_counts;         ///< heralds, post-selection or detectors: shots go through count vectors
    bool differentiate_perf;  ///< when false, detectors reject herald mismatches physically
    bool keep_heralds;        ///< when false, the herald modes are removed from the samples
    const std::map<unsigned char, unsigned char>* heralds;
    const PostSelect* postselect;
    int detector_kind;  ///< 0 perfect, 1 all threshold, 2 mixed or capped, 3 any general detector
    const Matrix* unitary;

    /// The heralds as (mode, expected count), ascending mode.
    std::vector<std::pair<int, int>> herald_list;
    /// The modes a sample keeps, ascending: every mode, or those that are not heralds.
    std::vector<int> kept_modes;
    /// Whether the herald modes leave the samples.
    bool remove_heralds;
};

/// One sampling thread's engine: its runner, its own detector clones (detectors cache their
/// distributions and must not be shared), its counters and buffers. Used by one thread at a time.
class SamplingWorker {
public:
    SamplingWorker(std::unique_ptr<Backend::ICliffordRunner> runner, InputBatch* shared,
                   std::vector<std::unique_ptr<Detector::ADetector>> detectors, const SamplingSettings* settings);

    /// Takes a sample credit, then spends shot credits until a shot gives a sample, appends it to `out`,
    /// and repeats. Stops when the samples are all claimed, when the shots run out (at once, even with a
    /// sample credit in hand) or when `InterruptSignalHandler::interrupted` is set before a shot.
    void run(Countdowns* countdowns, std::vector<FockState>& out);

    /// One shot: takes an input from the batch, samples each group with photons through the runner, adds
    /// the outputs mode by mode, then applies the detectors, heralds and post-selection. Empty when the
    /// shot is rejected (logical rejections are counted).
    std::optional<FockState> sample_one();

    /// Applies the detectors to `counts` in place and returns the detected total, or -1 when, with
    /// `differentiate_perf` false, a herald mode's detected count misses its expected count.
    int apply_detectors(std::vector<int>& counts);

    long shots = 0;            ///< shots taken by this worker
    long logical_rejects = 0;  ///< shots refused by the herald check or the post-selection

private:
    std::unique_ptr<Backend::ICliffordRunner> runner_;
    InputBatch* shared_;
    std::vector<std::unique_ptr<Detector::ADetector>> detectors_;
    const SamplingSettings* settings_;
    std::vector<int> counts_;
    std::vector<int> reduced_counts_;
};

}  // namespace simulators
