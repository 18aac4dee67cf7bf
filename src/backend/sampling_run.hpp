#pragma once

// One run of a threaded sampler: its work split in shares (one per runner or worker), each drawn by one thread
// at a time, its own stop, its progress reports, and the gathering of the shares' samples into the result as
// they come. The back-end's samples and the sampling simulator's noisy runs both go through it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/interrupt.hpp"
#include "runtime/launch.hpp"
#include "runtime/memory_budget.hpp"
#include "runtime/rng.hpp"
#include "states/fock_state.hpp"

namespace Backend {

/// The samples that a run holds, as the checks that they can be held see them: what a count of them takes, beside
/// what the run and its shares hold while they draw, and the refusal of a count that memory cannot hold.
class SampleHolding {
public:
    /// Samples of at most `photons` photons each, drawn by `shares` shares, named `what` in refusals (such as
    /// "3 photons over 6 modes").
    SampleHolding(int photons, std::size_t shares, std::string what);
    virtual ~SampleHolding() = default;

    /// Bytes that `count` samples take at their peak: the result's storage for them and the heap arrays of their
    /// photon codes, and what the run and each share hold besides, with the blocks of samples held beyond the
    /// result's storage. Blocks that wait within it (`SampleBlocks::limit_waiting`) are not counted: a run that
    /// lets them reserves its storage for what twice its samples take (`reservable`).
    double bytes(std::size_t count) const noexcept;
    /// Bytes this process can still take (`Memory::available`); tests stand a room of their own in.
    virtual double room() const noexcept;
    /// The refusal of `count` samples: "{count} samples of {what} take about {B} bytes, more than the {R} bytes
    /// of memory can hold", with the room `room` bytes.
    std::string refusal(std::size_t count, double room) const;
    /// Why `count` samples could not be held where an allocation failed with `room` bytes left: their refusal when
    /// they do not fit that room, otherwise "memory ran out while they were drawn, {R} bytes of it left" (the room
    /// bound the process in another way: its count of mappings, its address space in pieces).
    std::string ran_out(std::size_t count, double room) const;
    /// Throws Memory::TooLarge with the refusal when `count` samples cannot be held, judged as the memory check
    /// judges a `request` of their bytes (`Memory::fits`). A room too small is read again once the allocator's
    /// free memory has been given back to the system (`Memory::give_back_free_pages`).
    void require(std::size_t count, Memory::Request request = Memory::Request::Fresh) const;
    /// The most samples, up to `most`, for which `bytes(2 * count)` fits the room (twice the samples, what is held
    /// besides them once), found by halving `most`, down to `least`: what the storage of a run that grows as its
    /// samples come is reserved for at its start. The second count leaves room for the blocks of samples that
    /// wait beside the result as far as its storage holds them, and for its first growth. `least` when none fits;
    /// none when not even `bytes(least)` (or `bytes(most)` when fewer) fits. The room is read as `require` reads it.
    std::optional<std::size_t> reservable(std::size_t most, std::size_t least) const;

private:
    /// The room, read again after the allocator's free memory was given back when it does not fit `needed` bytes
    /// of a `request`: the blocks of samples freed and storage outgrown keep their pages, charged to the process,
    /// for the allocations that come next, unless a check would refuse for want of them.
    double _room_for(double needed, Memory::Request request) const;

    int photons_;
    std::size_t shares_;
    std::string what_;
};

/// The work of one sampling run, split in shares that draw from one pool of work (a shared countdown), so
/// that a share drawn on a slow thread leaves more to the others. Implemented by each sampler.
class SamplingShares {
public:
    virtual ~SamplingShares() = default;

    /// How many shares the work is split into (at least 1).
    virtual std::size_t share_count() const noexcept = 0;

    /// Draws samples for share `index` on the calling thread, with its `RNG::rng`, appending them to `out`,
    /// until no work is left or the run is stopped (true), or until `pause`, when given, returns true (false: a
    /// later call goes on from there). `pause` is asked between two samples, never before the first of a call.
    /// A sample cut short by the run's stop throws KeyboardInterruptException and leaves nothing behind.
    virtual bool draw(std::size_t index, std::vector<FockState>& out, const std::function<bool()>* pause) = 0;

    /// The part of the work done so far, from 0 to 1: what the progress reports give.
    virtual double done() const noexcept = 0;

    /// Whether work is still to be claimed.
    virtual bool work_left() const noexcept = 0;

    /// Leaves no work to claim: every share stops before its next sample.
    virtual void drain() noexcept = 0;

