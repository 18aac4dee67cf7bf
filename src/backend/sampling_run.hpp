#pragma once

// One run of a threaded sampler: its work split in shares (one per runner or worker), each drawn by one thread
// at a time, its own stop, its progress reports, and the gathering of the shares' samples. The back-end's
// samples and the sampling simulator's noisy runs both go through it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/interrupt.hpp"
#include "runtime/rng.hpp"
#include "states/fock_state.hpp"

namespace Backend {

/// The work of one sampling run, split in shares that draw from one pool of work (a shared countdown), so
/// that a share drawn on a slow thread leaves more to the others. Implemented by each sampler.
class SamplingShares {
public:
    virtual ~SamplingShares() = default;

    /// How many shares the work is split into (at least 1).
    virtual std::size_t share_count() const noexcept = 0;

    /// Draws samples for share `index` on the calling thread, with its `RNG::rng`, until no work is left or
    /// the run is stopped (true), or until `pause`, when given, returns true (false: a later call goes on from
    /// there). `pause` is asked between two samples, never before the first of a call. A sample cut short by
    /// the run's stop throws KeyboardInterruptException and leaves nothing behind.
    virtual bool draw(std::size_t index, const std::function<bool()>* pause) = 0;

    /// The part of the work done so far, from 0 to 1: what the progress reports give.
    virtual double done() const noexcept = 0;

    /// Whether work is still to be claimed.
    virtual bool work_left() const noexcept = 0;

    /// Leaves no work to claim: every share stops before its next sample.
    virtual void drain() noexcept = 0;
};

/// The samples of one share, on cache lines of their own: the share's thread appends to them.
struct alignas(64) ShareSamples {
    std::vector<FockState> samples;
};

/// One output per share, each reserved for an even part of `expected` samples (at most a few million states
/// ahead of time).
std::vector<ShareSamples> share_outputs(std::size_t shares, unsigned long expected);

/// A body running on a thread of its own, started by `start_task`; joined when destroyed.
class Task {
public:
    using Clock = std::chrono::steady_clock;

    /// No task.
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&&) = delete;
    ~Task();

    /// Whether a thread was started.
    bool valid() const noexcept { return state_ != nullptr; }
    /// Waits until `deadline`; true once the task has ended.
    bool ended_by(Clock::time_point deadline) const;
    /// Waits for the task to end. True when it ran its body, whose exception, if any, is rethrown; false
    /// when its thread found no memory for its thread-local storage and ran nothing.
    bool get();

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ended_signal;
        bool ended = false;
        bool ran = false;
        std::exception_ptr failure;
    };
    friend Task start_task(std::function<void()> body);

    std::unique_ptr<State> state_;
    std::thread thread_;
};

/// Starts `body` on a thread of its own, or gives an invalid task when no thread can be created. Before the
/// body touches any thread-local storage, which the C library allocates at a thread's first use and ends the
/// process when it cannot, the thread makes sure that memory for it is there; when it is not, the task ends
/// without running the body (`get` gives false), so that the caller runs it itself.
Task start_task(std::function<void()> body);

/// Runs the shares of a sampler's work and reports its progress. A run is nested in the calling thread's
/// current run (`InterruptSignalHandler::RunScope`): a Ctrl-C that stops the computation around it stops it,
/// and so does its progress callback asking for a stop, which stops nothing else. Either way the shares stop
/// before their next sample (a sample under way when the stop comes is dropped) and the run keeps what they
/// drew. Lives on the stack of the calling thread, whose tasks end before it does.
class SamplingRun {
public:
    using Clock = std::chrono::steady_clock;
    /// A progress callback: the part done and "Sampling..."; true asks the run to stop.
    using Report = std::function<bool(double, const std::string&)>;

    /// A run reporting to a copy of `report` (no reports when empty) every `interval` (0: at every chance).
    SamplingRun(Report report, std::chrono::milliseconds interval);
    SamplingRun(const SamplingRun&) = delete;
    SamplingRun& operator=(const SamplingRun&) = delete;

    /// Whether the run reports its progress.
    bool reporting() const noexcept { return bool(report_); }

    /// What the shares poll, between their samples and inside them.
    InterruptSignalHandler::Poll poll() const noexcept { return InterruptSignalHandler::Poll(&scope_.run()); }

    /// Draws every share's samples. One seed per share is drawn first from the caller's `RNG::rng`, in share
    /// order, and a share draws from its own seed wherever it runs. The first report (0.0) comes next; then
    /// the calling thread draws share 0 for up to `inline_time` (see `draw_inline`), and, unless that ended
    /// the work, each share goes to a task of its own, share 0 going on with share 0's draws. A share whose
    /// thread cannot start is drawn on the calling thread. Reports come once per interval on the calling
    /// thread, with the caller's generator in place, until no work is left, the run is stopped or every
    /// share has ended. Returns when every share has ended; then rethrows the first failure in share order
    /// (a failing share leaves its work unclaimed and ends the others), or the callback's exception.
    void run(SamplingShares& shares, std::chrono::nanoseconds inline_time);

    /// The last report (1.0), for once the samples are gathered.
    void report_end() const;

    /// The shares' samples joined in share order. The containers left over are freed on the background
    /// thread when the run was stopped and they are large (an interruption may be on its way to the caller).
    std::vector<FockState> gather(std::vector<ShareSamples>& outputs) const;

private:
    /// Draws share `index` here from `stream` until it ends (true) or `until` has passed (false), making
    /// the reports that fall due between two samples.
    bool _draw_here(SamplingShares& shares, std::size_t index, RNG::TaskStream& stream, Clock::time_point until);
    /// One progress report; true when the run is stopped (before it, or by the callback's answer).
    bool _report(const SamplingShares& shares);
    /// The reports while the tasks draw.
    void _report_while_running(const SamplingShares& shares, std::vector<Task>& tasks);

    const InterruptSignalHandler::RunScope scope_;
    const Report report_;
    const std::chrono::milliseconds interval_;
    Clock::time_point next_report_{};
};

/// Draws `shares` share `index` on the calling thread and tells whether it ended (see `SamplingShares::draw`);
/// a sample cut short by the stop of the run of `poll` ends the share instead of failing it.
bool draw_share(SamplingShares& shares, std::size_t index, const std::function<bool()>* pause,
                InterruptSignalHandler::Poll poll);

}  // namespace Backend
