#pragma once

// The Clifford & Clifford (2017) sampling back-end: output states of a unitary acting on one input
// Fock state, drawn by one runner per worker thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/clifford_runner.hpp"
#include "backend/matrix.hpp"
#include "runtime/config.hpp"
#include "runtime/launch.hpp"
#include "states/fock_state.hpp"

namespace Backend {

/// Runners made for every hardware thread at most: a larger `compute_max_thread_count` is cut to
/// this many per hardware thread, so a mistaken value in the millions cannot exhaust memory.
inline constexpr unsigned int kMaxRunnersPerHardwareThread = 4;

/// The number of runners for a requested thread count: `requested`, or `hardware` when it is 0, never
/// fewer than 1 (a hardware report of 0 counts as one thread) and never more than
/// `kMaxRunnersPerHardwareThread` times the hardware count.
unsigned int cliffordRunnerCount(unsigned int requested, unsigned int hardware) noexcept;

/// Fresh, unprepared runners of precision P, as many as `cliffordRunnerCount(thread_count,
/// hardware_thread_count())`; logs "Clifford2017: Using {} threads to compute samples".
template <class P>
std::vector<std::unique_ptr<ICliffordRunner>> createCliffordRunners(unsigned int thread_count);

/// The estimated wall time, in nanoseconds, of one sample of n photons over m modes on one thread (double
/// precision): the cost model by which the samplers decide whether their samples are worth tasks. Exact
/// enough near a few task starts; it overestimates large samples, which go to tasks in any case.
double cliffordSampleCost(int n, int m) noexcept;

/// Draws output states of a unitary acting on one input state with the Clifford & Clifford (2017)
/// algorithm. A sample of n photons over m modes costs about n 2^(n-1) complex operations; `samples`
/// spreads the samples over one runner per worker thread. Its setters are not safe for concurrent calls; a
/// `sample` or `samples` call made while another one draws with the runners (from that call's progress
/// callback, or from another thread meanwhile) draws with runners of its own, leaving those of the other as
/// they are.
class Clifford2017 {
public:
    using AdvanceCallback = std::function<bool(double, const std::string&)>;

    /// Where one `samples` run reports its progress: the callback (no reports when empty), which returns true
    /// to ask for a stop, and the pause between two reports (one below 1 ms means 1000 ms). A run's own: the
    /// back-end keeps none, so a call made without one reports to nobody.
    struct Progress {
        AdvanceCallback callback;
        std::chrono::milliseconds interval{1000};
    };

    /// No unitary, the empty input state, no runners, the default configuration copy.
    Clifford2017() = default;

    /// New runners for `settings`: single precision when its `use_single_precision` is set, as many as
    /// its `compute_max_thread_count` asks (see `cliffordRunnerCount`). The flag has no effect.
    std::vector<std::unique_ptr<ICliffordRunner>> createRunners(const Config& settings, bool flag) const;

    /// Stores a square unitary (entry (k, i): input mode i to output mode k). Throws std::runtime_error
    /// "Matrix is not unitary" for a non-square matrix or one that fails the unitarity test at
    /// `config.unitary_check_precision`, leaving everything unchanged.
    void setUnitary(Matrix unitary);
    const Matrix& get_unitary() const noexcept { return unitary_; }

    /// Stores the input state; a state equal to the stored one changes nothing (the runners stay prepared).
    void setInputState(FockState input_state);

    /// Refreshes the configuration copy from the global `config`; true (and the runners need preparing)
    /// when the precision flag or the thread count differed.
    bool configChanged();

    /// Brings the runners up to date: rebuilds them after a change of precision or thread count (or
    /// when there are none) and hands them the prepared matrix. Throws std::runtime_error
    /// "Matrix/input state sizes mismatch" when the input's mode count differs from the unitary's size.
    void prepare();

    /// The n x m prepared matrix: one row per input photon in ascending mode order, row a holding the
    /// unitary's column for that photon's input mode.
    Matrix _prepareUS() const;

    /// One output state, drawn on the calling thread by the first runner; the vacuum of the input's mode
    /// count when the input has no photons. Stopped inside a permanent, it has nothing to return and throws
    /// KeyboardInterruptException "Process interrupted by user.".
    FockState sample();

    /// `count` output states, in blocks as the runners hand them in (each runner's in the order it drew them),
    /// with no progress reports. Each runner draws from a generator seeded with a seed drawn from the caller's,
    /// in runner order, one per runner. Stops claiming samples once its run is stopped (a Ctrl-C in an
    /// interruptible computation) and returns those drawn so far; a sample under way when the stop came is
    /// dropped. The samples are gathered while the runners draw, so that a stop returns at once at any count.
    /// Samples estimated to cost less than starting the runners' tasks are drawn on the calling thread by
    /// runner 0, and the tasks take the rest should they take longer (`sampler_inline_time`); the calling thread
    /// draws runner 0's share itself beside the other runners' tasks (see `SamplingRun::run`), and a runner whose
    /// thread cannot start draws on the calling thread. `count` samples that memory cannot hold are refused
    /// before any is drawn (`SampleHolding::require`: Memory::TooLarge, MemoryError in Python).
    std::vector<FockState> samples(unsigned int count);

    /// `samples(count)`, reporting this run's progress to `progress` on the calling thread (a callback asking
    /// for a stop stops this run alone), the calling thread drawing samples with runner 0 for at most
    /// `inline_time` when given (at least one sample when positive; none when 0 or less; every one for
    /// nanoseconds::max()) before the runners' tasks take the rest, runner 0's share going on with its draws
    /// (on the calling thread when nothing is reported). Runner 0 draws from its own seed wherever it runs, and
    /// the caller's generator is left as the tasks leave it. A child that `progress` forks once the runners have
    /// begun to draw starts the samples over with fresh runners, which the back-end keeps (`SamplingRun::run`),
    /// of the run's precision and count and prepared from the run's unitary and input: what the child sets on the
    /// back-end or the configuration meanwhile serves its later calls, not this one. Without a callback, `count`
    /// samples that memory cannot hold are refused before any is drawn (Memory::TooLarge); with one, the caller
    /// bounds the run by stopping it, and the result grows as the samples come (`SamplingRun::run`), a growth
    /// that memory cannot hold ending the run with Memory::TooLarge "{drawn} samples drawn could not be held: "
    /// and the same check's message. Copies of an input without photons are refused alike, callback or not.
    std::vector<FockState> samples(unsigned int count, const Progress& progress,
                                   std::optional<std::chrono::nanoseconds> inline_time = std::nullopt);

private:
    class RunnersInUse;

    /// Throws std::runtime_error "Matrix/input state sizes mismatch" when the unitary's size is not the input's
    /// mode count.
    void _checkSizes() const;
    /// Hands `runners` the prepared matrix of the unitary and the input (`_prepareUS`).
    void _handPreparedMatrix(std::vector<std::unique_ptr<ICliffordRunner>>& runners) const;

    bool prepared_ = false;
    Matrix unitary_;
    FockState input_state_;
    std::vector<std::unique_ptr<ICliffordRunner>> runners_;
    Config config_{};  // the values the runners were built with; starts at the defaults, not at `config`
    std::atomic<bool> runners_busy_{false};  // a call draws with `runners_`
};

}  // namespace Backend