    /// In a child forked from the run's progress callback after the shares began to draw: sets the work back
    /// to its start, none of it done, drawn with objects of its own from then on. What the parent's threads drew
    /// with (runners, workers and their buffers) is left as it is, neither used nor destroyed: a thread that the
    /// child does not have may have stopped in the middle of changing it.
    virtual void start_over() = 0;
};

/// Where the tasks of a run hand their samples in, a block at a time, for the calling thread to move into the
/// result while they draw on: at the end, only the last blocks are left to move, however many samples the run
/// drew. Blocks are recycled, so that a task allocates none once the run has warmed up; beyond a few kept empty,
/// those moved are freed. The calling thread picks the blocks up when it wakes for its own reasons (a report, a
/// pause of a few milliseconds), when a block per task waits, or at the end of the last task, so that a short run
/// costs it one wake-up. While it does not (in a long progress callback), the tasks draw on, as far as the samples
/// waiting fit the result's storage, reserved ahead, beside those it holds: the memory they write then stays within
/// what was checked for that storage. A block per task may wait beyond it, so that a result full to its storage
/// can grow; further than that a task waits until the blocks are moved.
class SampleBlocks {
public:
    using Clock = std::chrono::steady_clock;

    /// Samples in a block: a few hundred kB, handed in a few thousand times a second at most.
    static constexpr std::size_t kBlock = std::size_t(1) << 12;

    /// Sizes the blocks for a run of `expected` samples: they are reserved for kBlock samples, or for `expected`
    /// when fewer, so that a small run allocates no more than it draws.
    void size_for(std::size_t expected) noexcept { reserved_ = std::max<std::size_t>(std::min(expected, kBlock), 1); }

    /// Sets how far the `tasks` tasks of a run may hand blocks in ahead of the calling thread, before it moves
    /// them into `result`: one full block per task waiting, whatever the result's storage; and, `up_to_storage`,
    /// as many as the result's storage holds beside its samples, as it is now and as each `move_into` leaves it
    /// (for a result reserved for what the room holds twice over: the blocks then take no more than the storage
    /// that they fill). At most three blocks a task are then held beyond the storage (the one it fills, one
    /// waiting, one being moved), and one kept empty for reuse. The blocks moved beyond those kept are freed, and,
    /// with `give_back_pages`, their pages given back to the system first (`madvise`): for a run whose samples the
    /// room bounds, not for one with room to spare, whose next blocks take the same pages again at no cost.
    void limit_waiting(std::size_t tasks, const std::vector<FockState>& result, bool up_to_storage,
                       bool give_back_pages);

    /// An empty block, reserved as `size_for` says.
    std::vector<FockState> new_block() const;
    /// Hands `block` in and gives the caller an empty one in its place. A task hands its blocks in with the poll of
    /// its run (`stopped`): when `limit_waiting` lets no more wait, it wakes the calling thread and waits until
    /// they have been moved, or until the run is stopped. The calling thread, which moves them, hands its own in
    /// without one.
    void hand_in(std::vector<FockState>& block, const InterruptSignalHandler::Poll* stopped = nullptr);
    /// Hands in a task's last block (nothing when it is empty) and counts the task ended; wakes the calling
    /// thread's wait when every task started has ended.
    void hand_in_last(std::vector<FockState>& block);
    /// Tells how many tasks were started, once all are: the last of them to end wakes the calling thread.
    void all_started(std::size_t tasks);
    /// The tasks that have handed in their last block.
    std::size_t tasks_ended();
    /// The samples of the blocks handed in and not yet moved into the result.
    std::size_t waiting_samples();
    /// Waits until every task started has ended, a block per task waits, or `deadline` passes.
    void wait_until(Clock::time_point deadline);
    /// Appends the samples of every block handed in so far to `result`, in the order they came, after
    /// `make_room(count)` with their count, which lets the result grow for them (or refuses to, by throwing).
    /// Each block moved is kept for reuse, up to `limit_waiting`'s one a task, or freed at once.
    void move_into(std::vector<FockState>& result, const std::function<void(std::size_t)>& make_room);
    /// In a child forked while tasks handed blocks in: holds no block and counts no task, as before the run's
    /// first task started. Blocks that a task of the parent was handing in at the fork (it held the lock) are
    /// left unfreed, with the lock it held: the child starts with a lock and blocks of its own.
    void start_over_after_fork() noexcept;

private:
    /// Whether a block of `count` samples may be handed in without waiting; under the lock.
    bool _may_hand_in(std::size_t count) const noexcept;

    std::size_t reserved_ = kBlock;
    std::size_t waiting_limit_ = 1;  // full blocks that may wait whatever the storage; empty ones kept for reuse
    bool up_to_storage_ = false;
    bool give_back_pages_ = false;  // of the blocks freed
    std::mutex mutex_;
    std::condition_variable signal_;  // to the calling thread: tasks ended, or blocks wait
    std::condition_variable moved_;   // to the tasks: the blocks waiting were moved
    bool all_ended_ = false;
    std::size_t tasks_ended_ = 0;
    std::optional<std::size_t> tasks_started_;  // known once every task has started
    std::size_t waiting_samples_ = 0;           // in the blocks handed in and not yet moved, those being moved too
    std::size_t result_size_ = 0;               // the result's samples and storage, as the calling thread left them
    std::size_t result_capacity_ = 0;
    std::vector<std::vector<FockState>> full_;
    std::vector<std::vector<FockState>> empty_;
};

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

    /// Draws every share's samples and returns them. One seed per share is drawn first from the caller's
    /// `RNG::rng`, in share order, and a share draws from its own seed wherever it runs (a child that the callback
    /// forks draws its own, see below). The first report (0.0) comes next;
    /// then the calling thread draws share 0 for up to `inline_time` (at least one sample when positive; none
    /// when 0 or less; all for nanoseconds::max()), and, unless that ended the work, every other share goes to a
    /// task of its own, and share 0 goes on with its draws: on a task of its own when the run reports, on the
    /// calling thread otherwise. A share whose thread cannot start is drawn on the calling thread (its failure
    /// ends the run at once). While the tasks draw, the calling thread moves their blocks of samples into the
    /// result (between its own samples when it draws share 0), and reports once per interval, with the caller's
    /// generator in place, until no work is left or the run is stopped. Samples come in the order their blocks
    /// were handed in (a share's own in the order drawn). Returns when every share has ended; rethrows the
    /// first failure in share order (a failing share leaves its work unclaimed and ends the others), or the
    /// callback's exception. `holding`, when given, checks that the samples can be held (Memory::TooLarge,
    /// MemoryError in Python, when they cannot). A run without reports checks all `expected` samples with it before
    /// any is drawn, and reserves its result for them at once, so that it never moves. A run that reports, which
    /// its callback may stop long before, reserves for up to kReserveCap of them, no more than the room holds twice
    /// over (`SampleHolding::reservable`, down to one block's worth; a room without even that, or an allocation
    /// that fails even for that, ends the run before it draws, with "0 samples drawn could not be held: ..."), and
    /// checks each growth past that (to twice its storage, or `expected` when less) at every size, as a
    /// `Memory::Request::Growth`: the storage is written unchecked up to its reservation, and in a memory cgroup
    /// only the writing charges it. While the callback runs, the tasks draw on into blocks as far as the storage
    /// holds their samples (`SampleBlocks::limit_waiting`), which the second half of the room checked covers, so
    /// that a slow callback holds back no more than the calling thread's own draws. When the grown storage
    /// cannot be held (the check refuses it, or its allocation fails anyway), the run ends with Memory::TooLarge
    /// "{drawn} samples drawn could not be held: " followed by the check's refusal, and the samples drawn are
    /// dropped. So does a run whose memory runs out on the way, in a share's own allocations or the blocks' (the
    /// threads' stacks and allocators take room that the check does not count, and a limit on the address space
    /// counts them whole), followed by `SampleHolding::ran_out` of the room read then. The samples come back in
    /// the result's own storage, moved, never copied: a call holds them once. Where the room held the reservation
    /// below what the run expects, the blocks of samples freed on the way give their pages back to the system at
    /// once; elsewhere the allocator keeps them for the next blocks. Either way a check that the room read would
    /// refuse reads it again once the allocator's free memory has been given back (`SampleHolding::require`).
    ///
    /// A child that the callback forks (the fork copies only the calling thread) and that returns into the run
    /// gets a run of its own: at the first report, its seeds are drawn afresh from the child's generator; later,
    /// once samples were drawn, it starts the work over (`SamplingShares::start_over`) with fresh seeds, and
    /// returns none of the samples that its parent drew. The tasks of the parent are left to the parent: the
    /// child neither waits for them nor frees what they held. Its reports go on at its interval, from the
    /// progress of its own work, which starts at 0 again: the first report is not repeated, but a report that
    /// falls due before the child has drawn anything gives 0.0, as one of the parent's does before its tasks have
    /// drawn. Its Ctrl-C is watched for as in any run (`InterruptSignalHandler::resume_after_callback`).
    std::vector<FockState> run(SamplingShares& shares, std::chrono::nanoseconds inline_time, std::size_t expected,
                               const SampleHolding* holding = nullptr);

    /// The last report (1.0), for once the run's figures are set.
    void report_end() const;

    /// Samples that the result of a run that reports is reserved for ahead of time at most (2 GiB of address
    /// space): the result then grows without moving the samples it holds.
    static constexpr std::size_t kReserveCap = std::size_t(1) << 27;

private:
    /// How a draw on the calling thread ended.
    enum class Drawn {
        ended,   ///< the share has no work left, or the run is stopped
        paused,  ///< its time is up
        forked,  ///< a child forked from a report: the work starts over
    };

    /// One attempt at the work, into `result` (empty): the whole run (true), unless a child forked from a report
    /// has to start the work over (false). Reports 0.0 when `first`. Memory that runs out on the way, where the
    /// checks did not refuse it first, ends the run as a refused growth does (see `run`).
    bool _attempt(SamplingShares& shares, std::chrono::nanoseconds inline_time, bool first,
                  std::vector<FockState>& result);
    /// The attempt's draws into `result`, reserved; true unless the work starts over.
    bool _draw_attempt(SamplingShares& shares, std::chrono::nanoseconds inline_time, bool first,
                       std::vector<FockState>& result);
    /// On a task whose draws failed with `failure`: when memory ran out (a std::bad_alloc that no check threw), the
    /// room is read then, once for the run, before what the run holds is freed: what its message gives.
    void _note_if_out_of_memory(const std::exception_ptr& failure) noexcept;
    /// Draws share `index` here from `stream`, into `result`, until it ends or `until` has passed; between two
    /// samples it moves the blocks handed in and makes the reports that fall due.
    Drawn _draw_here(SamplingShares& shares, std::size_t index, RNG::TaskStream& stream, Clock::time_point until,
                     std::vector<FockState>& result);
    /// One progress report; true when the run is stopped (before it, or by the callback's answer), or when the
    /// report forked a child that starts the work over (`started_over_`).
    bool _report(SamplingShares& shares);
    /// Calls the callback with `progress`. In a child that it forked, the shares start their work over, as
    /// `run` says, once they began to draw (also when the callback then throws); before, the seeds are drawn
    /// afresh from the child's generator.
    bool _call_report(SamplingShares& shares, double progress);
    /// One seed per share from the caller's generator, and share 0's stream.
    void _draw_seeds(std::size_t share_count);
    /// Moves the blocks the tasks hand in into `result`, and reports, until every task has ended (true), or
    /// until a child forked from a report starts the work over (false).
    bool _gather_while_running(SamplingShares& shares, std::vector<Task>& tasks, std::vector<FockState>& result);
    /// Moves the blocks handed in so far into `result`, growing it for them as `_make_room` does.
    void _gather(std::vector<FockState>& result);
    /// Reserves the storage of `result` at the start of an attempt, as `run` says; true when the room (or an
    /// allocation refused) held the reservation below what the run expects, up to kReserveCap.
    bool _reserve(std::vector<FockState>& result) const;
    /// Lets `result` take `drawn` samples more, drawn already: when its storage is too small, grows it after the
    /// run's check that the grown storage can be held (see `run`).
    void _make_room(std::vector<FockState>& result, std::size_t drawn);

    const InterruptSignalHandler::RunScope scope_;
    const Report report_;
    const std::chrono::milliseconds interval_;
    Clock::time_point next_report_{};
    SampleBlocks blocks_;
    std::vector<uint32_t> seeds_;                  // one per share, share order
    std::optional<RNG::TaskStream> first_stream_;  // share 0's draws, here or on its task
    const SampleHolding* holding_ = nullptr;       // the checks of `run`, while it runs
    std::size_t expected_ = 0;                     // the samples `run` expects
    unsigned seeds_generation_ = 0;                // the fork generation that the seeds were drawn in
    bool drawing_ = false;                         // the shares began to draw in this attempt
    bool started_over_ = false;                    // a child forked from a report started the work over
    std::mutex out_of_memory_mutex_;
    std::optional<double> room_when_out_of_memory_;  // read by the first task that ran out of memory
};

/// Bytes that one sample of `photons` photons takes in a run's result: the state and, when its photon code is
/// longer than a state keeps inline, the heap array of the code.
double sample_bytes(int photons) noexcept;


/// Draws `shares` share `index` on the calling thread and tells whether it ended (see `SamplingShares::draw`);
/// a sample cut short by the stop of the run of `poll` ends the share instead of failing it.
bool draw_share(SamplingShares& shares, std::size_t index, std::vector<FockState>& out,
                const std::function<bool()>* pause, InterruptSignalHandler::Poll poll);

}  // namespace Backend
